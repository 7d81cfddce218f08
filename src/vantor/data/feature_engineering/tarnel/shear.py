"""Pairwise shear (decorrelation by one-to-one regression slopes), per-context shear, and shear
read off the splits of an oblivious tree."""

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from ._common import as_float32, bin_of, quantile_edges
from ._oblivious import _oblivious_split_weights

_EPS = 1e-10


class PairwiseShear(BaseEstimator, TransformerMixin):
    """X_i' = X_i - sum over j != i of beta_ij X_j, with beta_ij = cov(X_i, X_j) / var(X_j).

    Parameters
    ----------
    threshold : float, default 0.0
        When above 0, coefficients whose magnitude is not above it become 0.
    """

    def __init__(self, threshold=0.0):
        self.threshold = threshold
        self.beta_ = None
        self.mean_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        self.mean_ = X.mean(axis=0)
        # The covariance centres in double precision itself. atleast_2d: one column gives a
        # scalar, whose only coefficient is the zeroed diagonal, so the column passes unchanged.
        cov = np.atleast_2d(np.cov(X, rowvar=False))
        beta = cov / (np.diag(cov) + _EPS)[None, :]
        np.fill_diagonal(beta, 0.0)
        if self.threshold > 0:
            beta[np.abs(beta) <= self.threshold] = 0.0
        self.beta_ = beta
        return self

    def transform(self, X):
        X = as_float32(X)
        return X - X @ self.beta_.T

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    def get_beta_matrix(self):
        """The fitted coefficient matrix itself (None before `fit`)."""
        return self.beta_

    def get_significant_shears(self, threshold=0.1):
        """Off-diagonal coefficients with magnitude above `threshold`, largest magnitude first.

        Returns a list of {"target": i, "source": j, "beta": beta_ij}; equal magnitudes keep
        the order target, then source.
        """
        size = self.beta_.shape[0]
        records = [
            {"target": i, "source": j, "beta": float(self.beta_[i, j])}
            for i in range(size)
            for j in range(size)
            if j != i and abs(self.beta_[i, j]) > threshold
        ]
        return sorted(records, key=lambda record: -abs(record["beta"]))


class ContextualShear(BaseEstimator, TransformerMixin):
    """Pairwise shear with coefficients per context: a class of the target, or a quantile bin.

    Parameters
    ----------
    n_contexts : int or None, default None
        None: every distinct target value is a context; k: k quantile bins of the target.
    min_samples : int, default 10
        Rows a context needs for a shear of its own; smaller contexts use the global shear.
    """

    def __init__(self, n_contexts=None, min_samples=10):
        self.n_contexts = n_contexts
        self.min_samples = min_samples
        self.global_shear_ = None
        self.context_shears_ = {}
        self.context_labels_ = None
        self.bin_edges_ = None

    def fit(self, X, y):
        X = as_float32(X)
        y = np.asarray(y)
        self.global_shear_ = PairwiseShear().fit(X)
        if self.n_contexts is None:
            self.context_labels_ = np.unique(y)
            contexts = y
        else:
            self.bin_edges_ = quantile_edges(y, self.n_contexts)
            self.context_labels_ = list(range(len(self.bin_edges_) - 1))
            contexts = bin_of(y, self.bin_edges_)
        # A refit starts afresh, so that labels of an earlier fit fall back to the global shear.
        self.context_shears_ = {}
        for label in self.context_labels_:
            rows = contexts == label
            if np.count_nonzero(rows) >= self.min_samples:
                self.context_shears_[label] = PairwiseShear().fit(X[rows])
            else:
                self.context_shears_[label] = self.global_shear_
        return self

    def transform(self, X, contexts=None):
        """Without `contexts` the global shear (double precision); with one context label per
        row, each row sheared by its context's coefficients (single precision)."""
        X = as_float32(X)
        if contexts is None:
            return self.global_shear_.transform(X)
        out = np.zeros(X.shape, dtype=np.float32)
        contexts = np.asarray(contexts)
        for label in np.unique(contexts):
            rows = contexts == label
            shear = self.context_shears_.get(label, self.global_shear_)
            out[rows] = shear.transform(X[rows])
        return out

    def fit_transform(self, X, y):
        self.fit(X, y)
        y = np.asarray(y)
        contexts = y if self.n_contexts is None else bin_of(y, self.bin_edges_)
        return self.transform(X, contexts=contexts)


class TreeShear(BaseEstimator, TransformerMixin):
    """Shear coefficients read off the splits of a one-tree oblivious model and removed.

    Parameters
    ----------
    depth : int, default 4
        Depth of the oblivious tree.
    threshold : float, default 0.05
        Cut-off on coefficient magnitudes, applied when recording and again when transforming.
    """

    def __init__(self, depth=4, threshold=0.05):
        self.depth = depth
        self.threshold = threshold
        self.shear_params_ = []
        self.n_features_ = None

    def fit(self, X, y):
        W, borders = _oblivious_split_weights(self, X, y, iterations=1, learning_rate=1.0)
        self._extract_shear_from_weights(W, borders)
        return self

    def transform(self, X):
        X = as_float32(X)
        out = X.copy()
        for record in self.shear_params_:
            target = record["target"]
            for source, coefficient in record["shears"].items():
                if abs(coefficient["beta"]) > self.threshold:
                    out[:, target] -= coefficient["beta"] * X[:, source]
        return out

    def fit_transform(self, X, y):
        return self.fit(X, y).transform(X)

    def get_shear_params(self):
        """The shear records themselves (not a copy)."""
        return self.shear_params_

    def _extract_shear_from_weights(self, W, thresholds):
        """Record, per split row of W, its dominant column and the scaled weights of the others."""
        W = np.asarray(W, dtype=np.float64)
        self.shear_params_ = []
        for level, weights in enumerate(W):
            target = int(np.argmax(np.abs(weights)))
            scale = abs(weights[target]) if weights[target] != 0 else 1.0
            shears = {}
            for j in range(self.n_features_):
                if j != target and abs(weights[j]) > self.threshold:
                    lam = float(weights[j] / scale)
                    shears[j] = {"lambda": lam, "beta": -lam}
            self.shear_params_.append(
                {"level": level, "target": target, "threshold": thresholds[level], "shears": shears}
            )
