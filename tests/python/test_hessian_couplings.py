"""getHessian's coupling block against torch's Hessian of the likelihood rebuilt from the amplitude tensors."""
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


def scalar_model(tmp, n_res, n_phsp=240, n_data=60, n_bkg=0, weighted=False):
    """B -> K pi pi through n_res scalar K pi resonances: one amplitude each, one polarization."""
    masses = [K_MASS, PI, PI]
    paths = {}
    for name, n, seed in (("phsp", n_phsp, 1), ("data", n_data, 2), ("bkg", n_bkg, 3)):
        if n:
            paths[name] = tmp / f"{name}.dat"
            gen.write_dat(paths[name], gen.generate(B, masses, n, seed=seed))
    lines = ["Particles:", '  B: {J: 0, P: -1, mass: 5.27966, tex: "B"}', '  K: {J: 0, P: -1, mass: 0.493677, tex: "K"}',
             '  pia: {J: 0, P: -1, mass: 0.13957, tex: "a"}', '  pib: {J: 0, P: -1, mass: 0.13957, tex: "b"}', "",
             "Data:", "  order: [K, pia, pib]", f"  phsp: [dat, {paths['phsp']}]", f"  data: [dat, {paths['data']}]"]
    if n_bkg:
        lines.append(f"  bkg: [dat, {paths['bkg']}]")
        if weighted:
            w = np.random.default_rng(5).uniform(0.2, 0.9, n_bkg)
            np.savetxt(tmp / "w.dat", w, fmt="%.17g")
            lines.append(f"  bkg_weights: [dat, {tmp / 'w.dat'}]")
    lines += ["", "Resonances:"]
    names = [f"R{i}" for i in range(n_res)]
    for i, name in enumerate(names):
        mass = 0.8 + 3.5 * (i + 0.5) / n_res
        lines.append(f'  {name}: {{J: 0, P: 1, model: BWR, parameters: [{mass:.4f}, 0.2], tex: "{name}"}}')
    lines += ["", "DecayChains:", "  Kpi:", "    decay: [{B: [R_K, pib]}, {R_K: [K, pia]}]",
              f"    R_K: [{{[{{J: 0, P: 1}}]: [{', '.join(names)}]}}]", '    legend: [R_K, " ", b]', ""]
    config = tmp / "model.yml"
    config.write_text("\n".join(lines))
    return config


def held_bundled_model(tmp, n_phsp=200, n_data=50):
    """The bundled model (two chains, polarized J/psi) with its line shapes held."""
    text = (ROOT / "examples" / "model.yml").read_text()
    text = text.replace(", free: [0, 1],\n          free_range: [[1.48, 1.58], [0.08, 0.25]]}", "}")
    for name, n, seed in (("phsp", n_phsp, 1), ("data", n_data, 2)):
        gen.write_dat(tmp / f"{name}.dat", gen.generate(JPSI, [PROTON, PROTON, ETA], n, seed=seed))
        text = text.replace(f"examples/data/{name}.dat", str(tmp / f"{name}.dat"))
    text = text.replace("  phsp_truth: [dat, examples/data/truth.dat]\n", "")
    (tmp / "model.yml").write_text(text)
    return tmp / "model.yml"


def amplitudes(a, tensor):
    P, K = a.getNPolarizations(), len(a.getAmplitudeNames())
    return tensor.to(torch.complex128).reshape(-1, P, K)


def reference_nll(a):
    """The likelihood as a function of x = [Re v | Im v], in float64 from the amplitude tensors."""
    phsp, data, bkg = (amplitudes(a, t) for t in (a.getPhspTensor(), a.getDataTensor(), a.getBkgTensor()))
    w = a.getBkgWeightsTensor()
    w = w if w.numel() else torch.ones(bkg.shape[0], dtype=torch.float64)
    n_signal = data.shape[0] - float(w.sum())
    K = data.shape[2]

    def intensity(amps, v):
        return (torch.einsum("epa,a->ep", amps, v).abs() ** 2).sum(1)

    def nll(x):
        v = torch.complex(x[:K], x[K:])
        value = -torch.log(intensity(data, v)).sum() + n_signal * torch.log(intensity(phsp, v).mean())
        if bkg.shape[0]:
            value = value + (w * torch.log(intensity(bkg, v))).sum()
        return value

    return nll


def random_point(a, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(a.getNParams(), generator=g, dtype=torch.float64)


def assert_matches_reference(a, x):
    H = a.getHessian(x)
    expected = torch.autograd.functional.hessian(reference_nll(a), x)
    assert H.shape == expected.shape
    scale = float(expected.abs().max())
    assert torch.allclose(H, expected, rtol=2e-4, atol=2e-5 * scale), float((H - expected).abs().max()) / scale
    assert torch.equal(H, H.T)


@pytest.mark.parametrize("n_res, n_bkg, weighted", [(3, 0, False), (3, 30, False), (3, 30, True), (64, 30, True)])
def test_coupling_block_matches_torch(tmp_path, n_res, n_bkg, weighted):
    a = ornex.analysis(str(scalar_model(tmp_path, n_res, n_bkg=n_bkg, weighted=weighted)))
    assert a.getNParams() == 2 * n_res and a.getNPolarizations() == 1
    assert_matches_reference(a, random_point(a, n_res + n_bkg))


def test_coupling_block_with_polarizations_matches_torch(tmp_path):
    a = ornex.analysis(str(held_bundled_model(tmp_path)))
    assert a.getNPolarizations() > 1 and a.getNFreeTheta() == 0
    assert_matches_reference(a, random_point(a, 4))


def test_devices_and_small_batches_give_the_same_hessian(tmp_path):
    config = str(scalar_model(tmp_path, 5, n_phsp=300, n_data=90, n_bkg=40, weighted=True))
    one = ornex.analysis(config)
    x = random_point(one, 9)
    H1 = one.getHessian(x)
    try:
        ornex.host.setDeviceCount(3)
        three = ornex.analysis(config)
        H3 = three.getHessian(x)
        del three
    finally:
        ornex.host.setDeviceCount(1)
    scale = float(H1.abs().max())
    # The Gram matrix is complex64 and adds its per-device partials in another order.
    assert torch.allclose(H1, H3, rtol=1e-5, atol=1e-6 * scale), float((H1 - H3).abs().max()) / scale
    # A memory budget that leaves room for a few events per batch only.
    try:
        ornex.host.setDeviceMemoryBudget(ornex.host.allocatedBytes(0) + (1 << 15))
        Hb = one.getHessian(x)
    finally:
        ornex.host.setDeviceMemoryBudget(0)
    assert torch.allclose(H1, Hb, rtol=1e-9, atol=1e-12 * scale)


def test_hessian_and_gradient_obey_the_phase_and_scale_invariance(tmp_path):
    # NLL(e^{i phi} s v) = NLL(v) with nSignal = N_data - W_bkg: along x = [Re v; Im v] (scale) and
    # Jx = [-Im v; Re v] (phase), H x = -g and H Jx = J g at any point.
    a = ornex.analysis(str(scalar_model(tmp_path, 4, n_bkg=25, weighted=True)))
    x = random_point(a, 3)
    K = a.getNParams() // 2
    H = a.getHessian(x)
    p = x.clone().requires_grad_(True)
    a.getNLL(p).backward()
    g = p.grad
    Jx = torch.cat([-x[K:], x[:K]])
    Jg = torch.cat([-g[K:], g[:K]])
    scale = float(H.abs().max()) * float(x.abs().max())
    assert torch.allclose(H @ x, -g, atol=1e-4 * scale)
    assert torch.allclose(H @ Jx, Jg, atol=1e-4 * scale)


@pytest.mark.parametrize("make, message", [
    (lambda a: torch.zeros(a.getNParams(), dtype=torch.float32), "getHessian: params must be float64"),
    (lambda a: torch.zeros(a.getNParams() + 1, dtype=torch.float64), "params size mismatch: got 7, expected 6"),
    (lambda a: torch.zeros(2, a.getNParams(), dtype=torch.float64)[:, 0], "params must be contiguous"),
    (lambda a: torch.zeros(1, a.getNParams(), dtype=torch.float64), "params must be 1-dimensional"),
])
def test_bad_parameter_vectors_are_refused(tmp_path, make, message):
    a = ornex.analysis(str(scalar_model(tmp_path, 3)))
    with pytest.raises(RuntimeError, match=message):
        a.getHessian(make(a))


def test_the_binding_carries_its_docstring():
    assert "Full Hessian (2n+P)×(2n+P). params: [real(v), imag(v), theta] float64" in ornex.analysis.getHessian.__doc__


def test_more_than_64_amplitudes_are_refused(tmp_path):
    a = ornex.analysis(str(scalar_model(tmp_path, 65, n_phsp=80, n_data=20)))
    with pytest.raises(RuntimeError, match="getHessian supports at most 64 amplitudes, the model has 65"):
        a.getHessian(random_point(a, 1))
