"""The decay model seen from Python: construction, accessors, the printed summary and the refusals."""

import os
from pathlib import Path

import pytest

import ornex

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "config"

PSI_PHI_OUTPUT = """\
psi(1-)→X(1-)pi0(0-) {(1,1)}, X(1-)→K+(0-)K-(0-) {(0,1)}
Res: {phi}
=== DecayInfo ===
Particles: 4
  psi J=3 P=-1 mass=3.0969
  pi0 J=1 P=-1 mass=0.1350
  K+ J=1 P=-1 mass=0.4937
  K- J=1 P=-1 mass=0.4937
Chains: 1
  c1: psi→X+pi0_X→K++K-
Amplitudes: 1
  [0] psi→phi+pi0_SL(3,1)_phi→K++K-_SL(1,1)
Constraints (0):
Param names (1):
  [0] psi→phi+pi0_phi→K++K-
Resonance theta params (2):
  [0] phi_mass
  [1] phi_width
"""

INVALID_OUTPUT = """\
=== DecayInfo ===
Particles: 0
Chains: 0
Amplitudes: 0
Constraints (0):
Param names (0):
Resonance theta params (0):
"""


def test_worked_example_prints_its_expansion_and_summary(capfd):
    info = ornex.DecayInfo(config_file=str(FIXTURES / "psi_phi.yml"))
    info.print()
    out, err = capfd.readouterr()
    assert out == PSI_PHI_OUTPUT
    assert err == ""
    assert info.isValid()
    assert info.hasCouplingMatrix()
    assert info.nAmplitudes() == 1
    assert info.nFreeParams() == 1
    assert info.amplitudeNames() == ["psi→phi+pi0_SL(3,1)_phi→K++K-_SL(1,1)"]
    assert info.paramNames() == ["psi→phi+pi0_phi→K++K-"]
    assert info.resonanceNames() == ["psi→phi+pi0_phi→K++K-"]
    assert info.resonanceParamNames() == ["phi_mass", "phi_width"]


def test_returned_lists_are_copies():
    info = ornex.DecayInfo(str(FIXTURES / "psi_phi.yml"))
    names = info.amplitudeNames()
    names.append("extra")
    assert info.amplitudeNames() == ["psi→phi+pi0_SL(3,1)_phi→K++K-_SL(1,1)"]


@pytest.mark.parametrize("name", ["does-not-exist.yml", "syntax_error.yml", "missing_tex.yml"])
def test_unreadable_configuration_gives_an_invalid_object(name, capfd):
    path = FIXTURES / name
    info = ornex.DecayInfo(str(path))
    out, err = capfd.readouterr()
    assert err.startswith(f'Error: Failed to parse config file "{path}": ')
    assert not info.isValid()
    assert info.nAmplitudes() == 0
    assert info.nFreeParams() == 0
    assert not info.hasCouplingMatrix()
    assert info.amplitudeNames() == [] and info.paramNames() == [] and info.resonanceParamNames() == []
    info.print()
    out, _ = capfd.readouterr()
    assert out == INVALID_OUTPUT


def test_default_file_name_is_config_yml(tmp_path, capfd):
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        info = ornex.DecayInfo()
    finally:
        os.chdir(cwd)
    _, err = capfd.readouterr()
    assert 'config file "config.yml"' in err
    assert not info.isValid()


def test_malformed_spin_fraction_raises_value_error():
    with pytest.raises(ValueError, match="a/2"):
        ornex.DecayInfo(str(FIXTURES / "bad_spin.yml"))


def test_configuration_the_model_cannot_express_raises_runtime_error():
    with pytest.raises(RuntimeError, match='no decay chain is named "a"'):
        ornex.DecayInfo(str(FIXTURES / "full.yml"))


def test_bundled_example_summary(capfd):
    info = ornex.DecayInfo(str(ROOT / "examples" / "model.yml"))
    info.print()
    out, _ = capfd.readouterr()
    assert info.isValid()
    assert info.nAmplitudes() == 8
    assert info.nFreeParams() == 4
    assert "Chains: 2\n  Np: Jpsi→R_N+pbar_R_N→p+eta\n  Npbar: Jpsi→R_N+p_R_N→pbar+eta\n" in out
    assert "Constraints (1):\n  trans: [Np, Npbar] = (1.0)\n" in out
    assert info.paramNames()[:2] == ["Jpsi→N1535+pbar_N1535→p+eta", "Jpsi→N1650+pbar_N1650→p+eta"]
    assert len(info.amplitudeNames()) == len(set(info.amplitudeNames()))
