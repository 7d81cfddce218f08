"""Tiny data sets and named stand-ins for the models that the tuners tune."""

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from vantor.data.base import DataSetBase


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


def _dataset(frame):
    ds = DataSetBase(name="tiny")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


@pytest.fixture(scope="session")
def regression_ds():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(120, 3))
    y = x[:, 0] * 2 + np.sin(3 * x[:, 1]) + rng.normal(scale=0.3, size=120)
    return _dataset(pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "y": y}))


@pytest.fixture(scope="session")
def classification_ds():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(120, 2))
    y = (x[:, 0] + rng.normal(scale=0.7, size=120) > 0).astype(int)
    return _dataset(pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "y": y}))
