"""Cutting features into slices, and gathering the rows of weak slices."""

import numpy as np
import pandas as pd

from vantor.utils.constants import CATEGORICAL, DATE, NUMERICAL
from vantor.utils.optional import import_optional
from vantor.utils.progress import progress_detail

_METHODS = ("uniform", "quantile", "auto-xgb1", "precompute")
_SEGMENTED_TYPES = (NUMERICAL, CATEGORICAL, DATE)


def to_nanoseconds(values):
    """Date-times as signed 64-bit nanoseconds since 1970-01-01; a missing date is the smallest count."""
    dates = pd.DatetimeIndex(pd.to_datetime(values)).as_unit("ns")
    return np.asarray(dates.asi8, dtype=np.int64)


def segment_index(values, edges, is_date=False):
    """The bin of every value: the number of inner edges at or below it.

    A NaN counts as above every edge (last bin); a missing date as below every edge (bin 0).
    """
    inner = np.asarray(edges)[1:-1]
    if is_date:
        return np.digitize(to_nanoseconds(values), to_nanoseconds(inner), right=False)
    return np.digitize(np.asarray(values, dtype=np.float64), np.asarray(inner, dtype=np.float64), right=False)


def _bin_counts(values, edges, is_date=False):
    # Trailing bins without rows are left out, as a plain bin count gives them.
    return np.bincount(segment_index(values, edges, is_date))


def _numeric(column):
    return np.asarray(column, dtype=np.float64)


def _date_edges(nanoseconds):
    # Fractions of a nanosecond are cut off on the way back to date-times.
    return np.asarray(np.trunc(nanoseconds), dtype=np.int64).view("datetime64[ns]")


def _present_dates(column):
    stamps = to_nanoseconds(column)
    return stamps[stamps != np.iinfo(np.int64).min]


def is_missing(column):
    """Which values of a column are missing (NaN, None, NaT)."""
    column = np.asarray(column)
    if column.dtype.kind == "f":
        return np.isnan(column)
    if column.dtype.kind in "biuSU":
        return np.zeros(column.shape, dtype=bool)
    return np.asarray(pd.isna(column), dtype=bool)


def _present(values):
    values = np.asarray(values)
    return values[~is_missing(values)] if values.size else values


def _categories(column):
    """The sorted distinct values of a column and their counts; a missing value is no category
    (the slicing gives missing values a segment of their own)."""
    categories, counts = np.unique(_present(column), return_counts=True)
    return categories, counts


def _uniform_edges(column, feature_type, bins):
    if feature_type == DATE:
        stamps = _present_dates(column)
        return _date_edges(np.linspace(float(stamps.min()), float(stamps.max()), bins + 1))
    values = _numeric(column)
    return np.linspace(np.nanmin(values), np.nanmax(values), bins + 1)


def _quantile_edges(column, feature_type, bins):
    levels = np.linspace(0.0, 1.0, bins + 1)
    if feature_type == DATE:
        stamps = _present_dates(column).astype(np.float64)
        return _date_edges(np.quantile(stamps, levels))
    return np.unique(np.nanquantile(_numeric(column), levels))


def _min_max_edges(column, feature_type):
    if feature_type == DATE:
        stamps = _present_dates(column)
        return np.array([stamps.min(), stamps.max()], dtype=np.int64).view("datetime64[ns]")
    values = _numeric(column)
    return np.array([np.nanmin(values), np.nanmax(values)], dtype=np.float64)


def _column_extremes(column):
    """The smallest and largest value of a column in its own value type, missing values left out."""
    column = np.asarray(column)
    if column.dtype.kind in "biuf":
        return [np.nanmin(column), np.nanmax(column)]
    present = pd.Series(column).dropna()
    return [present.min(), present.max()]


def _store_edges(bins_dict, density_dict, name, column, feature_type, edges):
    bins_dict[name] = edges
    density_dict[name] = _bin_counts(column, edges, feature_type == DATE)


def _store_categories(bins_dict, density_dict, name, column):
    bins_dict[name], density_dict[name] = _categories(column)


def _by_rule(bins_dict, density_dict, name, column, feature_type, edge_rule, bins):
    """The entries of "uniform" and "quantile": categories, or edges by ``edge_rule``."""
    if feature_type == CATEGORICAL:
        _store_categories(bins_dict, density_dict, name, column)
    elif feature_type in (NUMERICAL, DATE):
        _store_edges(bins_dict, density_dict, name, column, feature_type, edge_rule(column, feature_type, bins))


def _precompute(bins_dict, density_dict, name, column, feature_type, given):
    if feature_type == CATEGORICAL:
        if name not in given:
            _store_categories(bins_dict, density_dict, name, column)
            return
        listed = [c for c in dict.fromkeys(given[name]) if not (pd.api.types.is_scalar(c) and pd.isna(c))]
        column = np.asarray(column)
        bins_dict[name] = np.unique(_present(given[name]))
        density_dict[name] = {category: int(np.sum(column == category)) for category in listed}
    elif feature_type == DATE:
        if name in given:
            edges = np.asarray(pd.DatetimeIndex(pd.to_datetime(given[name])).as_unit("ns"))
        else:
            edges = _min_max_edges(column, DATE)
        _store_edges(bins_dict, density_dict, name, column, DATE, edges)
    elif feature_type == NUMERICAL:
        if name in given:
            edges = np.unique(np.asarray(given[name], dtype=np.float64))
        else:
            edges = _min_max_edges(column, NUMERICAL)
        _store_edges(bins_dict, density_dict, name, column, NUMERICAL, edges)


def _tree_progress(report, n_trees, times=20):
    """A boosting callback that reports the tree being grown, `times` times over the fit."""
    TrainingCallback = import_optional("xgboost.callback", "The binning method 'auto-xgb1'").TrainingCallback

    every = max(1, n_trees // times)

    class TreeProgress(TrainingCallback):
        def before_iteration(self, model, epoch, evals_log):
            if epoch % every == 0:
                report(epoch + 1)
            return False

    return TreeProgress()


def _auto_xgb1(X, residuals, sample_weight, feature_names, feature_types, bins, n_estimators, bins_dict, density_dict):
    target = np.abs(np.ravel(residuals))
    report = progress_detail("finding the bins: tree", n_estimators)
    progress = {} if report is None else {"callbacks": [_tree_progress(report, n_estimators)]}
    model = fit_xgb1(
        X=X, y=target, sample_weight=sample_weight, feature_names=feature_names, feature_types=feature_types,
        n_estimators=n_estimators, max_bin=bins, tree_method="hist", **progress,
    )
    effects = model.vantor_effects_
    if "main_effect" not in effects:
        raise ValueError("Got a runtime error for 'auto-xgb1', please try other two methods.")
    main_effects = effects["main_effect"]
    for i, (name, feature_type) in enumerate(zip(feature_names, feature_types)):
        column = X[:, i]
        if name not in main_effects:
            # The multiplicities of the two extremes, not row counts: [1, 1], or [2] for a constant column.
            bins_dict[name], density_dict[name] = np.unique(np.asarray(_column_extremes(column)), return_counts=True)
            continue
        thresholds = np.asarray(main_effects[name]["splits"][0], dtype=np.float64)[1:-1]
        if feature_type == CATEGORICAL:
            _store_categories(bins_dict, density_dict, name, column)
        elif feature_type == NUMERICAL:
            values = _numeric(column)
            edges = np.unique(np.concatenate([thresholds, [np.nanmin(values), np.nanmax(values)]]))
            _store_edges(bins_dict, density_dict, name, column, NUMERICAL, edges)
        elif feature_type == DATE:
            # The thresholds of a date column are codes, not dates: fall back to even date edges.
            _store_edges(bins_dict, density_dict, name, column, DATE, _uniform_edges(column, DATE, bins))


def get_slicing_bins(X, residuals=None, sample_weight=None, feature_names=None, feature_types=None,
                     method: str = "uniform", bins=10, n_estimators: int = 1000):
    """Get slicing bins for features based on specified method.

    Parameters
    ----------
    X : numpy.ndarray
        Two-dimensional array; column i holds the feature ``feature_names[i]``.
    residuals : array-like, optional
        The model's residuals, one per row; required by "auto-xgb1".
    sample_weight : array-like, optional
        Row weights of the "auto-xgb1" fit; counts are never weighted.
    feature_names, feature_types : sequence of str, optional
        Default to "X0", "X1", ... and "numerical" for every column.
    method : {"uniform", "quantile", "auto-xgb1", "precompute"}
        How the slices are cut.
    bins : int or dict
        The number of bins ("uniform", "quantile"), the histogram bin limit ("auto-xgb1"), or the
        mapping from feature name to its edges, dates or categories ("precompute").
    n_estimators : int
        Number of trees of the "auto-xgb1" model.

    Returns
    -------
    (dict, dict)
        ``bins_dict`` (ascending edges, or sorted categories, per feature) and ``density_dict``
        (the rows in each bin). A count takes a row to the bin given by the inner edges alone; a
        missing number counts in the last bin, a missing date in the first. Missing values are no
        category. (The slicing itself gives missing values and the values outside the edges
        segments of their own.)
    """
    if feature_names is None:
        feature_names = ["X%d" % i for i in range(X.shape[1])]
    if feature_types is None:
        feature_types = [NUMERICAL] * X.shape[1]
    bins_dict, density_dict = {}, {}
    if method not in _METHODS:
        raise ValueError("'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or 'precompute'.")
    if method != "precompute" and isinstance(bins, (dict, list, tuple, np.ndarray)):
        raise ValueError(f"bins must be a whole number of bins for method {method!r}, got {bins!r}; "
                         "a mapping of each feature's edges goes with method='precompute'.")
    if method == "auto-xgb1":
        _auto_xgb1(X, residuals, sample_weight, feature_names, feature_types, bins, n_estimators,
                   bins_dict, density_dict)
        return bins_dict, density_dict
    edge_rule = _uniform_edges if method == "uniform" else _quantile_edges
    for i, (name, feature_type) in enumerate(zip(feature_names, feature_types)):
        if feature_type not in _SEGMENTED_TYPES:
            continue
        if method == "precompute":
            _precompute(bins_dict, density_dict, name, X[:, i], feature_type, bins)
        else:
            _by_rule(bins_dict, density_dict, name, X[:, i], feature_type, edge_rule, bins)
    return bins_dict, density_dict


def fit_xgb1(X, y, sample_weight, feature_names, feature_types, **kwargs):
    """Fit a depth-1 boosted regressor and export its main effects.

    Returns
    -------
    VtXGBRegressor
        The fitted model, with ``vantor_effects_`` set on the rows of ``X``.
    """
    # Looked up at call time so that loading this module does not load every model family.
    from vantor import models

    # left without n_jobs, the wrapper fits on the threads the size of X is worth
    model = models.VtXGBRegressor(max_depth=1, **kwargs)
    model.fit(X, y, sample_weight)
    model.extract_model_info(X=X, feature_names=feature_names, feature_types=feature_types)
    return model


def get_data_info(res_value):
    """Gather the rows of the weak and of the remaining segments of a slicing result, per feature.

    Parameters
    ----------
    res_value : list of dict
        The segment records of a slicing test (its result's ``value``).

    Returns
    -------
    dict
        Per feature (or pair of features), a drift-test input with the keys "dataset1",
        "dataset2", "sample_idx1" (rows of weak segments), "sample_idx2" (the other rows),
        "name1" and "name2". Only the rows of the first data split in name order are used.
    """
    table = pd.DataFrame({
        "ID": [record["Sample_ID"] for record in res_value],
        "Dataset": [record["Sample_Dataset"] for record in res_value],
        "Features": [_feature_key(record) for record in res_value],
        "Weak": [record["Weak"] for record in res_value],
    })
    if table.empty:
        raise KeyError("Dataset")
    dataset = sorted(table["Dataset"].unique())[0]
    info = {}
    for key in sorted(set(table["Features"])):
        rows = table[(table["Features"].map(lambda value, key=key: value == key)) & (table["Dataset"] == dataset)]
        weak = rows["Weak"].astype(bool)
        info[key] = {
            "dataset1": dataset,
            "dataset2": dataset,
            "sample_idx1": _joined(rows.loc[weak, "ID"]),
            "sample_idx2": _joined(rows.loc[~weak, "ID"]),
            "name1": "Weak Segments",
            "name2": "Remaining",
        }
    return info


def _feature_key(record):
    if "Feature" in record:
        return record["Feature"]
    return (record["Feature1"], record["Feature2"])


def _joined(ids):
    if len(ids) == 0:
        return []
    return np.concatenate([np.asarray(positions) for positions in ids]).tolist()
