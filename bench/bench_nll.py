"""Times one likelihood evaluation, getNLL forward plus backward, on the bundled model with generated events, with
the line-shape parameters fixed (couplings only) and free, next to

  - the two-pass bound: the data amplitudes read twice (as a value's and a gradient's product would) at the
    machine's measured read bandwidth, printed as the ratio of each evaluation to it (the engine's event pass reads
    them once, so a fixed evaluation can run below it), and
  - the same likelihood written in plain PyTorch on the same amplitude matrices (autograd for the gradient).

    PYTHONPATH=build/host/python .venv/bin/python bench/bench_nll.py [--phsp N] [--data N] [--repeats R]
"""
import argparse
import re
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
import generate_events as gen  # noqa: E402
import ornex  # noqa: E402

from bench_timing import best_of, read_bandwidth, start  # noqa: E402

JPSI, MASSES = 3.0969, [0.93827, 0.93827, 0.54786]


def plain_torch_nll(data, phsp_gram, n_data, A, P):
    """The likelihood in plain PyTorch: value and autograd gradient in the couplings."""
    x = data.reshape(-1, P, A)

    def run(params):
        v = torch.complex(params[:A], params[A:2 * A]).to(torch.complex64)
        intensity = (x @ v).abs().square().sum(dim=1).double()
        norm = torch.real(v.conj() @ (phsp_gram @ v)).double()  # v^H G v with G = sum conj(a) a^T / N
        return -torch.log(intensity).sum() + n_data * torch.log(norm)

    return run


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--phsp", type=int, default=500_000)
    ap.add_argument("--data", type=int, default=500_000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        gen.write_dat(tmp / "phsp.dat", gen.generate(JPSI, MASSES, args.phsp, seed=1))
        gen.write_dat(tmp / "data.dat", gen.generate(JPSI, MASSES, args.data, seed=2))
        text = (ROOT / "examples" / "model.yml").read_text()
        text = text.replace("examples/data/phsp.dat", str(tmp / "phsp.dat"))
        text = text.replace("examples/data/data.dat", str(tmp / "data.dat"))
        a = start(tmp, text)                                             # N(1535) mass and width free
        a_fixed = start(tmp, re.sub(r", free: \[0, 1\],\s*free_range: \[\[[^]]*\], \[[^]]*\]\]", "", text))
    assert a_fixed.getNFreeTheta() == 0 and a.getNFreeTheta() > 0

    A, P, T = a.getNVector(), a.getNPolarizations(), a.getNFreeTheta()
    rng = np.random.default_rng(3)
    couplings = rng.normal(size=2 * A)
    theta = a.getFreeResParams()[0].numpy()

    def ours(params):
        def run():
            p = params.clone().requires_grad_()
            a_fixed.getNLL(p).backward()
        return run

    fixed = torch.tensor(np.concatenate([couplings, theta]), dtype=torch.float64, device=ornex.device)
    t_fixed = best_of(args.repeats, ours(torch.tensor(couplings, dtype=torch.float64, device=ornex.device)))

    data, phsp = a.getDataTensor(), a.getPhspTensor()
    xp = phsp.reshape(-1, A)
    gram = (xp.conj().T @ xp) / args.phsp
    plain = plain_torch_nll(data, gram, args.data, A, P)

    def torch_run():
        p = torch.tensor(couplings, dtype=torch.float64, device=ornex.device, requires_grad=True)
        plain(p).backward()

    t_torch = best_of(args.repeats, torch_run)

    bw = read_bandwidth(256 << 20)
    data_bytes = data.numel() * 8
    two_pass = 2 * data_bytes / bw  # the data amplitudes read by the value's and by the gradient's product
    print(f"model: {A} amplitudes, {P} polarizations, {args.data} data and {args.phsp} phase-space events; "
          f"read bandwidth {bw / 1e9:.1f} GB/s; {torch.get_num_threads()} threads; two-pass bound "
          f"{two_pass * 1e3:.1f} ms")
    print(f"{'evaluation':34s} {'ornex':>10s} {'x bound':>8s} {'plain torch':>12s}")
    print(f"{'couplings only (theta fixed)':34s} {t_fixed * 1e3:8.1f}ms {t_fixed / two_pass:7.2f}x "
          f"{t_torch * 1e3:10.1f}ms")

    # Free line-shape parameters: a new theta each call, as in a fit, so every evaluation recomputes the columns
    # of the N(1535) block, its Gram rows and the resonance gradient.
    step = {"k": 0}

    def moving():
        step["k"] += 1
        p = fixed.clone()
        p[2 * A:] += 1e-6 * step["k"]
        p.requires_grad_()
        a.getNLL(p).backward()

    t_free = best_of(args.repeats, moving)
    print(f"{'free line shapes (' + str(T) + ' parameters)':34s} {t_free * 1e3:8.1f}ms {t_free / two_pass:7.2f}x "
          f"{'-':>12s}")

if __name__ == "__main__":
    main()
