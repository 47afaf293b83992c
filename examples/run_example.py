"""The bundled example fit: J/psi -> p pbar eta through N(1535) and N(1650), with the charge-conjugate chain.

1. Generates phase-space events for the model (examples/generate_events.py).
2. Draws a toy data sample from the model intensity with known couplings and known N(1535) mass and width
   (accept-reject on phase-space events, the intensity computed by the engine).
   The detector keeps an event with a known efficiency (`efficiency`): the toy, and the phase-space sample of the
   fit, are the kept events; the generated phase-space sample is the truth sample of the branching fractions.
3. Fits it back from a start away from the truth: iminuit's Migrad with the engine's gradient for the couplings,
   then trust-region Newton steps with the engine's exact Hessian for all parameters; prints the fitted values
   with the errors of the exact Hessian next to the true ones.
4. Writes the ROOT result file (examples/output/result.root), prints the fit fractions with the interference
   matrix and the efficiency-corrected branching fractions with errors, and draws the p eta mass of data against
   fit from the result file (examples/output/mass_p_eta.png)."""

import argparse
import os
import time
from pathlib import Path

import numpy as np
import torch
from iminuit import Minuit

import generate_events as gen
import ornex

HERE = Path(__file__).resolve().parent
JPSI, PROTON, ETA = 3.0969, 0.93827, 0.54786
MASSES = [PROTON, PROTON, ETA]
TRUE_THETA = [1.535, 0.140]   # N(1535) mass and width of the toy (GeV)


def efficiency(events):
    """The toy detector: keeps an event with a probability that falls linearly with the p eta mass."""
    p4 = events[:, 0] + events[:, 2]
    m = np.sqrt(np.maximum(p4[:, 0] ** 2 - np.sum(p4[:, 1:] ** 2, axis=1), 0.0))
    lo, hi = PROTON + ETA, JPSI - PROTON
    return 0.9 - 0.6 * (m - lo) / (hi - lo)


def detected(events, seed):
    rng = np.random.default_rng(seed)
    return events[rng.uniform(size=len(events)) < efficiency(events)]


def true_couplings(n, seed=11):
    """Fixed complex couplings of the toy; the first is 1 (it sets the overall phase and scale)."""
    rng = np.random.default_rng(seed)
    v = rng.normal(size=n) + 1j * rng.normal(size=n)
    v[0] = 1.0
    return v


def analysis_for(phsp, data, truth):
    """The bundled model on the given samples (the model names them relative to the repository root)."""
    data_dir = HERE / "data"
    data_dir.mkdir(parents=True, exist_ok=True)
    gen.write_dat(data_dir / "phsp.dat", phsp)
    gen.write_dat(data_dir / "data.dat", data)
    gen.write_dat(data_dir / "truth.dat", truth)
    return ornex.analysis(str(HERE / "model.yml"))


def draw_toy(n_data, n_pool, seed):
    """Accept-reject on phase-space events with the intensity of the true couplings and line shape."""
    pool = detected(gen.generate(JPSI, MASSES, n_pool, seed=seed), seed + 7)
    a = analysis_for(pool, pool[:10], pool[:10])
    A, P = a.getNVector(), a.getNPolarizations()
    a.reCalcAmp(torch.tensor(TRUE_THETA, dtype=torch.float64, device=ornex.device))
    v = torch.tensor(true_couplings(A), dtype=torch.complex128, device=ornex.device)
    amps = a.getPhspTensor().to(torch.complex128).reshape(-1, P, A)
    intensity = (amps @ v).abs().square().sum(dim=1).cpu().numpy()
    rng = np.random.default_rng(seed + 1)
    accepted = pool[rng.uniform(0.0, intensity.max(), intensity.size) < intensity]
    if len(accepted) < n_data:
        raise SystemExit(f"only {len(accepted)} of {n_data} toy events accepted: raise --pool")
    return accepted[:n_data]


def real_names(a):
    """One name per real parameter: Re and Im of every coupling, then the line-shape parameters."""
    names, A = a.getParamNames(), a.getNVector()
    return [f"Re {n}" for n in names[:A]] + [f"Im {n}" for n in names[:A]] + names[A:]


def fit(a, start, fixed):
    """Minimises getNLL with iminuit's Migrad using the engine's gradient; prints a line every 50 calls."""
    calls = {"n": 0, "t0": time.perf_counter()}

    cache = {}

    def evaluate(x):
        """Value and gradient of the NLL at x, one evaluation for both (Migrad asks for them at the same points)."""
        key = np.asarray(x).tobytes()
        if key not in cache:
            p = torch.tensor(x, dtype=torch.float64, device=ornex.device, requires_grad=True)
            value = a.getNLL(p)
            value.backward()
            cache.clear()
            cache[key] = (value.item(), p.grad.cpu().numpy().copy())
            calls["n"] += 1
            if calls["n"] % 50 == 0:
                print(f"  evaluation {calls['n']:5d}: NLL = {cache[key][0]:.4f} "
                      f"({time.perf_counter() - calls['t0']:.1f} s)", flush=True)
        return cache[key]

    def nll(x):
        return evaluate(x)[0]

    def grad(x):
        return evaluate(x)[1]

    m = Minuit(nll, start, grad=grad, name=real_names(a))
    m.errordef = Minuit.LIKELIHOOD
    m.strategy = 0  # the engine's gradient is exact: no numerical second derivatives before the descent
    for k in fixed:
        m.fixed[k] = True
    free = a.getFreeResParams().numpy()
    A, T = a.getNVector(), a.getNFreeTheta()
    for t in range(T):
        m.limits[2 * A + t] = (free[1, t], free[2, t])
    # The couplings with the line shape held; everything is then left to the Newton steps (newton_polish).
    for t in range(T):
        m.fixed[2 * A + t] = True
    m.migrad()
    for t in range(T):
        m.fixed[2 * A + t] = False
    return m


def newton_polish(a, x, fixed):
    """From Migrad's point, trust-region Newton steps in all free parameters with the engine's exact gradient and
    Hessian (the model's two N* of equal J^P make the likelihood valley long and flat: Migrad alone needs
    thousands of evaluations there)."""
    from scipy.optimize import minimize

    free = [k for k in range(len(x)) if k not in fixed]

    def full(y):
        z = x.copy()
        z[free] = y
        return torch.tensor(z, dtype=torch.float64, device=ornex.device)

    def value_and_gradient(y):
        p = full(y).requires_grad_(True)
        value = a.getNLL(p)
        value.backward()
        return value.item(), p.grad.cpu().numpy()[free]

    def hessian(y):
        return a.getHessian(full(y)).cpu().numpy()[np.ix_(free, free)]

    result = minimize(value_and_gradient, x[free], jac=True, hess=hessian, method="trust-exact",
                      options={"gtol": 1e-3, "maxiter": 200})
    g = result.jac
    edm = 0.5 * g @ np.linalg.solve(hessian(result.x), g)
    print(f"Newton steps (all parameters, exact Hessian): {result.nit}, NLL = {result.fun:.4f}, estimated distance "
          f"to the minimum {edm:.1e} ({'converged' if result.success or edm < 1e-3 else result.message})")
    return full(result.x).cpu().numpy()


def hessian_errors(a, x, fixed):
    """Errors of the free parameters from the engine's exact Hessian at x (the couplings fixed in the fit left
    out): the square roots of the diagonal of its inverse."""
    H = a.getHessian(torch.tensor(x, dtype=torch.float64, device=ornex.device)).cpu().numpy()
    free = [k for k in range(len(x)) if k not in fixed]
    cov = np.linalg.inv(H[np.ix_(free, free)])
    errors = np.full(len(x), np.nan)
    errors[free] = np.sqrt(np.maximum(np.diag(cov), 0.0))
    return errors


def report_results(a, x, out_dir):
    """The result file, the fit fractions and the branching fractions at x, and the picture of data against fit."""
    import uproot

    params = torch.tensor(x, dtype=torch.float64, device=ornex.device)
    out_dir.mkdir(parents=True, exist_ok=True)
    path = out_dir / "result.root"
    a.writeResult(params, str(path), 1)
    with uproot.open(path) as f:
        interference = f["interference"].member("fElements").reshape(f["interference"].member("fNrows"), -1)
        data = f["mass0_p_eta/hdata"].to_numpy()
        fitted = f["mass0_p_eta/hfit"].to_numpy()
        names = [k[len("weight_"):] for k in f["saved_weight"].keys() if k.startswith("weight_")]
    bf = a.getBranchFractions(params).cpu().numpy()
    print(f"\nResult file: {path}")
    print(f"{'combination':32s} {'fit fraction':>12s} {'corrected yield':>16s} {'error':>9s}")
    for r in range(len(interference)):
        print(f"{names[r]:32s} {interference[r, r]:12.4f} {bf[r, 0]:16.1f} "
              f"{bf[r, 1]:9.1f}")
    upper = interference[np.triu_indices(len(interference), 1)].sum()
    print(f"interference terms sum to {upper:.4f}; fractions plus interference = "
          f"{np.trace(interference) + upper:.4f}")
    draw(data, fitted, out_dir / "mass_p_eta.png")


def draw(data, fitted, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    (counts, edges), (fit_counts, _) = data, fitted
    centres = 0.5 * (edges[1:] + edges[:-1])
    fig, ax = plt.subplots(figsize=(6, 4))
    ax.errorbar(centres, counts, yerr=np.sqrt(counts), fmt="o", ms=3, color="black", label="toy data")
    ax.step(edges, np.append(fit_counts, fit_counts[-1]), where="post", color="tab:red", label="fit")
    ax.set_xlabel(r"$M(p\eta)$ [GeV]")
    ax.set_ylabel(f"Events / {1000 * (edges[1] - edges[0]):.0f} MeV")
    ax.legend()
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    print(f"Picture of data against fit: {png}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", type=int, default=5000, help="toy data events (default 5000)")
    parser.add_argument("--phsp", type=int, default=50000, help="phase-space events of the fit (default 50000)")
    parser.add_argument("--pool", type=int, default=200000, help="phase-space events for accept-reject")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    os.chdir(HERE.parent)

    print(f"Drawing {args.data} toy events from the model...")
    data = draw_toy(args.data, args.pool, args.seed)
    truth_sample = gen.generate(JPSI, MASSES, args.phsp, seed=args.seed + 100)
    phsp = detected(truth_sample, args.seed + 101)
    a = analysis_for(phsp, data, truth_sample)
    A = a.getNVector()
    v = true_couplings(A)
    truth = np.concatenate([v.real, v.imag, TRUE_THETA])

    rng = np.random.default_rng(args.seed + 2)
    start = truth * (1.0 + 0.1 * rng.normal(size=truth.size))
    start[0], start[A] = 1.0, 0.0
    start[2 * A:] = a.getFreeResParams()[0].numpy()   # the model's values: 1.530, 0.150
    print(f"\nFitting {a.getNParams()} parameters ({A} complex couplings, the first fixed to 1, and "
          f"{a.getNFreeTheta()} line-shape parameters) to {args.data} events with {len(phsp)} detected "
          f"phase-space events (of {args.phsp} generated):")
    t0 = time.perf_counter()
    m = fit(a, start, fixed=[0, A])
    print(f"Migrad (couplings, line shape held): {'converged' if m.valid else 'NOT converged'} after {m.nfcn} "
          f"calls in {time.perf_counter() - t0:.1f} s, NLL = {m.fval:.4f}")
    t0 = time.perf_counter()
    best = newton_polish(a, np.array(m.values), fixed=[0, A])
    exact = hessian_errors(a, best, fixed=[0, A])
    print(f"Errors from the exact Hessian at the minimum ({time.perf_counter() - t0:.1f} s with the Newton steps)\n")
    print(f"{'parameter':52s} {'true':>9s} {'fitted':>9s} {'error':>8s} {'pull':>6s}")
    for k, name in enumerate(real_names(a)):
        if m.fixed[k]:
            continue
        pull = (best[k] - truth[k]) / exact[k] if exact[k] > 0 else float("nan")
        print(f"{name:52s} {truth[k]:9.4f} {best[k]:9.4f} {exact[k]:8.4f} {pull:6.2f}")
    report_results(a, best, HERE / "output")


if __name__ == "__main__":
    main()
