"""Protected and reference groups from a configuration, and the fairness measures between them."""

import warnings
import weakref

import numpy as np
import pandas as pd
from sklearn.metrics import precision_score, recall_score

FAIRNESS_METRICS = ("AIR", "SMD", "PR", "RR")

_BAD_BOUNDS = "group_config is not properly specified regarding lower and upper bounds of features."
# Widens a bound filled in from the data so that the column's extreme value stays inside.
_BOUND_MARGIN = 1e-07


def create_grouping_variable(data, config, feature_name):
    """Build one group of rows from a category value or a range of one column.

    Parameters
    ----------
    data : pandas.DataFrame
        Holds the column `feature_name`.
    config : str, int, float or dict
        A category value, or a range {"lower", "upper", "lower_inclusive", "upper_inclusive"}
        with at least one bound; a missing bound is taken from the column's extremes.
        The mapping itself is left unchanged.
    feature_name : str
        The column the group is drawn from.

    Returns
    -------
    tuple
        (label text, pandas.Series of 1.0 for rows in the group and 0.0 for the others).

    Raises
    ------
    ValueError
        When `config` is neither a category nor a mapping with a bound.
    """
    column = data[feature_name]
    label = "%s: " % feature_name
    if isinstance(config, (str, int, float, np.number)):
        return label + str(config), (column == config).astype(float)
    text, inside = _in_range(column, column, config)
    return label + text, inside.astype(float)


def _in_range(column, values, config):
    """The text of the range `config` and where `values` (the values of the Series `column`, or
    the Series itself) lie in it: True or False per row, a missing value outside."""
    if not isinstance(config, dict) or ("lower" not in config and "upper" not in config):
        raise ValueError(_BAD_BOUNDS)
    # A copy: a bound filled in from this column must not carry over to the next data passed.
    bounds = dict(config)
    if "lower" not in bounds:
        bounds["lower"] = _extreme(column, values, np.fmin) - _BOUND_MARGIN
    if "upper" not in bounds:
        bounds["upper"] = _extreme(column, values, np.fmax) + _BOUND_MARGIN
    lower, upper = bounds["lower"], bounds["upper"]
    if bounds.get("lower_inclusive"):
        text = "[%0.4f, " % lower
        inside = values >= lower
    else:
        text = "(%0.4f, " % lower
        inside = values > lower
    if bounds.get("upper_inclusive"):
        text += "%0.4f]" % upper
        inside &= values <= upper
    else:
        text += "%0.4f)" % upper
        inside &= values < upper
    return text, inside


def _extreme(column, values, pick):
    """``column.min()`` (`pick` np.fmin) or ``column.max()`` (np.fmax), missing values skipped:
    taken from the array `values` where it holds the column's numbers, by pandas otherwise (no
    value, or another type)."""
    if isinstance(values, np.ndarray) and values.size and values.dtype.kind in "iuf":
        return pick.reduce(values)
    return column.min() if pick is np.fmin else column.max()


def parse_group_config(data, feature_names, group_config):
    """Turn a group configuration into protected and reference weights per group.

    Parameters
    ----------
    data : array-like of shape (n_samples, n_columns) or ProtectedRows
        The protected columns (`protected_rows` gives a split's).
    feature_names : list of str
        Their names.
    group_config : dict
        {group name: {"feature": column, "protected": definition, "reference": definition}}
        or, with "by_weights" true, the names of the two weight columns as the definitions.

    Returns
    -------
    dict
        {group name: {"by_weights": flag or None, "protected": weights, "reference": weights}}
        in the order of the configuration.
    """
    frame = data if isinstance(data, ProtectedRows) else pd.DataFrame(data, columns=feature_names)
    # Each column a definition reads is prepared once for every definition that reads it.
    prepared = {}
    parsed = {}
    for group_name, entry in group_config.items():
        protected, reference = entry["protected"], entry["reference"]
        if entry.get("by_weights"):
            _refuse_absent_columns(frame, group_name, (protected, reference))
            protected_weights, reference_weights = frame[protected], frame[reference]
        else:
            feature = entry["feature"]
            _refuse_absent_columns(frame, group_name, (feature,))
            if feature not in prepared:
                prepared[feature] = (frame.prepared(feature) if isinstance(frame, ProtectedRows)
                                     else _PreparedColumn(frame[feature]))
            protected_weights = _matched_group(frame, group_name, protected, feature, prepared[feature])
            reference_weights = _matched_group(frame, group_name, reference, feature, prepared[feature])
        parsed[group_name] = {
            "by_weights": entry.get("by_weights"),
            "protected": np.asarray(protected_weights),
            "reference": np.asarray(reference_weights),
        }
    return parsed


def _refuse_absent_columns(frame, group_name, columns):
    for column in columns:
        if column not in frame.columns:
            raise ValueError(f"Group {group_name!r} names the column {column!r}, which is not a protected column: "
                             f"the protected columns are {list(frame.columns)}.")


class _PreparedColumn:
    """One protected column as the definitions compare it, the same answers as the column held
    as objects: numbers held as objects as a numeric column (a range or a value is then compared
    at the arithmetic's speed), any other column's distinct values found once, each definition's
    value then compared with those alone."""

    def __init__(self, column):
        if column.dtype == object:
            numbers = column.infer_objects()
            if numbers.dtype.kind in "biuf":
                column = numbers
        self.column = column
        self._codes = None

    def in_range(self, config):
        """1.0 where the column lies in the range `config`, else 0.0, as `create_grouping_variable`
        gives them: a column of NumPy numbers compared by its array, any other by pandas."""
        values = self.column
        if isinstance(values.dtype, np.dtype) and values.dtype.kind in "biuf":
            values = values.to_numpy()
        return np.asarray(_in_range(self.column, values, config)[1].astype(float))

    def equal(self, value):
        """1.0 where the column equals `value`, else 0.0 (a missing value equals nothing)."""
        if self.column.dtype != object:
            return (self.column == value).to_numpy(dtype=float)
        if self._codes is None:
            self._codes = pd.factorize(self.column.to_numpy(), use_na_sentinel=True)
        return _coded_equal(*self._codes, value)


def _coded_equal(codes, distinct, value):
    """1.0 where the value of code `codes` (of the values `distinct`) equals `value`, else 0.0;
    the missing values' code -1 equals nothing."""
    # The last place answers the sentinel -1 of the missing values.
    hits = np.append(np.asarray(pd.Series(distinct, dtype=object) == value, dtype=float), 0.0)
    return hits[codes]


class _CodedColumn:
    """A text column held as objects, compared by the codes of the held column at the split's
    rows; the column itself (`column()`) is built only for a range, which compares values."""

    def __init__(self, codes, distinct, column):
        self._codes, self._distinct, self._column = codes, distinct, column

    def in_range(self, config):
        return _PreparedColumn(self._column()).in_range(config)

    def equal(self, value):
        # Text compared with a value as pandas compares objects, one comparison per distinct text.
        hits = np.fromiter((held == value for held in self._distinct), dtype=float, count=len(self._distinct))
        matched = np.flatnonzero(hits)
        if len(matched) == 1:
            # One text matches: the rows of its code, found by one comparison.
            return (self._codes == matched[0]).astype(float)
        return np.append(hits, 0.0)[self._codes]


# Numeric kinds whose values, handed out as Python objects and read back (`infer_objects`),
# come back in their own type.
_ROUND_TRIP = (np.dtype(np.float64), np.dtype(np.int64), np.dtype(bool))
# What is found once per held frame of protected columns, while it lives: the common type of
# its values and the codes of its text columns (see `ProtectedRows`).
_HELD = {}


def _held_memo(frame):
    key = id(frame)
    entry = _HELD.get(key)
    if entry is None or entry[0]() is not frame:
        entry = _HELD[key] = (weakref.ref(frame, lambda _, key=key: _HELD.pop(key, None)), {})
    return entry[1]


class ProtectedRows:
    """A split's protected columns as `parse_group_config` reads them, column by column, where
    `get_protected_data` builds the array of every column in a common type first.

    Each column is what that array holds in its place (the held frame's values in their common
    type, at the split's positions), and is compared as the array's column is: a number column
    by its values, a text column held as objects by the codes of its distinct values. The codes
    and the common type are found once per held frame (the data set's frames are read-only, and
    a frame set anew is a new frame), so a test run takes the codes at its rows instead of
    hashing every text value again.
    """

    def __init__(self, frame, positions):
        self.held, self.positions = frame, positions
        self.columns = frame.columns
        self._memo = _held_memo(frame)
        if "common" not in self._memo:
            self._memo["common"] = frame.to_numpy().dtype
        self._common = self._memo["common"]
        self._columns = {}

    def __getitem__(self, name):
        """The column `name` as the array of `get_protected_data` holds it, as a Series."""
        if name not in self._columns:
            values = self.held[name].to_numpy(dtype=self._common)[self.positions]
            self._columns[name] = pd.Series(values, name=name)
        return self._columns[name]

    def prepared(self, name):
        """The column `name` as the group definitions compare it (see `_PreparedColumn`)."""
        held = self.held[name]
        if self._common != object:
            return _PreparedColumn(self[name])
        if held.dtype in _ROUND_TRIP and len(self.positions):
            return _PreparedColumn(pd.Series(held.to_numpy()[self.positions], name=name))
        if held.dtype == object:
            key = ("codes", name)
            if key not in self._memo:
                values = held.to_numpy()
                # Text alone: the values at any rows stay text, compared as the codes do.
                text = pd.api.types.infer_dtype(values, skipna=True) == "string"
                self._memo[key] = pd.factorize(values, use_na_sentinel=True) if text else None
            if self._memo[key] is not None:
                codes, distinct = self._memo[key]
                return _CodedColumn(codes[self.positions], distinct, lambda: self[name])
        return _PreparedColumn(self[name])


def protected_rows(dataset, split):
    """The protected columns of the split `split` of `dataset` for `parse_group_config`: a
    `ProtectedRows`, or the values of `get_protected_data` where the held frame's column names
    are not the data set's protected feature names one by one."""
    frame, positions = dataset._protected_rows(split)
    names = dataset.protected_feature_names
    if list(frame.columns) != names or len(set(names)) != len(names):
        return frame.to_numpy()[positions]
    return ProtectedRows(frame, np.asarray(positions))


def _matched_group(frame, group_name, config, feature, prepared):
    """The weights of one group definition; a category that no row holds (misspelt, or padded as
    the data pads it) is refused, naming the values the column holds. A range that holds no
    row is an empty group, whose measures are NaN."""
    if isinstance(config, (str, int, float, np.number)):
        weights = prepared.equal(config)
    else:
        weights = prepared.in_range(config)
    if not isinstance(config, dict) and len(weights) and not weights.any():
        values = pd.unique(frame[feature].dropna())
        shown = sorted(values.tolist(), key=str)[:20]
        held = f"its values are {shown}" + (" and more" if len(values) > len(shown) else "")
        raise ValueError(f"Group {group_name!r}: no row of the protected column {feature!r} is {config!r}; {held}.")
    return weights


def _present(weights):
    return np.sum(weights) > 0


def _ratio(protected_value, reference_value):
    if np.isnan(protected_value) or not reference_value > 0:
        return np.nan
    return np.divide(protected_value, reference_value)


def _weighted_mean(prediction, weights):
    return np.average(prediction, weights=weights) if _present(weights) else np.nan


def _favourable(prediction, favorable_label, flip):
    prediction = np.asarray(prediction, dtype=float)
    return flip(prediction) if favorable_label == 0 else prediction


def calculate_air(prediction, protected, reference, favorable_label: int = 1):
    """Adverse impact ratio: the protected group's rate of favourable predictions over the reference's."""
    prediction = _favourable(prediction, favorable_label, lambda p: 1 - p)
    return _ratio(_weighted_mean(prediction, protected), _weighted_mean(prediction, reference))


def _group_score(score, y, prediction, weights):
    if not _present(weights):
        return np.nan
    with warnings.catch_warnings():
        # A group without predicted (or actual) positives scores 0, which is the intended value.
        warnings.simplefilter("ignore")
        return score(np.asarray(y).astype(float), prediction, sample_weight=np.asarray(weights).astype(float))


def _score_ratio(score, y, prediction, protected, reference, favorable_label):
    # The favourable class is the positive one on both sides: with label 0 the target turns
    # around with the prediction, so the ratio is of the precisions (recalls) of class 0.
    prediction = _favourable(prediction, favorable_label, lambda p: 1 - p)
    y = _favourable(y, favorable_label, lambda p: 1 - p)
    return _ratio(_group_score(score, y, prediction, protected), _group_score(score, y, prediction, reference))


def calculate_precision_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Precision of the favourable label in the protected group over that in the reference group."""
    return _score_ratio(precision_score, y, prediction, protected, reference, favorable_label)


def calculate_recall_ratio(y, prediction, protected, reference, favorable_label: int = 1):
    """Recall of the favourable label in the protected group over that in the reference group."""
    return _score_ratio(recall_score, y, prediction, protected, reference, favorable_label)


def calculate_smd(prediction, protected, reference, favorable_label: int = 1):
    """Standardised mean difference: 100 (protected mean - reference mean) / std of all predictions."""
    prediction = _favourable(prediction, favorable_label, lambda p: -p)
    with np.errstate(divide="ignore", invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        spread = np.std(prediction, ddof=1)
    protected_mean = _weighted_mean(prediction, protected)
    reference_mean = _weighted_mean(prediction, reference)
    if not spread > 0:
        return np.nan
    return np.divide(100 * (protected_mean - reference_mean), spread)


def undefined_ratio_reason(metric, y, prediction, reference, favorable_label: int = 1):
    """Why the ratio `metric` ("AIR", "PR" or "RR") has no value for the reference group
    `reference` (0/1 weights), in words; None while its reference side has a value."""
    if metric not in ("AIR", "PR", "RR"):
        return None
    if not _present(reference):
        return "its reference group has no row in the split"
    picked = np.asarray(reference) > 0
    favoured = _favourable(prediction, favorable_label, lambda p: 1 - p)[picked]
    if metric in ("AIR", "PR") and not np.any(favoured > 0):
        return f"no row of its reference group is predicted favourable (label {favorable_label})"
    if metric == "RR":
        actual = _favourable(y, favorable_label, lambda p: 1 - p)[picked] > 0
        if not actual.any():
            return f"its reference group holds no row of the favourable label {favorable_label}"
        if not np.any(favoured[actual] > 0):
            return f"no row of its reference group with the favourable label {favorable_label} is predicted so"
    return None


def calculate_metric(metric, y, prediction, protected, reference, favorable_label: int = 1):
    """Compute one fairness measure between the protected and the reference group.

    Parameters
    ----------
    metric : {"AIR", "SMD", "PR", "RR"}
        Adverse impact ratio, standardised mean difference, precision ratio or recall ratio.
    y : numpy.ndarray
        True labels (read by "PR" and "RR").
    prediction : numpy.ndarray
        Predicted labels or scores.
    protected, reference : numpy.ndarray
        Membership weights of the two groups, one per row.
    favorable_label : int, default 1
        0 turns the predictions (and, for "PR" and "RR", the labels) around so that the
        outcome 0 counts as favourable.

    Returns
    -------
    float
        NaN where the measure is undefined (an empty group, a zero denominator).

    Raises
    ------
    ValueError
        For another metric name.
    """
    if metric == "AIR":
        return calculate_air(prediction=prediction, protected=protected, reference=reference, favorable_label=favorable_label)
    if metric == "SMD":
        return calculate_smd(prediction=prediction, protected=protected, reference=reference, favorable_label=favorable_label)
    if metric == "PR":
        return calculate_precision_ratio(
            y=y, prediction=prediction, protected=protected, reference=reference, favorable_label=favorable_label
        )
    if metric == "RR":
        return calculate_recall_ratio(
            y=y, prediction=prediction, protected=protected, reference=reference, favorable_label=favorable_label
        )
    raise ValueError(f"Invalid fairness metric {metric!r}; expected one of {list(FAIRNESS_METRICS)}.")
