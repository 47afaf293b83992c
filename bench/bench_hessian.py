"""Times getHessian for a model of A scalar K pi resonances (one amplitude each), with the first resonance's mass
and width free and with every line shape fixed, each in units of one likelihood evaluation of the same model
(getNLL forward plus backward; with free line shapes at a new theta each call, as in a fit, and getHessian as
well), next to the memory-bandwidth limit of the Hessian (the bytes of every amplitude read once by the coupling
block and once by the resonance-parameter passes, divided by the measured read bandwidth).

    PYTHONPATH=build/host/python .venv/bin/python bench/bench_hessian.py [--events N] [--amps A] [--repeats R]
"""
import argparse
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

B, MASSES = 5.27966, [0.493677, 0.13957, 0.13957]


def model_text(tmp, n_amps, free_shapes=True):
    lines = ["Particles:", '  B: {J: 0, P: -1, mass: 5.27966, tex: "B"}',
             '  K: {J: 0, P: -1, mass: 0.493677, tex: "K"}', '  pia: {J: 0, P: -1, mass: 0.13957, tex: "a"}',
             '  pib: {J: 0, P: -1, mass: 0.13957, tex: "b"}', "", "Data:", "  order: [K, pia, pib]",
             f"  phsp: [dat, {tmp / 'phsp.dat'}]", f"  data: [dat, {tmp / 'data.dat'}]", "", "Resonances:"]
    names = [f"R{i}" for i in range(n_amps)]
    for i, name in enumerate(names):
        mass = 0.8 + 3.5 * (i + 0.5) / n_amps
        free = ", free: [0, 1], free_range: [[0.5, 5.0], [0.05, 0.5]]" if i == 0 and free_shapes else ""
        lines.append(f'  {name}: {{J: 0, P: 1, model: BWR, parameters: [{mass:.4f}, 0.2], tex: "{name}"{free}}}')
    lines += ["", "DecayChains:", "  Kpi:", "    decay: [{B: [R_K, pib]}, {R_K: [K, pia]}]",
              f"    R_K: [{{[{{J: 0, P: 1}}]: [{', '.join(names)}]}}]", '    legend: [R_K, " ", b]', ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_000_000, help="phase-space events (data: a tenth)")
    ap.add_argument("--amps", type=int, default=32)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        gen.write_dat(tmp / "phsp.dat", gen.generate(B, MASSES, args.events, seed=1))
        gen.write_dat(tmp / "data.dat", gen.generate(B, MASSES, args.events // 10, seed=2))
        a = start(tmp, model_text(tmp, args.amps))
        a_fixed = start(tmp, model_text(tmp, args.amps, free_shapes=False))
    A, T = a.getNVector(), a.getNFreeTheta()
    rng = np.random.default_rng(3)
    couplings = rng.normal(size=2 * A)
    params = torch.tensor(np.concatenate([couplings, a.getFreeResParams()[0].numpy()]), dtype=torch.float64,
                          device=ornex.device)
    fixed_params = torch.tensor(couplings, dtype=torch.float64, device=ornex.device)
    step = {"k": 0}

    def moved():
        """params at a theta no call has seen."""
        step["k"] += 1
        p = params.clone()
        p[2 * A:] *= 1.0 + 1e-7 * step["k"]
        return p

    def nll(analysis, point):
        def run():
            p = point().requires_grad_()
            analysis.getNLL(p).backward()
        return run

    t_nll = best_of(args.repeats, nll(a, moved))
    t_hess = best_of(args.repeats, lambda: a.getHessian(moved()))
    t_nll_fixed = best_of(args.repeats, nll(a_fixed, fixed_params.clone))
    t_hess_fixed = best_of(args.repeats, lambda: a_fixed.getHessian(fixed_params))
    events = args.events + args.events // 10
    amp_bytes = events * A * 8
    bw = read_bandwidth(256 << 20)
    print(f"model: {A} amplitudes, {T} free line-shape parameters, {events} events; read bandwidth "
          f"{bw / 1e9:.1f} GB/s; {torch.get_num_threads()} threads; Hessian bandwidth bound "
          f"{2 * amp_bytes / bw * 1e3:.1f} ms")
    print(f"free line shapes   getNLL forward+backward {t_nll * 1e3:9.1f} ms   getHessian {t_hess * 1e3:9.1f} ms "
          f"= {t_hess / t_nll:.2f} evaluations")
    print(f"fixed line shapes  getNLL forward+backward {t_nll_fixed * 1e3:9.1f} ms   getHessian "
          f"{t_hess_fixed * 1e3:9.1f} ms = {t_hess_fixed / t_nll_fixed:.2f} evaluations")

if __name__ == "__main__":
    main()
