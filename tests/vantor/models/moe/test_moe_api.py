"""The public mixture-of-experts estimators over the real boosting libraries and the model contract."""

import pickle

import numpy as np
import pandas as pd
import pytest
from catboost import CatBoostClassifier
from lightgbm import LGBMRegressor
from scipy.special import expit
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from xgboost import XGBRegressor

from vantor.models import (
    VtCatBoostClassifier,
    VtLGBMClassifier,
    VtLGBMRegressor,
    VtMoEClassifier,
    VtMoERegressor,
    VtXGBClassifier,
    VtXGBRegressor,
    moe,
)
from vantor.testsuite.interpret.moe import InterpretMoeFANOVA

FEATURES = ["a", "b", "c", "d"]
QUIET = {"xgboost": {}, "lightgbm": {"verbose": -1}, "catboost": {"verbose": 0, "allow_writing_files": False}}
WRAPPERS = {
    "xgboost": (VtXGBRegressor, VtXGBClassifier),
    "lightgbm": (VtLGBMRegressor, VtLGBMClassifier),
    "catboost": (None, VtCatBoostClassifier),
}


def _frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 4)), columns=FEATURES)
    frame["y"] = np.where(frame["a"] > 0, 2 * frame["b"], -frame["c"]) + rng.normal(scale=0.1, size=n)
    frame["label"] = (frame["y"] > 0).astype(int)
    return frame


@pytest.fixture(scope="module")
def datasets(task_datasets):
    return task_datasets(_frame(), "moe")


@pytest.fixture(scope="module")
def fitted(datasets):
    models = {}
    for task, cls in (("Regression", VtMoERegressor), ("Classification", VtMoEClassifier)):
        X, y, _ = datasets[task].get_X_y_data(dataset="train")
        models[task] = cls(name=f"moe-{task}", n_clusters=3, n_estimators=10, max_depth=2).fit(X, y)
    return models


def test_defaults_and_expert_families():
    model = VtMoERegressor()
    assert (model.n_clusters, model.cluster_method, model.calibration, model.cv) == (10, "kmeans", True, 3)
    assert model.name == "VtMoERegressor" and model.n_jobs == -1 and model.expert == "xgboost"
    assert type(model.estimator) is VtXGBRegressor and not model.__sklearn_is_fitted__()
    template = model.estimator.get_params()
    # the library's defaults, but for categorical columns, which the wrappers leave off unless told
    assert template.pop("name") is None and template == XGBRegressor(enable_categorical=False).get_params()
    template = VtMoERegressor(None, 2, "kmeans", None, True, 3, None, None, None, 300, 2, 100, 5, "lightgbm",
                              n_estimators=7).estimator
    assert type(template) is VtLGBMRegressor and template.name == "VtLGBMRegressor"
    assert type(template.estimator) is LGBMRegressor and template.estimator.n_estimators == 7
    cat = VtMoEClassifier(expert="catboost", depth=3).estimator
    assert type(cat) is VtCatBoostClassifier and type(cat.estimator) is CatBoostClassifier
    assert cat.estimator.get_params()["depth"] == 3
    for bad in ("XGBoost", "xgb", "sklearn"):
        with pytest.raises(ValueError, match=r"\['xgboost', 'lightgbm', 'catboost'\]"):
            VtMoEClassifier(expert=bad).fit(np.zeros((4, 1)), [0, 1, 0, 1])
    # The library's own refusal passes through.
    with pytest.raises(TypeError):
        VtMoEClassifier(expert="catboost", not_a_catboost_argument=1)


@pytest.mark.parametrize("expert", ["xgboost", "lightgbm", "catboost"])
def test_classifier_over_each_family(datasets, expert):
    X, y, _ = datasets["Classification"].get_X_y_data(dataset="train")
    labels = np.array(["no", "yes"])[y.astype(int)]
    model = VtMoEClassifier(n_clusters=3, expert=expert, n_estimators=10, **QUIET[expert]).fit(X, labels)
    assert list(model.estimators_) == list(model.pr_estimators_) == ["0", "1", "2"]
    assert all(type(e) is WRAPPERS[expert][1] for e in model.estimators_.values())
    assert list(model.classes_) == ["no", "yes"]
    logit = model._decision_function(X)
    # The mixture weights the experts' log-odds, not their probabilities.
    gates = np.column_stack([g.predict_proba(X)[:, -1] for g in model.pr_estimators_.values()])
    experts = np.column_stack([e.decision_function(X) for e in model.estimators_.values()])
    np.testing.assert_allclose(logit, (gates * experts).sum(axis=1) / gates.sum(axis=1))
    proba = model.predict_proba(X)
    np.testing.assert_allclose(proba[:, 1], expit(logit))
    assert set(model.predict(X)) <= {"no", "yes"}


def test_catboost_experts_fit_repeatedly_on_two_threads(datasets):
    X, y, _ = datasets["Regression"].get_X_y_data(dataset="train")
    first = None
    for _ in range(3):
        model = VtMoERegressor(n_clusters=4, expert="catboost", iterations=10, **QUIET["catboost"])
        model.n_jobs = 2
        prediction = model.fit(X, y).predict(X)
        assert list(model.estimators_) == ["0", "1", "2", "3"]
        if first is None:
            first = prediction
        np.testing.assert_allclose(prediction, first)


def test_probabilities_and_refusals(fitted):
    for cls in (VtMoERegressor, VtMoEClassifier):
        model = cls(n_estimators=5)
        calls = [model.predict] if cls is VtMoERegressor else [model.predict, model.predict_proba,
                                                               model.decision_function]
        for call in calls:
            with pytest.raises(NotFittedError):
                call(np.zeros((2, 4)))
    X = np.zeros((3, 4))
    X[1, 2] = np.inf
    for model in fitted.values():
        with pytest.raises(ValueError):
            model.predict(X)
    with pytest.raises(ValueError, match="3 classes"):
        VtMoEClassifier(n_estimators=5).fit(np.random.default_rng(0).normal(size=(60, 2)), np.arange(60) % 3)
    extreme = VtMoEClassifier()
    extreme._decision_function = lambda X: np.array([-100.0, 0.0, 100.0])
    proba = extreme._predict_proba(None)
    assert np.isfinite(proba).all()
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(proba[1], [0.5, 0.5])


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_clone_pickle_save_load_and_calibration(fitted, datasets, task, tmp_path):
    model = fitted[task]
    X_test, y_test, _ = datasets[task].get_X_y_data(dataset="test")
    path = str(tmp_path / "moe.pkl")
    model.save(path)
    for copy in (pickle.loads(pickle.dumps(model)), model.load(path)):
        np.testing.assert_array_equal(copy.predict(X_test), model.predict(X_test))
    twin = clone(model)
    assert not twin.__sklearn_is_fitted__() and twin.estimator.estimator.max_depth == 2
    X, y, _ = datasets[task].get_X_y_data(dataset="train")
    np.testing.assert_allclose(twin.fit(X, y).predict(X_test), model.predict(X_test))
    calibrated = pickle.loads(pickle.dumps(model))
    if task == "Classification":
        calibrated.calibrate_proba(X_test, y_test)
        assert calibrated.calibrator_ is not None
        np.testing.assert_allclose(calibrated.predict_proba(X_test).sum(axis=1), 1.0)
    else:
        calibrated.calibrate_interval(X_test, y_test, alpha=0.2)
        band = calibrated.predict_interval(X_test)
        assert band.shape == (len(X_test), 2) and (band[:, 0] <= band[:, 1]).all()


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_model_zoo_ranks_the_mixture(datasets, task, zoo_board):
    mixture, single = (VtMoERegressor, VtXGBRegressor) if task == "Regression" else (VtMoEClassifier, VtXGBClassifier)
    board, metric = zoo_board(datasets[task], [mixture(name="moe", n_clusters=2, n_estimators=10),
                                               single(name="xgb", n_estimators=10)], f"moe-zoo-{task}")
    assert sorted(board.index) == ["moe", "xgb"] and np.isfinite(board[metric].astype(float)).all()


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_interpret_reads_every_expert(fitted, datasets, task):
    model, ds = fitted[task], datasets[task]
    interpreter = model.interpret(ds)
    assert isinstance(interpreter, InterpretMoeFANOVA)
    fi = interpreter.run_fi(dataset="test")
    assert list(fi.value) == ["0", "1", "2"]
    weights = interpreter.run_local_moe_weights(dataset="test", sample_index=1)
    assert weights.key == "interpret_local_moe_weights" and list(weights.value["name"]) == ["0", "1", "2"]
    assert weights.value["weight"].sum() == pytest.approx(1.0)
    clusters = interpreter.run_cluster_analysis(dataset="test")
    assert clusters.key == "interpret_cluster_analysis" and set(clusters.value) <= {0, 1, 2}
    np.testing.assert_array_equal(clusters.value[next(iter(clusters.value))]["center"].shape, (4,))


def test_ltc_mixture_has_no_cluster_analysis(datasets):
    ds = datasets["Regression"]
    X, y, _ = ds.get_X_y_data(dataset="train")
    model = VtMoERegressor(n_clusters=2, cluster_method="ltc", n_estimators=5, max_depth=2, ltc_baseline_n_estimators=10,
                           ltc_n_estimators=10).fit(X, y)
    interpreter = model.interpret(ds)
    with pytest.raises(AttributeError, match="centroids"):
        interpreter.run_cluster_analysis(dataset="test")
    assert len(interpreter.run_local_moe_weights().value["name"]) == len(model.estimators_)


def test_package_exports():
    assert moe.__all__ == ["VtMoERegressor", "VtMoEClassifier"]
