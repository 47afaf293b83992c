"""The analysis object from Python: start-up on generated events, its accessors and its refusals."""
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

import ornex

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import generate_events as gen  # noqa: E402

JPSI, PROTON, ETA, PI0, B = 3.0969, 0.93827, 0.54786, 0.1349768, 5.27966


def bundled_model(tmp, n_phsp, n_data, extra="", text=None):
    """The bundled example with generated samples in `tmp`."""
    text = text if text is not None else (ROOT / "examples" / "model.yml").read_text()
    paths = {}
    for name, n, seed in (("phsp", n_phsp, 1), ("data", n_data, 2)):
        paths[name] = tmp / f"{name}.dat"
        gen.write_dat(paths[name], gen.generate(JPSI, [PROTON, PROTON, ETA], n, seed=seed))
    text = text.replace("examples/data/phsp.dat", str(paths["phsp"]))
    text = text.replace("examples/data/data.dat", str(paths["data"]))
    text = text.replace("  phsp_truth: [dat, examples/data/truth.dat]\n", extra)
    config = tmp / "model.yml"
    config.write_text(text)
    return config


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("example")
    return ornex.analysis(str(bundled_model(tmp, 300, 40)))


def test_tensors_hold_every_amplitude_of_device_zero(example):
    a = example
    A, P = len(a.getAmplitudeNames()), a.getNPolarizations()
    assert P == 8
    for tensor, n in ((a.getPhspTensor(), 300), (a.getDataTensor(), 40)):
        assert tensor.dtype == torch.complex64 and tensor.dim() == 1
        assert tensor.numel() == n * P * A
        assert torch.isfinite(torch.view_as_real(tensor)).all()
    assert a.getBkgTensor().shape == (0,)
    assert a.getBkgWeightsTensor().shape == (0,) and a.getBkgWeightsTensor().dtype == torch.float64
    sl = a.getSLVectors()
    assert sl.dtype == torch.int32 and int(sl.sum()) == A


def test_parameters_are_one_coupling_per_amplitude_then_the_slots(example):
    a = example
    names = a.getParamNames()
    A = len(a.getAmplitudeNames())
    assert names == a.getAmplitudeNames() + ["N1535_mass", "N1535_width"]
    assert (a.getNVector(), a.getNFreeTheta(), a.getNParams()) == (A, 2, 2 * A + 2)
    free = a.getFreeResParams()
    assert free.shape == (3, 2) and free.dtype == torch.float64
    np.testing.assert_allclose(free.cpu().numpy(), [[1.530, 0.150], [1.48, 0.08], [1.58, 0.25]])
    assert a.getConstraintsIndex() == [] and a.getConstraintsValues() == []
    a.setFitMode(0)
    assert a.getFitMode() == 0
    assert (a.getNVector(), a.getNParams(), a.getParamNames()) == (A, 2 * A + 2, names)
    a.setFitMode(1)


def test_sl_dump_holds_the_first_topology(example, tmp_path, capfd):
    sl = example.getSLAmpsTensor()
    path = tmp_path / "sl.bin"
    example.saveSLAmps(str(path))
    line = capfd.readouterr().out
    n_ev, n_pol, n_sl = (int(x) for x in re.search(r"nEv=(\d+) nPol=(\d+) nSL=(\d+)", line).groups())
    assert (n_ev, n_pol) == (340, 8) and sl.shape[1:] == (n_ev, n_pol)
    dump = np.fromfile(path, dtype=np.complex128)
    assert dump.size == n_sl * n_ev * n_pol
    np.testing.assert_array_equal(dump.reshape(n_sl, n_ev, n_pol), sl[:n_sl].cpu().numpy())


IDENTICAL = """
Particles:
  B: {J: 0, P: -1, mass: 5.27966, tex: "B"}
  pi0a: {J: 0, P: -1, mass: 0.1349768, tex: "pi0"}
  pi0b: {J: 0, P: -1, mass: 0.1349768, tex: "pi0"}
  pi0c: {J: 0, P: -1, mass: 0.1349768, tex: "pi0"}
Data:
  order: [pi0a, pi0b, pi0c]
  phsp: [dat, PHSP]
  data: [dat, DATA]
Resonances:
  f0: {J: 0, P: 1, model: BWR, parameters: [1.5, 0.1], tex: "f_0"}
DecayChains:
  f:
    decay: [{B: [X, pi0a]}, {X: [pi0b, pi0c]}]
    X: [{[{J: 0, P: 1}]: [f0]}]
    symmetrize: true
Constraints:
  identical: [[pi0a, pi0b, pi0c]]
"""


def test_identical_particles_export_every_term_and_keep_bose_symmetry(tmp_path, capfd):
    # The data sample is the first 20 phase-space events with the three pions relabelled: a Bose-symmetric
    # amplitude (the sum over the exchanged terms, each with its own line shape) does not change.
    events = gen.generate(B, [PI0] * 3, 50, seed=3)
    gen.write_dat(tmp_path / "phsp.dat", events)
    gen.write_dat(tmp_path / "data.dat", events[:20][:, [1, 2, 0]])
    text = IDENTICAL.replace("PHSP", str(tmp_path / "phsp.dat")).replace("DATA", str(tmp_path / "data.dat"))
    (tmp_path / "m.yml").write_text(text)
    a = ornex.analysis(str(tmp_path / "m.yml"))
    assert "Cross-chain identical: spectator=pi0a (boson), 2 exchanged topologies" in capfd.readouterr().out
    sl = a.getSLAmpsTensor()
    assert sl.shape == (3, 1, 70, 1)
    a.saveSLAmps(str(tmp_path / "sl.bin"))
    dump = np.fromfile(tmp_path / "sl.bin", dtype=np.complex128)
    np.testing.assert_array_equal(dump, sl.cpu().numpy().ravel())
    phsp, data = a.getPhspTensor()[: data_size(a)], a.getDataTensor()
    assert torch.allclose(data, phsp, rtol=1e-5, atol=1e-6 * float(phsp.abs().max()))


def data_size(a):
    return a.getDataTensor().numel()


def test_an_uninitialised_object_refuses_the_accessors(tmp_path):
    (tmp_path / "empty.yml").write_text("")
    a = ornex.analysis(str(tmp_path / "empty.yml"))
    assert not a.isValid()
    for accessor in (a.getPhspTensor, a.getDataTensor, a.getBkgTensor, a.getBkgWeightsTensor, a.getSLVectors):
        with pytest.raises(RuntimeError, match="analysis not initialized: invalid or missing config file"):
            accessor()


def test_a_missing_sample_entry_is_an_index_error(tmp_path):
    config = bundled_model(tmp_path, 5, 5)
    config.write_text(re.sub(r"  phsp: .*\n", "", config.read_text()))
    with pytest.raises(IndexError, match="no \"phsp\" sample"):
        ornex.analysis(str(config))


def test_an_unreadable_sample_names_its_file(tmp_path):
    config = bundled_model(tmp_path, 5, 5)
    config.write_text(config.read_text().replace(str(tmp_path / "data.dat"), str(tmp_path / "missing.dat")))
    with pytest.raises(RuntimeError, match="missing.dat"):
        ornex.analysis(str(config))


def test_tensors_reach_python_without_importing_torch_first(tmp_path):
    import subprocess
    config = bundled_model(tmp_path, 5, 5)
    code = f"import ornex; print(ornex.analysis({str(config)!r}).getPhspTensor().shape)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr[-2000:]
    assert "torch.Size([320])" in out.stdout
