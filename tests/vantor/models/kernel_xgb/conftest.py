"""XGBoost ensembles fitted once per module for the leaf-kernel tests."""

import numpy as np
import pytest
import xgboost as xgb


def _data(n, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.normal(size=(n, 4))
    y = X[:, 0] + 0.5 * X[:, 1] ** 2 + 0.2 * rng.normal(size=n)
    return X, y


@pytest.fixture(scope="module")
def reg_data():
    X, y = _data(240)
    Xv, yv = _data(120, seed=1)
    return X, y, Xv, yv


@pytest.fixture(scope="module")
def xgb_reg(reg_data):
    X, y, _, _ = reg_data
    return xgb.XGBRegressor(n_estimators=20, max_depth=3, learning_rate=0.3, base_score=0.7,
                            n_jobs=1, random_state=0).fit(X, y)


@pytest.fixture(scope="module")
def cls_data():
    X, y = _data(240, seed=2)
    Xv, yv = _data(120, seed=3)
    return X, (y > 0.5).astype(int), Xv, (yv > 0.5).astype(int)


@pytest.fixture(scope="module")
def xgb_cls(cls_data):
    X, y, _, _ = cls_data
    return xgb.XGBClassifier(n_estimators=20, max_depth=3, learning_rate=0.3, n_jobs=1, random_state=0).fit(X, y)
