"""The fuzz runner flags crashes, hangs and exceptions other than ValueError and RuntimeError, saves them so that
they replay, and makes every case from its seed alone."""

import json
import os
import random
import signal
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fuzz"))

import fuzz  # noqa: E402
import mutations  # noqa: E402
import targets  # noqa: E402


def misbehave(folder):
    """Does what the one file of the case is named after."""
    (name,) = [path.name for path in folder.iterdir()]
    if name == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    if name == "hang":
        time.sleep(60)
    if name == "index":
        raise IndexError("past the end")
    if name == "unicode":
        b"\xff".decode("utf-8")  # UnicodeDecodeError is a ValueError, but not a refusal
    if name == "value":
        raise ValueError("refused")
    return "fine"


MISBEHAVING = targets.Target(
    "misbehaving",
    lambda: [{name: b"x"} for name in ("crash", "hang", "index", "unicode", "value", "value", "fine", "fine")],
    misbehave)


def test_runner_flags_crashes_hangs_and_foreign_exceptions(tmp_path):
    summary = fuzz.campaign("test_fuzz_runner:MISBEHAVING", seconds=60, seed=7, jobs=2, out=tmp_path, timeout=1.0,
                            keep=1, max_cases=24)
    kinds = summary["kinds"]
    assert summary["cases"] == 24
    # Under AddressSanitizer (the sanitizer run preloads it) the segmentation fault ends the worker with ASan's
    # report and exit status 1 instead of the signal.
    crash = "crash exit 1" if "asan" in os.environ.get("LD_PRELOAD", "") else "crash signal SIGSEGV"
    assert kinds.get(crash, 0) > 0
    assert kinds.get("hang", 0) > 0
    assert kinds.get("exception IndexError: past the end", 0) > 0
    assert any(key.startswith("exception UnicodeDecodeError") for key in kinds)
    assert not any(key.startswith("exception ValueError") for key in kinds)
    assert summary["results"].get("ValueError", 0) > 0 and summary["results"].get("fine", 0) > 0
    assert summary["findings"] == sum(kinds.values()) == 24 - sum(summary["results"].values())

    saved = sorted(path for path in tmp_path.iterdir() if path.is_dir())
    assert len(saved) == len(kinds)  # keep=1: one folder per kind
    records = {path: json.loads((path / "finding.json").read_text()) for path in saved}
    index = [path for path, record in records.items() if record.get("type") == "IndexError"]
    assert len(index) == 1 and (index[0] / "files" / "index").is_file()
    assert records[index[0]]["seed"] == 7 and records[index[0]]["target"] == "test_fuzz_runner:MISBEHAVING"
    _, finding = fuzz.replay(index[0])
    assert finding["type"] == "IndexError"
    assert json.loads((tmp_path / "summary.json").read_text())["cases"] == 24


def test_a_case_is_made_from_its_seed_and_index_alone():
    seeds = targets.config_seeds()
    first = fuzz.make_case(11, 5, seeds)
    assert fuzz.make_case(11, 5, seeds) == first
    others = {fuzz.make_case(11, index, seeds)["config.yml"] for index in range(20)}
    assert len(others) > 15


def test_every_mutation_returns_bytes_for_any_input():
    corpus = [files["config.yml"] for files in targets.config_seeds()]
    for mutation in mutations.MUTATIONS:
        for k in range(50):
            rng = random.Random(k)
            for data in (b"", b"x", corpus[k % len(corpus)]):
                assert isinstance(mutation(rng, data, corpus), bytes), mutation.__name__
