"""Pieces the explainers share: the row sample, feature-form parsing and the optional libraries."""

import importlib

import numpy as np


def sample_rows(n_rows, sample_size, random_state):
    """Row positions of the sample: a seeded draw in drawn order above `sample_size`, else all rows.

    The global generator is reseeded only when rows are drawn, so a run on a small split leaves
    it alone.
    """
    if sample_size is not None and n_rows > sample_size:
        np.random.seed(random_state)
        return np.random.choice(n_rows, sample_size, replace=False)
    return np.arange(n_rows)


def sample_of(X, sample_size, random_state):
    """The rows of `X` that `sample_rows` chooses; `X` itself, uncopied, when every row takes part."""
    if sample_size is not None and X.shape[0] > sample_size:
        return X[sample_rows(X.shape[0], sample_size, random_state)]
    return X


def split_features(features, feature_names):
    """Say how an explainer reads `features`: ("single", names) or ("list", first names).

    None means every feature on its own; a single name is a one-name single effect. Anything
    that fits neither form raises ValueError naming what was expected.
    """
    if features is None:
        features = [(name,) for name in feature_names]
    elif isinstance(features, str):
        features = [features]
    try:
        items = list(features)
    except TypeError:
        items = None
    if items and all(isinstance(item, str) and item in feature_names for item in items):
        return "single", items
    if items and all(
        not isinstance(item, str) and _first(item) is not None and _first(item) in feature_names for item in items
    ):
        return "list", [_first(item) for item in items]
    raise ValueError(
        f"Invalid features {features!r}: expected a feature name, a tuple of one or two feature names, "
        f"or a tuple of tuples each led by a feature name, among {list(feature_names)}."
    )


def _first(item):
    try:
        first = item[0]
    except (TypeError, IndexError, KeyError):
        return None
    return first if isinstance(first, str) else None


def require(module_name):
    """Import an optional explanation library, or say which extra brings it."""
    try:
        return importlib.import_module(module_name)
    except ImportError as exc:
        raise ImportError(
            f"The {module_name!r} library is needed for this explanation: pip install \"vantor[explain]\""
        ) from exc


def global_predict_func(dataset, model, response_method):
    """The model output a global explainer averages: `predict`, or the classifier's chosen response."""
    from vantor.utils.metrics import get_predict_func
    from vantor.utils.constants import CLASSIFICATION, REGRESSION

    task_type = dataset.task_type
    if task_type == REGRESSION:
        return model.predict
    if task_type == CLASSIFICATION:
        return get_predict_func(model=model, task_type=CLASSIFICATION, response_method=response_method)
    raise ValueError(f"Invalid task type {task_type!r}; expected {REGRESSION!r} or {CLASSIFICATION!r}.")


def observed_grids(X, positions, percentiles, grid_resolution, categorical=()):
    """Grids, by column position, of the columns at `positions` that miss values somewhere,
    built from their observed values by the partial-dependence rule (the distinct values when
    fewer than `grid_resolution`, else evenly spaced between the `percentiles`); columns without
    missing values, and text columns, get none, so that scikit-learn grids them itself. A column
    of numbers among `categorical` (ordinal codes of a category) is gridded on its distinct
    observed values, however many: one point per category, none between two codes.

    A missing value would otherwise make every grid point NaN (percentiles taken with it) and
    every effect one constant.
    """
    import pandas as pd
    from scipy.stats.mstats import mquantiles

    grids = {}
    for position in positions:
        column = np.asarray(X[:, position])
        missing = pd.isna(column)
        codes = position in categorical
        if not missing.any() and not codes:
            continue
        try:
            values = column[~missing].astype(float)
        except (TypeError, ValueError):
            continue
        if values.size == 0:
            raise ValueError(f"The feature at column {position} has no observed value in the rows explained: "
                             "explain it on a split where it has values.")
        uniques = np.unique(values)
        if codes or uniques.size < grid_resolution:
            grids[position] = uniques
            continue
        low, high = mquantiles(values, prob=percentiles, axis=0)
        grids[position] = np.linspace(low, high, num=grid_resolution, endpoint=True)
    return grids


def grid_labels(grid, digits=4):
    """The axis labels of a computed grid: its own values to `digits` significant digits, more
    where fewer would give two points one label."""
    from lumeplot.plot.utils import auto_round

    grid = np.asarray(grid, dtype=float)
    for places in range(digits, 16):
        labels = auto_round(grid, places)
        if len(np.unique(labels)) == len(np.unique(grid)):
            break
    return labels.tolist()


def pair_effect(first, second, effects, names):
    """Value, table and heat map of a pair's effect matrix (rows on the first grid)."""
    import pandas as pd

    import lumeplot

    fig = lumeplot.heatmap(data=effects, extent=[first.min(), first.max(), second.min(), second.max()])
    # The axes name the grid the cells were computed on, which need not be evenly spaced.
    fig.set_xaxis(axis_name=names[0], data=grid_labels(first))
    fig.set_yaxis(axis_name=names[1], data=grid_labels(second))
    value = {"Value": [first, second], "Effect": effects}
    table = pd.DataFrame(effects, index=first, columns=second).rename_axis(names[0]).rename_axis(names[1],
                                                                                                   axis="columns")
    return value, table, fig
