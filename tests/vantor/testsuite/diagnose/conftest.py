"""Real data sets and fitted models of the model contract, shared by the diagnostic tests."""

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingRegressor, RandomForestClassifier

from vantor.data.local_dataset import LocalDataSet
from vantor.data.utils.loading import load_builtin_data
from vantor.models import VtSKLearnClassifier, VtSKLearnRegressor


def _make_dataset(frame, target, task_type, test_ratio, name, feature_types=None, weight=None):
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame.reset_index(drop=True))
    ds.set_target(target)
    ds.set_task_type(task_type)
    for feature, kind in (feature_types or {}).items():
        ds.set_feature_type(feature, kind)
    if weight is not None:
        ds.set_sample_weight(weight)
    ds.set_random_split(test_ratio=test_ratio, random_state=0)
    return ds


@pytest.fixture(scope="session")
def housing():
    """1250 rows of California housing: 250 train rows, 1000 test rows."""
    frame = load_builtin_data("CaliforniaHousing").iloc[:1250]
    return _make_dataset(frame, "MedHouseVal", "Regression", 0.8, "housing")


def _fitted(model, ds):
    X, y, _ = ds.get_X_y_data("train")
    return model.fit(X, y)


@pytest.fixture(scope="session")
def regressor(housing):
    return _fitted(VtSKLearnRegressor(GradientBoostingRegressor(n_estimators=30, max_depth=3, random_state=0),
                                      name="gbr"), housing)


@pytest.fixture(scope="session")
def credit():
    """600 rows of Taiwan credit, SEX and EDUCATION categorical: 300 train and 300 test rows."""
    frame = load_builtin_data("TaiwanCredit").iloc[:600, [0, 1, 2, 4, 5, 6, 11, 17, 23]]
    return _make_dataset(frame, "FlagDefault", "Classification", 0.5, "credit",
                        feature_types={"SEX": "categorical", "EDUCATION": "categorical"})


@pytest.fixture(scope="session")
def classifier(credit):
    return _fitted(VtSKLearnClassifier(RandomForestClassifier(n_estimators=30, max_depth=4, random_state=0),
                                       name="rfc"), credit)


@pytest.fixture(scope="session")
def weighted():
    """A small weighted regression data set: 60 train and 60 test rows."""
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.normal(size=120), "b": rng.normal(size=120), "w": rng.uniform(0.5, 2, 120)})
    frame["y"] = frame["a"] * 2 + rng.normal(scale=0.3, size=120)
    return _make_dataset(frame, "y", "Regression", 0.5, "weighted", weight="w")


@pytest.fixture(scope="session")
def make_dataset():
    """Builds a split data set from a frame: (frame, target, task type, test ratio, name, ...)."""
    return _make_dataset
