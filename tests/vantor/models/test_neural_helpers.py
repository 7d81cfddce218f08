"""Device choice, seeding and the mini-batch loader shared by the neural models."""

import os
import random

import numpy as np
import pytest
import torch

from vantor.models.utils import FastTensorDataLoader, get_torch_device, set_seed


@pytest.mark.parametrize("rows, batch_size, sizes", [(100, 32, [32, 32, 32, 4]), (64, 32, [32, 32]),
                                                     (10, 32, [10]), (0, 32, [])])
def test_batches_cover_the_rows_in_order(rows, batch_size, sizes):
    x = torch.arange(rows * 2, dtype=torch.float32).reshape(rows, 2)
    loader = FastTensorDataLoader(x, torch.arange(rows), batch_size=batch_size)
    assert len(loader) == len(sizes)
    for _ in range(2):
        batches = list(loader)
        assert [len(b[0]) for b in batches] == sizes
    if rows:
        assert torch.equal(torch.cat([b[0] for b in batches]), x)


def test_shuffled_passes_stay_aligned_and_repeat_after_seeding():
    x = torch.arange(50, dtype=torch.float32)
    passes = []
    for _ in range(2):
        set_seed(7)
        loader = FastTensorDataLoader(x, x * 10, batch_size=8, shuffle=True)
        first = torch.cat([features for features, _ in loader])
        batches = iter(loader)
        next(batches)
        restarted = torch.cat([features for features, _ in loader])
        assert sorted(first.tolist()) == x.tolist() and torch.equal(loader.tensors[1], loader.tensors[0] * 10)
        assert not torch.equal(first, restarted)
        passes.append(first)
    assert torch.equal(*passes)


def test_loader_refusals():
    with pytest.raises(AssertionError):
        FastTensorDataLoader(torch.zeros(100), torch.zeros(99))
    with pytest.raises(ZeroDivisionError):
        FastTensorDataLoader(torch.zeros(3), batch_size=0)
    for bad in (-1, 2.5):
        with pytest.raises(ValueError, match="batch_size"):
            FastTensorDataLoader(torch.zeros(3), batch_size=bad)
    with pytest.raises(IndexError):
        FastTensorDataLoader()


@pytest.mark.parametrize("mps, cuda, device", [(True, True, "mps"), (False, True, "cuda"), (False, False, "cpu")])
def test_device_choice(monkeypatch, mps, cuda, device):
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    assert get_torch_device(None) == device
    assert get_torch_device("cpu") == "cpu"


def test_seeding_every_generator(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "5")
    set_seed(0)
    drawn = (random.random(), np.random.rand(), torch.rand(1).item())
    assert os.environ["PYTHONHASHSEED"] == "0"
    assert torch.backends.cudnn.deterministic and not torch.backends.cudnn.benchmark
    set_seed(0)
    assert (random.random(), np.random.rand(), torch.rand(1).item()) == drawn
