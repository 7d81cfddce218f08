"""Tensor helpers shared by the neural models: device choice, seeding and a mini-batch loader."""

import os
import random

import numpy as np

try:
    import torch
except ImportError as error:  # pragma: no cover - the torch extra is part of the set-up
    raise ImportError(
        "vantor.models.utils needs PyTorch; install the extra: pip install 'vantor[torch]'"
    ) from error

__all__ = ["get_torch_device", "set_seed", "FastTensorDataLoader"]


def get_torch_device(device):
    """Return `device` unchanged, or the first available of "mps", "cuda" and "cpu" when None."""
    if device is not None:
        return device
    if torch.backends.mps.is_available():
        return "mps"
    if torch.cuda.is_available():
        return "cuda"
    return "cpu"


def set_seed(seed):
    """Seed the standard, NumPy and torch global generators and fix cuDNN's choices.

    Also sets the environment variable PYTHONHASHSEED to the seed's text.
    """
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    if torch.cuda.is_available():
        torch.cuda.manual_seed(seed)
        torch.cuda.manual_seed_all(seed)
    torch.backends.cudnn.deterministic = True
    torch.backends.cudnn.benchmark = False
    os.environ["PYTHONHASHSEED"] = str(seed)


class FastTensorDataLoader:
    """Mini-batches of row slices over equally long tensors, reshuffled at every pass.

    Parameters
    ----------
    *tensors : torch.Tensor
        Tensors with the same number of rows; each batch holds one slice of each, in this order.
    batch_size : int
        Rows per batch; the last batch of a pass holds the remainder.
    shuffle : bool
        Reorder the rows (all tensors alike) at the start of every pass; the reordered tensors
        replace `tensors`.

    Raises
    ------
    AssertionError
        When the tensors differ in their number of rows.
    ValueError
        For a negative or non-integral `batch_size` (0 fails with a division by zero).
    """

    def __init__(self, *tensors, batch_size=32, shuffle=False):
        assert all(t.shape[0] == tensors[0].shape[0] for t in tensors)
        if isinstance(batch_size, bool) or not isinstance(batch_size, (int, np.integer)) or batch_size < 0:
            raise ValueError(f"batch_size must be a positive integer, got {batch_size!r}.")
        self.tensors = tensors
        self.dataset_len = self.tensors[0].shape[0]
        self.batch_size = batch_size
        self.shuffle = shuffle
        n_batches, remainder = divmod(self.dataset_len, self.batch_size)
        if remainder > 0:
            n_batches += 1
        self.n_batches = n_batches

    def __iter__(self):
        if self.shuffle:
            order = torch.randperm(self.dataset_len)
            self.tensors = [t[order] for t in self.tensors]
        self.i = 0
        return self

    def __next__(self):
        if self.i >= self.dataset_len:
            raise StopIteration
        batch = tuple(t[self.i:self.i + self.batch_size] for t in self.tensors)
        self.i += self.batch_size
        return batch

    def __len__(self):
        return self.n_batches
