"""What the Python benchmarks share: a quiet analysis start-up, best-of-n timing and the machine's read bandwidth."""
import os
import time

import torch

import ornex


def start(tmp, text):
    """An analysis of the model text (written to tmp/model.yml), its progress lines silenced."""
    (tmp / "model.yml").write_text(text)
    old = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    try:
        return ornex.analysis(str(tmp / "model.yml"))
    finally:
        os.dup2(old, 1)


def best_of(repeats, run):
    """The shortest of `repeats` timed calls of run, after one untimed call."""
    run()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return min(times)


def read_bandwidth(nbytes):
    """Bytes per second of a streaming read of an nbytes buffer on the engine's device (torch sum)."""
    x = torch.ones(nbytes // 8, dtype=torch.float64, device=ornex.device)
    return nbytes / best_of(5, lambda: x.sum().item())
