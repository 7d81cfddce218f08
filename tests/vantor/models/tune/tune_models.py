"""Named stand-ins for the models that the tuners tune."""

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor


class NamedTreeRegressor(DecisionTreeRegressor):
    """A scikit-learn tree with the display name the model contract gives every model."""

    @property
    def name(self):
        return "NamedTreeRegressor"


class NamedTreeClassifier(DecisionTreeClassifier):
    @property
    def name(self):
        return "NamedTreeClassifier"


class FlakyRegressor(RegressorMixin, BaseEstimator):
    """Predicts the mean target; its fit fails when `a` exceeds `fail_above` or on fewer than `min_rows` rows."""

    def __init__(self, a=0.0, fail_above=0.5, min_rows=0):
        self.a = a
        self.fail_above = fail_above
        self.min_rows = min_rows

    def fit(self, X, y, sample_weight=None):
        if self.a > self.fail_above or len(y) < self.min_rows:
            raise ValueError("flaky fit")
        self.mean_ = float(np.mean(y)) + self.a
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)

    @property
    def name(self):
        return "FlakyRegressor"


def split_dataset(frame, name="tiny"):
    """A data set of `frame` with the target "y", split 75/25 with the seed 0."""
    from vantor.data.base import DataSetBase

    ds = DataSetBase(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds
