"""The imputer of one frame: fills missing and special values, with optional indicator columns."""

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

_NON_NUMERIC_STRATEGIES = ("most_frequent", "constant")


def _equals(column, value):
    """Cells equal to ``value``; never true for a NaN ``value``, as equality with NaN never holds."""
    try:
        return (column == value).to_numpy(dtype=bool, na_value=False)
    except TypeError:
        return np.zeros(len(column), dtype=bool)


def _most_frequent(values):
    counts = values.value_counts(dropna=True)
    best = counts[counts == counts.max()].index
    return sorted(best)[0]


class IndicatorImputer(BaseEstimator, TransformerMixin):
    """Fill the missing and special values of each column and flag where they were.

    Parameters
    ----------
    strategy : {"mean", "median", "most_frequent", "constant"}
        How a column's fill value is learned; text columns allow "most_frequent" and "constant".
    fill_value : scalar, optional
        The fill value of "constant".
    add_indicators : bool
        Whether `transform` appends the indicator columns ("<col>_missing_<marker>",
        "<col>_special_<value>").
    missing_values : scalar
        The missing marker; a cell equal to it counts as missing.
    special_values : list or tuple, optional
        Values filled like missing ones, each with an indicator of its own where it occurs.
    """

    def __init__(self, strategy="mean", fill_value=None, add_indicators=True, missing_values=np.nan,
                 special_values=None):
        self.strategy = strategy
        self.fill_value = fill_value
        self.add_indicators = add_indicators
        self.missing_values = missing_values
        self.special_values = [] if special_values is None else special_values

    def _blanked(self, column):
        """The column with the marker and every special value replaced by NaN."""
        column = column.copy().astype(object) if column.dtype.kind in "biu" else column.copy()
        column[_equals(column, self.missing_values)] = np.nan
        for value in self.special_values:
            column[_equals(column, value)] = np.nan
        return column

    def _fill_value(self, working):
        try:
            working = working.astype(np.float64)
            numeric = True
        except (TypeError, ValueError):
            numeric = False
        if self.strategy == "constant":
            if self.fill_value is None:
                raise ValueError("`fill_value` must be specified when `strategy='constant'`.")
            return self.fill_value
        if self.strategy == "most_frequent":
            return _most_frequent(working)
        if not numeric:
            raise TypeError(
                "Imputation strategy '" + str(self.strategy) + "' is not supported for non-numeric data types."
            )
        if self.strategy == "mean":
            return working.mean()
        if self.strategy == "median":
            return working.median()
        raise ValueError(
            "Imputation strategy '%s' is unknown; expected 'mean', 'median', 'most_frequent' or 'constant'."
            % (self.strategy,)
        )

    def _indicator_names(self, label, column):
        names = []
        if column.isna().any() or _equals(column, self.missing_values).any():
            names.append("%s_missing_%s" % (label, self.missing_values))
        for value in self.special_values:
            if _equals(column, value).any():
                names.append("%s_special_%s" % (label, value))
        return names

    def fit(self, X, y=None):
        """Learn each column's fill value and indicators; returns the imputer."""
        if not isinstance(self.special_values, (list, tuple)):
            raise TypeError("'special_values' should be a list or tuple of values, got %r." % (self.special_values,))
        frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(X)
        self.imputation_values_ = {}
        self.indicator_columns_ = {}
        for label in frame.columns:
            column = frame[label]
            self.imputation_values_[label] = self._fill_value(self._blanked(column))
            names = self._indicator_names(label, column)
            if names:
                self.indicator_columns_[label] = names
        self.feature_names_ = list(frame.columns)
        return self

    def transform(self, X):
        """A new frame: the filled columns, then the indicator columns when `add_indicators` is set."""
        check_is_fitted(self, "imputation_values_")
        frame = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(X, columns=self.feature_names_)
        if self.add_indicators:
            indicators = {}
            for label, names in self.indicator_columns_.items():
                column = frame[label]
                for name in names:
                    indicators[name] = self._indicator(column, name, label)
            frame = frame.assign(**indicators) if indicators else frame
        for label in self.feature_names_:
            column = self._blanked(frame[label])
            frame[label] = column.fillna(self.imputation_values_[label]).infer_objects()
        try:
            return frame.astype(np.float64)
        except (TypeError, ValueError):
            return frame

    def _indicator(self, column, name, label):
        missing_name = "%s_missing_%s" % (label, self.missing_values)
        if name == missing_name:
            return (column.isna().to_numpy() | _equals(column, self.missing_values)).astype(int)
        for value in self.special_values:
            if name == "%s_special_%s" % (label, value):
                return _equals(column, value)
        raise KeyError(name)

    def get_feature_names_out(self, input_features=None):
        """Names of the columns `transform` gives for ``input_features`` (default: the fitted columns)."""
        check_is_fitted(self, "imputation_values_")
        names = list(self.feature_names_ if input_features is None else input_features)
        if self.add_indicators:
            for label in list(names):
                names.extend(self.indicator_columns_.get(label, []))
        return np.asarray(names, dtype=object)


# Pickles name the class where it has always been found (that module hands it out on request),
# so data sets stored with an imputation step keep the same bytes and load in either version.
IndicatorImputer.__module__ = "vantor.data.preprocessing.imputataion"
