"""Two-sample comparisons: empirical distributions, energy distance, PSI, Wasserstein and KS."""

import lumeplot
import numpy as np
import pandas as pd
from scipy.spatial.distance import pdist, squareform
from scipy.stats import ks_2samp, wasserstein_distance
from sklearn.metrics import pairwise_distances
from sklearn.preprocessing import StandardScaler
from tqdm.auto import tqdm

from vantor.utils.constants import CATEGORICAL, NUMERICAL

DISTANCE_METRICS = ("PSI", "WD1", "KS")

# Replaces a bucket share of exactly zero, whose logarithm would be infinite.
_PSI_SHARE_FLOOR = 0.0001


def ecdf(a):
    """Return the sorted distinct values of `a` and the share of `a` at or below each.

    Parameters
    ----------
    a : array-like
        One sample.

    Returns
    -------
    tuple of numpy.ndarray
        (values, proportions); the last proportion is 1.
    """
    values, counts = np.unique(a, return_counts=True)
    totals = np.cumsum(counts)
    return values, totals / totals[-1]


def energy_dist(X, Y):
    """Return the energy distance between two samples of points (rows), without a square root.

    Parameters
    ----------
    X, Y : numpy.ndarray of shape (n, d) and (m, d)
        The two samples.

    Returns
    -------
    float
        2 E|X - Y| - E|X - X'| - E|Y - Y'|, each mean taken over all pairs, self-pairs included.
    """
    Dxx = squareform(pdist(X))
    Dyy = squareform(pdist(Y))
    Dxy = pairwise_distances(X, Y)
    return float(2 * np.mean(Dxy) - np.mean(Dxx) - np.mean(Dyy))


def _calculate_psi(expected, actual, buckettype: str = "uniform", buckets: int = 10, axis: int = 0):
    """Return the population stability index of `actual` against `expected`.

    Parameters
    ----------
    expected : numpy.ndarray
        The reference sample; alone it fixes the bucket edges. A 2-D array holds one variable
        per column (`axis` 0) or per row (`axis` 1).
    actual : numpy.ndarray
        The compared sample, counted in the same buckets.
    buckettype : {"uniform", "quantile"}, default "uniform"
        Equal-width buckets between the expected extremes, or buckets at the expected
        percentiles; any other text takes the percentage grid 0 ... 100 itself as the edges.
    buckets : int, default 10
        The number of buckets.
    axis : {0, 1}, default 0
        Where the variables of a 2-D input lie.

    Returns
    -------
    float or numpy.ndarray
        One index for one variable, else one per variable.
    """

    def scale_range(_input, _min, _max):
        with np.errstate(divide="ignore", invalid="ignore"):
            _input = _input - np.min(_input)
            _input = _input / (np.max(_input) / (_max - _min))
        return _input + _min

    def sub_psi(e_perc, a_perc):
        if a_perc == 0:
            a_perc = _PSI_SHARE_FLOOR
        if e_perc == 0:
            e_perc = _PSI_SHARE_FLOOR
        return (e_perc - a_perc) * np.log(e_perc / a_perc)

    def psi(expected_array, actual_array, buckets):
        expected_array = np.ravel(expected_array)
        actual_array = np.ravel(actual_array)
        grid = np.arange(0, buckets + 1) / buckets * 100
        if buckettype == "uniform":
            edges = scale_range(grid, np.min(expected_array), np.max(expected_array))
        elif buckettype == "quantile":
            edges = np.percentile(expected_array, grid)
        else:
            edges = grid
        expected_shares = np.histogram(expected_array, edges)[0] / len(expected_array)
        actual_shares = np.histogram(actual_array, edges)[0] / len(actual_array)
        return sum(sub_psi(e, a) for e, a in zip(expected_shares, actual_shares))

    expected = np.asarray(expected)
    actual = np.asarray(actual)
    if expected.ndim < 2:
        count = 1
    else:
        count = expected.shape[1] if axis == 0 else expected.shape[0]
    if count == 1:
        return float(psi(expected, actual, buckets))
    scores = np.empty(count)
    for i in range(count):
        if axis == 0:
            scores[i] = psi(expected[:, i], actual[:, i], buckets)
        else:
            scores[i] = psi(expected[i, :], actual[i, :], buckets)
    return scores


def _drop_missing(values):
    values = np.asarray(values).ravel()
    if values.dtype.kind == "f":
        return values[~np.isnan(values)]
    return values[~pd.isna(values)]


def _encode_pair(x_column, y_column):
    """Both samples of one column as floats, NaN where an entry is missing.

    Numbers (also numbers held as objects) keep their values; a column holding text, such as
    an unencoded category, gets ordinal codes over the distinct texts of both samples, which are
    returned as well (else None), so that charts can show the texts.
    """
    x_column, y_column = np.asarray(x_column).ravel(), np.asarray(y_column).ravel()
    if x_column.dtype.kind in "biuf" and y_column.dtype.kind in "biuf":
        return x_column.astype(float), y_column.astype(float), None
    x_present, y_present = ~pd.isna(x_column), ~pd.isna(y_column)
    pooled = np.concatenate([x_column[x_present], y_column[y_present]])
    numbers = pd.to_numeric(pd.Series(pooled, dtype=object), errors="coerce").to_numpy(dtype=float)
    labels = None
    if np.isnan(numbers).any():
        labels, codes = np.unique(pooled.astype(str), return_inverse=True)
        numbers = codes.astype(float)
    x, y = np.full(len(x_column), np.nan), np.full(len(y_column), np.nan)
    x[x_present], y[y_present] = numbers[: x_present.sum()], numbers[x_present.sum() :]
    return x, y, labels


def _calculate_distance_metric(X, Y, distance_metric: str = "PSI", psi_method: str = "uniform", psi_bins: int = 10):
    """Score how far two samples of one feature lie apart.

    Missing values are dropped, text gets ordinal codes over both samples, and numeric values
    are replaced by their rank among the pooled distinct values before scoring.

    Parameters
    ----------
    X, Y : numpy.ndarray
        The two samples; `X` is the expected one of the PSI.
    distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
        Population stability index, first Wasserstein distance of the standardised codes, or
        the two-sample Kolmogorov-Smirnov statistic.
    psi_method : {"uniform", "quantile"}, default "uniform"
        Bucketing of the PSI.
    psi_bins : int, default 10
        Number of buckets of the PSI.

    Returns
    -------
    tuple
        (score, p-value); the p-value is None except for "KS".

    Raises
    ------
    ValueError
        For another metric name.
    """
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError(f"Distance metric `{distance_metric}` is not supported; expected one of {list(DISTANCE_METRICS)}.")
    X, Y, _ = _encode_pair(X, Y)
    X = _drop_missing(X)
    Y = _drop_missing(Y)
    XY = np.hstack([X, Y])
    # The ranks keep the order and the ties of the values, so the KS test, which reads nothing
    # else, gives the same answer without them.
    if np.issubdtype(XY.dtype, np.number) and distance_metric != "KS":
        # The positions among the sorted distinct values: an ordinal encoding of the pool.
        codes = np.unique(XY, return_inverse=True)[1].astype(float).ravel()
        X, Y = codes[: len(X)], codes[len(X) :]
        XY = codes
    p_value = None
    if distance_metric == "PSI":
        score = _calculate_psi(X, Y, buckettype=psi_method, buckets=psi_bins)
    elif distance_metric == "WD1":
        scaler = StandardScaler().fit(XY.reshape(-1, 1))
        score = wasserstein_distance(scaler.transform(X.reshape(-1, 1)).ravel(), scaler.transform(Y.reshape(-1, 1)).ravel())
    else:
        result = ks_2samp(X, Y)
        score, p_value = float(result.statistic), float(result.pvalue)
    return score, p_value


def _shares(column, ticks):
    values, counts = np.unique(column, return_counts=True)
    share = dict(zip(values.tolist(), (counts / np.sum(counts)).tolist()))
    return [share.get(tick, 0.0) for tick in ticks.tolist()]


def _comparison_chart(x_column, y_column, feature_type, x_name, y_name):
    """The two samples' distributions of one feature, or None when there is nothing to compare."""
    x_column, y_column, labels = _encode_pair(x_column, y_column)
    x_values, y_values = x_column[~np.isnan(x_column)], y_column[~np.isnan(y_column)]
    pooled = np.hstack([x_values, y_values])
    if feature_type == CATEGORICAL:
        ticks = np.unique(pooled)
        if len(ticks) < 2:
            return None
        names = ticks if labels is None else labels[ticks.astype(int)]
        # Shares of every row, missing ones included: a sample with gaps sums below one.
        figure = lumeplot.barplot(
            x=np.hstack([names, names]),
            y=np.array(_shares(x_column, ticks) + _shares(y_column, ticks)),
            label=np.array([x_name] * len(ticks) + [y_name] * len(ticks)),
            label_order=[x_name, y_name],
            orient="vertical",
        )
        figure.set_yaxis(axis_name="Percentage")
    else:
        figure = lumeplot.kdeplot(
            x=pooled.astype(float),
            label=np.array([x_name] * len(x_values) + [y_name] * len(y_values)),
            label_order=[x_name, y_name],
            common_norm=False,
            fill_area=True,
        )
    figure.yAxis[0].axisLine = {"show": False}
    return figure


def get_data_distance(
    X,
    Y,
    x_name="Sample-X",
    y_name="Sample-Y",
    feature_names=None,
    feature_types=None,
    distance_metric: str = "PSI",
    psi_method: str = "uniform",
    psi_bins: int = 10,
    top_n: int = 30,
):
    """Compare two samples feature by feature, with a summary chart and one chart per feature.

    Parameters
    ----------
    X, Y : numpy.ndarray of shape (n, d) and (m, d)
        The two samples; a column of text (an unencoded category) is compared through ordinal
        codes over both samples, and its bars show the texts. Missing entries (NaN, None) are
        left out of the comparison.
    x_name, y_name : str
        Names of the samples in the per-feature charts.
    feature_names : list of str, optional
        One per column; None gives "X0", "X1", ...
    feature_types : list of str, optional
        One per column; "categorical" draws bars of the value shares, any other type density
        curves. None takes every column as numerical when `X` is numeric, else categorical.
    distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
        The distance of each feature.
    psi_method : {"uniform", "quantile"}, default "uniform"
        Bucketing of the PSI.
    psi_bins : int, default 10
        Number of buckets of the PSI.
    top_n : int, default 30
        Largest number of features in the summary chart.

    Returns
    -------
    tuple
        ({feature name: score} from the largest score down,
        {"summary": chart, "density": {feature name: chart}} in feature order).

    Raises
    ------
    ValueError
        When the samples differ in their number of columns or the metric is unknown.
    """
    if X.shape[1] != Y.shape[1]:
        raise ValueError("Two samples must have same dimensions.")
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError("Distance metric `" + str(distance_metric) + "` is not supported.")
    if feature_names is None:
        feature_names = ["X" + str(i) for i in range(X.shape[1])]
    if feature_types is None:
        kind = NUMERICAL if np.issubdtype(X.dtype, np.number) else CATEGORICAL
        feature_types = [kind] * X.shape[1]

    scores = np.zeros(len(feature_names))
    for i in tqdm(range(len(feature_names)), desc="Data distance", leave=False, disable=len(feature_names) < 20):
        scores[i] = _calculate_distance_metric(
            X[:, i], Y[:, i], distance_metric=distance_metric, psi_method=psi_method, psi_bins=psi_bins
        )[0]
    order = np.argsort(-1 * scores)

    shown = order[:top_n][::-1]
    summary = lumeplot.barplot(
        x=[feature_names[i] for i in shown], y=scores[shown], orient="horizontal"
    )
    summary.set_title(text=distance_metric)
    summary.yAxis[0].axisLine = {"show": False}
    summary.set_tooltip(precision=4)
    options_all = {"summary": summary.render(), "density": {}}

    metric_scores = {feature_names[i]: scores[i] for i in order}
    for i, name in enumerate(feature_names):
        figure = _comparison_chart(X[:, i], Y[:, i], feature_types[i], x_name, y_name)
        if figure is None:
            continue
        figure.set_legend()
        figure.set_tooltip(precision=4)
        figure.set_xaxis(axis_name=name)
        figure.set_title(text="Density Comparison (%s = %0.4f)" % (distance_metric, metric_scores[name]))
        options_all["density"][name] = figure.render()
    return metric_scores, options_all
