"""Responses of a general-path fused model over partial-dependence grids.

A partial-dependence grid sets one column (or two) of every reference row to each grid value
in turn. The fused prediction is a weighted sum of kernel channels against the support rows,
and each channel's work for such rows mostly repeats per reference row:

- a tree channel's block times the ridge coefficients is, per tree, the coefficient sum of the
  support rows sharing the row's leaf; the leaf changes only where the tree splits on a free
  column, so each tree is walked once per reference row with the free columns open (compiled);
- a spectral or RBF channel embeds rows as a sum of one term per column, so a grid row's
  embedding is the reference row's plus the change of the free columns' terms, and its squared
  distance to a support row is a reference-row part, computed once, plus products with that
  change; the kernel values and their sums against the coefficients are compiled.

The responses equal the model's own prediction of the full grid rows up to rounding: the
model's blocks are float32, these sums float64.
"""

from __future__ import annotations

import json

import numpy as np
import torch

from ._skm.interpret import SpectralInterpreter
from ._skm.mixture import SpectralMixture
from .general import _RBFChannel, _SpectralChannel, _TreeChannel

_ELEMENTS = 1 << 18  # entries per block of the reference-to-support differences
_ROWS = 4096  # grid rows per block of a channel evaluated row by row


def _threads():
    from vantor.utils.threads import thread_count

    return thread_count()


# -- tree channels -------------------------------------------------------------------------
class _XGBForest:
    """Node arrays of an XGBoost forest and, per node, the coefficient sum of its support rows."""

    def __init__(self, backend, Xs_raw, coef):
        missing = backend.model.get_params().get("missing", np.nan)
        if missing is not None and not np.isnan(missing):
            raise _Unsupported("a value read as missing")
        booster = backend.model.get_booster()
        trees = json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]
        trees = trees["model"]["trees"]
        if len(trees) != backend.n_trees:
            raise _Unsupported("the leaf call does not use every tree")
        sizes = [len(t["left_children"]) for t in trees]
        self.offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)

        def cat(key, dtype):
            return np.ascontiguousarray(np.concatenate([t[key] for t in trees]), dtype=dtype)

        if np.any(cat("split_type", np.int64) != 0):
            raise _Unsupported("categorical splits")
        self.left = cat("left_children", np.int64)
        self.right = cat("right_children", np.int64)
        self.feature = cat("split_indices", np.int64)
        self.threshold = cat("split_conditions", np.float32)
        leaves = backend.apply(Xs_raw)
        T = leaves.shape[1]
        nodes = (self.offsets[None, :T] + leaves).ravel()
        values = np.zeros((len(self.left), coef.shape[1]), dtype=np.float64)
        np.add.at(values, nodes, np.repeat(coef, T, axis=0))
        self.values = values
        self.T = T

    def sums(self, rows32, cols, grids32):
        """(G, R, C) mean over trees of the leaf values of the grid rows."""
        from vantor import _native

        col_b, grid_b = (cols[1], grids32[1]) if len(cols) == 2 else (-1, np.zeros(0, np.float32))
        out = _native.fk_grid_forest_sums(self.left, self.right, self.feature, self.threshold,
                                          self.offsets, self.values, rows32, int(cols[0]),
                                          grids32[0], int(col_b), grid_b, _threads())
        R, C = out.shape[0], out.shape[3]
        return np.moveaxis(out.reshape(R, -1, C), 0, 1) / self.T


# -- embedding channels ----------------------------------------------------------------------
class _AdditiveKernel:
    """A channel sum_h w_h exp(-D_h^p / T_h) on embeddings that add one term per column.

    D_h is the Euclidean distance between the rows' bank-h embeddings; p is 2 for the squared
    form, else 1.
    """

    def __init__(self, embed, T, w, squared, X_ref, Xs_raw):
        self.embed = embed
        self.T = [float(t) for t in T]
        self.w = [float(v) for v in w]
        self.squared = squared
        self.X_ref = X_ref
        self.E_s = embed(Xs_raw)
        self.E_r = embed(X_ref)
        self._ref_terms = {}
        self._d0 = {}

    def _terms(self, col, values):
        """Per bank, the change of each row's embedding when column ``col`` of the first
        reference row takes each of ``values``."""
        base = self.X_ref[:1]
        rows = np.repeat(base, len(values), axis=0)
        rows[:, col] = values
        return [e - e0 for e, e0 in zip(self.embed(rows), self.embed(base))]

    def _ref_term(self, col):
        if col not in self._ref_terms:
            self._ref_terms[col] = self._terms(col, self.X_ref[:, col])
        return self._ref_terms[col]

    def scores(self, cols, grids, coef):
        """(G, R, C) channel block of the grid rows times ``coef``."""
        from vantor import _native

        G = int(np.prod([len(g) for g in grids]))
        P, ru, su = [], [], []
        for h in range(len(self.E_s)):
            E_s, E_r = self.E_s[h], self.E_r[h]
            # The reference rows without the free columns' terms: c_r = E_r - delta_r, and
            # |c_r - e_s|^2 from the reference-to-support distances.
            delta = sum(self._ref_term(col)[h] for col in cols)
            c_r = E_r - delta
            P_h = (self._ref_distances(h) - 2.0 * ((delta * E_r).sum(dim=1, keepdim=True) - delta @ E_s.T)
                   + (delta * delta).sum(dim=1, keepdim=True))
            u = self._terms(cols[0], grids[0])[h]
            if len(cols) == 2:
                u = (u[:, None, :] + self._terms(cols[1], grids[1])[h][None, :, :]).reshape(G, -1)
            # exp(-D / T) as exp(-sqrt(D^2 / T^2)), the scale taken into the squared distances.
            scale = 1.0 / self.T[h] if self.squared else 1.0 / (self.T[h] * self.T[h])
            P.append((P_h * scale).numpy())
            ru.append(((2.0 * (u @ c_r.T) + (u * u).sum(dim=1, keepdim=True)) * scale).numpy())
            su.append((2.0 * (u @ E_s.T) * scale).numpy())
        return _native.fk_grid_kernel_scores(np.stack(P), np.stack(ru), np.stack(su),
                                             np.asarray(self.w, dtype=np.float64),
                                             np.ascontiguousarray(coef, dtype=np.float64),
                                             self.squared, n_threads=_threads())

    def _ref_distances(self, h):
        if h not in self._d0:
            # Differences taken directly (no product expansion), in row blocks of bounded size.
            E_r, E_s = self.E_r[h], self.E_s[h]
            D0 = torch.empty((E_r.shape[0], E_s.shape[0]), dtype=torch.float64)
            step = max(1, _ELEMENTS // max(E_s.shape[0] * E_s.shape[1], 1))
            for r0 in range(0, E_r.shape[0], step):
                diff = E_r[r0:r0 + step, None, :] - E_s[None, :, :]
                D0[r0:r0 + step] = (diff * diff).sum(dim=2)
            self._d0[h] = D0
        return self._d0[h]


def _spectral_kernel(ch, X_ref, Xs_raw):
    m = ch.sk.m
    smix = m.smix_
    if type(smix) is not SpectralMixture:
        raise _Unsupported("a spectral module other than the mixture")

    def embed(X):
        with torch.no_grad():
            return [e.to(torch.float64) for e in smix.embed(m._t(m.scaler_.transform(X)))]

    with torch.no_grad():
        T, w = smix.T().cpu().numpy(), smix.w().cpu().numpy()
    return _AdditiveKernel(embed, T, w, smix.kernel == "gauss", X_ref, Xs_raw)


def _rbf_kernel(ch, X_ref, Xs_raw):
    def embed(X):
        return [torch.as_tensor(ch.xs.transform(X), dtype=torch.float64)]

    beta = float(torch.exp(ch.log_beta))
    return _AdditiveKernel(embed, [1.0 / beta], [1.0], True, X_ref, Xs_raw)


class _Unsupported(Exception):
    """A model or channel this shortcut does not cover; the caller takes the full rows."""


# -- the fused response ----------------------------------------------------------------------
class GridResponse:
    """The fitted general-path model's responses on partial-dependence grids of ``X_ref``."""

    def __init__(self, model, X_ref):
        if not getattr(model, "_general", False):
            raise _Unsupported("the classic path")
        if not model.is_clf_ and model.cfg.residual_nw and model.gamma_ != 0.0:
            raise _Unsupported("the residual correction")
        if model._coef64.device.type != "cpu":
            raise _Unsupported("a model off the host")
        X_ref = np.ascontiguousarray(X_ref, dtype=np.float64)
        if not np.all(np.isfinite(X_ref)):
            raise _Unsupported("missing values")
        self.model = model
        self.X_ref = X_ref
        self._rows32 = np.ascontiguousarray(X_ref, dtype=np.float32)
        self._coef = model._coef64.numpy()
        self._parts = []
        Xs = np.asarray(model.Xs_raw, dtype=np.float64)
        for ch, w in zip(model.channels_, model.gen_w_):
            part = None
            try:
                if isinstance(ch, _TreeChannel) and ch.tree.impl.backend.name == "xgboost":
                    part = _XGBForest(ch.tree.impl.backend, Xs, self._coef)
                elif isinstance(ch, _SpectralChannel):
                    part = _spectral_kernel(ch, X_ref, Xs)
                elif isinstance(ch, _RBFChannel):
                    part = _rbf_kernel(ch, X_ref, Xs)
            except _Unsupported:
                part = None
            self._parts.append((float(w), ch, part))

    @classmethod
    def of(cls, model, X_ref):
        """The grid response of ``model``, or None where it does not apply."""
        try:
            return cls(model, X_ref)
        except _Unsupported:
            return None

    def _block_scores(self, ch, cols, grids):
        # A channel without a shortcut: its own block of the full grid rows.
        G = int(np.prod([len(g) for g in grids]))
        R = len(self.X_ref)
        design = np.tile(self.X_ref, (G, 1))
        mesh = np.meshgrid(*grids, indexing="ij")
        for col, values in zip(cols, mesh):
            design[:, col] = np.repeat(values.reshape(-1), R)
        out = np.empty((G * R, self._coef.shape[1]), dtype=np.float64)
        with torch.no_grad():
            for s in range(0, len(design), _ROWS):
                block = ch.block(design[s:s + _ROWS], self.model.Xs_raw)
                out[s:s + _ROWS] = (block.double().cpu() @ self.model._coef64).numpy()
        return out.reshape(G, R, -1)

    def scores(self, cols, grids):
        """(G, R, C) ridge scores of the grid rows, grid cells in C order over ``grids``."""
        grids = [np.asarray(g, dtype=np.float64) for g in grids]
        total = 0.0
        for w, ch, part in self._parts:
            if isinstance(part, _XGBForest):
                g32 = [np.ascontiguousarray(g, dtype=np.float32) for g in grids]
                s = part.sums(self._rows32, cols, g32)
            elif part is not None:
                s = part.scores(cols, grids, self._coef)
            else:
                s = self._block_scores(ch, cols, grids)
            total = total + w * s
        return total

    def response(self, cols, grids):
        """Responses (G, R) as the interpreter reads them: predictions, or the second class's
        probability, of every grid row."""
        grids = [np.asarray(g, dtype=np.float64) for g in grids]
        if not all(np.all(np.isfinite(g)) for g in grids):
            raise ValueError("grid values must be finite")
        order = [np.argsort(g, kind="stable") for g in grids]
        ranked = [g[o] for g, o in zip(grids, order)]
        scores = self.scores(cols, ranked)
        shape = [len(g) for g in grids]
        R = len(self.X_ref)
        # Back to the caller's grid order.
        scores = scores.reshape(*shape, R, -1)
        for axis, o in enumerate(order):
            scores = np.take(scores, np.argsort(o, kind="stable"), axis=axis)
        scores = scores.reshape(-1, R, scores.shape[-1]).astype(np.float32)
        model = self.model
        if model.is_clf_:
            z = scores.astype(np.float64)
            T = model.T_cal_ if model.T_cal_ != 0 else 1.0
            z = z / T
            z = z - z.max(axis=2, keepdims=True)
            p = np.exp(z)
            p = p / p.sum(axis=2, keepdims=True)
            return p[:, :, 1]
        pred = model.ys.inverse_transform(scores.reshape(-1, 1)).reshape(-1, R)
        return np.asarray(pred, dtype=np.float64)


class GridInterpreter(SpectralInterpreter):
    """The spectral interpreter of a fused model, its partial-dependence grids evaluated by
    `GridResponse` where that applies, each grid and the reference rows' own response once."""

    def __init__(self, adapter, X_ref, fused_model, feature_names=None):
        super().__init__(adapter, feature_names=feature_names)
        self._ref = np.asarray(X_ref, dtype=np.float64)
        self._fast = GridResponse.of(fused_model, self._ref)
        self._curves = {}
        self._ref_response = None

    def _is_ref(self, X):
        return X is self._ref or (X.shape == self._ref.shape and np.array_equal(X, self._ref))

    def _response_batched(self, Z, batch):
        Z = np.asarray(Z, dtype=np.float64)
        if not self._is_ref(Z):
            return super()._response_batched(Z, batch)
        if self._ref_response is None:
            self._ref_response = super()._response_batched(Z, batch)
        return self._ref_response.copy()

    def _pd1d(self, j, grid, X_ref, batch):
        if self._fast is None or not self._is_ref(X_ref):
            return super()._pd1d(j, grid, X_ref, batch)
        key = (int(j), np.asarray(grid, dtype=np.float64).tobytes())
        if key not in self._curves:
            self._curves[key] = self._fast.response([j], [grid]).mean(axis=1)
        return self._curves[key].copy()

    def _pd2d(self, j, k, gj, gk, X_ref, batch):
        if self._fast is None or not self._is_ref(X_ref) or j == k:
            return super()._pd2d(j, k, gj, gk, X_ref, batch)
        return self._fast.response([j, k], [gj, gk]).reshape(len(gj), len(gk), -1).mean(axis=2)
