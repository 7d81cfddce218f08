"""Preparation of table data for projections and detectors: encoding, scaling, cleaning."""

import numpy as np
import pandas as pd

from vantor.utils.constants import CATEGORICAL, NUMERICAL


class _FittedTransform:
    """The encoding and scaling fitted by `preprocess_data`, applicable to new rows."""

    def __init__(self, numerical, categorical, encoder, scaler):
        self.numerical = numerical
        self.categorical = categorical
        self.encoder = encoder
        self.scaler = scaler

    def _stack(self, X):
        X = np.asarray(X)
        if not self.categorical:
            return X
        encoded = self.encoder.transform(X[:, self.categorical])
        encoded = encoded.toarray() if hasattr(encoded, "toarray") else encoded
        return np.hstack([X[:, self.numerical], encoded])

    def __call__(self, X):
        return self.scaler.transform(self._stack(X))


def preprocess_data(X, feature_types):
    """One standardised array of numerical and one-hot columns, and the fitted ``transform``."""
    from sklearn.preprocessing import OneHotEncoder, StandardScaler
    X = np.asarray(X)
    numerical = [i for i, t in enumerate(feature_types) if t == NUMERICAL]
    categorical = [i for i, t in enumerate(feature_types) if t == CATEGORICAL]
    encoder = OneHotEncoder(drop="first").fit(X[:, categorical]) if categorical else None
    transform = _FittedTransform(numerical, categorical, encoder, StandardScaler())
    stacked = transform._stack(X)
    transform.scaler.fit(stacked)
    return transform.scaler.transform(stacked), transform


def clean_nan_inf(data, clean_features=None):
    """Rows without a missing or infinite value in the columns at ``clean_features`` (all: None).

    Infinities elsewhere come back as NaN.
    """
    if isinstance(data, np.ndarray) and data.ndim == 2 and data.dtype.kind == "f":
        # A matrix of floats in NumPy alone: the rows the frame's masking and dropping keep,
        # without the frame's element-wise lookup of the two infinities.
        values = np.where(np.isinf(data), np.nan, data)
        checked = values if clean_features is None else values[:, list(clean_features)]
        return values[~np.isnan(checked).any(axis=1)]
    frame = pd.DataFrame(data)
    # Masked, then the object columns left all numbers read as numbers: the same frame on
    # pandas 2 and 3, where `replace` casts them on pandas 2 alone (with a warning).
    frame = frame.mask(frame.isin([np.inf, -np.inf])).infer_objects()
    if clean_features is None:
        frame = frame.dropna()
    elif len(clean_features):
        frame = frame.dropna(subset=frame.columns[list(clean_features)])
    return frame.to_numpy()
