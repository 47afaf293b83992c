"""Phase-space event generator for the examples and the benchmarks.

Generates unweighted N-body phase-space events of a mother at rest (GENBOD's sequential two-body method with
accept-reject on the phase-space weight) and writes them in the engine's text format: one four-momentum
"E px py pz" per line, the final-state particles of an event on consecutive lines in the configured data order.

    python examples/generate_events.py --mother 3.0969 --masses 0.93827 0.93827 0.54786 -n 100000 -o phsp.dat
"""
import argparse

import numpy as np


def breakup_momentum(M, m1, m2):
    """Momentum of either daughter in the rest frame of M -> m1 m2 (0 below threshold)."""
    x = (M * M - (m1 + m2) ** 2) * (M * M - (m1 - m2) ** 2)
    return np.sqrt(np.clip(x, 0.0, None)) / (2.0 * M)


def _random_directions(rng, n):
    cos_t = rng.uniform(-1.0, 1.0, n)
    phi = rng.uniform(0.0, 2.0 * np.pi, n)
    sin_t = np.sqrt(1.0 - cos_t * cos_t)
    return np.stack([sin_t * np.cos(phi), sin_t * np.sin(phi), cos_t], axis=-1)


def _boost(p, beta):
    """Boosts four-vectors p (..., 4) by velocities beta (..., 3)."""
    b2 = np.sum(beta * beta, axis=-1)
    gamma = 1.0 / np.sqrt(1.0 - b2)
    bp = np.sum(beta * p[..., 1:], axis=-1)
    gamma2 = np.where(b2 > 0, (gamma - 1.0) / np.where(b2 > 0, b2, 1.0), 0.0)
    out = np.empty_like(p)
    out[..., 0] = gamma * (p[..., 0] + bp)
    out[..., 1:] = p[..., 1:] + (gamma2 * bp + gamma * p[..., 0])[..., None] * beta
    return out


def generate(mother_mass, masses, n_events, seed=1):
    """Returns n_events unweighted phase-space events as an array (n_events, len(masses), 4) of (E, px, py, pz)
    in the mother's rest frame."""
    masses = np.asarray(masses, dtype=float)
    n = len(masses)
    if n < 2:
        raise ValueError("phase space needs at least two final-state particles")
    kinetic = mother_mass - masses.sum()
    if kinetic <= 0:
        raise ValueError(f"mother mass {mother_mass} is below the threshold {masses.sum()}")
    rng = np.random.default_rng(seed)
    # The largest possible weight: every sequential mass at its maximum kinetic share.
    w_max = 1.0
    for k in range(1, n):
        w_max *= breakup_momentum(masses[: k + 1].sum() + kinetic, masses[: k + 1].sum() - masses[k], masses[k])
    chunks, have = [], 0
    while have < n_events:
        batch = max(1024, 2 * (n_events - have))
        r = np.sort(rng.uniform(0.0, 1.0, (batch, n - 2)), axis=1)
        # Invariant masses of the first k+1 particles: M_0 = m_0, ..., M_{n-1} = mother mass.
        M = np.empty((batch, n))
        M[:, 0] = masses[0]
        for k in range(1, n - 1):
            M[:, k] = masses[: k + 1].sum() + r[:, k - 1] * kinetic
        M[:, n - 1] = mother_mass
        q = np.stack([breakup_momentum(M[:, k], M[:, k - 1], masses[k]) for k in range(1, n)], axis=1)
        keep = rng.uniform(0.0, w_max, batch) < np.prod(q, axis=1)
        M, q = M[keep], q[keep]
        m = len(M)
        # Build from the innermost pair outwards: in the rest frame of M_k, particle k recoils against the
        # system of the first k particles.
        p = np.zeros((m, n, 4))
        d = _random_directions(rng, m)
        p[:, 0, 1:] = d * q[:, 0, None]
        p[:, 1, 1:] = -d * q[:, 0, None]
        p[:, 0, 0] = np.sqrt(masses[0] ** 2 + q[:, 0] ** 2)
        p[:, 1, 0] = np.sqrt(masses[1] ** 2 + q[:, 0] ** 2)
        for k in range(2, n):
            d = _random_directions(rng, m)
            e_sys = np.sqrt(M[:, k - 1] ** 2 + q[:, k - 1] ** 2)
            beta = d * (q[:, k - 1] / e_sys)[:, None]
            p[:, :k] = _boost(p[:, :k], beta[:, None, :])
            p[:, k, 1:] = -d * q[:, k - 1, None]
            p[:, k, 0] = np.sqrt(masses[k] ** 2 + q[:, k - 1] ** 2)
        chunks.append(p)
        have += m
    return np.concatenate(chunks)[:n_events]


def write_dat(path, events):
    """Writes events (n, N, 4) as text, one four-momentum per line."""
    np.savetxt(path, events.reshape(-1, 4), fmt="%.12g")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mother", type=float, required=True, help="mother mass (GeV)")
    ap.add_argument("--masses", type=float, nargs="+", required=True, help="final-state masses in data order")
    ap.add_argument("-n", "--events", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()
    write_dat(args.output, generate(args.mother, args.masses, args.events, args.seed))


if __name__ == "__main__":
    main()
