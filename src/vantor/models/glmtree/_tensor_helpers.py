"""Device choice, seeding and the mini-batch loader of the neural tree.

These are the helpers every neural model of the system shares; where the shared module is not
installed, the same behaviour is defined here.
"""

try:
    from vantor.models.utils import FastTensorDataLoader, get_torch_device, set_seed  # noqa: F401
except ImportError:
    import os
    import random

    import numpy as np
    import torch

    def get_torch_device(device=None):
        """`device` itself, else "mps", "cuda" or "cpu", the first the tensor library reports available."""
        if device is not None:
            return device
        if torch.backends.mps.is_available():
            return "mps"
        if torch.cuda.is_available():
            return "cuda"
        return "cpu"

    def set_seed(seed):
        """Seed Python's, NumPy's and the tensor library's generators; deterministic cuDNN."""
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
        """Mini-batches of row slices of tensors with the same number of rows.

        With `shuffle`, every pass first permutes the rows of all tensors alike, drawing from the
        tensor library's global generator.
        """

        def __init__(self, *tensors, batch_size=32, shuffle=False):
            assert all(t.shape[0] == tensors[0].shape[0] for t in tensors)
            self.tensors = tensors
            self.dataset_len = tensors[0].shape[0]
            self.batch_size = batch_size
            self.shuffle = shuffle
            n_batches, remainder = divmod(self.dataset_len, self.batch_size)
            self.n_batches = n_batches + (remainder > 0)

        def __iter__(self):
            if self.shuffle:
                order = torch.randperm(self.dataset_len)
                self.tensors = [t[order] for t in self.tensors]
            self._offset = 0
            return self

        def __next__(self):
            if self._offset >= self.dataset_len:
                raise StopIteration
            batch = tuple(t[self._offset:self._offset + self.batch_size] for t in self.tensors)
            self._offset += self.batch_size
            return batch

        def __len__(self):
            return self.n_batches
