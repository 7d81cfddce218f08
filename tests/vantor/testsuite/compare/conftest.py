"""Small data sets with a protected column and real models fitted once, shared by the comparison tests."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeRegressor

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtSKLearnClassifier, VtSKLearnRegressor, VtXGBClassifier

GROUPS = {
    "Sex": {"feature": "sex", "protected": "F", "reference": "M"},
    "Old": {"feature": "age", "protected": {"lower": 50}, "reference": {"upper": 50, "upper_inclusive": True}},
}


def _data(task, n=400, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.uniform(0, 1, n), "x2": rng.normal(0, 3, n), "c": rng.choice([0, 1, 3], n)})
    sex = rng.choice(["F", "M"], n)
    age = rng.integers(18, 80, n).astype(float)
    signal = 2 * frame.x1 + 0.3 * frame.x2 ** 2 + (frame.c == 0) + 0.5 * (sex == "M")
    frame["x1"] = frame.x1.round(3)
    if task == "clf":
        frame["y"] = (signal + rng.normal(0, 0.8, n) > np.median(signal)).astype(int)
    else:
        frame["y"] = signal + rng.normal(0, 0.3, n)
    ds = LocalDataSet(name=f"cmp-{task}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_feature_type("c", "categorical")
    if task == "clf":
        ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    ds.set_protected_data(pd.DataFrame({"sex": sex, "age": age}))
    return ds


def _fit(ds, model):
    X, y, _ = ds.get_X_y_data("train")
    return model.fit(X, y.ravel())


@pytest.fixture(scope="session")
def reg():
    """A regression data set, a linear model and a tree model."""
    ds = _data("reg")
    linear = _fit(ds, VtSKLearnRegressor(LinearRegression(), name="linear"))
    tree = _fit(ds, VtSKLearnRegressor(DecisionTreeRegressor(max_depth=4, random_state=0), name="tree"))
    return ds, [linear, tree]


@pytest.fixture(scope="session")
def clf():
    """A classification data set, a small XGBoost classifier and a logistic one."""
    from sklearn.linear_model import LogisticRegression

    ds = _data("clf", seed=1)
    xgb = _fit(ds, VtXGBClassifier(name="xgb", n_estimators=30, max_depth=2, n_jobs=1, random_state=0))
    logit = _fit(ds, VtSKLearnClassifier(LogisticRegression(), name="logit"))
    return ds, [xgb, logit]


@pytest.fixture(scope="session")
def twins(reg):
    """Two different models of one name, and the later one under its own name."""
    ds, _ = reg
    first = _fit(ds, VtSKLearnRegressor(LinearRegression(), name="twin"))
    second = _fit(ds, VtSKLearnRegressor(DecisionTreeRegressor(max_depth=3, random_state=0), name="twin"))
    return ds, [first, second]


@pytest.fixture(scope="module")
def comparer(reg):
    """A comparison facade over the regression models, its memo kept for one test module."""
    from vantor.testsuite.compare.base import Comparer

    ds, models = reg
    return Comparer(ds, models)


@pytest.fixture
def groups():
    """A fresh copy of two groups over the protected columns, one by category and one by range."""
    import copy

    return copy.deepcopy(GROUPS)
