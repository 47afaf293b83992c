"""What the fuzzer feeds mutated files to.

A target is a set of seed files and a call. Each case is one seed file set with one file mutated, written under
its names into an empty folder; the target's `run(folder)` makes the call on it and touches what comes back.
The call may refuse the input with exactly ValueError or RuntimeError; any other exception (IndexError,
UnicodeDecodeError, MemoryError, a failed consistency check, ...), a crash or a hang is a finding.

A new target is one more entry of TARGETS: "config" feeds the configuration reader and the decay model,
"samples" the event and weight readers through the whole analysis start-up.
"""

from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List

ROOT = Path(__file__).resolve().parents[2]

FileSet = Dict[str, bytes]


@dataclass(frozen=True)
class Target:
    name: str
    seeds: Callable[[], List[FileSet]]  # the seed file sets; mutations pick their first file most often
    run: Callable[[Path], object]  # the call on a folder holding one mutated file set; returns a label of the result


class InconsistentResult(AssertionError):
    """A call that returned normally with results that contradict each other."""


def config_seeds() -> List[FileSet]:
    files = sorted((ROOT / "tests" / "fixtures" / "config").glob("*.yml")) + [ROOT / "examples" / "model.yml"]
    return [{"config.yml": path.read_bytes()} for path in files]


def check(condition: bool, what: str) -> None:
    if not condition:
        raise InconsistentResult(what)


def run_decay_info(folder: Path) -> str:
    """Builds the decay model of folder/config.yml, reads every accessor, prints the summary; "valid" or
    "invalid"."""
    import ornex

    info = ornex.DecayInfo(str(folder / "config.yml"))
    amplitudes = info.amplitudeNames()
    params = info.paramNames()
    resonances = info.resonanceNames()
    theta = info.resonanceParamNames()
    check(len(amplitudes) == info.nAmplitudes(), "amplitudeNames() and nAmplitudes() differ")
    check(len(params) == info.nFreeParams(), "paramNames() and nFreeParams() differ")
    check(info.hasCouplingMatrix() == (info.nAmplitudes() > 0), "a coupling matrix without amplitudes, or none")
    check(len(set(amplitudes)) == len(amplitudes), "two amplitudes share a name")
    if not info.isValid():
        check(not (amplitudes or params or resonances or theta), "an invalid model with names")
    info.print()
    return "valid" if info.isValid() else "invalid"


SAMPLES_CONFIG = (ROOT / "examples" / "model.yml").read_text()
for _name, _path in (("phsp", "examples/data/phsp.dat"), ("data", "examples/data/data.dat")):
    SAMPLES_CONFIG = SAMPLES_CONFIG.replace(_path, f"{_name}.dat")
SAMPLES_CONFIG = SAMPLES_CONFIG.replace("  phsp_truth: [dat, examples/data/truth.dat]\n",
                                        "  bkg: [dat, bkg.dat]\n  bkg_weights: [dat, weights.dat]\n")


def _events(n, seed):
    import sys

    sys.path.insert(0, str(ROOT / "examples"))
    import generate_events as gen

    events = gen.generate(3.0969, [0.93827, 0.93827, 0.54786], n, seed=seed)
    return "".join(f"{p[0]:.9f} {p[1]:.9f} {p[2]:.9f} {p[3]:.9f}\n" for event in events for p in event).encode()


def samples_seeds() -> List[FileSet]:
    """The bundled model on small text samples with a weighted background; each set puts another file first (the
    one mutated most often). One more set weighs the background with a constant in the configuration."""
    files = {"data.dat": _events(6, 2), "phsp.dat": _events(12, 1), "bkg.dat": _events(4, 3),
             "weights.dat": b"0.5 0.25\n1.0\n0.75\n", "config.yml": SAMPLES_CONFIG.encode()}
    order = list(files)
    sets = [{name: files[name] for name in order[k:] + order[:k]} for k in range(len(order))]
    constant = SAMPLES_CONFIG.replace("  bkg_weights: [dat, weights.dat]\n", '  bkg_weights: ["0.5"]\n')
    sets.append({"config.yml": constant.encode(), "data.dat": files["data.dat"], "phsp.dat": files["phsp.dat"],
                 "bkg.dat": files["bkg.dat"]})
    return sets


def run_analysis(folder: Path) -> str:
    """Starts an analysis of folder/config.yml (its samples named relative to the folder), reads its tensors and
    evaluates the likelihood once; "valid" or "invalid". A missing "phsp" or "data" entry may be an IndexError
    that names it."""
    import math
    import os

    import torch

    import ornex

    os.chdir(folder)
    try:
        a = ornex.analysis("config.yml")
    except IndexError as e:
        if 'sample is configured' not in str(e):
            raise
        return "no sample entry"
    if not a.isValid():
        return "invalid"
    A, P = a.getNVector(), a.getNPolarizations()
    for tensor in (a.getPhspTensor(), a.getDataTensor(), a.getBkgTensor()):
        check(tensor.numel() % max(1, P * len(a.getAmplitudeNames())) == 0, "an amplitude tensor of a partial event")
        check(bool(torch.isfinite(torch.view_as_real(tensor)).all()), "start-up accepted amplitudes that are not finite")
    check(a.getNParams() == 2 * A + a.getNFreeTheta(), "getNParams() differs from its parts")
    theta = a.getFreeResParams()[0]
    params = torch.cat([torch.ones(2 * A, dtype=torch.float64), theta]).requires_grad_()
    nll = a.getNLL(params)
    nll.backward()
    check(params.grad.shape == params.shape, "a gradient of another shape")
    # Background weights that reach the data count leave no signal: start-up warns, and the likelihood of a signal
    # count at or below 0 means nothing (writeResult and getBranchFractions refuse it).
    n_data = a.getDataTensor().numel() // max(1, P * len(a.getAmplitudeNames()))
    weights = a.getBkgWeightsTensor()
    n_bkg = a.getBkgTensor().numel() // max(1, P * len(a.getAmplitudeNames()))
    if n_data - (float(weights.sum()) if weights.numel() else n_bkg) <= 0:
        return "no signal"
    # The likelihood stands in 1e30 for a value that is not finite.
    check(math.isfinite(nll.item()) and abs(nll.item()) < 1e30, f"a likelihood that is not finite ({nll.item()})")
    check(bool(torch.isfinite(params.grad).all()), "a gradient that is not finite")
    return "valid"


TARGETS = {
    "config": Target("config", config_seeds, run_decay_info),
    "samples": Target("samples", samples_seeds, run_analysis),
}
