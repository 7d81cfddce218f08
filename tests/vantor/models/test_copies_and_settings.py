"""A shallow copy of a fitted model is a model of its own, and a setting that changes nothing it
learns (how it reports, the value it has already) keeps its fit, for every public model class."""

import copy

import numpy as np
import pytest
from sklearn.base import clone, is_classifier
from test_estimator_checks import ESTIMATORS

import vantor.models as vm
from vantor.utils.fitted_on import check_settings_unchanged


def _callable_regressor():
    return vm.VtRegressor(predict_function=lambda X, scale: scale * X[:, 0],
                          fit_function=lambda X, y, w, scale: None, scale=1.0)


def _callable_classifier():
    return vm.VtClassifier(predict_proba_function=lambda X: 1 / (1 + np.exp(-X[:, 0])),
                           fit_function=lambda X, y, w: None)


MODELS = {type(estimator).__name__: (lambda estimator=estimator: clone(estimator)) for estimator, _ in ESTIMATORS}
MODELS.update(VtRegressor=_callable_regressor, VtClassifier=_callable_classifier)


def _fitted(name, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(120, 3))
    y = X[:, seed % 3] + 0.3 * rng.normal(size=120)
    model = MODELS[name]()
    if is_classifier(model):
        y = (y > 0).astype(int)
    return model.fit(X, y), X, y


def _read(model, X):
    return model.predict_proba(X) if is_classifier(model) else model.predict(X)


@pytest.mark.parametrize("name", list(MODELS))
def test_a_fit_of_a_shallow_copy_leaves_the_original_as_it_was(name):
    model, X, y = _fitted(name)
    before = _read(model, X)
    _, X_other, y_other = _fitted(name, seed=1)
    twin = copy.copy(model)
    twin.fit(X_other, y_other)
    np.testing.assert_array_equal(_read(model, X), before)
    check_settings_unchanged(model)


@pytest.mark.parametrize("name", list(MODELS))
def test_the_same_settings_and_a_reporting_setting_keep_the_fit(name):
    model, X, _ = _fitted(name)
    before = _read(model, X)
    model.set_params(**model.get_params(deep=False))
    check_settings_unchanged(model)
    np.testing.assert_array_equal(_read(model, X), before)
    params = model.get_params()
    reporting = next((key for key in ("verbose", "verbosity") if key in params), None)
    if reporting is not None:
        model.set_params(**{reporting: (not params[reporting]) if isinstance(params[reporting], bool)
                            else int(not params[reporting])})
        check_settings_unchanged(model)
        np.testing.assert_array_equal(_read(model, X), before)


@pytest.mark.parametrize("name", ["VtCatBoostRegressor", "VtCatBoostClassifier"])
def test_catboost_keeps_its_fit_for_settings_of_how_it_runs_only(name, tmp_path):
    model, X, _ = _fitted(name)
    before = _read(model, X)
    for run_only in ({"thread_count": 2}, {"thread_count": -1}, {"logging_level": "Silent"},
                     {"train_dir": str(tmp_path), "allow_writing_files": False}, {"name": "renamed", "verbose": 0}):
        model.set_params(**run_only)
        check_settings_unchanged(model)
        np.testing.assert_array_equal(_read(model, X), before)
    assert model.name == "renamed" and "thread_count" not in model.estimator.get_params()
    # A setting of what it learns leaves a model to fit anew, as CatBoost takes no setting of a fitted one.
    model.set_params(depth=3)
    with pytest.raises(ValueError, match="'renamed' instance is not fitted yet|'depth' of the model 'renamed' changed"):
        _read(model, X)
    assert not model.estimator.is_fitted()
