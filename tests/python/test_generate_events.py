import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import generate_events as gen  # noqa: E402


def minkowski_mass2(p):
    return p[..., 0] ** 2 - np.sum(p[..., 1:] ** 2, axis=-1)


@pytest.mark.parametrize("mother, masses", [(3.0969, [0.93827, 0.93827, 0.54786]), (1.0, [0.1, 0.2]),
                                            (2.0, [0.14, 0.14, 0.14, 0.14])])
def test_events_conserve_momentum_and_are_on_shell(mother, masses):
    ev = gen.generate(mother, masses, 2000, seed=3)
    assert ev.shape == (2000, len(masses), 4)
    total = ev.sum(axis=1)
    np.testing.assert_allclose(total, np.tile([mother, 0, 0, 0], (2000, 1)), atol=1e-12)
    np.testing.assert_allclose(np.sqrt(minkowski_mass2(ev)), np.tile(masses, (2000, 1)), atol=1e-9)


def test_three_body_events_fill_the_dalitz_plot_uniformly():
    M, m = 3.0969, [0.93827, 0.93827, 0.54786]
    ev = gen.generate(M, m, 200000, seed=5)
    s12 = minkowski_mass2(ev[:, 0] + ev[:, 1])
    # Uniform density in (s12, s23): the s12 projection is proportional to the length of the s23 range (PDG
    # kinematics: E2*, E3* in the 12 rest frame).
    edges = np.linspace((m[0] + m[1]) ** 2, (M - m[2]) ** 2, 21)
    centres = 0.5 * (edges[1:] + edges[:-1])
    rt = np.sqrt(centres)
    e2 = (centres - m[0] ** 2 + m[1] ** 2) / (2 * rt)
    e3 = (M * M - centres - m[2] ** 2) / (2 * rt)
    p2, p3 = np.sqrt(e2 ** 2 - m[1] ** 2), np.sqrt(e3 ** 2 - m[2] ** 2)
    expected = 4 * p2 * p3
    expected *= len(s12) / expected.sum()
    counts, _ = np.histogram(s12, edges)
    # The outer bins' densities vary within the bin; compare the inner ones to their Poisson errors.
    pulls = (counts[2:-2] - expected[2:-2]) / np.sqrt(expected[2:-2])
    assert np.max(np.abs(pulls)) < 5
    assert abs(np.mean(pulls)) < 1.5


def test_writes_the_engine_text_format(tmp_path):
    ev = gen.generate(1.0, [0.1, 0.2], 3, seed=1)
    path = tmp_path / "ev.dat"
    gen.write_dat(path, ev)
    rows = np.loadtxt(path)
    assert rows.shape == (6, 4)
    np.testing.assert_allclose(rows.reshape(3, 2, 4), ev, rtol=1e-11)


def test_refuses_a_mother_below_threshold():
    with pytest.raises(ValueError, match="below the threshold"):
        gen.generate(0.2, [0.1, 0.2], 10)
