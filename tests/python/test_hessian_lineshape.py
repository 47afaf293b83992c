"""The line-shape Hessian self-test: value, gradient and Hessian in (m0, g0) of the relativistic Breit-Wigner."""
import math
from functools import lru_cache

import numpy as np
import pytest
import sympy as sp
import torch

import ornex

M, M0, G0, Q, Q0, D = sp.symbols("m m0 g0 q q0 d", positive=True)

DOCSTRING = ("Test AutoDiff BWR Hessian. Returns [R_re,R_im, dRe_dm0,dRe_dg0,dIm_dm0,dIm_dg0, "
             "d2Re_dm02,d2Re_dm0dg0,d2Re_dg02, d2Im_dm02,d2Im_dm0dg0,d2Im_dg02]")


def barrier_f(L, z):
    """F_L(z) = |theta_L(i z)|^2 with theta_L the reverse Bessel polynomial; F_0 = 1."""
    x = sp.I * z
    theta = sum(sp.factorial(L + k) / (sp.factorial(L - k) * sp.factorial(k) * 2**k) * x ** (L - k)
                for k in range(L + 1))
    return sp.expand(theta * sp.conjugate(theta))


@lru_cache(maxsize=None)
def closed_form(L):
    """The 12 entries as sympy expressions of (m, m0, g0, q, q0, d): R = 1 / (m0^2 - m^2 - i m0 Gamma(m)) with the
    mass-dependent width Gamma = g0 (q/q0)^(2L+1) (m0/m) F_L(q0 d) / F_L(q d)."""
    gamma = G0 * (Q / Q0) ** (2 * L + 1) * (M0 / M) * barrier_f(L, Q0 * D) / barrier_f(L, Q * D)
    dd, ww = M0**2 - M**2, M0 * gamma
    re, im = dd / (dd**2 + ww**2), ww / (dd**2 + ww**2)
    first = [sp.diff(part, v) for part in (re, im) for v in (M0, G0)]
    second = [sp.diff(part, a, b) for part in (re, im) for a, b in ((M0, M0), (M0, G0), (G0, G0))]
    return [re, im] + first + second


def expected(m, m0, g0, L, q, q0, d):
    values = {M: sp.Float(m, 40), M0: sp.Float(m0, 40), G0: sp.Float(g0, 40), Q: sp.Float(q, 40),
              Q0: sp.Float(q0, 40), D: sp.Float(d, 40)}
    return np.array([float(e.evalf(30, subs=values)) for e in closed_form(L)])


@pytest.fixture(scope="module")
def bare(tmp_path_factory):
    """An analysis object that never finished start-up: the self-test reads none of its state."""
    path = tmp_path_factory.mktemp("hessian") / "empty.yml"
    path.write_text("")
    a = ornex.analysis(str(path))
    assert not a.isValid()
    return a


# (m, m0, g0, q, q0): below and above the pole, q below and above q0, and m exactly at m0 (Re R = 0 there).
KINEMATICS = [
    (1.45, 1.52, 0.12, 0.31, 0.42),
    (1.60, 1.52, 0.12, 0.55, 0.42),
    (1.52, 1.52, 0.09, 0.48, 0.42),
    (0.98, 1.10, 0.30, 0.12, 0.35),
]
CASES = [(k, L, d) for k in KINEMATICS for L in (0, 1, 2, 3, 4, 6) for d in (3.0, 5.0)]


def assert_entries_close(got, want, rtol):
    """Each group (values, first derivatives, second derivatives) to rtol of its largest magnitude."""
    for group in (slice(0, 2), slice(2, 6), slice(6, 12)):
        scale = np.max(np.abs(want[group]))
        np.testing.assert_allclose(got[group], want[group], rtol=0, atol=rtol * scale)


@pytest.mark.parametrize("kin,L,d", CASES)
def test_entries_match_the_closed_form_breit_wigner(bare, kin, L, d):
    m, m0, g0, q, q0 = kin
    got = bare.testBWRHessian(m, m0, g0, L, q, q0, d)
    assert got.dtype == torch.float64 and got.device.type == "cpu" and got.shape == (12,)
    assert_entries_close(got.cpu().numpy(), expected(m, m0, g0, L, q, q0, d), 1e-10)


@pytest.mark.parametrize("kin,L", [(k, L) for k in KINEMATICS[:2] for L in (0, 2)])
def test_derivatives_match_central_differences_of_the_lower_entries(bare, kin, L):
    m, m0, g0, q, q0 = kin

    def at(dm0, dg0):
        return bare.testBWRHessian(m, m0 + dm0, g0 + dg0, L, q, q0, 4.0).cpu().numpy()

    h = 1e-5
    base = at(0.0, 0.0)
    dm0 = (at(h, 0.0) - at(-h, 0.0)) / (2 * h)
    dg0 = (at(0.0, h) - at(0.0, -h)) / (2 * h)
    first = np.array([dm0[0], dg0[0], dm0[1], dg0[1]])
    # Hessian [0][0], [0][1], [1][1] of Re then Im, from the gradient entries 2-5.
    second = np.array([dm0[2], dg0[2], dg0[3], dm0[4], dg0[4], dg0[5]])
    assert_entries_close(np.concatenate([base[:2], first, second]), base, 1e-7)
    # The mixed entry is reported once but must agree both ways round.
    np.testing.assert_allclose([dm0[3], dm0[5]], [base[7], base[10]], rtol=1e-6)


def test_radius_defaults_to_three_and_keywords_are_accepted(bare):
    args = dict(m=1.45, m0=1.52, g0=0.12, L=2, q=0.31, q0=0.42)
    default = bare.testBWRHessian(**args)
    assert torch.equal(default, bare.testBWRHessian(**args, d=3.0))
    assert not torch.equal(default, bare.testBWRHessian(**args, d=5.0))
    # Without a barrier factor the radius does not enter.
    s_wave = dict(args, L=0)
    assert torch.equal(bare.testBWRHessian(**s_wave), bare.testBWRHessian(**s_wave, d=5.0))
    assert ornex.analysis.testBWRHessian.__doc__.strip().endswith(DOCSTRING)


def test_calls_leave_no_state_behind(bare):
    first = bare.testBWRHessian(1.60, 1.52, 0.12, 1, 0.55, 0.42)
    bare.testBWRHessian(0.5, 0.7, 0.2, 3, 0.1, 0.3, 2.0)
    assert torch.equal(first, bare.testBWRHessian(1.60, 1.52, 0.12, 1, 0.55, 0.42))


def test_unphysical_arguments_pass_through_as_non_finite_values(bare):
    got = bare.testBWRHessian(1.45, 1.52, 0.12, 1, 0.31, 0.0)
    assert not torch.isfinite(got).all()
    # m = m0 with a vanishing width leaves a zero denominator.
    got = bare.testBWRHessian(1.52, 1.52, 0.0, 0, 0.31, 0.42)
    assert not math.isfinite(float(got[0])) and not math.isfinite(float(got[1]))
