"""Configurations the decay model cannot hold are refused at once with a ValueError or RuntimeError that names the
particle, placeholder or chain, instead of wrapping, looping, exhausting memory or failing in an accessor."""

import json
import subprocess
import sys
import textwrap

import pytest

import ornex

PARTICLES = """\
Particles:
  psi: {J: 1, P: -1, mass: 3.0969, tex: psi}
  pi0: {J: 0, P: -1, mass: 0.1350, tex: pi0}
  K+: {J: 0, P: -1, mass: 0.4937, tex: K+}
  K-: {J: 0, P: -1, mass: 0.4937, tex: K-}
"""

PHI = """\
Resonances:
  phi: {J: 1, P: -1, model: BWR, parameters: [1.019, 0.004], tex: phi}
"""


def psi_phi(psi="{J: 1, P: -1, mass: 3.0969, tex: psi}", placeholder_jp="{J: 1, P: -1}"):
    """psi -> X pi0, X -> K+ K- with the psi entry and the placeholder's spin-parity key as given."""
    return (PARTICLES.replace("{J: 1, P: -1, mass: 3.0969, tex: psi}", psi) + PHI +
            "DecayChains:\n  c1:\n    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]\n"
            f"    X: [{{[{placeholder_jp}]: [phi]}}]\n")


def exponential_chain(levels, intermediates_are_particles=False):
    """A compact chain whose intermediates each decay into two of the next: 2^levels steps from levels+1 lines.
    A(0+) -> X1 s, X(k) -> X(k+1) X(k+1), X(levels) -> K+ K-; with scalar intermediates of positive parity every
    vertex has the one coupling (S, L) = (0, 0)."""
    lines = ["Particles:", "  A: {J: 0, P: 1, mass: 5.0, tex: A}", "  s: {J: 0, P: 1, mass: 0.5, tex: s}",
             "  K+: {J: 0, P: -1, mass: 0.4937, tex: K+}", "  K-: {J: 0, P: -1, mass: 0.4937, tex: K-}"]
    if intermediates_are_particles:
        lines += [f"  X{k}: {{J: 0, P: 1, mass: 1.0, tex: X}}" for k in range(1, levels + 1)]
    lines += ["DecayChains:", "  c1:", "    A: [[X1, s]]"]
    for k in range(1, levels + 1):
        lines.append(f"    X{k}: [[X{k + 1}, X{k + 1}]]" if k < levels else f"    X{k}: [[K+, K-]]")
    return "\n".join(lines) + "\n"


def many_placeholders(count):
    """One chain with `count` placeholders of two spin-parity hypotheses each: 2^count topologies."""
    lines = [PARTICLES + "Resonances:",
             "  s0: {J: 0, P: -1, model: BWR, parameters: [1.0, 0.1], tex: s}",
             "  v1: {J: 1, P: -1, model: BWR, parameters: [1.0, 0.1], tex: v}",
             "DecayChains:", "  c1:", "    decay: [{psi: [R_0, pi0]}, {R_0: [K+, K-]}]"]
    for k in range(count):
        lines.append(f"    R_{k}: [{{[{{J: 0, P: -1}}]: [s0]}}, {{[{{J: 1, P: -1}}]: [v1]}}]")
    return "\n".join(lines) + "\n"


BAD_CONFIGURATIONS = [
    # (id, configuration, exception, texts the message must hold)
    ("spin-wraps-int", psi_phi(psi="{J: 3e9, P: -1, mass: 3.1, tex: psi}"), ValueError, ['particle "psi"', "3e9"]),
    ("spin-near-2^30", psi_phi(psi="{J: 536870911, P: -1, mass: 3.1, tex: psi}"), ValueError, ['particle "psi"']),
    ("negative-spin", psi_phi(psi="{J: -3e9, P: -1, mass: 3.1, tex: psi}"), ValueError,
     ['particle "psi"', "negative"]),
    ("non-half-integer-spin", psi_phi(psi="{J: 1/3, P: -1, mass: 3.1, tex: psi}"), ValueError,
     ['particle "psi"', "1/2"]),
    ("out-of-range-spin-particle", psi_phi(psi="{J: 1e40/1, P: -1, mass: 3.1, tex: psi}"), ValueError,
     ['particle "psi"', "1e40"]),
    ("out-of-range-spin-placeholder", psi_phi(placeholder_jp="{J: 1/1e-40, P: -1}"), ValueError,
     ['placeholder "X"', "1e-40"]),
    ("helicity-not-in-spin", psi_phi(psi="{J: 1, P: -1, mass: 3.1, tex: psi, polarization: [1, 3/2]}"),
     ValueError, ['particle "psi"', "3/2"]),
    ("helicity-wraps-int", psi_phi(psi="{J: 1, P: -1, mass: 3.1, tex: psi, polarization: [-3e9]}"),
     ValueError, ['particle "psi"', "-3e9"]),
    ("parity-2", psi_phi(psi="{J: 1, P: 2, mass: 3.1, tex: psi}"), ValueError, ['particle "psi"', "parity 2"]),
    ("parity-int-min", psi_phi(placeholder_jp="{J: 1, P: -2147483648}"), ValueError,
     ['placeholder "X"', "-2147483648"]),
    ("invalid-utf8-name", (PARTICLES + "  p\xff: {J: 0, P: 1, mass: 1, tex: p}\n").encode("latin-1"), ValueError,
     [r'"p\xff"', "UTF-8"]),
    ("exponential-compact-chain", exponential_chain(22), RuntimeError, ['decay chain "c1_X1"', "100000"]),
    ("16-placeholders-2-spins", many_placeholders(16), RuntimeError, ['decay chain "c1"', "topologies"]),
    ("two-spins-of-100000", psi_phi(psi="{J: 100000, P: -1, mass: 3.1, tex: psi}").replace(
        "pi0: {J: 0", "pi0: {J: 100000"), ValueError, ['particle "psi"', "100"]),
    ("duplicate-particle", PARTICLES + "  K+: {J: 0, P: -1, mass: 0.4937, tex: K+}\n" + PHI, ValueError,
     ['particle "K+"', "twice"]),
]

# Builds the model of argv[1] in a fresh interpreter with an address-space limit, and reports what happened and
# how long the construction took, so that a regression shows as a failure instead of a hang or an exhausted machine.
PROBE = textwrap.dedent("""\
    import json, resource, sys, time
    import ornex
    pages = int(open("/proc/self/statm").read().split()[0])
    limit = pages * resource.getpagesize() + (2 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    start = time.monotonic()
    try:
        info = ornex.DecayInfo(sys.argv[1])
        info.amplitudeNames(), info.paramNames(), info.resonanceNames(), info.resonanceParamNames()
        outcome = {"type": None, "message": ""}
    except BaseException as error:
        outcome = {"type": type(error).__name__, "message": str(error)}
    outcome["seconds"] = time.monotonic() - start
    sys.stdout.flush()
    sys.__stdout__.write("\\nPROBE " + json.dumps(outcome) + "\\n")
""")


def probe(path):
    done = subprocess.run([sys.executable, "-c", PROBE, str(path)], capture_output=True, timeout=60, text=True,
                          errors="replace")
    lines = [line for line in done.stdout.splitlines() if line.startswith("PROBE ")]
    assert lines, f"the probe died (exit {done.returncode}):\n{done.stderr[-2000:]}"
    return json.loads(lines[-1][len("PROBE "):])


@pytest.mark.parametrize("text, error, needles", [row[1:] for row in BAD_CONFIGURATIONS],
                         ids=[row[0] for row in BAD_CONFIGURATIONS])
def test_bad_configuration_is_refused_quickly_naming_the_culprit(tmp_path, text, error, needles):
    path = tmp_path / "config.yml"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    outcome = probe(path)
    assert outcome["type"] == error.__name__, outcome
    for needle in needles:
        assert needle in outcome["message"], outcome
    assert outcome["seconds"] < 5.0, outcome


def test_largest_spin_and_its_helicities_are_accepted(tmp_path):
    path = tmp_path / "config.yml"
    path.write_text(psi_phi(psi="{J: 100, P: -1, mass: 3.1, tex: psi, polarization: [100, -100, 0]}"))
    assert ornex.DecayInfo(str(path)).isValid()


def test_compact_chain_below_the_step_limit_is_expanded(tmp_path):
    path = tmp_path / "config.yml"
    path.write_text(exponential_chain(10, intermediates_are_particles=True))
    info = ornex.DecayInfo(str(path))
    assert info.isValid()
    # Steps A -> X1 s, then 2^k decays of X(k+1) for k = 0..9: 2^10 steps, all in one amplitude name.
    assert info.nAmplitudes() == 1
    assert info.amplitudeNames()[0].count("_SL(") == 2**10


INVALID_WITH_CHAINS = PARTICLES + PHI + """\
DecayChains:
  c1:
    decay: [{psi: [X, pi0]}, {X: [K+, K-]}]
    X: [{[{J: 1, P: -1}]: [phi]}]
Constraints:
  maxL: many
"""


def test_invalid_model_prints_no_chains(tmp_path, capfd):
    # "maxL" is not a number: the reading stops after the chains were read, and the model is
    # invalid. Its summary must not show the chains it kept.
    path = tmp_path / "config.yml"
    path.write_text(INVALID_WITH_CHAINS)
    info = ornex.DecayInfo(str(path))
    capfd.readouterr()
    assert not info.isValid()
    info.print()
    out, _ = capfd.readouterr()
    assert "Chains: 0\nAmplitudes: 0\n" in out
    assert "c1:" not in out
