"""Device choice, seeding and the mini-batch loader shared by the neural models."""

import os
import random
from unittest import mock

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from vantor.models.utils import FastTensorDataLoader, get_torch_device, set_seed  # noqa: E402


def _rows(n):
    """Features whose first column is the row number, with matching targets and weights."""
    index = torch.arange(n, dtype=torch.float32)
    return torch.stack([index, -index], dim=1), index * 10, index + 0.5


def _pass(loader):
    return [tuple(t.clone() for t in batch) for batch in loader]


@pytest.mark.parametrize("n,sizes", [(100, [32, 32, 32, 4]), (64, [32, 32]), (10, [10]), (0, [])])
@pytest.mark.parametrize("shuffle", [False, True])
def test_batch_sizes(n, sizes, shuffle):
    loader = FastTensorDataLoader(*_rows(n), batch_size=32, shuffle=shuffle)
    assert len(loader) == len(sizes) == loader.n_batches and loader.dataset_len == n
    batches = _pass(loader)
    assert [len(b[0]) for b in batches] == sizes and all(len(b) == 3 for b in batches)


def test_construction_errors():
    with pytest.raises(AssertionError) as error:
        FastTensorDataLoader(torch.zeros(100, 3), torch.zeros(99))
    assert str(error.value) == ""
    with pytest.raises(IndexError):
        FastTensorDataLoader()
    with pytest.raises(ZeroDivisionError):
        FastTensorDataLoader(torch.zeros(5), batch_size=0)
    for bad in (-1, 2.5, "8"):
        with pytest.raises(ValueError, match="batch_size"):
            FastTensorDataLoader(torch.zeros(5), batch_size=bad)
    with pytest.raises(AttributeError):
        next(FastTensorDataLoader(torch.zeros(5)))


def test_unshuffled_passes_repeat_in_row_order():
    tensors = _rows(100)
    loader = FastTensorDataLoader(*tensors, batch_size=32)
    first, second = _pass(loader), _pass(loader)
    for a, b in zip(first, second):
        assert all(torch.equal(x, y) for x, y in zip(a, b))
    for k, tensor in enumerate(tensors):
        assert torch.equal(torch.cat([batch[k] for batch in first]), tensor)
    assert loader.tensors[0] is tensors[0]
    # A batch is a view of the stored tensor, not a copy.
    assert next(iter(loader))[0].data_ptr() == tensors[0].data_ptr()


def test_shuffled_pass_covers_rows_once_aligned_and_repeats_after_seeding():
    def passes():
        set_seed(0)
        loader = FastTensorDataLoader(*_rows(100), batch_size=32, shuffle=True)
        return loader, [_pass(loader) for _ in range(2)]

    loader, (first, second) = passes()
    for batches in (first, second):
        x, t, w = (torch.cat([b[k] for b in batches]) for k in range(3))
        assert sorted(x[:, 0].tolist()) == list(range(100))
        assert torch.equal(t, x[:, 0] * 10) and torch.equal(w, x[:, 0] + 0.5) and torch.equal(x[:, 1], -x[:, 0])
    # The stored tensors hold the last pass's order, and successive passes differ.
    assert torch.equal(loader.tensors[0], torch.cat([b[0] for b in second]))
    assert not torch.equal(first[0][0], second[0][0])
    _, again = passes()
    assert all(torch.equal(a[0], b[0]) for a, b in zip(first + second, again[0] + again[1]))
    # Each pass takes the rows in the order of one randperm of the default generator.
    set_seed(0)
    rows = _rows(100)[0]
    for batches in (first, second):
        rows = rows[torch.randperm(100)]
        assert torch.equal(torch.cat([b[0] for b in batches]), rows)


def test_stopped_pass_restarts_and_ended_pass_stays_ended():
    loader = FastTensorDataLoader(*_rows(100), batch_size=32, shuffle=True)
    iterator = iter(loader)
    next(iterator), next(iterator)
    before = loader.tensors[0].clone()
    iter(loader)
    assert loader.i == 0 and not torch.equal(loader.tensors[0], before)
    assert len(_pass(loader)) == 4
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(loader)


@pytest.mark.parametrize("mps,cuda,device", [(True, True, "mps"), (False, True, "cuda"), (False, False, "cpu")])
def test_device_order(mps, cuda, device):
    with mock.patch.object(torch.backends.mps, "is_available", return_value=mps), \
            mock.patch.object(torch.cuda, "is_available", return_value=cuda):
        assert get_torch_device(None) == device
        assert get_torch_device("cpu") == "cpu"


def test_set_seed_state_and_flags(monkeypatch):
    monkeypatch.setenv("PYTHONHASHSEED", "7")
    monkeypatch.setattr(torch.backends.cudnn, "deterministic", False)
    monkeypatch.setattr(torch.backends.cudnn, "benchmark", True)
    # (torch.manual_seed itself reaches the lazy manual_seed_all of CUDA, so the device seed shows it.)
    with mock.patch.object(torch.cuda, "is_available", return_value=False), \
            mock.patch.object(torch.cuda, "manual_seed") as seed_one:
        set_seed(0)
        drawn = (random.random(), np.random.random(), torch.rand(1).item())
    seed_one.assert_not_called()
    assert os.environ["PYTHONHASHSEED"] == "0"
    assert torch.backends.cudnn.deterministic is True and torch.backends.cudnn.benchmark is False
    random.seed(0), np.random.seed(0), torch.manual_seed(0)
    assert drawn == (random.random(), np.random.random(), torch.rand(1).item())
    with mock.patch.object(torch.cuda, "is_available", return_value=True), \
            mock.patch.object(torch.cuda, "manual_seed") as seed_one, \
            mock.patch.object(torch.cuda, "manual_seed_all") as seed_all:
        set_seed(5)
    seed_one.assert_called_once_with(5)
    seed_all.assert_called_with(5)
