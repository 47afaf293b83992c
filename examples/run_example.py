"""The bundled example: J/psi -> p pbar eta through N(1535) and N(1650), with the charge-conjugate chain.

Generates a phase-space and a data sample for the model (examples/generate_events.py), starts the analysis on
them, and shows what a fit works with: the amplitudes of every event, the parameters and their names."""

import argparse
import os
from pathlib import Path

import generate_events as gen

import ornex

HERE = Path(__file__).resolve().parent
JPSI, PROTON, ETA = 3.0969, 0.93827, 0.54786


def write_samples(data_dir: Path, n_phsp: int, n_data: int) -> None:
    """Writes the samples that examples/model.yml names (paths relative to the repository root)."""
    data_dir.mkdir(parents=True, exist_ok=True)
    for name, n, seed in (("phsp", n_phsp, 1), ("data", n_data, 2), ("truth", n_phsp, 3)):
        gen.write_dat(data_dir / f"{name}.dat", gen.generate(JPSI, [PROTON, PROTON, ETA], n, seed=seed))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--phsp", type=int, default=20000, help="phase-space events (default 20000)")
    parser.add_argument("--data", type=int, default=2000, help="data events (default 2000)")
    args = parser.parse_args()

    write_samples(HERE / "data", args.phsp, args.data)
    config = HERE / "model.yml"
    os.chdir(HERE.parent)  # the model names its samples relative to the repository root
    a = ornex.analysis(str(config))
    if not a.isValid():
        raise SystemExit(f"{config}: not a valid configuration")

    names = a.getParamNames()
    print()
    print(f"{len(a.getAmplitudeNames())} amplitudes, {a.getNPolarizations()} polarization configurations, "
          f"{a.getNParams()} real fit parameters ({a.getNVector()} complex couplings, {a.getNFreeTheta()} line-shape)")
    for name in names:
        print("  ", name)
    print("phase-space amplitudes:", tuple(a.getPhspTensor().shape), a.getPhspTensor().dtype)
    print("data amplitudes:       ", tuple(a.getDataTensor().shape), a.getDataTensor().dtype)
    print("SL amplitudes:         ", tuple(a.getSLAmpsTensor().shape), a.getSLAmpsTensor().dtype)
    print("free line-shape parameters (value, low, high):")
    free = a.getFreeResParams()
    for k in range(free.shape[1]):
        print(f"   {names[len(names) - free.shape[1] + k]}: {free[0, k]:.4f} [{free[1, k]:.4f}, {free[2, k]:.4f}]")


if __name__ == "__main__":
    main()
