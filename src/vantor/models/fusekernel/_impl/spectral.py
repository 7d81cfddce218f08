"""Learned spectral kernel channel: the kernel of a fitted multi-bank spectral machine."""

from __future__ import annotations

import numpy as np
import torch


class SpectralKernel:
    """A kernel channel that fits `MSSKM` and hands over its learned kernel in float32.

    Only the machine's kernel is used, never its prediction. ``params`` override the
    channel's ``DEFAULTS`` and even the task, seed, device and verbosity.
    """

    DEFAULTS = {"kernel": "laplace", "H": 4, "K": 8, "solver": "nystrom"}

    def __init__(self, params=None, task="regression", seed=0, device=None):
        self.params = dict(params or {})
        self.task = task
        self.seed = seed
        self.device = device

    def fit(self, X_sup, y_sup, X_val=None, y_val=None):
        """Fit the machine on raw rows and targets; returns the channel."""
        from ._skm.model import MSSKM

        settings = {"task": self.task, "seed": self.seed, "device": self.device,
                    "verbose": False}
        settings.update(self.DEFAULTS)
        settings.update(self.params)
        m = MSSKM(**settings)
        # The channel needs the machine's kernel, not its readout: that waits for a prediction.
        m._readout_on_use = True
        m.fit(np.asarray(X_sup), np.asarray(y_sup),
              None if X_val is None else np.asarray(X_val),
              None if y_val is None else np.asarray(y_val))
        self.m = m
        return self

    def _emb(self, X):
        Z = self.m.scaler_.transform(np.asarray(X, dtype=np.float64))
        return self.m.smix_.embed(self.m._t(Z))

    def embedding(self, X):
        """The machine's embedding of raw rows (one tensor a bank), without gradients."""
        with torch.no_grad():
            return self._emb(X)

    def gram_of(self, EA, EB, device=None):
        """Float32 block of the learned kernel between two `embedding`s."""
        with torch.no_grad():
            K = self.m.smix_.kmat(EA, EB)
        K = K.detach().to(torch.float32)
        if device is not None:
            K = K.to(device)
        return K

    def gram(self, A, B, device=None):
        """Float32 block (len(A), len(B)) of the learned kernel between raw row sets."""
        return self.gram_of(self.embedding(A), self.embedding(B), device=device)
