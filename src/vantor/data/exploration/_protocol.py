"""What every exploratory analysis shares: feature lookup, reading rows and drawing a sample."""

import numpy as np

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


def hide_axis_line(axis):
    axis.axisLine = {"show": False}
