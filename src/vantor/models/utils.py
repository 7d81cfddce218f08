"""Helpers shared by the neural models and the two-class hooks of the ReLU and mixture models.

`get_torch_device`, `set_seed` and `FastTensorDataLoader` serve every model that trains a
PyTorch network: the device its tensors live on, the seeding of every global random source
before a fit, and a mini-batch iterator that slices tensors already on that device. PyTorch is
loaded when one of them is first used, so this module imports without it.
"""

import numbers
import os
import random

import numpy as np

from vantor.utils.toolkit_warnings import warn_the_user

TORCH_EXTRA = "pip install 'vantor[torch]'"


def warn_unused_weights(model, sample_weight, weights, what="trains unweighted"):
    """Warn, once for the fit, that `model` drops the sample weights, when they are not all equal."""
    weights = np.asarray(weights, dtype=np.float64)
    if sample_weight is not None and weights.size and not np.allclose(weights, weights[0]):
        warn_the_user(f"{type(model).__name__} {what}: sample_weight is validated and not used, and the weights "
                      "given are not all equal; its fit is that of equal weights.")


def require_torch(what):
    """The torch module, or an ImportError saying that `what` needs the `torch` extra."""
    try:
        import torch
    except ImportError as error:
        raise ImportError(f"{what} needs PyTorch; install the torch extra: {TORCH_EXTRA}") from error
    return torch


def get_torch_device(device):
    """The compute device: `device` itself unless None, else "mps", "cuda" or "cpu", the first available."""
    if device is not None:
        return device
    torch = require_torch("get_torch_device")
    if torch.backends.mps.is_available():
        return "mps"
    if torch.cuda.is_available():
        return "cuda"
    return "cpu"


def set_seed(seed):
    """Seed Python's, NumPy's and PyTorch's global generators and make cuDNN deterministic.

    Also sets the environment variable ``PYTHONHASHSEED`` to the seed's text. CUDA generators
    are seeded only when CUDA is available; the cuDNN flags are set in any case.
    """
    torch = require_torch("set_seed")
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    if torch.cuda.is_available():
        torch.cuda.manual_seed(seed)
        torch.cuda.manual_seed_all(seed)
    torch.backends.cudnn.deterministic = True
    torch.backends.cudnn.benchmark = False
    os.environ["PYTHONHASHSEED"] = str(seed)


def refuse_diverged_network(model, net):
    """Refuse a trained network whose parameters are no longer all finite (its loss was not).

    Raises
    ------
    ValueError
        Through `refuse_diverged`, naming the model.
    """
    torch = require_torch("refuse_diverged_network")
    with torch.no_grad():
        if all(bool(torch.isfinite(parameter).all()) for parameter in net.parameters()):
            return
    from vantor.models.base import refuse_diverged

    refuse_diverged(model)


class FastTensorDataLoader:
    """Mini-batches of equally long tensors, as slices of the tensors themselves.

    A shuffled pass first reorders every tensor by one permutation drawn from PyTorch's default
    generator (so the rows stay aligned and `set_seed` fixes the order), then slices; a batch
    is never gathered row by row. The loader is its own iterator: one pass at a time.

    Parameters
    ----------
    *tensors : torch.Tensor
        Tensors with the same first dimension (the rows).
    batch_size : int, default 32
        Rows per batch; the last batch of a pass holds the remainder.
    shuffle : bool, default False
        Reorder the rows at the start of every pass.

    Raises
    ------
    AssertionError
        When the tensors' first dimensions differ.
    ValueError
        For a negative or non-integral `batch_size` (0 fails with ZeroDivisionError).
    """

    def __init__(self, *tensors, batch_size=32, shuffle=False):
        for tensor in tensors:
            # Raised explicitly so the check survives optimised runs; it carries no message.
            if tensor.shape[0] != tensors[0].shape[0]:
                raise AssertionError
        if isinstance(batch_size, bool) or not isinstance(batch_size, numbers.Integral) or batch_size < 0:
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
            torch = require_torch("FastTensorDataLoader")
            order = torch.randperm(self.dataset_len)
            # index_select gathers the same rows as indexing by `order`, four times as fast on CPU.
            self.tensors = [torch.index_select(tensor, 0, order.to(tensor.device)) for tensor in self.tensors]
        self.i = 0
        return self

    def __next__(self):
        if self.i >= self.dataset_len:
            raise StopIteration
        batch = tuple(tensor[self.i:self.i + self.batch_size] for tensor in self.tensors)
        self.i += self.batch_size
        return batch

    def __len__(self):
        return self.n_batches


# ----------------------------------------------------- two-class hooks of the public models


class TwoClassLogitHooks:
    """Contract hooks of a two-class model whose ``_raw(X)`` gives the logit of ``classes_[1]``."""

    def _decision_function(self, X):
        return self._raw(X)

    def _predict_proba(self, X):
        """Probabilities (1 - s(d), s(d)) of the logits d, as a softmax of (-d/2, d/2) per row."""
        from sklearn.utils.extmath import softmax

        d = np.asarray(self._decision_function(X))
        return softmax(np.vstack([-d, d]).T / 2, copy=False)
