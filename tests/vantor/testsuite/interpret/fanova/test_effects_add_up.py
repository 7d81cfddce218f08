"""Intercept plus effects give the model's own output, on rows with missing values as on the
others, or the family refuses missing values naming their columns."""

import numpy as np
import pytest

from vantor.models import (VtCatBoostRegressor, VtGAMINetRegressor, VtGLMTreeBoostRegressor, VtLGBMClassifier,
                           VtLGBMRegressor, VtMoERegressor, VtRandomForestClassifier, VtRandomForestRegressor,
                           VtReLUDNNRegressor, VtXGBRegressor)
from vantor.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree

NAMES = ["x0", "x1", "x2", "x3"]
TYPES = ["numerical"] * 4


def _rows(missing, seed=0, n=300, scale=1.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4)) * scale
    if missing:
        X[rng.random(n) < 0.2, 1] = np.nan
    return X


@pytest.fixture(scope="module", params=[False, True], ids=["complete", "missing"])
def data(request):
    missing = request.param
    X = _rows(missing)
    signal = 1.5 * X[:, 0] + np.sin(2 * np.nan_to_num(X[:, 1], nan=1.0)) + 0.8 * X[:, 2] * X[:, 3]
    # Test rows and rows beyond the training range, with values missing also in a column that
    # had none in training.
    test, wide = _rows(missing, seed=1, n=120), _rows(missing, seed=2, n=120, scale=4.0)
    if missing:
        test[::7, 2] = wide[::5, 3] = np.nan
    return missing, X, signal, {"train": X, "test": test, "out of range": wide}


def _raw(model, X):
    if hasattr(model, "predict_proba"):
        if type(model).__name__.startswith("VtLGBM"):
            return model.estimator.predict(X, raw_score=True)
        return model.predict_proba(X)[:, 1]  # the forest adds up to its probability
    return model.predict(X)


TREES = {
    "xgboost": lambda: VtXGBRegressor(max_depth=2, n_estimators=20, learning_rate=0.3, n_jobs=1),
    "lightgbm": lambda: VtLGBMRegressor(max_depth=2, n_estimators=30, verbose=-1, n_jobs=1),
    "lightgbm classifier": lambda: VtLGBMClassifier(max_depth=2, n_estimators=30, verbose=-1, n_jobs=1),
    "catboost": lambda: VtCatBoostRegressor(depth=2, iterations=30, verbose=0, thread_count=1, random_seed=0),
    "random forest": lambda: VtRandomForestRegressor(max_depth=2, n_estimators=8, random_state=0, n_jobs=1),
    "random forest classifier": lambda: VtRandomForestClassifier(max_depth=2, n_estimators=8, random_state=0,
                                                                 n_jobs=1),
}


@pytest.mark.parametrize("family", list(TREES))
def test_tree_effects_add_up_on_every_kind_of_row(data, family):
    missing, X, signal, sets = data
    y = (signal > np.median(signal)).astype(int) if "classifier" in family else signal
    model = TREES[family]().fit(X, y)
    model.extract_model_info(X, NAMES, TYPES)
    effects = [item for group in model.vantor_effects_.values() for item in group.values()]
    # XGBoost adds its trees' leaves up in float32, each addition rounding by up to half a float32
    # step of the running sum, while the effects add the same leaves in float64. A float32 output
    # is therefore compared to within one float32 step per tree, relative to the output; near 5,
    # two steps already exceed 1e-6.
    rtol = 0.0
    for rows in sets.values():
        total = model.vantor_intercept_ + sum(model.predict_effect(item["fidx"], rows) for item in effects)
        raw = _raw(model, rows)
        if raw.dtype == np.float32:
            rtol = model.get_params()["n_estimators"] * float(np.finfo(np.float32).eps)
        np.testing.assert_allclose(total, raw, rtol=rtol, atol=1e-6)
    # The intercept is the mean output over the training rows.
    assert model.vantor_intercept_ + sum(np.mean(model.predict_effect(item["fidx"], X)) for item in effects) \
        == pytest.approx(np.mean(_raw(model, X)), rel=rtol, abs=1e-6)
    if missing:
        # A row with x1 missing takes its own cell of x1's main effect, not the top bin's.
        holes = np.isnan(X[:, 1])
        x1 = model.vantor_effects_["main_effect"].get("x1")
        assert x1 is not None and x1["missing_values"].shape == (len(x1["splits"][0]),)
        assert model.predict_effect(x1["fidx"], X[holes])[0] == x1["missing_values"][-1]


def test_glm_tree_effects_add_up_and_linear_leaves_refuse_missing_values(data):
    missing, X, signal, sets = data
    if missing:
        with pytest.raises(ValueError, match=r"holds NaN in \['column 1'\]"):
            VtGLMTreeBoostRegressor(max_depth=1, n_estimators=3).fit(X, signal)
        linear = VtLGBMRegressor(max_depth=2, n_estimators=5, linear_tree=True, verbose=-1, n_jobs=1).fit(X, signal)
        # Rows as floats, and as objects whose gaps are None.
        for rows in (X, np.where(np.isnan(X), None, X).astype(object)):
            with pytest.raises(ValueError, match=r"linear leaves .* NaN in \['x1'\]"):
                linear.extract_model_info(rows, NAMES, TYPES)
        return
    model = VtGLMTreeBoostRegressor(max_depth=1, n_estimators=3).fit(X, signal)
    unwrapper = InterpretEnsembleTree(model, NAMES, TYPES)
    unwrapper.fit(X)
    for rows in sets.values():
        total = unwrapper.intercept_ + sum(unwrapper._predict_effect(item["fidx"], rows)
                                           for group in unwrapper.effects_.values() for item in group.values())
        np.testing.assert_allclose(total, model.predict(rows), rtol=0, atol=1e-6)


def test_gaminet_effects_add_up(data):
    pytest.importorskip("torch")
    missing, X, signal, sets = data
    model = VtGAMINetRegressor(subnet_size_main_effect=(4,), subnet_size_interaction=(4,), max_epochs=(2, 2, 2),
                               interact_num=1, random_state=0)
    if missing:
        with pytest.raises(ValueError, match=r"holds NaN in \['column 1'\]"):
            model.fit(X, signal)
        return
    model.fit(X, signal).extract_model_info(NAMES)
    for rows in sets.values():
        total = model.vantor_intercept_ + sum(model.predict_effect(item["fidx"], rows)
                                              for group in model.vantor_effects_.values() for item in group.values())
        np.testing.assert_allclose(total, model.predict(rows), rtol=0, atol=1e-6)


@pytest.mark.parametrize("make, torch", [(lambda: VtReLUDNNRegressor(hidden_layer_sizes=(4,), max_epochs=1), True),
                                         (lambda: VtMoERegressor(), False)], ids=["relu-dnn", "moe"])
def test_families_without_missing_values_name_the_columns(make, torch):
    if torch:
        pytest.importorskip("torch")
    X = _rows(True)
    with pytest.raises(ValueError, match=r"does not take missing values, and X holds NaN in \['column 1'\]"):
        make().fit(X, X[:, 0] * 0 + np.arange(len(X)))


@pytest.mark.parametrize("task", ["regression", "classification"])
@pytest.mark.parametrize("missing", [np.nan, 0.0, -999.0], ids=["NaN", "0", "-999"])
def test_xgboost_effects_add_up_for_its_missing_value(missing, task):
    from vantor.models import VtXGBClassifier

    rng = np.random.default_rng(4)
    X = rng.normal(size=(400, 4))
    signal = 1.5 * X[:, 0] + np.sin(2 * X[:, 1]) + 0.8 * X[:, 2] * X[:, 3]
    # A third of the rows hold the missing value, some of them NaN as well; zeros are exact zeros.
    X[rng.random(X.shape) < 0.25] = 0.0 if np.isnan(missing) else missing
    X[rng.random(X.shape) < 0.1] = np.nan
    if task == "classification":
        model = VtXGBClassifier(max_depth=2, n_estimators=20, missing=missing, n_jobs=1)
        model.fit(X, (signal > np.median(signal)).astype(int))
    else:
        model = VtXGBRegressor(max_depth=2, n_estimators=20, missing=missing, n_jobs=1).fit(X, signal)
    model.extract_model_info(X[:300], NAMES, TYPES)
    effects = [item for group in model.vantor_effects_.values() for item in group.values()]
    for rows in (X[:300], X[300:]):
        total = model.vantor_intercept_ + sum(model.predict_effect(item["fidx"], rows) for item in effects)
        margin = model.estimator.predict(rows, output_margin=True)
        np.testing.assert_allclose(total, margin, rtol=20 * float(np.finfo(np.float32).eps), atol=1e-6)


def test_lightgbm_zero_as_missing_is_refused_naming_the_data_sets_columns():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 4))
    X[rng.random(400) < 0.3, 2] = 0.0
    y = X[:, 0] + 3 * (X[:, 2] == 0) + 0.5 * X[:, 2]
    model = VtLGBMRegressor(max_depth=2, n_estimators=30, zero_as_missing=True, verbose=-1, n_jobs=1).fit(X, y)
    with pytest.raises(ValueError, match=r"^Splits on \['x0', 'x2'\] send zeros as missing values"):
        InterpretEnsembleTree(model, feature_names=NAMES, feature_types=TYPES).fit(X)


@pytest.mark.parametrize("family", ["lightgbm", "catboost", "gradient boosting"])
def test_boosted_classifiers_effects_add_up_on_rows_they_are_sure_of(family):
    from vantor.models import VtCatBoostClassifier, VtGradientBoostingClassifier

    # Rows the booster is sure of, some beyond log-odds 16 where a probability of 1 - 1e-07 stops.
    rng = np.random.default_rng(6)
    X = rng.normal(size=(400, 4))
    y = (X[:, 0] + 0.5 * X[:, 1] > 0).astype(int)
    model = {
        "lightgbm": lambda: VtLGBMClassifier(max_depth=2, n_estimators=200, learning_rate=1.0, min_child_samples=5,
                                             verbose=-1, n_jobs=1),
        "catboost": lambda: VtCatBoostClassifier(depth=2, iterations=300, learning_rate=1.0, verbose=0,
                                                 thread_count=1, random_seed=0),
        "gradient boosting": lambda: VtGradientBoostingClassifier(max_depth=2, n_estimators=200, learning_rate=1.0,
                                                                  random_state=0),
    }[family]().fit(X, y)
    from vantor.testsuite.interpret.fanova.base import model_log_odds

    margin = model_log_odds(model, X)
    assert np.abs(margin).max() > 17
    model.extract_model_info(X, NAMES, TYPES)
    effects = [item for group in model.vantor_effects_.values() for item in group.values()]
    total = model.vantor_intercept_ + sum(model.predict_effect(item["fidx"], X) for item in effects)
    np.testing.assert_allclose(total, margin, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("later", [0.0, 1.0], ids=["constant", "absent level"])
@pytest.mark.parametrize("task", ["regression", "classification"])
def test_gaminet_gives_a_column_constant_over_its_rows_nothing(task, later):
    pytest.importorskip("torch")
    from vantor.models import VtGAMINetClassifier

    X = _rows(False, seed=3)
    X[:, 3] = 0.0  # a one-hot level none of the training rows holds
    signal = 1.5 * X[:, 0] + np.sin(2 * X[:, 1]) + 0.8 * X[:, 0] * X[:, 2]
    build = VtGAMINetRegressor if task == "regression" else VtGAMINetClassifier
    model = build(subnet_size_main_effect=(4,), subnet_size_interaction=(4,), max_epochs=(2, 2, 2), interact_num=6,
                  random_state=0)
    model.fit(X, signal if task == "regression" else (signal > 0).astype(int)).extract_model_info(NAMES)
    # No pair with the constant column is screened in (every other pair may be).
    assert model.interaction_list_ and all(3 not in pair for pair in model.interaction_list_)
    rows = _rows(False, seed=4, n=60)
    rows[:, 3] = later
    total = model.vantor_intercept_ + sum(model.predict_effect(item["fidx"], rows)
                                          for group in model.vantor_effects_.values() for item in group.values())
    from vantor.testsuite.interpret.fanova.base import model_log_odds

    raw = model.predict(rows) if task == "regression" else model_log_odds(model, rows)
    np.testing.assert_allclose(total, raw, rtol=0, atol=1e-5)
