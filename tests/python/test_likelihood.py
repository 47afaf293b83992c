"""getNLL against the same likelihood written in plain torch from the accessors' amplitudes, and its gradient
against torch's autograd (couplings) and finite differences (line-shape parameters)."""
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

import ornex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_analysis import ETA, JPSI, PROTON, bundled_model, gen  # noqa: E402


def reference_nll(a, params, bkg_weights=None):
    """-sum_data ln I + sum_bkg w ln I + (N_data - W_bkg) ln N in double, from device 0's amplitudes (one device)."""
    A, P = len(a.getAmplitudeNames()), a.getNPolarizations()
    v = torch.complex(params[:A], params[A:2 * A])

    def intensities(amps):
        x = amps.to(torch.complex128).reshape(-1, P, A)
        return (x @ v).abs().square().sum(dim=1)

    data, phsp = intensities(a.getDataTensor()), intensities(a.getPhspTensor())
    nll = -torch.log(data).sum()
    n_signal = float(data.numel())
    if bkg_weights is not None:
        nll = nll + (bkg_weights * torch.log(intensities(a.getBkgTensor()))).sum()
        n_signal -= float(bkg_weights.sum())
    return nll + n_signal * torch.log(phsp.mean())


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("likelihood")
    bkg = tmp / "bkg.dat"
    gen.write_dat(bkg, gen.generate(JPSI, [PROTON, PROTON, ETA], 30, seed=7))
    extra = f"  bkg: [dat, {bkg}]\n  bkg_weights: [\"0.4\"]\n"
    return ornex.analysis(str(bundled_model(tmp, 400, 60, extra=extra)))


def random_params(a, seed, zero=None):
    rng = np.random.default_rng(seed)
    A, T = a.getNVector(), a.getNFreeTheta()
    x = np.concatenate([rng.normal(size=2 * A), a.getFreeResParams()[0].cpu().numpy()[:T]])
    if zero is not None:
        x[zero] = x[A + zero] = 0.0
    return torch.tensor(x, dtype=torch.float64)


def test_value_and_coupling_gradient_match_plain_torch(model):
    a = model
    A = a.getNVector()
    for seed, zero in ((1, None), (2, 3)):  # a coupling exactly 0 still has its gradient
        params = random_params(a, seed, zero).requires_grad_()
        nll = a.getNLL(params)
        nll.backward()
        x = params.detach().clone().requires_grad_()
        ref = reference_nll(a, x, bkg_weights=torch.full((30,), 0.4, dtype=torch.float64))
        ref.backward()
        assert nll.item() == pytest.approx(ref.item(), rel=1e-6)
        np.testing.assert_allclose(params.grad[:2 * A].cpu().numpy(), x.grad[:2 * A].cpu().numpy(), rtol=2e-4,
                                   atol=2e-4 * float(x.grad[:2 * A].abs().max()))
        if zero is not None:
            assert abs(float(params.grad[zero])) > 1e-3


def test_theta_gradient_matches_finite_differences(model):
    a = model
    A, T = a.getNVector(), a.getNFreeTheta()
    params = random_params(a, 3).requires_grad_()
    a.getNLL(params).backward()
    for k in range(2 * A, 2 * A + T):
        h = 1e-4
        up, down = params.detach().clone(), params.detach().clone()
        up[k] += h
        down[k] -= h
        fd = (a.getNLL(up).item() - a.getNLL(down).item()) / (2 * h)
        assert float(params.grad[k]) == pytest.approx(fd, rel=2e-3, abs=1e-2)
    a.getNLL(params.detach())  # leave the amplitudes at the starting point


def test_backward_scales_with_the_incoming_gradient(model):
    a = model
    params = random_params(a, 4).requires_grad_()
    a.getNLL(params).backward()
    once = params.grad.clone()
    params.grad = None
    (2.0 * a.getNLL(params)).backward()
    np.testing.assert_allclose(params.grad.cpu().numpy(), 2.0 * once.cpu().numpy(), rtol=1e-12)


def test_refuses_bad_parameter_tensors(model, tmp_path):
    a = model
    n = a.getNParams()
    with pytest.raises(RuntimeError, match="params must be float64"):
        a.getNLL(torch.zeros(n, dtype=torch.float32))
    with pytest.raises(RuntimeError, match=f"params size mismatch: got {n - 1}, expected {n}"):
        a.getNLL(torch.zeros(n - 1, dtype=torch.float64))
    with pytest.raises(RuntimeError, match="params must be 1-dimensional"):
        a.getNLL(torch.zeros(1, n, dtype=torch.float64))
    with pytest.raises(RuntimeError, match="contiguous"):
        a.getNLL(torch.zeros(2 * n, dtype=torch.float64)[::2])
    (tmp_path / "empty.yml").write_text("")
    with pytest.raises(RuntimeError, match="analysis not initialized: invalid or missing config file"):
        ornex.analysis(str(tmp_path / "empty.yml")).getNLL(torch.zeros(n, dtype=torch.float64))


def test_recalc_amp_checks_and_rewrites_the_columns(model):
    a = model
    T = a.getNFreeTheta()
    with pytest.raises(RuntimeError, match=f"params size mismatch: got {T + 1}, expected {T}"):
        a.reCalcAmp(torch.zeros(T + 1, dtype=torch.float64))
    start = a.getFreeResParams()[0].clone()
    before = a.getDataTensor()
    a.reCalcAmp(start + 0.01)
    assert not torch.equal(before, a.getDataTensor())
    a.reCalcAmp(start)
    assert torch.allclose(before, a.getDataTensor(), rtol=1e-6, atol=1e-7)


def test_columns_are_recomputed_only_for_changed_line_shape_parameters(tmp_path):
    """A repeated theta reuses the amplitude columns (the same values, and no more launches: the separate passes
    launch fewer, while the host build's one-pass likelihood runs its passes either way and writes no column, which
    its C++ tests check); a changed one recomputes them and gives what a fresh analysis gives at that theta."""
    from test_launch_failures import free_shapes, launches, nll_and_gradient, point

    config = free_shapes(tmp_path)
    a = ornex.analysis(config)
    p = point(a)
    first, n_first = launches(lambda: nll_and_gradient(a, p, None))
    again, n_again = launches(lambda: nll_and_gradient(a, p, None))
    assert n_again < n_first if ornex.device.type == "cuda" else n_again <= n_first
    for x, want in zip(again, first):
        assert torch.allclose(x, want, rtol=1e-12, atol=0)
    moved = p.clone()
    moved[-1] *= 1.001
    got, n_moved = launches(lambda: nll_and_gradient(a, moved, None))
    assert n_moved == n_first
    fresh = nll_and_gradient(ornex.analysis(config), moved, None)
    for x, want in zip(got, fresh):
        assert torch.allclose(x, want, rtol=1e-9, atol=0)


def test_the_gram_matrix_follows_the_columns_through_every_path(tmp_path):
    """Columns moved by getNLL, reCalcAmp or getHessian are followed by the Gram matrix, also where a call finds the
    columns already at its theta and reuses them: each call equals a fresh analysis's at the same parameters."""
    from test_launch_failures import free_shapes, nll_and_gradient, point

    config = free_shapes(tmp_path)
    a = ornex.analysis(config)
    p = point(a)
    n_theta = a.getNFreeTheta()
    moved = p.clone()
    moved[-n_theta:] *= 1.01
    nll_and_gradient(a, p, None)
    a.reCalcAmp(moved[-n_theta:].clone())
    fresh = ornex.analysis(config)
    assert torch.allclose(a.getHessian(moved), fresh.getHessian(moved), rtol=1e-9, atol=1e-9)
    for got, want in zip(nll_and_gradient(a, moved, None), nll_and_gradient(fresh, moved, None)):
        assert torch.allclose(got, want, rtol=1e-9, atol=0)
    a.reCalcAmp(p[-n_theta:].clone())
    for got, want in zip(nll_and_gradient(a, moved, None), nll_and_gradient(fresh, moved, None)):
        assert torch.allclose(got, want, rtol=1e-9, atol=0)
