"""Column helpers shared by the weak-region scorers."""

import numpy as np
import pandas as pd

from vantor.utils.text_dtypes import is_text_like


def is_categorical(series, max_unique=50):
    """Whether one column is categorical.

    Categorical dtype and text (object or string) columns always are; integer columns are when they hold
    at most ``max_unique`` distinct non-missing values; everything else is continuous.
    """
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return True
    if is_text_like(dtype):
        return True
    if pd.api.types.is_integer_dtype(dtype) and series.nunique(dropna=True) <= max_unique:
        return True
    return False


def split_columns(df, max_cat_unique=50):
    """(categorical column labels, continuous column labels), each in the frame's order."""
    cat_cols, cont_cols = [], []
    for column in df.columns:
        (cat_cols if is_categorical(df[column], max_unique=max_cat_unique) else cont_cols).append(column)
    return cat_cols, cont_cols


def ensure_dataframe(X, columns=None):
    """A copy of a data frame, or an array as a frame with columns "x0", "x1", ... by default."""
    if isinstance(X, pd.DataFrame):
        return X.copy()
    arr = np.asarray(X)
    if columns is None:
        columns = [f"x{j}" for j in range(arr.shape[1])]
    return pd.DataFrame(arr, columns=columns)


def quantile_bins(values, q=10):
    """Quantile-bin index, 0 to ``q`` - 1, of every value.

    With fewer than ``q`` distinct values the bins follow the ranks, so that ties cannot leave
    most bins empty; otherwise values are cut at the inner ``q``-quantiles, a value equal to an
    edge going to the lower bin.

    Raises
    ------
    ValueError
        When a value is missing: it has no rank and no quantile.
    """
    v = np.asarray(values, dtype=float)
    if np.isnan(v).any():
        raise ValueError("quantile_bins needs finite scores, got missing values")
    n = v.shape[0]
    if np.unique(v).shape[0] < q:
        rank = np.argsort(np.argsort(v, kind="stable"), kind="stable")
        bins = np.floor(rank / max(1, n / q)).astype(int)
    else:
        edges = np.quantile(v, np.linspace(0, 1, q + 1))[1:-1]
        bins = np.digitize(v, edges, right=True)
    return np.clip(bins, 0, q - 1)
