"""Accumulated local effect of one feature: numerical on quantile intervals, discrete between
neighbouring values, categorical between neighbouring categories in a computed order."""

import numpy as np
import pandas as pd

from vantor.utils.adapters.pandas_parts import as_texts

from .lib import CI_estimate, order_groups, quantile_ied

_PREDICT_ERROR = "Please check that your model is fitted, and accepts X as input."
_CATEGORICAL_PREDICT_ERROR = "\n".join([
    "There seems to be a problem when predicting with the model.",
    " " * 12 + "Please check the following: ",
    " " * 16 + "- Your model is fitted.",
    " " * 16 + "- The list of predictors contains the names of all the features used for training the model.",
    " " * 16 + "- The encoding function takes the raw feature and returns the right columns encoding it, "
               "including the case of a missing category.",
    " " * 12,
])


def _band_names(C):
    level = str(int(C * 100))
    return "lowerCI_" + level + "%", "upperCI_" + level + "%"


def _with_band(res, differences, keys, C):
    """Add the confidence band of each grid point's mean local difference (none at the lowest)."""
    lower, upper = _band_names(C)
    frame = pd.DataFrame({"d": differences, "key": keys})
    half = frame.groupby("key")["d"].agg(lambda values: CI_estimate(values, C=C)).rename("CI_estimate")
    half = half.reindex(res.index)
    res[lower] = res["eff"] - half
    res[upper] = res["eff"] + half
    return res


def _predict(predict_func, frame):
    return np.ravel(predict_func(frame.values))


def aleplot_1D_continuous(X, predict_func, feature, grid_size=20, include_CI=True, C=0.95):
    """ALE of a numerical feature over ``grid_size`` quantile intervals (fewer when tied)."""
    probabilities = np.arange(grid_size + 1) / grid_size
    edges = np.unique([X[feature].min()] + quantile_ied(X[feature], probabilities).to_list())
    codes = pd.cut(X[feature], edges, include_lowest=True, labels=False).to_numpy().astype(int)
    low, up = X.copy(), X.copy()
    low[feature] = edges[codes]
    up[feature] = edges[codes + 1]
    try:
        differences = _predict(predict_func, up) - _predict(predict_func, low)
    except Exception as error:
        raise Exception(_PREDICT_ERROR) from error
    upper_edges = edges[codes + 1]
    grouped = pd.DataFrame({"eff": differences, feature: upper_edges}).groupby(feature)["eff"]
    res = pd.DataFrame({"eff": grouped.mean().cumsum(), "size": grouped.size()})
    sizes = res["size"].to_numpy()
    F = res["eff"].to_numpy()
    previous = np.concatenate([[0.0], F[:-1]])
    centre = np.sum((F + previous) / 2 * sizes) / sizes.sum()
    anchor = pd.DataFrame({"eff": [0.0], "size": [0]}, index=pd.Index([edges[0]], name=feature))
    res = pd.concat([res, anchor]).sort_index()
    res.index.name = feature
    res["eff"] = res["eff"] - centre
    if include_CI:
        res = _with_band(res, differences, upper_edges, C)
    return res


def _neighbour_steps(X, feature, positions, values):
    """Copies of X moved one value up (rows not at the top) and one down (rows not at the bottom).

    Sorted numbers keep their dtype, so the shifted copies hand the model arrays of the input's
    dtype; categories (a list) are placed as objects, which keeps a categorical column's type.
    """
    values = values if isinstance(values, np.ndarray) else np.asarray(values, dtype=object)
    up_rows = positions < len(values) - 1
    down_rows = positions > 0
    up, down = X.copy(), X.copy()
    up.loc[up_rows, feature] = values[positions[up_rows] + 1]
    down.loc[down_rows, feature] = values[positions[down_rows] - 1]
    return up, down, up_rows, down_rows


def _accumulate_steps(X, feature, values, positions, y, y_up, y_down, up_rows, down_rows,
                      include_CI, C):
    """Steps 5-11 shared by the discrete and categorical effects."""
    keys = np.concatenate([positions[up_rows] + 1, positions[down_rows]])
    differences = np.concatenate([y_up - y[up_rows], y[down_rows] - y_down])
    counts = np.bincount(positions, minlength=len(values))
    shares = counts / counts.sum()
    frame = pd.DataFrame({"eff": differences, "key": keys})
    means = frame.groupby("key")["eff"].mean().reindex(range(len(values)))
    F = np.concatenate([[0.0], means.to_numpy()[1:].cumsum()]) if len(values) else np.zeros(0)
    eff = F - np.sum(F * shares)
    res = pd.DataFrame({"eff": eff, "size": counts}, index=pd.Index(values, name=feature))
    if include_CI:
        res = _with_band(res.reset_index(drop=True), differences, keys, C)
        res.index = pd.Index(values, name=feature)
    return res


def aleplot_1D_discrete(X, predict_func, feature, include_CI=True, C=0.95):
    """ALE of a numerical feature with few distinct values, between neighbouring values."""
    values = np.sort(X[feature].unique())
    positions = np.searchsorted(values, X[feature].to_numpy())
    up, down, up_rows, down_rows = _neighbour_steps(X, feature, positions, values)
    try:
        y = _predict(predict_func, X)
        y_up = _predict(predict_func, up[up_rows])
        y_down = _predict(predict_func, down[down_rows])
    except Exception as error:
        raise Exception(_PREDICT_ERROR) from error
    return _accumulate_steps(X, feature, values, positions, y, y_up, y_down, up_rows, down_rows,
                             include_CI, C)


def _encoded(frame, feature, encode_fun, predictors):
    encoded = pd.concat([frame.drop(columns=[feature]), encode_fun(frame[[feature]])], axis=1)
    return encoded[predictors]


def aleplot_1D_categorical(X, predict_func, feature, encode_fun, predictors, include_CI=True,
                           C=0.95):
    """ALE of a categorical feature between neighbouring categories of a computed order.

    Unless the column already is an ordered categorical, the caller's column is converted to an
    ordered categorical of its text forms, in the order found by ``order_groups``.
    """
    column = X[feature]
    if not (column.dtype.name == "category" and column.cat.ordered):
        X[feature] = as_texts(column)
        order = order_groups(X, feature)
        X[feature] = pd.Categorical(X[feature], categories=list(order.index), ordered=True)
    occurring = [c for c in X[feature].cat.categories if (X[feature] == c).any()]
    codes = X[feature].cat.codes.to_numpy()
    positions = np.searchsorted(np.array([list(X[feature].cat.categories).index(c) for c in occurring]),
                                codes)
    values = pd.CategoricalIndex(occurring, categories=X[feature].cat.categories, ordered=True)
    up, down, up_rows, down_rows = _neighbour_steps(X, feature, positions, occurring)
    try:
        y = np.ravel(predict_func(_encoded(X, feature, encode_fun, predictors).values))
        y_up = np.ravel(predict_func(_encoded(up, feature, encode_fun, predictors)[up_rows].values))
        y_down = np.ravel(predict_func(_encoded(down, feature, encode_fun, predictors)[down_rows].values))
    except Exception as error:
        raise Exception(_CATEGORICAL_PREDICT_ERROR) from error
    return _accumulate_steps(X, feature, values, positions, y, y_up, y_down, up_rows, down_rows,
                             include_CI, C)
