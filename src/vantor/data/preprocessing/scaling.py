"""The scaling step of the preprocessing queue: one scikit-learn transformer per numerical column."""

import numpy as np
import pandas as pd

from vantor.data.preprocessing._step import (
    apply_columns, chosen_features, fit_columns, fitting_rows, restore_columns, step_class, step_result)
from vantor.utils.constants import NUMERICAL
from vantor.utils.helper import call_inputs

METHODS = ("standardize", "minmax", "quantile", "log1p", "square")


@step_class("data_preprocess_scaling")
class NumericalScaling:
    """Rescales numerical columns, each with a transformer of its own, and maps them back."""

    @staticmethod
    def _trans_feature_names_out(transformer, input_features):
        """The output names of the function transformers: the input names unchanged."""
        return list(input_features)

    @staticmethod
    def _scaler(method, minmax_range, n_quantiles):
        from sklearn.preprocessing import FunctionTransformer, MinMaxScaler, QuantileTransformer, StandardScaler
        if method == "standardize":
            return StandardScaler()
        if method == "minmax":
            return MinMaxScaler(feature_range=minmax_range)
        if method == "quantile":
            return QuantileTransformer(n_quantiles=n_quantiles, random_state=0)
        names_out = NumericalScaling._trans_feature_names_out
        if method == "log1p":
            return FunctionTransformer(func=np.log1p, inverse_func=np.expm1, feature_names_out=names_out)
        if method == "square":
            return FunctionTransformer(func=np.square, inverse_func=np.sqrt, feature_names_out=names_out)
        raise ValueError("'method' should be one of %s, got %r." % (", ".join(repr(m) for m in METHODS), method))

    def run(self, features=None, dataset="main", method="minmax", minmax_range=(0, 1), n_quantiles=1000):
        """Fit one transformer per scaled column on the rows of the split ``dataset``.

        Parameters
        ----------
        features : str, list or tuple, optional
            The columns to scale; by default every numerical column without a role (the target,
            sample weights and stored predictions are left out).
        dataset : str
            The split to fit on: "main" (every row), "train" or "test" (that split's active rows)
            or an extra split.
        method : {"standardize", "minmax", "quantile", "log1p", "square"}
            The transformation.
        minmax_range : tuple
            The target range of "minmax".
        n_quantiles : int
            The number of quantiles of "quantile".

        Returns
        -------
        ValidationResult
            ``value`` is the step's ``config``.
        """
        inputs = call_inputs()
        data_set = self.dataset
        chosen = chosen_features(data_set, features, NUMERICAL)
        columns = fitting_rows(data_set, dataset, chosen)

        def fit_one(name, column, position):
            scaler = self._scaler(method, minmax_range, n_quantiles)
            scaler.fit(pd.DataFrame({name: np.asarray(column, dtype=np.float64)}))
            return scaler, scaler.get_feature_names_out()

        fit_columns(self, chosen, columns, fit_one, "scaler")
        return step_result(self, inputs)

    def transform(self, data):
        """{column: one-column frame of its scaled values} for each scaled column."""
        return apply_columns(self, data, lambda entry, column: entry["scaler"].transform(column))

    def inverse_transform(self, transformed_data):
        """{column: one-column frame of its values on the original scale} for each scaled column."""
        return restore_columns(self, transformed_data,
                               lambda entry, columns: entry["scaler"].inverse_transform(columns))
