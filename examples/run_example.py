"""The bundled example: J/psi -> p pbar eta through N(1535) and N(1650), with the charge-conjugate chain tied to
the first by a "trans" constraint. Until the fit exists it shows the decay model: every amplitude, resonance
combination and parameter that the configuration gives."""

import argparse
from pathlib import Path

import ornex


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("config", nargs="?", default=str(Path(__file__).with_name("model.yml")),
                        help="YAML configuration file (default: examples/model.yml)")
    args = parser.parse_args()
    model = ornex.DecayInfo(args.config)
    model.print()
    if not model.isValid():
        raise SystemExit(f"{args.config}: not a valid configuration")


if __name__ == "__main__":
    main()
