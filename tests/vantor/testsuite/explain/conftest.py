"""Two real data sets and models, fitted once per module: a linear regressor and an XGBoost classifier."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtSKLearnRegressor, VtXGBClassifier

COEFFICIENTS = np.array([2.0, -1.0, 0.5, 0.0])


def _frame(n, seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 3)), columns=["x1", "x2", "x3"])
    frame["c1"] = rng.integers(0, 3, n)
    return frame, rng


def _dataset(frame, name, task):
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_feature_type("c1", "categorical")
    ds.set_target("y")
    ds.set_task_type(task)
    ds.set_random_split()
    return ds


@pytest.fixture(scope="module")
def reg():
    frame, rng = _frame(300, 0)
    frame["y"] = frame[["x1", "x2", "x3"]].to_numpy() @ COEFFICIENTS[:3] + rng.normal(0, 0.1, 300)
    ds = _dataset(frame, "expl-reg", "Regression")
    X, y, _ = ds.get_X_y_data("train")
    return ds, VtSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())


@pytest.fixture(scope="module")
def clf():
    frame, rng = _frame(400, 1)
    signal = frame.x1 + frame.x1 * frame.x2 + 0.3 * frame.c1
    frame["y"] = (signal + rng.normal(0, 0.3, 400) > 0).astype(int)
    ds = _dataset(frame, "expl-clf", "Classification")
    X, y, _ = ds.get_X_y_data("train")
    model = VtXGBClassifier(name="xgb", n_estimators=20, max_depth=3, n_jobs=1)
    return ds, model.fit(X, y.ravel())
