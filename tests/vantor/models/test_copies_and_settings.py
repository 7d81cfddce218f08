"""A shallow copy of a fitted model is a model of its own, and a setting that changes nothing it
learns (how it reports, the value it has already) keeps its fit, for every public model class."""

import copy

import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, clone, is_classifier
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


class _Listed(ClassifierMixin, BaseEstimator):
    """A classifier whose settings are a list, a mapping holding a list, and an estimator."""

    def __init__(self, weights=None, options=None, inner=None):
        self.weights, self.options, self.inner = weights, options, inner

    def fit(self, X, y):
        self.classes_, self.n_features_in_ = np.unique(y), np.shape(X)[1]
        return self

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-np.asarray(X, dtype=float)[:, 0]))
        return np.column_stack([1 - p, p])


def _listed():
    from sklearn.linear_model import LogisticRegression

    return vm.VtSKLearnClassifier(_Listed(weights=[1.0, 2.0], options={"k": 1, "steps": [3]},
                                          inner=LogisticRegression(C=1.0)))


def _catboost_depth(model):
    model.estimator._init_params["depth"] = 5


# A change after a read that found the settings as fitted: the model, what it does, and the
# setting a refusal names (None where the settings are the fit's by value).
CHANGES_AFTER_A_READ = {
    "a list's entry in place": (_listed, lambda m: m.estimator.weights.__setitem__(0, 5.0), "estimator"),
    "a mapping's entry in place": (_listed, lambda m: m.estimator.options.update(k=2), "estimator"),
    "an entry added to a mapping": (_listed, lambda m: m.estimator.options.update(new=0), "estimator"),
    "a list inside a mapping": (_listed, lambda m: m.estimator.options["steps"].append(4), "estimator"),
    "a held estimator's setting": (_listed, lambda m: setattr(m.estimator.inner, "C", 0.5), "estimator"),
    "a plain setting": (_listed, lambda m: setattr(m.estimator, "weights", None), "estimator"),
    "an equal list in place of the list": (_listed, lambda m: setattr(m.estimator, "weights", [1.0, 2.0]), None),
    "an equal estimator in place of the held one": (
        _listed, lambda m: setattr(m.estimator, "inner", clone(m.estimator.inner)), None),
    "CatBoost's settings mapping in place": (lambda: vm.VtCatBoostClassifier(
        iterations=5, depth=2, verbose=0, thread_count=1, allow_writing_files=False), _catboost_depth, "depth"),
}


@pytest.mark.parametrize("change", list(CHANGES_AFTER_A_READ))
def test_a_change_after_a_read_that_found_the_settings_unchanged_is_seen_at_the_next(change):
    from vantor.utils.fit_record import record_of
    from vantor.utils.fit_settings import settings_held

    build, do, named = CHANGES_AFTER_A_READ[change]
    X = np.random.default_rng(0).normal(size=(60, 3))
    model = build().fit(X, (X[:, 0] > 0).astype(int))
    before = model.predict_proba(X)
    # the next read's check is answered by the places the last one found as fitted
    assert settings_held(model, record_of(model))
    do(model)
    if named is None:
        np.testing.assert_array_equal(model.predict_proba(X), before)
        assert settings_held(model, record_of(model))
        return
    for _ in range(2):  # and again: a refused read holds nothing for the next
        with pytest.raises(ValueError, match=f"settings '{named}' of the model .* changed since its fit"):
            model.predict_proba(X)


def test_the_check_of_a_models_settings_keeps_no_estimator_it_no_longer_holds():
    import gc
    import weakref

    model = _listed()
    X = np.random.default_rng(0).normal(size=(60, 3))
    model.fit(X, (X[:, 0] > 0).astype(int)).predict_proba(X)
    held, inner = weakref.ref(model.estimator), weakref.ref(model.estimator.inner)
    model.set_params(estimator=clone(model.estimator))
    gc.collect()
    assert held() is None and inner() is None
