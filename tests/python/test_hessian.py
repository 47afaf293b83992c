"""getHessian's resonance-parameter columns against Richardson differences of getNLL's autograd gradient, and the
phase and scale invariance of the likelihood in the coupling-theta block, for free line shapes: linked resonances of
two chains with polarizations and spin-1/2 particles (the bundled model), and two free resonances of one placeholder
with a weighted background."""
import sys
from pathlib import Path

import pytest
import torch

import ornex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_analysis import bundled_model  # noqa: E402
from test_hessian_couplings import hessian_on_devices, scalar_model  # noqa: E402


def shared_resonance_model(tmp, n_phsp=300, n_data=80):
    """The bundled model: N(1535) mass and width free, shared by the two chains."""
    return bundled_model(tmp, n_phsp, n_data)


def two_free_resonances_model(tmp):
    """B -> K pi pi through three K pi resonances, the first with mass and width free, the second with its width
    free; a background with weights."""
    return scalar_model(tmp, 3, n_phsp=300, n_data=80, n_bkg=30, weighted=True, free={0: "[0, 1]", 1: "[1]"})


def unread_radius_model(tmp):
    """R0 a BWR with a third parameter its line shape never reads, all three free, beside R1 with its width free."""
    config = scalar_model(tmp, 3, n_phsp=300, n_data=80, free={0: "[-1]", 1: "[1]"})
    text = config.read_text()
    config.write_text(text.replace("parameters: [1.3833, 0.2]", "parameters: [1.3833, 0.2, 3.0]", 1))
    return config


def flatte_four_free_model(tmp):
    """R0 a Flatte with four coupled channels whose mass and first three couplings are free."""
    config = scalar_model(tmp, 3, n_phsp=300, n_data=80)
    text = config.read_text()
    old = "model: BWR, parameters: [1.3833, 0.2]"
    assert old in text
    config.write_text(text.replace(old, "model: Flatte, parameters: [1.3833, 0.3, 0.2, 0.25, 0.15], channels: "
                                        "[[0.1396, 0.1396], [0.4937, 0.4937], [0.1396, 0.4937], [0.5475, 0.1396]], "
                                        "free: [0, 1, 2, 3]", 1))
    return config


def nll_gradient(a, p):
    q = p.clone().requires_grad_(True)
    a.getNLL(q).backward()
    return q.grad.clone()


def start_point(a, seed):
    """Random couplings and the slots' initial values moved by 2 %: a point that is not a minimum."""
    g = torch.Generator().manual_seed(seed)
    n_theta = a.getNFreeTheta()
    p = torch.randn(a.getNParams(), generator=g, dtype=torch.float64)
    theta = p.numel() - n_theta
    p[theta:] = a.getFreeResParams()[0] * 1.02
    return p, theta


# The relative step of the differences: the gradient comes from complex64 columns, so its rounding noise grows as the
# step shrinks; the Flatte couplings need a wider step than the masses and widths of the narrow resonances.
@pytest.mark.parametrize("make, n_theta, step", [
    (shared_resonance_model, 2, 2e-3), (two_free_resonances_model, 3, 2e-3), (unread_radius_model, 4, 2e-3),
    (flatte_four_free_model, 4, 1e-2)])
def test_theta_columns_match_differences_of_the_gradient(tmp_path, make, n_theta, step):
    a = ornex.analysis(str(make(tmp_path)))
    assert a.getNFreeTheta() == n_theta
    p, base = start_point(a, 7)
    H = a.getHessian(p)
    assert torch.equal(H, H.T)
    columns = []
    for t in range(n_theta):
        i = base + t
        h = step * max(abs(float(p[i])), 0.05)

        def central(step):
            up, down = p.clone(), p.clone()
            up[i] += step
            down[i] -= step
            return (nll_gradient(a, up) - nll_gradient(a, down)) / (2 * step)

        columns.append((4 * central(h / 2) - central(h)) / 3)
    expected = torch.stack(columns, 1)
    got = H[:, base:]
    scale = float(expected.abs().max())
    assert scale > 1.0
    # The gradient comes from complex64 amplitude columns recomputed at every point.
    assert torch.allclose(got, expected, rtol=3e-4, atol=3e-4 * scale), float((got - expected).abs().max()) / scale

    # NLL(e^{i phi} s v, theta) = NLL(v, theta): d(dNLL/dtheta) along x = [Re v; Im v] and Jx = [-Im v; Re v] is 0.
    x = p[:base]
    K = base // 2
    Jx = torch.cat([-x[K:], x[:K]])
    block = H[base:, :base]
    size = float(block.abs().max()) * float(x.abs().max())
    assert float((block @ x).abs().max()) < 1e-4 * size
    assert float((block @ Jx).abs().max()) < 1e-4 * size



def test_theta_columns_are_the_same_on_several_devices(tmp_path):
    config = str(shared_resonance_model(tmp_path, n_phsp=301, n_data=81))
    one = ornex.analysis(config)
    p, base = start_point(one, 11)
    H1 = one.getHessian(p)
    H3 = hessian_on_devices(config, p, 3)
    scale = float(H1[:, base:].abs().max())
    assert torch.allclose(H1[:, base:], H3[:, base:], rtol=1e-6, atol=1e-8 * scale)
