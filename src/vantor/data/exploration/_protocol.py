"""What every exploratory analysis shares: feature lookup, reading rows and drawing a sample."""

import numpy as np
import pandas as pd

from vantor.data.utils.splits import read_rows  # noqa: F401  (the views read their rows through it)


def feature_position(dataset, name):
    """Column position of ``name``; a name that is no column raises ValueError."""
    names = dataset.all_feature_names
    if name not in names:
        raise ValueError(f"Feature '{name}' is not a column of the data set; columns are {names}.")
    return names.index(name)


def feature_type(dataset, name):
    return dataset.all_feature_types[feature_position(dataset, name)]


def sample_positions(n_rows, sample_size, random_state, sample_method="random"):
    """Row positions to keep: all in order, or ``sample_size`` drawn without replacement.

    The draw uses a private seeded generator, so the process-wide one is left alone; it picks
    the rows a global seed of ``random_state`` would pick.
    """
    if sample_size is None or n_rows <= sample_size:
        return np.arange(n_rows)
    if sample_method != "random":
        raise ValueError(f"sample_method must be 'random' to reduce {n_rows} rows to "
                         f"{sample_size}; got {sample_method!r}.")
    return np.random.RandomState(random_state).choice(n_rows, sample_size, replace=False)


def clean_rows(data, positions, names):
    """(the rows of `data` with a value in every column at `positions`, a record of what was
    left out), the infinities of other columns turned into NaN (`clean_nan_inf`).

    The record, which the views hand out as their result's ``value``, says how many rows were
    used ("n_rows") and left out ("n_rows_dropped"), and why: the rows missing a value, or
    holding an infinite one, in each such column ("missing_by_column", by column name).
    Only the columns the view computes on are at `positions`: a column it leaves out (a date)
    removes no row.
    """
    from vantor.data.utils.preprocess import clean_nan_inf

    block = data[:, list(positions)]
    with np.errstate(invalid="ignore"):
        gaps = np.asarray(pd.isna(block) | (block == np.inf) | (block == -np.inf), dtype=bool)
    dropped = int(gaps.any(axis=1).sum())
    record = {"n_rows": len(data) - dropped, "n_rows_dropped": dropped,
              "missing_by_column": {names[p]: int(count) for p, count in zip(positions, gaps.sum(axis=0)) if count}}
    return clean_nan_inf(data, clean_features=positions), record


def hide_axis_line(axis):
    axis.axisLine = {"show": False}
