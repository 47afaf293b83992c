"""What start-up makes of bad input: configuration paths that are missing or not regular files, samples that are
not regular files, constant background weights that are not numbers, events whose amplitudes are not finite, and
background weights that leave no signal."""
import os
import pathlib
import sys
import threading

import numpy as np
import pytest
import torch

import ornex

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import generate_events as gen  # noqa: E402

JPSI, PROTON, ETA = 3.0969, 0.93827, 0.54786
MODEL = (ROOT / "examples" / "model.yml").read_text()


def events(n, seed):
    return gen.generate(JPSI, [PROTON, PROTON, ETA], n, seed=seed)


def write_model(tmp, data=None, extra="", data_path=None, phsp_path=None):
    """The bundled model on 60 generated phase-space and 10 data events (or `data`) in `tmp`; `extra` replaces the
    truth entry of the data section."""
    gen.write_dat(tmp / "phsp.dat", events(60, 1))
    gen.write_dat(tmp / "data.dat", events(10, 2) if data is None else data)
    text = MODEL.replace("examples/data/phsp.dat", str(phsp_path or tmp / "phsp.dat"))
    text = text.replace("examples/data/data.dat", str(data_path or tmp / "data.dat"))
    text = text.replace("  phsp_truth: [dat, examples/data/truth.dat]\n", extra)
    config = tmp / "model.yml"
    config.write_text(text)
    return config


def fifo(tmp, name="fifo"):
    path = tmp / name
    os.mkfifo(path)
    return path


def refused_quickly(call, error, *needles):
    """Runs `call` on a thread so that a reader blocking on a FIFO fails the test instead of hanging it."""
    outcome = {}

    def run():
        try:
            call()
        except BaseException as e:  # noqa: B902 - handed to the test thread
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(60)
    assert not thread.is_alive(), "blocked"
    assert type(outcome.get("error")) is error, outcome
    for needle in needles:
        assert needle in str(outcome["error"]), str(outcome["error"])


def test_a_missing_configuration_is_refused_at_construction(tmp_path):
    missing = tmp_path / "mistyped.yml"
    refused_quickly(lambda: ornex.analysis(str(missing)), FileNotFoundError, str(missing), "does not exist")
    refused_quickly(lambda: ornex.analysis(missing), FileNotFoundError, str(missing), "does not exist")


@pytest.mark.parametrize("constructor", [ornex.analysis, ornex.DecayInfo])
def test_a_configuration_that_is_not_a_regular_file_is_refused_naming_it(tmp_path, constructor):
    refused_quickly(lambda: constructor(tmp_path), ValueError, str(tmp_path), "is a directory")
    pipe = fifo(tmp_path)
    refused_quickly(lambda: constructor(pipe), ValueError, str(pipe), "is a FIFO")


def test_a_relative_configuration_path_is_named_with_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match=f"mistyped.yml \\(relative to the working directory {tmp_path}\\)"):
        ornex.analysis("mistyped.yml")


def test_both_constructors_take_path_objects(tmp_path):
    config = write_model(tmp_path)
    assert ornex.DecayInfo(config).nAmplitudes() == ornex.DecayInfo(str(config)).nAmplitudes() > 0
    a = ornex.analysis(config)
    assert a.isValid() and a.getDataTensor().numel() == 10 * a.getNPolarizations() * len(a.getAmplitudeNames())


def test_a_readable_configuration_without_particles_stays_uninitialised(tmp_path, capfd):
    config = tmp_path / "empty.yml"
    config.write_text("Data: {}\n")
    a = ornex.analysis(config)
    assert not a.isValid()
    assert "is empty or not found. Analysis not initialized." in capfd.readouterr().err


@pytest.mark.parametrize("which", ["phsp", "data"])
def test_a_sample_that_is_not_a_regular_file_is_refused_naming_it(tmp_path, which):
    pipe = fifo(tmp_path, f"{which}.pipe")
    config = write_model(tmp_path, **{f"{which}_path": pipe})
    refused_quickly(lambda: ornex.analysis(config), ValueError, f'"{which}"', str(pipe), "is a FIFO")


def test_background_weights_that_are_not_a_regular_file_are_refused(tmp_path):
    gen.write_dat(tmp_path / "bkg.dat", events(4, 3))
    pipe = fifo(tmp_path, "weights.pipe")
    config = write_model(tmp_path, extra=f"  bkg: [dat, {tmp_path / 'bkg.dat'}]\n  bkg_weights: [dat, {pipe}]\n")
    refused_quickly(lambda: ornex.analysis(config), RuntimeError, str(pipe), "is a FIFO")


def test_a_missing_relative_sample_names_the_working_directory(tmp_path, monkeypatch, capfd):
    config = write_model(tmp_path, data_path="no/such/data.dat")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match='"data"'):
        ornex.analysis(config)
    assert f"Cannot open file no/such/data.dat (relative to the working directory {tmp_path})" in capfd.readouterr().err


@pytest.mark.parametrize("weight", ["nan", "0.5abc", "1e999", "dat", "inf", ""])
def test_a_constant_background_weight_must_be_a_finite_number(tmp_path, weight):
    gen.write_dat(tmp_path / "bkg.dat", events(4, 3))
    config = write_model(tmp_path, extra=f"  bkg: [dat, {tmp_path / 'bkg.dat'}]\n  bkg_weights: [\"{weight}\"]\n")
    with pytest.raises(ValueError, match=f'bkg_weights.*the constant weight "{weight}" is not a finite number'):
        ornex.analysis(config)
    assert ornex.host.allocatedBytes(0) == 0


# Data event 7 of 10 (on the second of two devices) made unphysical: start-up names the sample, the event and why.
BAD_EVENTS = [
    ("negative energies", lambda ev: ev * np.array([-1.0, 1.0, 1.0, 1.0]), "has no positive energy"),
    ("all momenta zero", lambda ev: ev * 0.0, "particle p has no positive energy"),
    ("scaled by 1e300", lambda ev: ev * 1e300, "too large to square"),
]


@pytest.mark.parametrize("label, change, reason", BAD_EVENTS, ids=[row[0] for row in BAD_EVENTS])
def test_an_event_with_amplitudes_that_are_not_finite_is_refused(tmp_path, label, change, reason):
    data = events(10, 2)
    data[7] = change(data[7])
    config = write_model(tmp_path, data=data)
    ornex.host.setDeviceCount(2)
    try:
        with pytest.raises(ValueError) as error:
            ornex.analysis(config)
    finally:
        ornex.host.setDeviceCount(1)
    message = str(error.value)
    assert 'data sample "data"' in message and "event 7 " in message and reason in message, message
    assert ornex.host.allocatedBytes(0) == 0 and ornex.host.allocatedBytes(1) == 0


def test_background_weights_that_reach_the_data_count_leave_no_fit_result(tmp_path, capfd):
    gen.write_dat(tmp_path / "bkg.dat", events(4, 3))
    config = write_model(tmp_path, extra=f"  bkg: [dat, {tmp_path / 'bkg.dat'}]\n  bkg_weights: [\"2.5\"]\n"
                                         f"  phsp_truth: [dat, {tmp_path / 'phsp.dat'}]\n")
    a = ornex.analysis(config)
    assert "the signal count is not positive" in capfd.readouterr().err
    p = torch.cat([torch.ones(2 * a.getNVector(), dtype=torch.float64), a.getFreeResParams()[0]])
    assert torch.isfinite(a.getNLL(p))
    for call in (lambda: a.writeResult(p, str(tmp_path / "r.root"), 1), lambda: a.getBranchFractions(p)):
        with pytest.raises(RuntimeError, match=r"the signal count \(10 data events minus the background weight sum "
                                               r"10\.0+\) is 0\.0+, not positive"):
            call()
    assert not (tmp_path / "r.root").exists()


def test_background_weights_without_a_background_sample_are_named_in_a_warning(tmp_path, capfd):
    a = ornex.analysis(write_model(tmp_path, extra="  bkg_weights: [\"0.5\"]\n"))
    assert a.isValid()
    assert 'Warning: Data: "bkg_weights" is given without a "bkg" sample and is ignored' in capfd.readouterr().err
