"""Filling missing and special values, with optional indicator columns: the imputer of one
frame, and the imputation step of the preprocessing queue, which fits one imputer per column."""

import numpy as np
import pandas as pd

from vantor.data.preprocessing._step import (
    apply_columns, as_float_if_possible, chosen_features, fit_columns, fitting_rows, step_class, step_result)
from vantor.utils.constants import CATEGORICAL, DATE, MIXED
from vantor.utils.helper import call_inputs


def __getattr__(name):
    # The imputer class needs scikit-learn, which is imported once an imputation is run, or
    # the class asked for here, rather than by everything that imports the preprocessing queue.
    if name == "IndicatorImputer":
        from vantor.data.preprocessing.indicator_imputer import IndicatorImputer

        return IndicatorImputer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@step_class("data_preprocess_imputing")
class DataImputation:
    """The imputation step of the preprocessing queue: one `IndicatorImputer` per treated column."""

    def run(self, features=None, dataset="main", method="mean", fill_value=None, missing_values=np.nan,
            special_values=None, add_indicators=True):
        """Fit one imputer per treated column on the rows of the split ``dataset``.

        Parameters
        ----------
        features : str, list or tuple, optional
            The columns to fill; by default every column without a role (the target, sample
            weights and stored predictions are left out).
        dataset : str
            The split to fit on: "main" (every row), "train" or "test" (that split's active rows)
            or an extra split.
        method : {"mean", "median", "most_frequent", "constant"}
            The imputers' strategy; categorical columns take "most_frequent" for "mean" and "median".
        fill_value, missing_values, special_values, add_indicators
            Passed to each `IndicatorImputer`.

        Returns
        -------
        ValidationResult
            ``value`` is the step's ``config``.
        """
        inputs = call_inputs()
        data_set = self.dataset
        chosen = chosen_features(data_set, features)
        columns = fitting_rows(data_set, dataset, chosen)
        types = data_set.all_feature_types

        if method in ("mean", "median"):
            _refuse_texts_to_average(data_set, chosen, types, method)

        from vantor.data.preprocessing.indicator_imputer import IndicatorImputer

        def fit_one(name, column, position):
            strategy = method
            if types[position] == CATEGORICAL and method in ("mean", "median"):
                strategy = "most_frequent"
            imputer = IndicatorImputer(strategy=strategy, fill_value=fill_value, add_indicators=add_indicators,
                                       missing_values=missing_values, special_values=special_values)
            imputer.fit(pd.DataFrame({name: as_float_if_possible(column)}))
            return imputer, imputer.get_feature_names_out()

        fit_columns(self, chosen, columns, fit_one, "imputer")
        return step_result(self, inputs)

    def transform(self, data):
        """{column: its filled column followed by its indicator columns} for each treated column."""
        return apply_columns(self, data, lambda entry, column: entry["imputer"].transform(column))

    def inverse_transform(self, data):
        """Filled values cannot be told from real ones: nothing is restored."""
        return {}


def _refuse_texts_to_average(data_set, chosen, types, method):
    """Refuse a mean or median of a "mixed" column (texts among its numbers) or of dates,
    naming it and the strategies it takes, before any column is fitted."""
    for name, column_type in zip(data_set.all_feature_names, types):
        if name in chosen and column_type in (MIXED, DATE):
            held = "holds texts" if column_type == MIXED else "holds dates"
            raise ValueError(
                f"The column {name!r} is {column_type!r} and {held}: the {method!r} imputation takes numbers. "
                "Impute it with method='most_frequent' or method='constant' (with a fill_value), or leave it "
                f"out (features=[...] without {name!r}).")
