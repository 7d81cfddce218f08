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


def rows_left_out(data, positions, names):
    """The record of the rows of `data` that miss a value, or hold an infinite one, in a column
    at `positions`: how many rows are kept ("n_rows") and left out ("n_rows_dropped"), and why:
    the rows with such a gap in each column ("missing_by_column", by column name, gapless
    columns left out). No position (a view that draws every row) leaves out nothing.
    """
    block = data[:, list(positions)]
    with np.errstate(invalid="ignore"):
        gaps = np.asarray(pd.isna(block) | (block == np.inf) | (block == -np.inf), dtype=bool)
    dropped = int(gaps.any(axis=1).sum())
    return {"n_rows": len(data) - dropped, "n_rows_dropped": dropped,
            "missing_by_column": {names[p]: int(count) for p, count in zip(positions, gaps.sum(axis=0)) if count}}


def clean_rows(data, positions, names):
    """(the rows of `data` with a value in every column at `positions`, a record of what was
    left out), the infinities of other columns turned into NaN (`clean_nan_inf`).

    The record (`rows_left_out`) is what the views hand out as their result's ``value``.
    Only the columns the view computes on or draws are at `positions`: a column it leaves out
    (a date) removes no row.
    """
    from vantor.data.utils.preprocess import clean_nan_inf

    return clean_nan_inf(data, clean_features=positions), rows_left_out(data, positions, names)


def hide_axis_line(axis):
    axis.axisLine = {"show": False}
