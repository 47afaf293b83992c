"""getHessian's resonance-parameter columns against Richardson differences of getNLL's autograd gradient, and the
phase and scale invariance of the likelihood in the coupling-theta block, for free line shapes: linked resonances of
two chains with polarizations and spin-1/2 particles (the bundled model), and two free resonances of one placeholder
with a weighted background."""
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

import ornex

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import generate_events as gen  # noqa: E402

B, PI, K_MASS = 5.27966, 0.13957, 0.493677
JPSI, PROTON, ETA = 3.0969, 0.93827, 0.54786


def bundled_model(tmp, n_phsp=300, n_data=80):
    """The bundled model: N(1535) mass and width free, shared by the two chains."""
    text = (ROOT / "examples" / "model.yml").read_text()
    for name, n, seed in (("phsp", n_phsp, 1), ("data", n_data, 2)):
        gen.write_dat(tmp / f"{name}.dat", gen.generate(JPSI, [PROTON, PROTON, ETA], n, seed=seed))
        text = text.replace(f"examples/data/{name}.dat", str(tmp / f"{name}.dat"))
    text = text.replace("  phsp_truth: [dat, examples/data/truth.dat]\n", "")
    (tmp / "model.yml").write_text(text)
    return tmp / "model.yml"


def scalar_model(tmp, n_phsp=300, n_data=80, n_bkg=30):
    """B -> K pi pi through three K pi resonances, the first with mass and width free, the second with its width
    free; a background with weights."""
    paths = {}
    for name, n, seed in (("phsp", n_phsp, 1), ("data", n_data, 2), ("bkg", n_bkg, 3)):
        paths[name] = tmp / f"{name}.dat"
        gen.write_dat(paths[name], gen.generate(B, [K_MASS, PI, PI], n, seed=seed))
    np.savetxt(tmp / "w.dat", np.random.default_rng(5).uniform(0.2, 0.9, n_bkg), fmt="%.17g")
    lines = ["Particles:", '  B: {J: 0, P: -1, mass: 5.27966, tex: "B"}',
             '  K: {J: 0, P: -1, mass: 0.493677, tex: "K"}', '  pia: {J: 0, P: -1, mass: 0.13957, tex: "a"}', '  pib: {J: 0, P: -1, mass: 0.13957, tex: "b"}', "",
             "Data:", "  order: [K, pia, pib]", f"  phsp: [dat, {paths['phsp']}]", f"  data: [dat, {paths['data']}]",
             f"  bkg: [dat, {paths['bkg']}]", f"  bkg_weights: [dat, {tmp / 'w.dat'}]", "", "Resonances:",
             '  R0: {J: 0, P: 1, model: BWR, parameters: [1.4, 0.25], tex: "R0", free: [0, 1]}',
             '  R1: {J: 0, P: 1, model: BWR, parameters: [2.2, 0.3], tex: "R1", free: [1]}',
             '  R2: {J: 0, P: 1, model: BWR, parameters: [3.1, 0.2], tex: "R2"}', "",
             "DecayChains:", "  Kpi:", "    decay: [{B: [R_K, pib]}, {R_K: [K, pia]}]",
             "    R_K: [{[{J: 0, P: 1}]: [R0, R1, R2]}]", '    legend: [R_K, " ", b]', ""]
    (tmp / "model.yml").write_text("\n".join(lines))
    return tmp / "model.yml"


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


@pytest.mark.parametrize("make, n_theta", [(bundled_model, 2), (scalar_model, 3)])
def test_theta_columns_match_differences_of_the_gradient(tmp_path, make, n_theta):
    a = ornex.analysis(str(make(tmp_path)))
    assert a.getNFreeTheta() == n_theta
    p, base = start_point(a, 7)
    H = a.getHessian(p)
    assert torch.equal(H, H.T)
    columns = []
    for t in range(n_theta):
        i = base + t
        h = 2e-3 * max(abs(float(p[i])), 0.05)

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
    config = str(bundled_model(tmp_path, n_phsp=301, n_data=81))
    one = ornex.analysis(config)
    p, base = start_point(one, 11)
    H1 = one.getHessian(p)
    try:
        ornex.host.setDeviceCount(3)
        three = ornex.analysis(config)
        H3 = three.getHessian(p)
        del three
    finally:
        ornex.host.setDeviceCount(1)
    scale = float(H1[:, base:].abs().max())
    assert torch.allclose(H1[:, base:], H3[:, base:], rtol=1e-6, atol=1e-8 * scale)
