"""Smooth encoding of every column by the cosine of its phase distance to percentile thresholds."""

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from ._common import as_float32

_RANGE_FLOOR = 1e-8


class PhaseEncoder(BaseEstimator, TransformerMixin):
    """Encode each column against `n_thresholds` percentile thresholds of its training values.

    A value and a threshold are placed on angles between 0 and π across the column's training
    range; the output is the cosine of their difference: 1 at the threshold, -1 a range away.

    Parameters
    ----------
    n_thresholds : int, default 5
        Thresholds per column, at evenly spaced percentile levels from 0 to 100.
    include_original : bool, default False
        Put the input columns in front of the encoded ones.
    """

    def __init__(self, n_thresholds=5, include_original=False):
        self.n_thresholds = n_thresholds
        self.include_original = include_original
        self.n_features_in_ = None
        self.thresholds_ = None
        self.vmin_ = None
        self.vrange_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        _, d = X.shape
        self.n_features_in_ = d
        levels = np.linspace(0, 100, self.n_thresholds)
        self.thresholds_ = np.asarray(np.percentile(X, levels, axis=0).T, dtype=np.float32)
        self.vmin_ = X.min(axis=0)
        self.vrange_ = np.maximum(X.max(axis=0) - self.vmin_, _RANGE_FLOOR).astype(np.float32)
        return self

    def transform(self, X):
        X = as_float32(X)
        n, _ = X.shape
        theta = np.pi * (X - self.vmin_) / self.vrange_
        phi = np.pi * (self.thresholds_ - self.vmin_[:, None]) / self.vrange_[:, None]
        encoded = np.cos(theta[:, :, None] - phi[None, :, :]).reshape(n, -1)
        if self.include_original:
            return np.hstack([X, encoded])
        return encoded

    def get_feature_names(self, input_features=None):
        """Names of the output columns; with `include_original` the input columns lead as
        ph_orig_f<i>, so that names and columns always agree."""
        d, q = self.n_features_in_, self.n_thresholds
        encoded = [f"ph_f{i}_q{k}" for i in range(d) for k in range(q)]
        if self.include_original:
            return [f"ph_orig_f{i}" for i in range(d)] + encoded
        return encoded
