"""Column helpers shared by the weak-region scorers."""

import numpy as np
import pandas as pd

from vantor.utils.adapters.pandas_parts import is_text_like
from vantor.utils.threads import thread_count, work_threads

# Cells (rows times columns) of a forest's training rows per thread its fit is worth. A tree
# of a few thousand rows is built in milliseconds, and the forest's threads take turns at the
# interpreter between trees: a 200-tree forest on 16,000 rows of 10 columns took 2.4 times as
# long on two threads as on one beside a busy load. Its trees are the same on any count.
FOREST_CELLS_PER_THREAD = 1_000_000


def forest_threads(X):
    """The `n_jobs` of a forest fitted on `X`: one thread per `FOREST_CELLS_PER_THREAD` cells,
    at most the setting (`work_threads`)."""
    shape = np.shape(X)
    return work_threads(shape[0] * (shape[1] if len(shape) > 1 else 1), FOREST_CELLS_PER_THREAD)


def fold_threads(n_folds):
    """The folds' forests fitted side by side: one per thread of the setting, at most one per fold.
    Their trees build without the interpreter's lock, so folds side by side keep it busy far
    less than the threads of one forest do, which take turns at it between every tree."""
    return max(1, min(n_folds, thread_count()))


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
