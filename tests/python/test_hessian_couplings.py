"""getHessian's coupling block against torch's Hessian of the likelihood rebuilt from the amplitude tensors."""
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

import ornex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_analysis import ROOT, bundled_model, gen  # noqa: E402
from test_likelihood import reference_nll  # noqa: E402

B, PI, K_MASS = 5.27966, 0.13957, 0.493677
HELD = (ROOT / "examples" / "model.yml").read_text().replace(
    ", free: [0, 1],\n          free_range: [[1.48, 1.58], [0.08, 0.25]]}", "}")


def scalar_model(tmp, n_res, n_phsp=240, n_data=60, n_bkg=0, weighted=False, free=None):
    """B -> K pi pi through n_res scalar K pi resonances: one amplitude each, one polarization; free maps a
    resonance's index to the list of its free parameters (e.g. {0: "[0, 1]"})."""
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
        extra = f", free: {free[i]}" if free and i in free else ""
        lines.append(f'  {name}: {{J: 0, P: 1, model: BWR, parameters: [{mass:.4f}, 0.2], tex: "{name}"{extra}}}')
    lines += ["", "DecayChains:", "  Kpi:", "    decay: [{B: [R_K, pib]}, {R_K: [K, pia]}]",
              f"    R_K: [{{[{{J: 0, P: 1}}]: [{', '.join(names)}]}}]", '    legend: [R_K, " ", b]', ""]
    config = tmp / "model.yml"
    config.write_text("\n".join(lines))
    return config


def background_weights(a):
    """The background weights of the likelihood (ones without a weight file), None without a background."""
    n_bkg = a.getBkgTensor().numel() // (a.getNPolarizations() * len(a.getAmplitudeNames()))
    if n_bkg == 0:
        return None
    w = a.getBkgWeightsTensor()
    return w if w.numel() else torch.ones(n_bkg, dtype=torch.float64)


def hessian_on_devices(config, x, n_devices):
    """getHessian at x of a new analysis of config on n_devices emulated devices."""
    try:
        ornex.host.setDeviceCount(n_devices)
        return ornex.analysis(config).getHessian(x)
    finally:
        ornex.host.setDeviceCount(1)


def random_point(a, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(a.getNParams(), generator=g, dtype=torch.float64)


def assert_matches_reference(a, x):
    H = a.getHessian(x)
    w = background_weights(a)
    expected = torch.autograd.functional.hessian(lambda p: reference_nll(a, p, w), x)
    assert H.shape == expected.shape
    scale = float(expected.abs().max())
    assert torch.allclose(H, expected, rtol=2e-4, atol=2e-5 * scale), float((H - expected).abs().max()) / scale
    assert torch.equal(H, H.T)


@pytest.mark.parametrize("n_res, n_bkg, weighted", [(3, 0, False), (3, 30, False), (3, 30, True), (64, 30, True),
                                                     (65, 30, True), (100, 0, False)])
def test_coupling_block_matches_torch(tmp_path, n_res, n_bkg, weighted):
    a = ornex.analysis(str(scalar_model(tmp_path, n_res, n_bkg=n_bkg, weighted=weighted)))
    assert a.getNParams() == 2 * n_res and a.getNPolarizations() == 1
    assert_matches_reference(a, random_point(a, n_res + n_bkg))


def test_coupling_block_with_polarizations_matches_torch(tmp_path):
    a = ornex.analysis(str(bundled_model(tmp_path, 200, 50, text=HELD)))
    assert a.getNPolarizations() > 1 and a.getNFreeTheta() == 0
    assert_matches_reference(a, random_point(a, 4))


def test_devices_and_small_batches_give_the_same_hessian(tmp_path):
    config = str(scalar_model(tmp_path, 5, n_phsp=300, n_data=90, n_bkg=40, weighted=True))
    one = ornex.analysis(config)
    x = random_point(one, 9)
    H1 = one.getHessian(x)
    H3 = hessian_on_devices(config, x, 3)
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


def test_an_event_near_an_amplitude_zero_keeps_the_coupling_block_exact(tmp_path):
    # Single-precision couplings that cancel the first data event's amplitude up to their rounding: its intensity is
    # far below the mean, where forming it from single-precision event matrices loses every digit.
    a = ornex.analysis(str(scalar_model(tmp_path, 4, n_bkg=20)))
    K = len(a.getAmplitudeNames())
    x = random_point(a, 12).to(torch.float32).to(torch.float64)
    v = torch.complex(x[:K], x[K:])
    first = a.getDataTensor().to(torch.complex128).reshape(-1, K)[0]
    v0 = -(v[1:] * first[1:]).sum() / first[0]
    x[0], x[K] = float(np.float32(v0.real)), float(np.float32(v0.imag))
    v = torch.complex(x[:K], x[K:])
    mean = (a.getPhspTensor().to(torch.complex128).reshape(-1, K) @ v).abs().square().mean()
    assert float((first @ v).abs().square()) < 1e-9 * float(mean)
    assert_matches_reference(a, x)
