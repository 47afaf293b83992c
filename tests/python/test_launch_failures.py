"""A kernel launch that fails inside a public call (as a GPU's launch fails when it cannot reserve its registers or
local memory) raises a RuntimeError naming the kernel or call and the device, and leaves the object so that the
same call repeated without the failure gives the value it gives without any failure."""
import sys
from pathlib import Path

import numpy as np
import pytest
import torch
import uproot

import ornex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_analysis import JPSI, PROTON, ETA, bundled_model, gen  # noqa: E402
from test_hessian_couplings import scalar_model  # noqa: E402

# Every message names the device and the runtime's text; the checked-call macro's also name the call and its line.
FAILURE = r"(device 0.*too many resources requested for launch|too many resources requested for launch.*device 0)"
SAMPLES = 8  # failing launches tried per call, spread from the first to the last


def free_shapes(tmp):
    """The bundled model (N(1535) mass and width free) with a generated truth sample for the fractions."""
    truth = tmp / "truth.dat"
    gen.write_dat(truth, gen.generate(JPSI, [PROTON, PROTON, ETA], 150, seed=4))
    return str(bundled_model(tmp, 200, 50, extra=f"  phsp_truth: [dat, {truth}]\n"))


def fixed_shapes(tmp):
    """Three scalar resonances without free parameters, with a weighted background."""
    return str(scalar_model(tmp, 3, n_phsp=200, n_data=50, n_bkg=20, weighted=True))


def point(a, seed=3, shift=1.01):
    """Seeded couplings and the free line-shape parameters moved by `shift` from their configured values."""
    g = torch.Generator().manual_seed(seed)
    p = torch.randn(a.getNParams(), generator=g, dtype=torch.float64)
    n_theta = a.getNFreeTheta()
    if n_theta:
        p[p.numel() - n_theta:] = a.getFreeResParams()[0] * shift
    return p


def nll_and_gradient(a, p, _):
    q = p.clone().requires_grad_(True)
    nll = a.getNLL(q)
    nll.backward()
    return [nll.detach(), q.grad.clone()]


def constructed(config, _p, _tmp):
    a = ornex.analysis(config)
    return [a.getPhspTensor(), a.getDataTensor()]


def file_contents(a, p, tmp):
    """Every histogram's counts and the interference matrix of the written file, read back with uproot."""
    path = tmp / f"result{len(list(tmp.glob('result*.root')))}.root"
    a.writeResult(p, str(path), 1)
    out = []
    with uproot.open(path) as f:
        for key, cls in sorted(f.classnames().items()):
            if cls.startswith("TH"):
                out.append(torch.from_numpy(np.asarray(f[key].values(), dtype=np.float64)))
        out.append(torch.from_numpy(np.asarray(f["interference"].member("fElements"), dtype=np.float64)))
        out.append(torch.from_numpy(np.asarray(f["saved_weight"]["totalweight"].array(library="np"), dtype=np.float64)))
    return out


def recomputed(a, p, _):
    a.reCalcAmp(p[p.numel() - a.getNFreeTheta():].clone())
    return [a.getPhspTensor(), a.getDataTensor()]


CALLS = {
    "constructor": (free_shapes, constructed),
    "getNLL, fixed line shapes": (fixed_shapes, nll_and_gradient),
    "getNLL, free line shapes": (free_shapes, nll_and_gradient),
    "getHessian": (free_shapes, lambda a, p, _: [a.getHessian(p)]),
    "writeResult": (free_shapes, file_contents),
    "getBranchFractions": (free_shapes, lambda a, p, _: [a.getBranchFractions(p)]),
    "reCalcAmp": (free_shapes, recomputed),
}


def launches(run):
    before = ornex.host.launchCount()
    value = run()
    return value, ornex.host.launchCount() - before


def spread(n):
    return sorted({int(k) for k in np.linspace(1, n, min(n, SAMPLES)).round()})


@pytest.fixture
def no_injection():
    yield
    ornex.host.injectLaunchFailure(0)


@pytest.mark.parametrize("name", list(CALLS))
def test_a_failed_launch_raises_and_the_repeated_call_gives_the_reference(tmp_path, no_injection, name):
    make, call = CALLS[name]
    config = make(tmp_path)
    a = ornex.analysis(config)
    p = point(a)
    subject = config if name == "constructor" else a
    run = lambda: call(subject, p, tmp_path)  # noqa: E731
    n_theta = a.getNFreeTheta()

    def elsewhere():
        """Columns of another theta, so that the next call at p recomputes them (a repeated theta reuses them)."""
        if n_theta and name != "constructor":
            a.reCalcAmp(p[p.numel() - n_theta:] * 1.01)

    elsewhere()
    reference, n = launches(run)
    assert n > 0
    for k in spread(n):
        elsewhere()
        ornex.host.injectLaunchFailure(k)
        with pytest.raises(RuntimeError, match=FAILURE):
            run()
        ornex.host.injectLaunchFailure(0)
        again = run()  # at the same theta as the failed call: columns it left half-written are recomputed
        assert len(again) == len(reference)
        for got, want in zip(again, reference):
            # The same launches in the same order; only the order of the double atomic sums may differ.
            assert torch.allclose(got, want, rtol=1e-9, atol=0), f"launch {k} of {n}"


def test_injection_counts_from_the_call_and_fails_one_launch(tmp_path, no_injection):
    a = ornex.analysis(fixed_shapes(tmp_path))
    p = point(a)
    _, n = launches(lambda: nll_and_gradient(a, p, None))
    ornex.host.injectLaunchFailure(n + 1)
    nll_and_gradient(a, p, None)  # the failure is still ahead
    checked = r"failed on device 0: too many resources requested for launch \(\w+/\w+\.(cu|h):\d+\)"
    with pytest.raises(RuntimeError, match=checked):
        nll_and_gradient(a, p, None)  # its first launch is the chosen one
    nll_and_gradient(a, p, None)  # one launch failed: injection is off again
