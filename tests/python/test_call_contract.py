"""What every call that takes the parameter vector promises: keyword names, refusals of values that have no
likelihood (non-finite or huge entries, a zero normalisation) before anything changes, a gradient that outlives the
analysis object, a backward pass that refuses to be differentiated again, and the engine's device."""
import gc
import re
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

import ornex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_analysis import ETA, JPSI, PROTON, bundled_model, gen  # noqa: E402

FIXED_LINE_SHAPES = re.compile(r", free: \[0, 1\],\s*free_range: \[\[[^]]*\], \[[^]]*\]\]")


def model_config(tmp, free=True):
    """The bundled model (N(1535) mass and width free, or every line shape fixed) with a phase-space truth sample."""
    truth = tmp / "truth.dat"
    gen.write_dat(truth, gen.generate(JPSI, [PROTON, PROTON, ETA], 200, seed=5))
    text = (Path(__file__).resolve().parents[2] / "examples" / "model.yml").read_text()
    if not free:
        text = FIXED_LINE_SHAPES.sub("", text)
    return bundled_model(tmp, 200, 40, extra=f"  phsp_truth: [dat, {truth}]\n", text=text)


@pytest.fixture(scope="module")
def configs(tmp_path_factory):
    out = {}
    for free in (True, False):
        tmp = tmp_path_factory.mktemp("free" if free else "fixed")
        out[free] = str(model_config(tmp, free))
    return out


@pytest.fixture(scope="module")
def free(configs):
    a = ornex.analysis(configs[True])
    assert a.getNFreeTheta() == 2
    return a


@pytest.fixture(scope="module")
def fixed(configs):
    a = ornex.analysis(configs[False])
    assert a.getNFreeTheta() == 0
    return a


def point(a, seed=1, couplings=None):
    rng = np.random.default_rng(seed)
    A, T = a.getNVector(), a.getNFreeTheta()
    c = rng.normal(size=2 * A) if couplings is None else np.full(2 * A, couplings)
    return torch.tensor(np.concatenate([c, a.getFreeResParams()[0].numpy()[:T]]), dtype=torch.float64)


def gradient(a, p):
    x = p.clone().requires_grad_()
    a.getNLL(x).backward()
    return x.grad


def test_module_names_its_device():
    assert isinstance(ornex.device, torch.device)
    assert ornex.device == torch.device("cpu")  # the host build: the CPU stands for device 0
    assert torch.empty(0).device == ornex.device  # the tests' fixture makes tensors there


@pytest.mark.parametrize("after", ["del", "del and construct another", "construct another"])
def test_backward_after_the_object_is_gone_gives_the_live_gradient(configs, free, after):
    reference = gradient(free, point(free))
    a = ornex.analysis(configs[True])
    x = point(a).requires_grad_()
    nll = a.getNLL(x)
    if after.startswith("del"):
        del a
        gc.collect()
    if after.endswith("another"):
        other = ornex.analysis(configs[False])  # another parameter layout: 2A entries, not 2A + 2
        assert other.getNParams() == x.numel() - 2
        _ = [torch.rand(1000) for _ in range(100)]  # reuse of freed memory
    nll.backward()
    torch.testing.assert_close(x.grad, reference, rtol=1e-9, atol=1e-9 * float(reference.abs().max()))


@pytest.mark.parametrize("method", ["getNLL", "getHessian", "getBranchFractions"])
def test_methods_take_params_by_keyword(fixed, method):
    p = point(fixed)
    call = getattr(fixed, method)
    torch.testing.assert_close(call(params=p), call(p), rtol=1e-12, atol=0)


def test_set_fit_mode_takes_mode_by_keyword(configs):
    a = ornex.analysis(configs[False])
    a.setFitMode(mode=0)
    assert a.getFitMode() == 0


CALLS = {
    "getNLL": lambda a, p, tmp: a.getNLL(p),
    "getHessian": lambda a, p, tmp: a.getHessian(p),
    "writeResult": lambda a, p, tmp: a.writeResult(p, str(tmp / "result.root"), 1),
    "getBranchFractions": lambda a, p, tmp: a.getBranchFractions(p),
}


@pytest.mark.parametrize("line_shapes", ["free", "fixed"])
@pytest.mark.parametrize("name", sorted(CALLS))
def test_zero_normalisation_is_refused_by_every_call(request, tmp_path, line_shapes, name):
    a = request.getfixturevalue(line_shapes)
    before = a.getNLL(point(a)).item()
    with pytest.raises(ValueError, match=rf"{name}: the phase-space normalisation of the model is 0 .*all couplings"):
        CALLS[name](a, point(a, couplings=0.0), tmp_path)
    assert not (tmp_path / "result.root").exists()
    assert a.getNLL(point(a)).item() == pytest.approx(before, rel=1e-12)


BAD_VALUES = [float("nan"), float("inf"), -float("inf"), 1e300, -2e10]


def bad_point(a, index, value):
    p = point(a)
    p[index] = value
    return p


@pytest.mark.parametrize("value", BAD_VALUES)
@pytest.mark.parametrize("name", sorted(CALLS) + ["reCalcAmp"])
def test_bad_entries_are_refused_naming_the_parameter_before_anything_changes(free, tmp_path, name, value):
    a = free
    A = a.getNVector()
    names = a.getParamNames()
    amps = a.getPhspTensor()
    before = a.getNLL(point(a)).item()
    cases = [(2 * A, names[A]), (2 * A + 1, names[A + 1])]
    if name != "reCalcAmp":
        cases += [(1, f"Re({names[1]})"), (A + 2, f"Im({names[2]})")]
    for index, label in cases:
        p = bad_point(a, index, value)
        with pytest.raises(ValueError, match=rf"{name}: params\[{index}\] \({re.escape(label)}\) is .*finite"):
            if name == "reCalcAmp":
                a.reCalcAmp(p[2 * A:])
            else:
                CALLS[name](a, p, tmp_path)
        assert torch.equal(a.getPhspTensor(), amps)
        assert not (tmp_path / "result.root").exists()
    assert a.getNLL(point(a)).item() == pytest.approx(before, rel=1e-12)


def test_largest_accepted_entry_still_gives_a_finite_likelihood(fixed):
    p = point(fixed)
    p[0] = 1e10
    nll = fixed.getNLL(p)
    assert np.isfinite(nll.item())


def test_second_derivatives_through_autograd_are_refused(free):
    p = point(free)
    with pytest.raises(RuntimeError, match="once-differentiable.*getHessian"):
        torch.autograd.functional.hessian(free.getNLL, p)
    x = p.clone().requires_grad_()
    (g,) = torch.autograd.grad(free.getNLL(x), x, create_graph=True)
    torch.testing.assert_close(g.detach(), gradient(free, p), rtol=0, atol=0)  # the first derivative still works
    with pytest.raises(RuntimeError, match="getHessian"):
        g.sum().backward()
