"""The one place where the Python tests choose their torch device: the engine's own (ornex.device)."""
import pytest
import torch

import ornex


@pytest.fixture(autouse=True)
def device():
    """ornex.device, made torch's default device for the test: every tensor a test creates lives where the engine
    computes, and results go to the CPU (.cpu()) only to meet numpy."""
    previous = torch.get_default_device()
    torch.set_default_device(ornex.device)
    yield ornex.device
    torch.set_default_device(previous)
