#!/usr/bin/env python3
"""Mutation fuzzing of ornex's readers.

    PYTHONPATH=build/host/python .venv/bin/python tests/fuzz/fuzz.py --seconds 60 --jobs 2 [--seed N] [--out DIR]
    PYTHONPATH=build/host/python .venv/bin/python tests/fuzz/fuzz.py --replay DIR/<finding>

Each case is a seed file set of the target (targets.py) with one file mutated (mutations.py); case i of seed s is
made from the random stream "s:i" alone, so a finding is reproduced by its seed and index, or replayed from the
files saved with it. Cases run in worker processes, one at a time each, with fd 1 sent to /dev/null, fd 2 kept per
case and an address-space limit. A finding is a worker killed by a signal or exiting, a case running past the time
limit (the worker is killed), or an exception other than exactly ValueError or RuntimeError. The first --keep
findings of each kind (exception type and message shape) are saved under --out with their files and error; the run
ends with one summary line and exits 1 when there was any finding.
"""

import argparse
import json
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import sys
import tempfile
import time
import traceback
import zlib
from multiprocessing.connection import wait
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import mutations  # noqa: E402
import targets  # noqa: E402

ALLOWED = (ValueError, RuntimeError)


def resolve_target(spec):
    """A target by its name in targets.TARGETS, or by "module:attribute"."""
    if ":" in spec:
        import importlib

        module, attribute = spec.split(":", 1)
        return getattr(importlib.import_module(module), attribute)
    return targets.TARGETS[spec]


def make_case(seed, index, seed_sets):
    """Case `index` of `seed`: one seed file set, one of its files mutated (the first most often)."""
    rng = random.Random(f"{seed}:{index}")
    base = rng.choice(seed_sets)
    names = list(base)
    name = names[0] if len(names) == 1 or rng.random() < 0.7 else rng.choice(names)
    corpus = [files[name] for files in seed_sets if name in files]
    case = dict(base)
    case[name] = mutations.mutate(rng, base[name], corpus)
    return case


def outcome_of(target, folder):
    """(what happened, finding): the finding is None when the call returned (what the target's run returned,
    e.g. "valid") or refused the input with exactly ValueError or RuntimeError (the exception's name)."""
    try:
        result = target.run(folder)
    except BaseException as error:  # noqa: B902 - everything that is not a refusal is a finding
        if type(error) in ALLOWED:
            return type(error).__name__, None
        return "finding", {"kind": "exception", "type": type(error).__name__, "message": str(error)[:2000],
                           "traceback": traceback.format_exc()[-4000:]}
    return str(result or "returned"), None


def write_files(folder, files):
    for old in folder.iterdir():
        if old.is_file():
            old.unlink()
    for name, data in files.items():
        (folder / name).write_bytes(data)


def worker_main(conn, target_spec, stderr_path, memory_limit):
    """Runs cases sent by the parent until it sends None."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    target = resolve_target(target_spec)
    if memory_limit:
        limit = memory_limit + int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.dup2(os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), 2)
    folder = Path(tempfile.mkdtemp(prefix="ornex-fuzz-"))
    try:
        conn.send(("ready",))
        while True:
            message = conn.recv()
            if message is None:
                break
            index, files = message
            os.ftruncate(2, 0)
            os.lseek(2, 0, os.SEEK_SET)
            write_files(folder, files)
            conn.send(("done", index, *outcome_of(target, folder)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Worker:
    """One worker process and the case it is running."""

    def __init__(self, context, target_spec, stderr_path, memory_limit):
        self.stderr_path = stderr_path
        parent, child = context.Pipe()
        self.process = context.Process(target=worker_main, args=(child, target_spec, str(stderr_path), memory_limit),
                                       daemon=True)
        self.process.start()
        child.close()
        self.conn = parent
        self.ready = False
        self.case = None  # (index, files) while running
        self.started = 0.0

    def send(self, index, files):
        self.case = (index, files)
        self.started = time.monotonic()
        self.conn.send((index, files))

    def stderr_tail(self):
        try:
            return self.stderr_path.read_bytes()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self, kill=False):
        if kill:
            self.process.kill()
        else:
            try:
                self.conn.send(None)
            except OSError:
                pass
        self.process.join(5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()


def signature(finding):
    """What makes two findings the same kind: the exception type and the message with its names and numbers
    blanked, or the signal, or a hang."""
    if finding["kind"] == "exception":
        first = finding["message"].splitlines()[0] if finding["message"] else ""
        shape = re.sub(r"\d+", "N", re.sub(r'"[^"]*"', '"…"', first))[:160]
        return f"exception {finding['type']}: {shape}"
    if finding["kind"] == "crash":
        return f"crash {finding['detail']}"
    return "hang"


class Findings:
    """Counts findings by signature and saves the first `keep` of each under `out`."""

    def __init__(self, out, keep, target_spec, seed):
        self.out = out
        self.keep = keep
        self.target_spec = target_spec
        self.seed = seed
        self.by_signature = {}

    def add(self, finding, index, files):
        key = signature(finding)
        count = self.by_signature.get(key, 0)
        self.by_signature[key] = count + 1
        if count >= self.keep:
            return
        slug = re.sub(r"[^A-Za-z0-9]+", "-", key)[:60].strip("-")
        folder = self.out / f"{slug}-{zlib.crc32(key.encode()):08x}-{count}"
        (folder / "files").mkdir(parents=True, exist_ok=True)
        write_files(folder / "files", files)
        record = dict(finding, target=self.target_spec, seed=self.seed, case=index, signature=key)
        (folder / "finding.json").write_text(json.dumps(record, indent=2, ensure_ascii=False) + "\n")
        print(f"fuzz: finding {key!r} (case {index}) saved in {folder}", file=sys.stderr, flush=True)

    @property
    def total(self):
        return sum(self.by_signature.values())


def campaign(target_spec, seconds, seed, jobs, out, timeout=10.0, keep=3, memory_limit=16 << 30, max_cases=None):
    """Runs cases for `seconds` (or until `max_cases`) on `jobs` workers; returns the summary dict."""
    target = resolve_target(target_spec)
    seed_sets = target.seeds()
    out.mkdir(parents=True, exist_ok=True)
    findings = Findings(out, keep, target_spec, seed)
    context = multiprocessing.get_context("spawn")
    scratch = Path(tempfile.mkdtemp(prefix="ornex-fuzz-parent-"))
    workers = [Worker(context, target_spec, scratch / f"worker{k}.stderr", memory_limit) for k in range(jobs)]
    started = time.monotonic()
    deadline = [started + seconds]

    def finish_early(signum, frame):  # SIGINT or SIGTERM: no new cases; the running ones finish, the summary is kept
        deadline[0] = time.monotonic()

    previous = {sig: signal.signal(sig, finish_early) for sig in (signal.SIGINT, signal.SIGTERM)}
    next_index = 0
    cases = 0
    results = {}  # what the cases without a finding did: "valid", "ValueError", ...

    def replace(slot):
        workers[slot].stop(kill=True)
        workers[slot] = Worker(context, target_spec, scratch / f"worker{slot}.stderr", memory_limit)

    try:
        while True:
            now = time.monotonic()
            open_for_cases = now < deadline[0] and (max_cases is None or next_index < max_cases)
            for worker in workers:
                if worker.ready and worker.case is None and open_for_cases:
                    worker.send(next_index, make_case(seed, next_index, seed_sets))
                    next_index += 1
                    open_for_cases = max_cases is None or next_index < max_cases
            if not open_for_cases and all(w.ready and w.case is None for w in workers):
                break
            waiting = [w.conn for w in workers] + [w.process.sentinel for w in workers]
            wait(waiting, timeout=0.25)
            for slot, worker in enumerate(workers):
                message = None
                if worker.conn.poll():
                    try:
                        message = worker.conn.recv()
                    except (EOFError, OSError):
                        message = None
                if message is not None and message[0] == "ready":
                    worker.ready = True
                elif message is not None:
                    _, index, result, outcome = message
                    cases += 1
                    if outcome is None:
                        results[result] = results.get(result, 0) + 1
                    else:
                        findings.add(outcome, index, worker.case[1])
                    worker.case = None
                elif not worker.process.is_alive():
                    code = worker.process.exitcode
                    detail = f"signal {signal.Signals(-code).name}" if code is not None and code < 0 else f"exit {code}"
                    if worker.case is None:
                        raise RuntimeError(f"fuzz worker could not start ({detail}):\n{worker.stderr_tail()}")
                    cases += 1
                    findings.add({"kind": "crash", "detail": detail, "stderr": worker.stderr_tail()}, *worker.case)
                    replace(slot)
                elif worker.case is not None and time.monotonic() - worker.started > timeout:
                    cases += 1
                    findings.add({"kind": "hang", "detail": f"still running after {timeout:g} s",
                                  "stderr": worker.stderr_tail()}, *worker.case)
                    replace(slot)
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        for worker in workers:
            worker.stop(kill=worker.case is not None)
        shutil.rmtree(scratch, ignore_errors=True)

    elapsed = time.monotonic() - started
    summary = {"target": target.name, "seed": seed, "jobs": jobs, "seconds": round(elapsed, 1), "cases": cases,
               "cases_per_second": round(cases / elapsed, 1) if elapsed > 0 else 0.0, "findings": findings.total,
               "results": results, "kinds": findings.by_signature}
    (out / "summary.json").write_text(json.dumps(summary, indent=2, ensure_ascii=False) + "\n")
    return summary


def replay(folder):
    """Runs a saved finding's files in this process; returns outcome_of's pair (no finding when it is mended)."""
    record = json.loads((folder / "finding.json").read_text())
    target = resolve_target(record["target"])
    with tempfile.TemporaryDirectory(prefix="ornex-fuzz-replay-") as scratch:
        shutil.copytree(folder / "files", scratch, dirs_exist_ok=True)
        return outcome_of(target, Path(scratch))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1] if __doc__ else None)
    parser.add_argument("--target", default="config", help="a name of targets.TARGETS or module:attribute")
    parser.add_argument("--seconds", type=float, default=60.0, help="how long to make new cases")
    parser.add_argument("--seed", type=int, default=None, help="random by default; printed in the summary")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2), help="worker processes")
    parser.add_argument("--out", type=Path, default=targets.ROOT / "build" / "fuzz", help="where findings go")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds after which a case is a hang")
    parser.add_argument("--keep", type=int, default=3, help="findings saved per kind")
    parser.add_argument("--max-cases", type=int, default=None, help="stop after this many cases")
    parser.add_argument("--memory-gib", type=float, default=16.0,
                        help="address space a worker may add to what it had at start; 0: no limit (for ASan)")
    parser.add_argument("--replay", type=Path, default=None, help="rerun one saved finding in this process")
    args = parser.parse_args(argv)

    if args.replay is not None:
        result, outcome = replay(args.replay)
        print("fuzz: replay:", result if outcome is None else json.dumps(outcome, indent=2))
        return 0 if outcome is None else 1

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    summary = campaign(args.target, args.seconds, seed, args.jobs, args.out, timeout=args.timeout, keep=args.keep,
                       memory_limit=int(args.memory_gib * (1 << 30)), max_cases=args.max_cases)
    for key, count in sorted(summary["kinds"].items(), key=lambda kv: -kv[1]):
        print(f"fuzz:   {count:6d} x {key}")
    results = ", ".join(f"{count} {name}" for name, count in sorted(summary["results"].items()))
    print(f"fuzz: target {summary['target']}, seed {seed}, {args.jobs} jobs: {summary['cases']} cases in "
          f"{summary['seconds']:g} s ({summary['cases_per_second']:g}/s; {results}), {summary['findings']} findings"
          f"{'' if not summary['findings'] else f' (saved in {args.out})'}")
    return 1 if summary["findings"] else 0


if __name__ == "__main__":
    sys.exit(main())
