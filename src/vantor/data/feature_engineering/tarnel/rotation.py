"""Whitening onto the principal directions, and a rotation learned from the splits of an
oblivious tree."""

import numpy as np
from scipy.linalg import logm, orthogonal_procrustes
from sklearn.base import BaseEstimator, TransformerMixin

from ._common import as_float32
from ._oblivious import _oblivious_split_weights

try:
    import torch
    import torch.nn  # noqa: F401

    _HAS_TORCH = True
except ImportError:
    torch = None
    _HAS_TORCH = False


class RotorWhitening(BaseEstimator, TransformerMixin):
    """Whitening X' = (X - mean) · V · diag(1 / sqrt(variance + regularization)).

    The Euclidean length of a whitened row is its Mahalanobis distance from the training mean
    under the regularised covariance (`distance`).

    Parameters
    ----------
    regularization : float, default 1e-8
        Added to every principal variance before the square root.
    """

    def __init__(self, regularization=1e-08):
        self.regularization = regularization
        self.mean_ = None
        self.components_ = None
        self.scale_ = None
        self.transform_matrix_ = None

    def fit(self, X, y=None):
        X = np.asarray(X, dtype=np.float64)
        n, d = X.shape
        if n < d:
            raise ValueError(
                f"RotorWhitening needs at least as many rows as columns, got {n} rows and {d} columns"
            )
        self.mean_ = X.mean(axis=0)
        centred = X - self.mean_
        try:
            # The singular values and right vectors of the centred rows are those of the small
            # triangular factor of their QR decomposition: no n x n or n x d left factor is formed.
            _, s, Vt = np.linalg.svd(np.linalg.qr(centred, mode="r"))
            components = Vt.T
            variances = np.zeros(d)
            variances[: len(s)] = s**2 / max(n - 1, 1)
            scale = 1.0 / np.sqrt(variances + self.regularization)
            transform_matrix = components @ np.diag(scale)
        except np.linalg.LinAlgError:
            # Without a decomposition the whitening only centres.
            components, scale, transform_matrix = np.eye(d), np.ones(d), np.eye(d)
        self.components_ = components
        self.scale_ = scale
        self.transform_matrix_ = transform_matrix
        return self

    def transform(self, X):
        """Whitened rows, double precision; column j belongs to principal direction j."""
        return (as_float32(X) - self.mean_) @ self.transform_matrix_

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    def inverse_transform(self, X_whitened):
        return X_whitened @ np.linalg.pinv(self.transform_matrix_) + self.mean_

    def distance(self, X):
        """Euclidean norm of every whitened row: the Mahalanobis distance from the training mean."""
        whitened = self.transform(X)
        return np.sqrt(np.sum(whitened**2, axis=1))

    def get_rotation_matrix(self):
        """The principal directions as columns (the fitted matrix itself; None before `fit`)."""
        return self.components_


def _default_device():
    if _HAS_TORCH and torch.cuda.is_available():
        return "cuda"
    return "cpu"


def _dominant_columns(W):
    return np.argmax(np.abs(W), axis=1)


class TreeRotor(BaseEstimator, TransformerMixin):
    """Orthogonal rotation read off the splits of the first tree of an oblivious-tree model.

    Every split marks the column it tests; the rotation is the orthogonal Procrustes solution
    that maps the (squared-up) split rows onto their signed dominant axes.

    Parameters
    ----------
    depth : int, default 4
        Depth of the oblivious trees.
    n_trees : int, default 1
        Boosting iterations; only the first tree is read.
    epochs, lr : default 200, 0.01
        Stored only.
    device : str or None, default None
        Stored only; None or empty picks "cuda" when PyTorch sees a CUDA device, else "cpu".
    """

    def __init__(self, depth=4, n_trees=1, epochs=200, lr=0.01, device=None):
        self.depth = depth
        self.n_trees = n_trees
        self.epochs = epochs
        self.lr = lr
        self.device = device if device else _default_device()
        self.n_features_ = None
        self.rotation_matrix_ = None
        self.rotation_angle_ = None

    def fit(self, X, y):
        W, _ = _oblivious_split_weights(self, X, y, iterations=self.n_trees, learning_rate=0.1)
        self._extract_rotation_from_weights(W)
        return self

    def transform(self, X):
        return as_float32(X) @ self.rotation_matrix_

    def fit_transform(self, X, y):
        return self.fit(X, y).transform(X)

    def get_rotation_matrix(self):
        return self.rotation_matrix_

    def get_rotation_angle(self):
        return self.rotation_angle_

    def _extract_rotation_from_weights(self, W):
        """Set the rotation and its angle (degrees) from a (splits, columns) weight matrix."""
        W = np.asarray(W, dtype=np.float64)
        k, d = W.shape[0], self.n_features_
        dominant = _dominant_columns(W)
        target = np.zeros((k, d))
        signs = np.sign(W[np.arange(k), dominant])
        target[np.arange(k), dominant] = np.where(signs == 0, 1.0, signs)
        if k < d:
            free = [c for c in range(d) if c not in set(dominant.tolist())][: d - k]
            units = np.eye(d)[free]
            W_ext, target_ext = np.vstack([W, units]), np.vstack([target, units])
        else:
            W_ext, target_ext = W[:d], target[:d]
        try:
            rotation, _ = orthogonal_procrustes(W_ext, target_ext)
        except Exception:
            rotation = np.eye(d)
        self.rotation_matrix_ = rotation
        try:
            log = logm(rotation)
            skew = np.real((log - log.T) / 2)
            self.rotation_angle_ = float(np.linalg.norm(skew[np.triu_indices(d, 1)]) * 180 / np.pi)
        except Exception:
            self.rotation_angle_ = 0.0
