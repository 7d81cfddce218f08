import copy
import pickle

import catboost
import dill
import lightgbm
import numpy as np
import pandas as pd
import pytest
import sklearn.ensemble
import sklearn.tree
import xgboost
from sklearn.base import clone, is_classifier, is_regressor

from vantor.models import (
    VtCatBoostClassifier,
    VtCatBoostRegressor,
    VtDecisionTreeClassifier,
    VtDecisionTreeRegressor,
    VtGradientBoostingClassifier,
    VtGradientBoostingRegressor,
    VtLGBMClassifier,
    VtLGBMRegressor,
    VtRandomForestClassifier,
    VtRandomForestRegressor,
    VtXGBClassifier,
    VtXGBRegressor,
)
from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase

WRAPPERS = [
    (VtXGBRegressor, xgboost.XGBRegressor, {"max_depth": 2, "n_estimators": 5}),
    (VtXGBClassifier, xgboost.XGBClassifier, {"max_depth": 2, "n_estimators": 5}),
    (VtLGBMRegressor, lightgbm.LGBMRegressor, {"max_depth": 2, "n_estimators": 5, "verbose": -1}),
    (VtLGBMClassifier, lightgbm.LGBMClassifier, {"max_depth": 2, "n_estimators": 5, "verbose": -1}),
    (VtCatBoostRegressor, catboost.CatBoostRegressor, {"depth": 2, "iterations": 5, "verbose": 0,
                                                      "allow_writing_files": False}),
    (VtCatBoostClassifier, catboost.CatBoostClassifier, {"depth": 2, "iterations": 5, "verbose": 0,
                                                        "allow_writing_files": False}),
    (VtRandomForestRegressor, sklearn.ensemble.RandomForestRegressor, {"max_depth": 2, "n_estimators": 5}),
    (VtRandomForestClassifier, sklearn.ensemble.RandomForestClassifier, {"max_depth": 2, "n_estimators": 5}),
    (VtGradientBoostingRegressor, sklearn.ensemble.GradientBoostingRegressor, {"max_depth": 2, "n_estimators": 5}),
    (VtGradientBoostingClassifier, sklearn.ensemble.GradientBoostingClassifier, {"max_depth": 2, "n_estimators": 5}),
    (VtDecisionTreeRegressor, sklearn.tree.DecisionTreeRegressor, {"max_depth": 2}),
    (VtDecisionTreeClassifier, sklearn.tree.DecisionTreeClassifier, {"max_depth": 2}),
]
IDS = [wrapper.__name__ for wrapper, _, _ in WRAPPERS]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 3))
    y = X[:, 0] + X[:, 1] * X[:, 2]
    return X, y, (y > 0).astype(int)


@pytest.fixture(scope="module")
def fitted(data):
    X, y, labels = data
    models = {}
    for wrapper, _, params in WRAPPERS:
        models[wrapper.__name__] = wrapper(**params).fit(X, labels if is_classifier(wrapper()) else y)
    return models


@pytest.mark.parametrize("wrapper, outside, params", WRAPPERS, ids=IDS)
def test_construction_parameters_and_clone(wrapper, outside, params):
    model = wrapper(**params)
    assert type(model.estimator) is outside and model.name == wrapper.__name__
    params_read = model.get_params()
    assert params_read.pop("name") is None and "estimator" not in params_read
    assert str(params_read) == str(model.estimator.get_params())  # NaN defaults compare unequal
    assert wrapper("m1").name == "m1" and wrapper(name="m2", **params).name == "m2"
    named = wrapper(name="m", **params)
    copied = clone(named)
    assert type(copied) is wrapper and copied.name == "m" and clone(model).name == wrapper.__name__
    assert copied.estimator is not named.estimator and str(copied.get_params()) == str(named.get_params())
    estimator = model.estimator
    key = "depth" if "depth" in params else "max_depth"
    model.set_params(**{key: 1})
    assert model.get_params()[key] == 1 and model.estimator is estimator
    assert (is_classifier if "Classifier" in wrapper.__name__ else is_regressor)(model)
    assert issubclass(wrapper, FANOVATreeInterpretBase) != ("DecisionTree" in wrapper.__name__)


@pytest.mark.parametrize("wrapper, outside, params", WRAPPERS, ids=IDS)
def test_settings_changed_on_a_fitted_model_refit_as_a_fresh_one(wrapper, outside, params, data):
    X, y, labels = data
    target = labels if "Classifier" in wrapper.__name__ else y
    seed = {"random_seed": 0, "thread_count": 1} if "depth" in params else {"random_state": 0}
    key = "depth" if "depth" in params else "max_depth"
    model = wrapper(**params, **seed).fit(X, target)
    assert model.set_params(**{key: 1}, name="changed") is model
    assert model.get_params()[key] == 1 and model.name == "changed"
    fresh = wrapper(**{**params, key: 1}, **seed).fit(X, target)
    output = "predict_proba" if "Classifier" in wrapper.__name__ else "predict"
    np.testing.assert_array_equal(getattr(model.fit(X, target), output)(X), getattr(fresh, output)(X))


@pytest.mark.parametrize("wrapper", [w for w, _, _ in WRAPPERS], ids=IDS)
def test_fitted_wrappers_predict_and_forward(wrapper, fitted, data):
    X = data[0]
    model = fitted[wrapper.__name__]
    assert model.__sklearn_is_fitted__() or wrapper in (VtCatBoostRegressor, VtCatBoostClassifier)
    if is_classifier(model):
        proba = model.predict_proba(X)
        np.testing.assert_allclose(proba, model.estimator.predict_proba(X))
        np.testing.assert_array_equal(model.predict(X), np.asarray(model.classes_)[proba.argmax(axis=1)])
    else:
        np.testing.assert_allclose(model.predict(X), model.estimator.predict(X))
    assert model.n_features_in_ == 3 if hasattr(model.estimator, "n_features_in_") else True


def test_catboost_copies_keep_the_wrapper(fitted, data):
    X = data[0]
    model = fitted["VtCatBoostRegressor"]
    assert model.tree_count_ == 5
    for copied in (copy.deepcopy(model), dill.loads(dill.dumps(model)), pickle.loads(pickle.dumps(model))):
        assert type(copied) is VtCatBoostRegressor and copied.estimator is not model.estimator
        np.testing.assert_allclose(copied.predict(X), model.predict(X))


@pytest.mark.parametrize("wrapper, search", [(VtCatBoostClassifier, "grid_search"),
                                             (VtCatBoostRegressor, "randomized_search")])
def test_catboost_searches_fit_an_unfitted_wrapper(wrapper, search, data):
    X, y, labels = data
    target = labels if wrapper is VtCatBoostClassifier else y
    model = wrapper(iterations=5, verbose=0, thread_count=1)
    found = getattr(model, search)({"depth": [1, 2]}, X, target, cv=2, verbose=False, plot=False)
    assert found["params"]["depth"] in (1, 2) and model.predict(X).shape == (len(X),)


@pytest.mark.parametrize("wrapper", [w for w, _, _ in WRAPPERS if "CatBoost" not in w.__name__], ids=lambda w: w.__name__)
def test_text_and_date_columns_are_refused_naming_them(wrapper, data):
    X, y, labels = data
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    target = labels if is_classifier(wrapper()) else y
    for odd, expected in [({"t": ["u", "v"] * 60}, "Column 't' of X holds text \\(such as 'u'\\)"),
                          ({"d": pd.date_range("2020-01-01", periods=120)}, "Column 'd' of X holds dates or times")]:
        with pytest.raises(ValueError, match=expected):
            wrapper().fit(frame.assign(**odd), target)
    if is_regressor(wrapper()):
        with pytest.raises(ValueError, match="The target y holds text \\(such as 'p'\\)"):
            wrapper().fit(X, np.array(["p", "q"] * 60))
    if "LGBM" in wrapper.__name__:  # LightGBM takes pandas categories as they are
        wrapper(n_estimators=2, verbose=-1).fit(frame.assign(k=pd.Categorical(["u", "v"] * 60)), target)


def test_renamed_columns_are_refused_naming_both_lists(data):
    X, y, _ = data
    model = VtXGBRegressor(n_estimators=2).fit(pd.DataFrame(X, columns=["a", "b", "c"]), y)
    with pytest.raises(ValueError, match=r"expected \['a', 'b', 'c'\], got \['a', 'b', 'd'\]\.$"):
        model.predict(pd.DataFrame(X, columns=["a", "b", "d"]))


def test_catboost_takes_its_parameters_as_given():
    model = VtCatBoostRegressor("m1", depth=2)
    assert model.name == "m1" and model.get_params() == {"name": "m1", **catboost.CatBoostRegressor(depth=2).get_params()}
    assert "depth" not in VtCatBoostRegressor().get_params()


def test_lightgbm_regressor_drops_an_estimator_keyword():
    marker = object()
    model = VtLGBMRegressor(estimator=marker, n_estimators=10)
    assert isinstance(model.estimator, lightgbm.LGBMRegressor) and model.get_params()["n_estimators"] == 10
    assert marker not in model.get_params().values()


def test_outside_constructor_errors_propagate():
    with pytest.raises(TypeError):
        VtRandomForestRegressor(no_such_option=1)


class TestInterpret:
    def test_extraction_publishes_the_unwrappers_results(self, fitted, data, views, tiny_data):
        X = data[0]
        model = fitted["VtXGBRegressor"]
        model.extract_model_info(X=X, feature_names=["a", "b", "c"], feature_types=["numerical"] * 3)
        first = views.built[-1]
        assert first.model is model and first.purification is True
        assert model.vantor_effects_ is first.effects_ and model.vantor_intercept_ == first.intercept_
        assert model.predict_effect.__self__ is first
        view = model.interpret(tiny_data(X, ["a", "b", "c"]))
        # The interpretation keeps its own extraction; the model's export stays as it was.
        assert views.built[-1] is not first and view.export.vantor_effects_ is views.built[-1].effects_
        assert model.vantor_effects_ is first.effects_
        assert view.model is model and type(view).__name__ == "InterpretFANOVA"

    def test_failed_extraction_leaves_nothing(self, data, views):
        X, y, _ = data
        model = VtXGBRegressor(n_estimators=3).fit(X, y)
        with pytest.raises(ValueError, match=r"^Does not support max_depth > 2\.$"):
            model.extract_model_info(X=X, feature_names=["a", "b", "c"], feature_types=["numerical"] * 3)
        for attr in ("vantor_effects_", "vantor_intercept_", "predict_effect"):
            assert attr not in vars(model)
            with pytest.raises(AttributeError):
                getattr(model, attr)

    def test_decision_tree_view_stores_nothing(self, fitted, data, views, tiny_data):
        model = fitted["VtDecisionTreeClassifier"]
        dataset = tiny_data(data[0], ["a", "b", "c"])
        view = model.interpret(dataset)
        assert type(view).__name__ == "InterpretDecisionTree" and (view.model, view.dataset) == (model, dataset)
        assert not hasattr(model, "vantor_effects_") and model.tree_ is model.estimator.tree_


def test_lightgbm_reads_take_the_threads_their_work_is_worth_and_read_alike_on_any(monkeypatch):
    # A read's threads follow its rows times the trees times their depth, at most the setting
    # and the bound: a few rows of a large forest are worth two threads where as many rows of a
    # small one are not, and every count gives the same predictions.
    from vantor.models.wrappers.builtin.lightgbm import _read_keywords
    from vantor.utils.threads import bounded_threads

    monkeypatch.setenv("VANTOR_NUM_THREADS", "2")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 4))
    labels = (X[:, 0] + rng.normal(size=400) > 0).astype(int)
    large = VtLGBMClassifier(n_estimators=300, num_leaves=255, min_child_samples=2, verbose=-1).fit(X, labels)
    small = VtLGBMClassifier(n_estimators=3, max_depth=2, verbose=-1).fit(X, labels)
    assert _read_keywords(large, X) == {"num_threads": 2}
    assert _read_keywords(large, X[:2]) == _read_keywords(small, X) == {"num_threads": 1}
    booster, counts = large.estimator._Booster, []
    read = booster.predict
    monkeypatch.setattr(booster, "predict", lambda *args, **kwargs: counts.append(kwargs["num_threads"]) or read(
        *args, **kwargs))
    with bounded_threads(1):
        one = large.predict_proba(X)
    with bounded_threads(2):  # the read's own bound is sized by its work too
        assert np.array_equal(large.predict_proba(X), one)
    assert counts == [1, 2]
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    assert _read_keywords(large, X) == {"num_threads": 1}


@pytest.mark.parametrize("classes, settings", [(2, {}), (3, {}), (2, {"early_stopping_rounds": 2}),
                                               (2, {"verbosity": 0}), (3, {"objective": "multi:softmax"})])
def test_xgboost_reads_of_arrays_equal_the_estimators_own(classes, settings):
    # An array goes to the booster's read directly; it gives what the estimator's predict_proba
    # gives, to the bit, rows with NaN, frames and the best iteration of an early stop included.
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    labels = np.digitize(X[:, 0] + rng.normal(scale=0.5, size=300), [-0.5, 0.5][:classes - 1])
    fit = {"eval_set": [(X[200:], labels[200:])], "verbose": False} if "early_stopping_rounds" in settings else {}
    model = VtXGBClassifier(n_estimators=30, max_depth=3, **settings).fit(X[:200], labels[:200], **fit)
    rows = X.copy()
    rows[::7, 1] = np.nan
    for read in (rows, rows[:1], pd.DataFrame(rows, columns=[f"x{j}" for j in range(4)])):
        assert np.array_equal(model.predict_proba(read), model.estimator.predict_proba(read))
    if "early_stopping_rounds" in settings:
        assert model.estimator.best_iteration < 29


def test_lightgbm_fits_quietly_unless_asked(capfd):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(100, 3))
    # At its defaults LightGBM printed six [Info] lines and a [Warning] a tree on every fit.
    VtLGBMClassifier(n_estimators=5).fit(X, (X[:, 0] > 0).astype(int))
    VtLGBMRegressor(n_estimators=5, min_child_samples=60).fit(X, X[:, 0])
    assert "[LightGBM]" not in "".join(capfd.readouterr())
    VtLGBMClassifier(n_estimators=2, verbose=1).fit(X, (X[:, 0] > 0).astype(int))
    assert "[LightGBM] [Info]" in "".join(capfd.readouterr())


@pytest.mark.parametrize("classes, categorical, given", [(2, False, {}), (3, False, {}), (2, True, {}),
                                                        (2, False, {"thread_count": 1})])
def test_catboost_reads_equal_the_estimators_own(classes, categorical, given):
    # The classifier reads through the estimator's own pool building and model read; it gives
    # what the estimator's predict_proba gives, to the bit: rows with NaN, one row, a frame with
    # a categorical column, a read in another thread, and a model given its own thread count.
    import threading

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    labels = np.digitize(X[:, 0] + rng.normal(scale=0.5, size=300), [-0.5, 0.5][:classes - 1])
    rows = pd.DataFrame(X, columns=[f"x{j}" for j in range(4)])
    rows.iloc[::7, 1] = np.nan
    settings = {"cat_features": ["c"]} if categorical else {}
    if categorical:
        rows["c"] = np.where(X[:, 2] > 0, "up", "down")
    model = VtCatBoostClassifier(iterations=20, depth=3, verbose=0, allow_writing_files=False, **settings, **given)
    model.fit(rows[:200], labels[:200])
    reads = [rows, rows[:1]] + ([] if categorical else [rows.to_numpy(), rows.to_numpy()[:1]])
    for read in reads:
        assert np.array_equal(model.predict_proba(read), model.estimator.predict_proba(read))
    elsewhere = []
    worker = threading.Thread(target=lambda: elsewhere.append(model.predict_proba(reads[-1])))
    worker.start()
    worker.join()
    assert np.array_equal(elsewhere[0], model.estimator.predict_proba(reads[-1]))


@pytest.mark.parametrize("labels", [np.array(["yes", "no", "maybe"]), np.array([7, 3, 5]), np.array([1.0, -2.0, 0.0])])
def test_xgboost_classifier_fits_the_labels_positions_and_refuses_what_is_no_classes(labels):
    # The wrapper trains the library on the sorted labels' positions (its early-stop sets too)
    # and keeps the labels as given; the same model as the library fitted on those positions.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(240, 3))
    y = labels[np.digitize(X[:, 0], [-0.4, 0.4])]
    positions = np.searchsorted(np.sort(labels), y)
    settings = {"n_estimators": 8, "max_depth": 2, "n_jobs": 1, "early_stopping_rounds": 3}
    model = VtXGBClassifier(**settings).fit(X[:180], y[:180], eval_set=[(X[180:], y[180:])], verbose=False)
    library = xgboost.XGBClassifier(enable_categorical=False, **settings).fit(
        X[:180], positions[:180], eval_set=[(X[180:], positions[180:])], verbose=False)
    assert list(model.classes_) == sorted(labels)
    assert np.array_equal(model.predict_proba(X), library.predict_proba(X))
    assert np.array_equal(model.predict(X), np.sort(labels)[library.predict(X)])
    refused = [(None, "requires y to be passed"), (np.full(240, labels[0]), "one class"),
               (rng.normal(size=240), "Unknown label type")]
    for target, message in refused:
        with pytest.raises(ValueError, match=message):
            VtXGBClassifier(**settings).fit(X, target)
    with pytest.warns(Warning, match="column-vector y"):
        column = VtXGBClassifier(n_estimators=3, n_jobs=1).fit(X, y.reshape(-1, 1))
    assert np.array_equal(column.classes_, np.sort(labels))


def test_xgboost_categorical_columns_follow_the_setting_as_set_later():
    X = pd.DataFrame({"c": pd.Categorical(["a", "b", "c"] * 40), "n": np.arange(120.0)})
    y = np.arange(120) % 2
    model = VtXGBClassifier(n_estimators=3, n_jobs=1)
    with pytest.raises(ValueError, match="Column 'c' of X is categorical"):
        model.fit(X, y)
    model.set_params(enable_categorical=True, tree_method="hist")
    assert list(model.fit(X, y).classes_) == [0, 1]
