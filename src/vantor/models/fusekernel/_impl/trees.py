"""Tree co-membership kernels: exact hard codes and the differentiable soft tree.

K(x, x') is the share of the forest's trees in which x and x' reach the same leaf. Both forms
go through codes (one row per input row) and ``comemb`` of two code matrices.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp
import torch

from vantor.utils.threads import thread_count

EPS = 1e-06


def _threads() -> int:
    return thread_count()


def _native():
    from vantor import _native

    return _native


class _LeafVocab:
    """Per-tree vocabularies of fit leaf ids, mapping leaf-id matrices to one-hot codes.

    Tree t owns the code columns ``_off[t]`` to ``_off[t + 1]``, one per distinct leaf id of
    the fit rows in ascending id order.
    """

    def __init__(self, leaves):
        leaves = np.ascontiguousarray(leaves, dtype=np.int64)
        self.T = int(leaves.shape[1])
        self._vals, self._off = _native().fk_leaf_vocab(leaves)
        self.d_total = int(self._off[-1])

    @property
    def _maps(self):
        """One mapping per tree from leaf id to its position within the tree's block."""
        return [{int(v): k for k, v in enumerate(self._vals[self._off[t]:self._off[t + 1]])}
                for t in range(self.T)]

    def transform(self, leaves):
        """Float64 CSR one-hot codes (n, d_total); ids unseen at fit give no entry."""
        leaves = np.ascontiguousarray(leaves, dtype=np.int64)
        if leaves.ndim != 2 or leaves.shape[1] != self.T:
            raise AssertionError("tree-count mismatch")
        indptr, indices = _native().fk_leaf_codes(leaves, self._vals, self._off, _threads())
        data = np.ones(len(indices), dtype=np.float64)
        return sp.csr_matrix((data, indices, indptr), shape=(leaves.shape[0], self.d_total))


def _csr_arrays(Z):
    Z = sp.csr_matrix(Z)
    return (np.ascontiguousarray(Z.indptr, dtype=np.int64),
            np.ascontiguousarray(Z.indices, dtype=np.int64), Z)


class _HardTree:
    """Exact co-membership through the backend's native leaf ids of raw rows."""

    def __init__(self, backend, X_fit_raw):
        self.backend = backend
        self.T = backend.n_trees
        self.vocab = _LeafVocab(backend.apply(X_fit_raw))

    def transform(self, X_raw):
        """Hard codes of raw rows: float64 CSR on the host."""
        return self.vocab.transform(self.backend.apply(X_raw))

    def comemb(self, Za, Zb, device):
        """Float32 block (na, nb) of shared leaves over T, on ``device``."""
        pa, ia, Za = _csr_arrays(Za)
        pb, ib, Zb = _csr_arrays(Zb)
        if Za.shape[1] != Zb.shape[1]:
            raise ValueError(f"codes must share their column count, got {Za.shape[1]} and "
                             f"{Zb.shape[1]}")
        if not (np.all(Za.data == 1.0) and np.all(Zb.data == 1.0)):
            # Only one-hot codes can be counted; anything else takes the general product.
            P = (Za @ Zb.T).toarray() / self.T
            return torch.as_tensor(P, dtype=torch.float32).to(device)
        if Za.shape[1] == self.vocab.d_total:
            # Codes of this forest's vocabulary: one entry per tree block, so the native
            # kernel may count tree by tree where that is cheaper.
            block = _native().fk_comemb_trees(pa, ia, pb, ib, self.vocab._off, int(self.T),
                                              _threads())
        else:
            block = _native().fk_comemb(pa, ia, pb, ib, int(Za.shape[1]), int(self.T),
                                        _threads())
        return torch.from_numpy(block).to(device)


def _sparse_mask(rows, cols, shape, device):
    idx = torch.tensor([list(rows), list(cols)], dtype=torch.int64).reshape(2, -1)
    vals = torch.ones(idx.shape[1], dtype=torch.float32)
    return torch.sparse_coo_tensor(idx, vals, shape, device=device,
                                   check_invariants=True).coalesce()


class _SoftTree:
    """Differentiable relaxation of a parsed forest on standardised rows.

    Every split is a gate giving the left-branch probability of the margin tau (c - a.x); a
    leaf's probability is the product of its path's branch probabilities, taken in log space.
    """

    def __init__(self, parsed, xs, device, tau=200.0, gate="sigmoid", train_tau=False,
                 train_thresholds=False, train_directions=False):
        if not tau > 0:
            raise ValueError(f"tau must be positive, got {tau!r}")
        self.device = device
        self.gate = gate
        mean = np.asarray(xs.mean_, dtype=np.float64)
        scale = np.asarray(xs.scale_, dtype=np.float64)
        sf = np.asarray(parsed.split_feat, dtype=np.int64)
        thr_raw = np.asarray(parsed.split_thr, dtype=np.float64)
        thr_std = (thr_raw - mean[sf]) / scale[sf]
        self.S = int(len(sf))
        self.Ltot = int(parsed.Ltot)
        self.T = int(parsed.T)
        d_in = len(mean)
        self.sf = torch.as_tensor(sf, dtype=torch.int64, device=device)
        A0 = torch.zeros(self.S, d_in, dtype=torch.float32, device=device)
        A0[torch.arange(self.S, device=device), self.sf] = 1.0
        self.A0 = A0
        self.c0 = torch.as_tensor(thr_std, dtype=torch.float32, device=device)
        self.Lmask = _sparse_mask(parsed.L_rows, parsed.L_cols, (self.Ltot, self.S), device)
        self.Rmask = _sparse_mask(parsed.R_rows, parsed.R_cols, (self.Ltot, self.S), device)
        self.A = self.A0.clone().requires_grad_(bool(train_directions))
        self.c = self.c0.clone().requires_grad_(bool(train_thresholds))
        self.log_tau = torch.tensor(math.log(tau), dtype=torch.float32,
                                    device=device).requires_grad_(bool(train_tau))

    @property
    def tau(self):
        """The sharpness e^log_tau, differentiable."""
        return torch.exp(self.log_tau)

    def trainable_params(self):
        """Those of A, c, log_tau that track gradients, in that order."""
        return [p for p in (self.A, self.c, self.log_tau) if p.requires_grad]

    def _gate(self, z):
        if self.gate == "sparsemax":
            return (0.5 + 0.5 * z).clamp(0.0, 1.0)
        return torch.sigmoid(z)

    def code(self, X_std, tau=None):
        """Leaf-membership probabilities (n, Ltot) of standardised rows."""
        sharp = self.tau if tau is None else tau
        pre = self.c.unsqueeze(0) - X_std @ self.A.T
        g = self._gate(sharp * pre)
        logL = torch.log(g.clamp_min(EPS))
        logR = torch.log((1.0 - g).clamp_min(EPS))
        logp = (torch.sparse.mm(self.Lmask, logL.T) + torch.sparse.mm(self.Rmask, logR.T)).T
        return torch.exp(logp)

    def comemb(self, Za, Zb):
        """Soft block Za Zb^T / T; its diagonal is below 1 near thresholds."""
        return Za @ Zb.T / self.T

    def axis_alignment(self) -> float:
        """Mean absolute cosine between each split's direction and its parsed axis."""
        with torch.no_grad():
            nrm = torch.linalg.vector_norm(self.A, dim=1).clamp_min(EPS)
            on_axis = self.A[torch.arange(self.S, device=self.A.device), self.sf].abs()
            return float((on_axis / nrm).mean())


class TreeKernel:
    """Tree co-membership channel over a fitted backend, in its hard or soft form."""

    def __init__(self, backend, xs, X_fit_raw, mode="hard", device="cpu", tau=200.0,
                 gate="sigmoid", train_tau=False, train_thresholds=False,
                 train_directions=False):
        self.mode = mode
        self.device = device
        if mode == "hard":
            self.impl = _HardTree(backend, X_fit_raw)
        elif mode == "soft":
            self.impl = _SoftTree(backend.parse_forest(), xs, device, tau=tau, gate=gate,
                                  train_tau=train_tau, train_thresholds=train_thresholds,
                                  train_directions=train_directions)
        else:
            raise ValueError(mode)
        self.T = self.impl.T

    def trainable_params(self):
        """Tensors the gradient refinement may train (none for the hard form)."""
        if self.mode == "soft":
            return self.impl.trainable_params()
        return []
