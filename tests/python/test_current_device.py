"""Every public call works from device 0, where the parameter tensors and the coupling arrays are, whichever device
the caller has made current, and makes the caller's device current again on return, also when it raises. On two
emulated devices, whose memory the host layer keeps apart as a GPU does, each call with device 1 current gives what
it gives with device 0 current."""
import sys
from pathlib import Path

import pytest
import torch

import ornex

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_launch_failures import CALLS, point  # noqa: E402


@pytest.fixture
def two_devices():
    ornex.host.setDeviceCount(2)
    yield
    ornex.host.setCurrentDevice(0)
    ornex.host.setDeviceCount(1)


def run_on(device, call):
    ornex.host.setCurrentDevice(device)
    try:
        return call()
    finally:
        assert ornex.host.currentDevice() == device


@pytest.mark.parametrize("name", list(CALLS))
def test_a_call_with_device_1_current_equals_the_call_with_device_0_current(tmp_path, two_devices, name):
    make, call = CALLS[name]
    config = make(tmp_path)
    a = run_on(1, lambda: ornex.analysis(config))
    assert ornex.host.allocatedBytes(0) > 0 and ornex.host.allocatedBytes(1) > 0  # the events are on both
    p = point(a)
    subject = config if name == "constructor" else a
    reference = run_on(0, lambda: call(subject, p, tmp_path))
    got = run_on(1, lambda: call(subject, p, tmp_path))
    assert len(got) == len(reference)
    for x, want in zip(got, reference):
        # The same launches in the same order; only the order of the double atomic sums may differ.
        assert torch.allclose(x, want, rtol=1e-9, atol=0)


def test_a_refused_call_gives_the_callers_device_back(tmp_path, two_devices):
    make, _ = CALLS["getNLL, free line shapes"]
    a = ornex.analysis(make(tmp_path))
    bad = point(a)
    bad[0] = float("nan")
    ornex.host.setCurrentDevice(1)
    with pytest.raises(ValueError, match="is nan"):
        a.getNLL(bad)
    assert ornex.host.currentDevice() == 1
    with pytest.raises(RuntimeError):
        a.getHessian(bad[:-1])
    assert ornex.host.currentDevice() == 1


def test_set_current_device_refuses_a_device_that_is_not_emulated(two_devices):
    with pytest.raises(ValueError, match="device 2 is not an emulated device \\(there are 2\\)"):
        ornex.host.setCurrentDevice(2)
    assert ornex.host.currentDevice() == 0
