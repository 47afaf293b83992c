"""What the fuzzer feeds mutated files to.

A target is a set of seed files and a call. Each case is one seed file set with one file mutated, written under
its names into an empty folder; the target's `run(folder)` makes the call on it and touches what comes back.
The call may refuse the input with exactly ValueError or RuntimeError; any other exception (IndexError,
UnicodeDecodeError, MemoryError, a failed consistency check, ...), a crash or a hang is a finding.

A new target is one more entry of TARGETS. The event and weight readers, for example, will be a target whose seed
sets hold a configuration and the event files it names (e.g. {"config.yml": ..., "data.dat": ...}), and whose
`run` calls `ornex.analysis(str(folder / "config.yml"))`.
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


TARGETS = {
    "config": Target("config", config_seeds, run_decay_info),
}
