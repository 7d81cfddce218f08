"""Models whose predictions were made elsewhere and are stored as a column of a data set."""

import numpy as np
import pandas as pd

from vantor.models.base import (NAME, BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier,
                                ModelBaseRegressor, rows_as_given)
from vantor.utils.adapters.sklearn_parts import HasMethods, validate_parameter_constraints

# What the stored predictions are read through.
_DATASET = [HasMethods(["get_data_list", "get_X_y_data", "get_data"])]


def _stored_column(dataset, X, column):
    """The column `column` of the first split of `dataset` whose features are exactly `X`."""
    given = pd.DataFrame(X)
    for split in dataset.get_data_list():
        features = dataset.get_X_y_data(dataset=split)[0]
        if features is not None and given.equals(pd.DataFrame(features)):
            rows = dataset.get_data(dataset=split, active_sample=True, active_feature=False)
            return np.asarray(rows)[:, dataset.all_feature_names.index(column)]
    return None


def _check_settings(model, params):
    # Nothing is fitted: the settings are checked as the model is made, before the data set is read.
    validate_parameter_constraints(model._parameter_constraints, params, caller_name=type(model).__name__)


def _column_name(given, dataset, attribute):
    if given is not None:
        return given
    stored = getattr(dataset, attribute)
    if stored is None:
        raise ValueError(f"{attribute} is not specified and dataset also does not set {attribute}")
    return stored


class VtScoredRegressor(BoundRegressorMixin, ModelBaseRegressor):
    """Serves the stored predictions of the data-set split whose features are the given X.

    Parameters
    ----------
    dataset : DataSet
        The data set that holds the predictions.
    prediction_name : str, optional
        The prediction column; the data set's prediction column when None.
    name : str, optional
        The model's name.
    """

    _parameter_constraints = {"dataset": _DATASET, "prediction_name": [None, str], "name": NAME}

    def __init__(self, dataset, prediction_name=None, name=None):
        _check_settings(self, {"dataset": dataset, "prediction_name": prediction_name, "name": name})
        self.name = name
        self.dataset = dataset
        self.prediction_name = _column_name(prediction_name, dataset, "prediction_name")
        self.is_fitted_ = True

    # The rows are matched against the data set's splits as they come.
    _validate_predict_inputs = rows_as_given

    def _predict(self, X):
        values = _stored_column(self.dataset, X, self.prediction_name)
        if values is None:
            raise ValueError("Prediction for this X not available.")
        return values.ravel()


class VtScoredClassifier(BoundClassifierMixin, ModelBaseClassifier):
    """Serves the stored positive-class probabilities of the split whose features are X.

    Parameters
    ----------
    dataset : DataSet
        The data set that holds the probabilities.
    prediction_proba_name : str, optional
        The probability column; the data set's when None.
    name : str, optional
        The model's name.
    """

    _parameter_constraints = {"dataset": _DATASET, "prediction_proba_name": [None, str], "name": NAME}

    def __init__(self, dataset, prediction_proba_name=None, name=None):
        _check_settings(self, {"dataset": dataset, "prediction_proba_name": prediction_proba_name, "name": name})
        self.name = name
        self.dataset = dataset
        self.prediction_proba_name = _column_name(prediction_proba_name, dataset, "prediction_proba_name")
        self.is_fitted_ = True
        self.classes_ = [0, 1]

    _validate_predict_inputs = rows_as_given

    def _predict_proba(self, X):
        values = _stored_column(self.dataset, X, self.prediction_proba_name)
        if values is None:
            raise ValueError("Prediction proba for this X not available.")
        p = np.asarray(values, dtype=float).reshape(-1, 1)
        return np.hstack([1 - p, p])
