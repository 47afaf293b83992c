"""The bundled example: shows what the engine is and, once a model file is bundled, the model's summary."""
import os
import sys

import ornex

here = os.path.dirname(os.path.abspath(__file__))


def main():
    print(f"ornex module: {ornex.__file__}")
    model = os.path.join(here, "model.yml")
    if hasattr(ornex, "DecayInfo") and os.path.exists(model):
        info = ornex.DecayInfo(model)
        info.print()
        return 0 if info.isValid() else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
