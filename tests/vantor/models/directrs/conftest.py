"""Small fitted ensembles of the three libraries, fitted once per session, and fakes of their dumps."""

import json

import numpy as np
import pytest


@pytest.fixture(scope="session")
def data():
    """300 rows, 5 features (feature 4 constant, so no tree splits on it), a target and labels."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 5))
    X[:, 4] = 1.5
    y = X[:, 0] * X[:, 1] + X[:, 2] - 0.5 * X[:, 3] + 0.1 * rng.normal(size=300)
    labels = (y > 0).astype(int)
    return X, y, labels


@pytest.fixture(scope="session")
def ensembles(data):
    """name -> (fitted estimator, task, raw-output function)."""
    import catboost as cb
    import lightgbm as lgb
    import xgboost as xgb

    X, y, labels = data
    small = {"n_estimators": 15, "max_depth": 3, "n_jobs": 2}
    catboost = {"iterations": 15, "depth": 3, "verbose": 0, "allow_writing_files": False, "random_seed": 0, "thread_count": 2}
    xgb_margin = lambda m, Z: m.predict(Z, output_margin=True)  # noqa: E731
    lgb_raw = lambda m, Z: m.predict(Z, raw_score=True)  # noqa: E731
    cb_raw = lambda m, Z: m.predict(Z, prediction_type="RawFormulaVal")  # noqa: E731
    scaled = cb.CatBoostRegressor(**catboost).fit(X, y)
    scaled.set_scale_and_bias(2.0, 0.5)
    return {
        "cb_scaled": (scaled, "reg", cb_raw),
        "xgb_reg": (xgb.XGBRegressor(**small).fit(X, y), "reg", xgb_margin),
        "xgb_cls": (xgb.XGBClassifier(**small).fit(X, labels), "cls", xgb_margin),
        "xgb_poisson": (xgb.XGBRegressor(objective="count:poisson", **small).fit(X, np.exp(y / 2)), "reg", xgb_margin),
        "lgb_reg": (lgb.LGBMRegressor(num_leaves=8, verbose=-1, **small).fit(X, y), "reg", lgb_raw),
        "lgb_cls": (lgb.LGBMClassifier(num_leaves=8, verbose=-1, **small).fit(X, labels), "cls", lgb_raw),
        "cb_reg": (cb.CatBoostRegressor(**catboost).fit(X, y), "reg", cb_raw),
        "cb_cls": (cb.CatBoostClassifier(**catboost).fit(X, labels), "cls", cb_raw),
    }


class FakeLGBM:
    """A LightGBM estimator as the parser sees it: a booster with a dump and a leaf report."""

    def __init__(self, dump, leaves=None):
        self.booster_ = self
        self._dump = dump
        self._leaves = leaves

    def dump_model(self):
        return self._dump

    def predict(self, X, pred_leaf=False):
        return self._leaves


class FakeCatBoost:
    """A CatBoost estimator as the parser sees it: a JSON export and a leaf-index report."""

    def __init__(self, export, leaves=None, fail=False):
        self._export = export
        self._leaves = leaves
        self._fail = fail
        self.paths = []

    def save_model(self, path, format):
        self.paths.append(path)
        if self._fail:
            raise OSError("export failed")
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(self._export, stream)

    def calc_leaf_indexes(self, X):
        return self._leaves


@pytest.fixture
def fake_lgbm():
    return FakeLGBM


@pytest.fixture
def fake_catboost():
    return FakeCatBoost
