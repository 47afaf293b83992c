"""getBranchFractions on a toy with a known efficiency: the phase-space sample is the part of the truth sample that a
fixed acceptance cut keeps. Values against nSignal F_r / G_tot formed in torch from the amplitude tensors of the
truth and phase-space samples, errors against a propagation with torch's autograd Jacobian and Hessian and a
pseudo-inverse formed here, invariance under a common phase and scale, and the refusals."""
import re
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.linalg
import scipy.optimize
import torch

import ornex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_analysis import ETA, JPSI, PROTON, ROOT, gen  # noqa: E402
from test_likelihood import reference_nll  # noqa: E402

MODEL = (ROOT / "examples" / "model.yml").read_text()
HELD = MODEL.replace(", free: [0, 1],\n          free_range: [[1.48, 1.58], [0.08, 0.25]]}", "}")
N_TRUTH, N_DATA = 1200, 60


def accepted(events):
    """The known acceptance: the eta leaves backwards of cos(theta) = 0.3, or the p eta mass is below 1.65 GeV."""
    eta = events[:, 2]
    cos = eta[:, 3] / np.linalg.norm(eta[:, 1:], axis=1)
    p_eta = events[:, 0] + events[:, 2]
    mass = np.sqrt(p_eta[:, 0] ** 2 - np.sum(p_eta[:, 1:] ** 2, axis=1))
    return (cos < 0.3) | (mass < 1.65)


def write_config(tmp, text, phsp, data, truth_line):
    text = text.replace("examples/data/phsp.dat", str(phsp)).replace("examples/data/data.dat", str(data))
    text = text.replace("  phsp_truth: [dat, examples/data/truth.dat]\n", truth_line)
    path = tmp / f"model{len(list(tmp.glob('model*.yml')))}.yml"
    path.write_text(text)
    return str(path)


class Toy:
    """The analysis (phase space = accepted truth events), and a second one whose phase space is the whole truth
    sample, which gives the truth amplitudes."""

    def __init__(self, tmp, text):
        truth = gen.generate(JPSI, [PROTON, PROTON, ETA], N_TRUTH, seed=5)
        self.mask = accepted(truth)
        assert 0.3 < self.mask.mean() < 0.8
        paths = {k: tmp / f"{k}.dat" for k in ("truth", "phsp", "data")}
        gen.write_dat(paths["truth"], truth)
        gen.write_dat(paths["phsp"], truth[self.mask])
        gen.write_dat(paths["data"], gen.generate(JPSI, [PROTON, PROTON, ETA], N_DATA, seed=2))
        self.paths = paths
        self.text = text
        self.a = ornex.analysis(write_config(tmp, text, paths["phsp"], paths["data"],
                                             f"  phsp_truth: [dat, {paths['truth']}]\n"))
        self.truth = ornex.analysis(write_config(tmp, text, paths["truth"], paths["data"], ""))
        self.A, self.P = self.a.getNVector(), self.a.getNPolarizations()
        self.counts = [int(k) for k in self.a.getSLVectors()]

    def truth_amplitudes(self, params):
        if self.truth.getNFreeTheta() > 0:
            self.truth.reCalcAmp(params[2 * self.A:].clone())
        return self.truth.getPhspTensor()


def yields(x, truth, phsp, counts, n_signal, A, P):
    """nSignal F_r / G_tot in complex128 from the amplitude tensors, differentiable in x = [Re v | Im v]."""
    v = torch.complex(x[:A], x[A:2 * A])
    T = truth.to(torch.complex128).reshape(-1, P, A)
    G = (phsp.to(torch.complex128).reshape(-1, P, A) @ v).abs().square().sum()
    out, first = [], 0
    for k in counts:
        out.append(n_signal * (T[..., first:first + k] @ v[first:first + k]).abs().square().sum() / G)
        first += k
    return torch.stack(out)


def flat_complement(x, A):
    """Orthonormal basis of the directions orthogonal to the common phase (-Im v, Re v) and scale (Re v, Im v)."""
    re, im = x[:A], x[A:2 * A]
    return scipy.linalg.null_space(np.stack([np.concatenate([-im, re]), np.concatenate([re, im])]))


def reference_errors(toy, params):
    """sqrt(diag(J C J^T)) with autograd's Jacobian of the yields and Hessian of the likelihood in the couplings,
    C = Q (Q^T H Q)^-1 Q^T; also the eigenvalues of Q^T H Q."""
    a, A = toy.a, toy.A
    x = params[:2 * A].clone()
    truth, phsp = toy.truth_amplitudes(params), a.getPhspTensor()
    J = torch.autograd.functional.jacobian(
        lambda y: yields(y, truth, phsp, toy.counts, float(N_DATA), A, toy.P), x).cpu().numpy()
    H = torch.autograd.functional.hessian(
        lambda y: reference_nll(a, torch.cat([y, params[2 * A:]])), x).cpu().numpy()
    Q = flat_complement(x.cpu().numpy(), A)
    reduced = Q.T @ H @ Q
    C = Q @ np.linalg.inv(reduced) @ Q.T
    return np.sqrt(np.clip(np.einsum("ri,ij,rj->r", J, C, J), 0, None)), np.linalg.eigvalsh(reduced), J


def fitted_params(a, seed):
    """Couplings at a minimum of getNLL (line shapes as configured), from a seeded start."""
    A = a.getNVector()
    theta = a.getFreeResParams()[0][:a.getNFreeTheta()].cpu().numpy()

    def nll(x):
        p = torch.tensor(np.concatenate([x, theta]), dtype=torch.float64, requires_grad=True)
        value = a.getNLL(p)
        value.backward()
        return value.item(), p.grad.cpu().numpy()[:2 * A].copy()

    x0 = np.random.default_rng(seed).normal(size=2 * A)
    fit = scipy.optimize.minimize(nll, x0, jac=True, method="BFGS", options={"gtol": 1e-7, "maxiter": 2000})
    return torch.tensor(np.concatenate([fit.x, theta]), dtype=torch.float64)


@pytest.fixture(scope="module")
def held(tmp_path_factory):
    toy = Toy(tmp_path_factory.mktemp("bf_held"), HELD)
    toy.params = fitted_params(toy.a, seed=4)
    return toy


def test_values_are_the_efficiency_corrected_yields(held, capfd):
    a, A, P = held.a, held.A, held.P
    nll_before = a.getNLL(held.params).item()
    capfd.readouterr()
    out = a.getBranchFractions(held.params)
    printed = capfd.readouterr().out
    assert f"Phase space truth events: {N_TRUTH}\n  Truth batch 1/1: events 0-{N_TRUTH - 1}\n" in printed
    assert out.dtype == torch.float64 and out.device.type == "cpu" and out.shape == (len(held.counts), 2)

    x = held.params[:2 * A]
    truth, phsp = held.truth_amplitudes(held.params), a.getPhspTensor()
    ref = yields(x, truth, phsp, held.counts, float(N_DATA), A, P).cpu().numpy()
    np.testing.assert_allclose(out[:, 0].cpu().numpy(), ref, rtol=1e-5)
    # The phase-space sample is the accepted part of the truth sample: G_tot is the truth intensity times the cut.
    v = torch.complex(x[:A], x[A:])
    intensity = (truth.to(torch.complex128).reshape(-1, P, A) @ v).abs().square().sum(dim=1)
    g_truth = float(intensity[torch.from_numpy(held.mask)].sum())
    g_phsp = float((phsp.to(torch.complex128).reshape(-1, P, A) @ v).abs().square().sum())
    assert g_truth == pytest.approx(g_phsp, rel=1e-5)
    assert a.getNLL(held.params).item() == nll_before


def test_errors_propagate_the_covariance_off_the_flat_directions(held):
    out = held.a.getBranchFractions(held.params)
    errors, eigenvalues, J = reference_errors(held, held.params)
    assert eigenvalues.min() > 1e-6 * eigenvalues.max() > 0
    assert (errors > 1e-3 * out[:, 0].cpu().numpy()).all()
    np.testing.assert_allclose(out[:, 1].cpu().numpy(), errors, rtol=1e-4)
    # The yields do not change along the flat directions, so the pseudo-inverse loses nothing of J.
    x = held.params[:2 * held.A].cpu().numpy()
    re, im = x[:held.A], x[held.A:]
    for direction in (x, np.concatenate([-im, re])):
        np.testing.assert_allclose(J @ direction, 0.0, atol=1e-9 * np.abs(J).max() * np.linalg.norm(x))


@pytest.mark.parametrize("scale, phase", [(1.7, 0.6), (0.3, -2.0)])
def test_a_common_phase_and_scale_change_nothing(held, scale, phase):
    A = held.A
    out = held.a.getBranchFractions(held.params)
    v = torch.complex(held.params[:A], held.params[A:2 * A]) * scale * np.exp(1j * phase)
    moved = torch.cat([v.real, v.imag, held.params[2 * A:]])
    np.testing.assert_allclose(held.a.getBranchFractions(moved).cpu().numpy(), out.cpu().numpy(), rtol=2e-4)


def test_a_truth_sample_equal_to_the_phase_space_gives_the_fit_fractions_of_the_phase_space(held, tmp_path):
    truth_line = f"  phsp_truth: [dat, {held.paths['phsp']}]\n"
    a = ornex.analysis(write_config(tmp_path, HELD, held.paths["phsp"], held.paths["data"], truth_line))
    out = a.getBranchFractions(held.params)
    phsp = a.getPhspTensor()
    ref = yields(held.params[:2 * held.A], phsp, phsp, held.counts, float(N_DATA), held.A, held.P).cpu().numpy()
    np.testing.assert_allclose(out[:, 0].cpu().numpy(), ref, rtol=1e-5)


@pytest.mark.parametrize("radius", ["", "  bf_d: 1.5\n"], ids=["default barrier radius", "bf_d 1.5"])
def test_truth_amplitudes_take_the_line_shape_parameters_of_params(tmp_path, capfd, radius):
    toy = Toy(tmp_path, MODEL.replace("Constraints:\n", "Constraints:\n" + radius))
    a, A = toy.a, toy.A
    assert a.getNFreeTheta() == 2
    rng = np.random.default_rng(8)
    params = torch.tensor(np.concatenate([rng.normal(size=2 * A), [1.55, 0.11]]), dtype=torch.float64)
    other = torch.tensor(np.concatenate([rng.normal(size=2 * A), [1.50, 0.2]]), dtype=torch.float64)
    nll_other = a.getNLL(other).item()
    capfd.readouterr()
    out = a.getBranchFractions(params)
    stderr = capfd.readouterr().err
    x = params[:2 * A]
    ref = yields(x, toy.truth_amplitudes(params), a.getPhspTensor(), toy.counts, float(N_DATA), A, toy.P).cpu().numpy()
    np.testing.assert_allclose(out[:, 0].cpu().numpy(), ref, rtol=1e-5)
    configured = yields(x, toy.truth_amplitudes(torch.cat([x, a.getFreeResParams()[0]])), a.getPhspTensor(),
                        toy.counts, float(N_DATA), A, toy.P).cpu().numpy()
    assert np.abs(configured / ref - 1).max() > 1e-2
    # Away from a minimum the coupling Hessian is indefinite off the flat directions: errors 0, one warning line.
    eigenvalues = reference_errors(toy, params)[1]
    assert eigenvalues.min() < 0
    assert (out[:, 1] == 0).all()
    assert len(re.findall(r"Warning: getBranchFractions: errors left at 0: .*not positive definite", stderr)) == 1
    assert a.getNLL(other).item() == nll_other


def test_refusals(held, tmp_path):
    A = held.A
    no_truth = ornex.analysis(write_config(tmp_path, HELD, held.paths["phsp"], held.paths["data"], ""))
    missing = ornex.analysis(write_config(tmp_path, HELD, held.paths["phsp"], held.paths["data"],
                                          f"  phsp_truth: [dat, {tmp_path / 'missing.dat'}]\n"))
    (tmp_path / "empty.yml").write_text("")
    empty = ornex.analysis(str(tmp_path / "empty.yml"))
    cases = [
        (no_truth, held.params, "No phsp_truth in config"),
        (missing, held.params, r"truth sample \"phsp_truth\" \(.*missing.dat\) holds no event"),
        (held.a, held.params.float(), "getBranchFractions: params must be float64"),
        (held.a, held.params[:-1].clone(), f"getBranchFractions: params size mismatch: got {2 * A - 1}"),
        (empty, held.params, "analysis not initialized"),
    ]
    nll = missing.getNLL(held.params).item()
    for a, params, message in cases:
        with pytest.raises(RuntimeError, match=message):
            a.getBranchFractions(params)
    assert missing.getNLL(held.params).item() == nll
