import json
import re

import numpy as np
import pandas as pd
import pytest
import xgboost as xgb
from sklearn.base import is_classifier

from vantor.models.wrappers.builtin.catboost import VtCatBoostClassifier, VtCatBoostRegressor
from vantor.models.wrappers.builtin.gradientboosting import VtGradientBoostingClassifier, VtGradientBoostingRegressor
from vantor.models.wrappers.builtin.lightgbm import VtLGBMClassifier, VtLGBMRegressor
from vantor.models.wrappers.builtin.randomforest import VtRandomForestClassifier, VtRandomForestRegressor
from vantor.models.wrappers.builtin.xgboost import VtXGBClassifier, VtXGBRegressor
from vantor.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from vantor.testsuite.interpret.fanova.tree_constant.extractor.gradientboosting import InterpretGBDTClassifier
from vantor.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM
from vantor.testsuite.interpret.fanova.tree_constant.extractor.randomforest import InterpretRFClassifier
from vantor.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot
from vantor.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

NAMES = ["a", "b", "c", "d"]
TYPES = ["numerical"] * 4
CAT = dict(verbose=0, allow_writing_files=False, thread_count=2)

MODELS = {
    "xgb-r": (lambda: VtXGBRegressor(max_depth=2, n_estimators=30, n_jobs=2), "raw"),
    "xgb-c": (lambda: VtXGBClassifier(max_depth=2, n_estimators=30, n_jobs=2), "logit"),
    "lgbm-r": (lambda: VtLGBMRegressor(max_depth=2, n_estimators=30, verbose=-1, n_jobs=2), "raw"),
    "lgbm-c": (lambda: VtLGBMClassifier(max_depth=2, n_estimators=30, verbose=-1, n_jobs=2), "logit"),
    "cat-r": (lambda: VtCatBoostRegressor(depth=2, iterations=30, **CAT), "raw"),
    "cat-c": (lambda: VtCatBoostClassifier(depth=2, iterations=30, **CAT), "logit"),
    "rf-r": (lambda: VtRandomForestRegressor(max_depth=2, n_estimators=10, random_state=0), "raw"),
    "rf-c": (lambda: VtRandomForestClassifier(max_depth=2, n_estimators=10, random_state=0), "proba"),
    "gb-r": (lambda: VtGradientBoostingRegressor(max_depth=2, n_estimators=30, random_state=0), "raw"),
    "gb-c": (lambda: VtGradientBoostingClassifier(max_depth=2, n_estimators=30, random_state=0), "logit"),
}


def _data(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[:, 3] = np.round(X[:, 3] * 3) / 3  # repeated values, so rows sit on the splits
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + X[:, 3] + rng.normal(scale=0.1, size=n)
    return X, y


@pytest.fixture(scope="module")
def fitted():
    X, y = _data(300, 0)
    out = {}
    for key, (make, scale) in MODELS.items():
        model = make().fit(X, (y > 0).astype(int) if scale != "raw" else y)
        unwrapper = InterpretEnsembleTree(model, NAMES, TYPES)
        unwrapper.fit(X)
        out[key] = (model, unwrapper, scale)
    return X, out


def _raw(model, X, scale):
    if scale == "raw":
        return model.predict(X)
    p = model.predict_proba(X)[:, 1]
    return p if scale == "proba" else np.log(p / (1 - p))


def _total(unwrapper, X):
    return unwrapper.intercept_ + sum(unwrapper._predict_effect(item["fidx"], X)
                                      for group in unwrapper.effects_.values() for item in group.values())


def _xgb_margin64(model, X):
    """XGBoost's margin summed in float64: its base score's margin plus the float32 leaves reached."""
    booster = model.get_booster()
    trees = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    leaves = booster.predict(xgb.DMatrix(X), pred_leaf=True).astype(int)
    values = sum(np.float32(trees[t]["split_conditions"])[leaves[:, t]].astype(np.float64) for t in range(len(trees)))
    base = float(np.ravel(model.intercept_)[0])
    return values + (np.log(base / (1 - base)) if is_classifier(model) else base)


def _near_splits(trees, X):
    """Rows of ``X`` moved a quarter of a float32 step above and below each split threshold."""
    pairs = [(f, t) for tree in trees for f, t in zip(tree.feature, tree.threshold) if f >= 0]
    rows = np.tile(X[:len(pairs)], (2, 1))
    for j, (f, t) in enumerate(pairs):
        gap = np.spacing(np.float32(t)) / 4
        rows[j, f], rows[len(pairs) + j, f] = t + gap, t - gap
    return rows


@pytest.mark.parametrize("key", list(MODELS))
def test_effects_add_up_to_the_raw_output(fitted, key):
    X, models = fitted
    model, unwrapper, scale = models[key]
    new_rows = _data(200, 1)[0]
    if key.startswith(("gb", "rf")):
        # scikit-learn sends float32(x) <= threshold left: rows just above a threshold go left.
        new_rows = np.vstack([new_rows, _near_splits([e.tree_ for e in np.ravel(model.estimators_)], X)])
    for rows in (X, new_rows):
        if key.startswith("xgb"):
            # Exact up to the float32 rounding of the base margin; XGBoost itself sums in float32.
            np.testing.assert_allclose(_total(unwrapper, rows), _xgb_margin64(model, rows), rtol=0, atol=2.5e-7)
            margin = model.get_booster().predict(xgb.DMatrix(rows), output_margin=True)
            np.testing.assert_allclose(_total(unwrapper, rows), margin, rtol=0, atol=3e-6)
        else:
            np.testing.assert_allclose(_total(unwrapper, rows), _raw(model, rows, scale), rtol=0, atol=1e-9)
    for item in unwrapper.effects_.get("interaction", {}).values():
        assert max(np.abs(item["values"].mean(axis=k)).max() for k in (0, 1)) < unwrapper.tolerance
    grid = np.zeros((unwrapper.sample_size, 4))
    for item in unwrapper.effects_["main_effect"].values():
        f = item["fidx"][0]
        grid[:, :] = 0.0
        grid[:, f] = np.linspace(X[:, f].min(), X[:, f].max(), unwrapper.sample_size)
        assert abs(unwrapper._predict_effect(f, grid).mean()) < 1e-9


def test_xgboost_bounds_sit_below_the_split_values(fitted):
    _, models = fitted
    model, unwrapper, _ = models["xgb-r"]
    frame = model.get_booster().trees_to_dataframe()
    # The dump prints float32 split values; the bounds start from the float32 values themselves.
    splits = set(frame.loc[frame["Feature"] != "Leaf", "Split"].astype(np.float32).astype(float))
    bounds = {b for record in unwrapper.leaf_nodes_ for entry in record["splits"].values()
              for b in (entry["lower"], entry["upper"]) if np.isfinite(b)}
    assert bounds == {s - 1e-07 for s in splits}


def test_xgboost_rows_that_round_onto_splits():
    rng = np.random.default_rng(5)
    X = rng.integers(0, 1000, size=(3000, 3)).astype(float) + rng.choice([0.0, 0.1, 0.3], size=(3000, 3))
    y = np.sin(X[:, 0] / 90) + X[:, 1] / 500 + rng.normal(scale=0.05, size=3000)
    model = VtXGBRegressor(max_depth=2, n_estimators=50, n_jobs=2).fit(X, y)
    unwrapper = InterpretEnsembleTree(model, ["a", "b", "c"], ["numerical"] * 3)
    unwrapper.fit(X)
    frame = model.get_booster().trees_to_dataframe()
    split_rows = frame[frame["Feature"] != "Leaf"]
    rows = np.tile(X[:len(split_rows)], (3, 1))
    for j, (feature, split) in enumerate(zip(split_rows["Feature"], split_rows["Split"].astype(float))):
        f = int(feature[1:])
        # The split itself, and doubles on either side that round to it as float32.
        for k, shift in enumerate((0.0, -2e-5, 2e-5)):
            rows[k * len(split_rows) + j, f] = split + shift * np.spacing(np.float32(split)) / 1e-4
    np.testing.assert_allclose(_total(unwrapper, rows), model.predict(rows), rtol=0, atol=1e-5)


def test_catboost_scale_multiplies_the_leaves():
    X, y = _data(200, 7)
    model = VtCatBoostRegressor(depth=2, iterations=10, **CAT).fit(X, y)
    model.estimator.set_scale_and_bias(2.0, 0.5)
    unwrapper = InterpretEnsembleTree(model, NAMES, TYPES)
    unwrapper.fit(X)
    rows = _data(100, 8)[0]
    np.testing.assert_allclose(_total(unwrapper, rows), model.predict(rows), rtol=0, atol=1e-9)


def test_lightgbm_maps_named_features_to_positions():
    X, y = _data(200, 2)
    frame = pd.DataFrame(X, columns=["age", "income", "c", "d"])
    model = VtLGBMRegressor(max_depth=1, n_estimators=5, verbose=-1, n_jobs=2).fit(frame[["age", "income"]], y)
    unwrapper = InterpretLGBM(model, ["age", "income"], ["numerical"] * 2)
    unwrapper.fit(frame[["age", "income"]])
    keys = {key for record in unwrapper.leaf_nodes_ for key in record["splits"]}
    assert keys <= {"f0", "f1"} and "f1" in keys
    assert set(unwrapper.effects_["main_effect"]) <= {"age", "income"}


def test_catboost_split_text_keeps_its_form(fitted):
    # The extractor parses these texts; a change of form must fail here first.
    model = fitted[1]["cat-r"][0]
    for i in range(model.tree_count_):
        for text in model._get_tree_splits(i, None):
            assert re.fullmatch(r"\d+, bin=-?\d+(\.\d+)?(e[-+]?\d+)?", text), text


def test_forest_classifier_follows_its_probability(fitted):
    X, models = fitted
    model, unwrapper, _ = models["rf-c"]
    assert isinstance(unwrapper.__unp__, InterpretRFClassifier)
    np.testing.assert_allclose(unwrapper._predict_raw_effects(X), model.predict_proba(X)[:, 1], atol=1e-12)


def _three_classes():
    X, y = _data(150, 3)
    return X, np.digitize(y, [-0.5, 0.5])


@pytest.mark.parametrize("make,unwrap,match", [
    (lambda: VtXGBClassifier(max_depth=2, n_estimators=3), InterpretXGBoot, "more than one output"),
    (lambda: VtLGBMClassifier(max_depth=2, n_estimators=3, verbose=-1), InterpretLGBM, "more than one output"),
    (lambda: VtGradientBoostingClassifier(max_depth=2, n_estimators=3), InterpretGBDTClassifier,
     "more than one output"),
    (lambda: VtRandomForestClassifier(max_depth=2, n_estimators=3), InterpretRFClassifier, "more than two classes"),
    (lambda: VtCatBoostClassifier(depth=2, iterations=3, loss_function="MultiClass", **CAT), InterpretCATBoost,
     "several outputs"),
])
def test_multiclass_models_are_refused(make, unwrap, match):
    X, y = _three_classes()
    model = make().fit(X, y)
    with pytest.raises(ValueError, match=match):
        unwrap(model, NAMES, TYPES).fit(X)


def test_categorical_splits_are_refused():
    X, y = _data(200, 4)
    frame = pd.DataFrame(X[:, :2], columns=["a", "b"])
    frame["k"] = pd.Categorical(np.where(y > 0, "u", "v"))
    xgb = VtXGBRegressor(max_depth=2, n_estimators=3, enable_categorical=True, tree_method="hist").fit(frame, y)
    lgbm = VtLGBMRegressor(max_depth=2, n_estimators=3, verbose=-1, min_child_samples=5).fit(frame, y)
    cat = VtCatBoostRegressor(depth=2, iterations=3, cat_features=["k"], **CAT).fit(frame, y)
    codes = frame.assign(k=frame["k"].cat.codes).to_numpy(dtype=float)
    for model, unwrap in ((xgb, InterpretXGBoot), (lgbm, InterpretLGBM), (cat, InterpretCATBoost)):
        with pytest.raises(ValueError, match="categorical"):
            unwrap(model, ["a", "b", "k"], ["numerical", "numerical", "categorical"]).fit(codes)


@pytest.mark.parametrize("make", [
    lambda: VtXGBRegressor(max_depth=2, n_estimators=4, gamma=1e9),
    lambda: VtLGBMRegressor(max_depth=2, n_estimators=4, min_child_samples=10_000, verbose=-1),
])
def test_single_leaf_trees_enter_the_intercept(make):
    X, y = _data(100, 6)
    model = make().fit(X, y)
    unwrapper = InterpretEnsembleTree(model, NAMES, TYPES)
    unwrapper.fit(X)
    assert unwrapper.leaf_nodes_ == [] and unwrapper.effects_ == {}
    np.testing.assert_allclose(unwrapper._predict_raw_effects(X), model.predict(X), atol=1e-6)
