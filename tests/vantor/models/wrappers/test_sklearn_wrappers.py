import copy
import pickle
import warnings

import dill
import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone, is_classifier, is_regressor
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.tree import DecisionTreeRegressor

from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor


class NoWeights(BaseEstimator):
    """A regressor whose fit takes no weights."""

    def fit(self, X, y):
        self.mean_ = float(np.mean(y))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)


class OddFit(BaseEstimator):
    def fit(self, data, y, sample_weight=None):
        return self


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 2))
    return X, X[:, 0] * 2 + rng.normal(scale=0.1, size=60)


class TestParameters:
    def test_get_params_is_name_and_estimator(self):
        estimator = Ridge()
        unnamed = VtSKLearnRegressor(estimator=estimator)
        assert unnamed.get_params() == {"name": None, "estimator": estimator}
        assert unnamed.name == "VtSKLearnRegressor" and clone(unnamed).get_params()["name"] is None
        assert VtSKLearnRegressor(estimator, name="rf").get_params(deep=False)["name"] == "rf"

    def test_set_params_routes_name_estimator_and_the_rest(self):
        first, second = DecisionTreeRegressor(), DecisionTreeRegressor()
        model = VtSKLearnRegressor(first)
        assert model.set_params() is model
        model.set_params(name="a", estimator=second, max_depth=3)
        assert (model.name, model.estimator, second.max_depth, first.max_depth) == ("a", second, 3, None)
        with pytest.raises(ValueError, match="Invalid parameter 'estimator'"):
            model.set_params(estimator__max_depth=2)
        model.set_params(name=None)
        assert model.name == "VtSKLearnRegressor"

    def test_clone_keeps_name_and_hyperparameters(self):
        model = VtSKLearnRegressor(Ridge(alpha=2), name="r")
        copied = clone(model)
        assert copied.name == "r" and copied.estimator.alpha == 2 and copied.estimator is not model.estimator
        assert clone(VtSKLearnRegressor(Ridge())).name == "VtSKLearnRegressor"

    def test_estimator_type(self):
        assert is_regressor(VtSKLearnRegressor(Ridge())) and is_classifier(VtSKLearnClassifier(LogisticRegression()))


class TestFitting:
    def test_fit_forwards_and_returns_the_wrapper(self, data):
        X, y = data
        model = VtSKLearnRegressor(Ridge())
        assert not model.__sklearn_is_fitted__() and not hasattr(model, "coef_")
        assert model.fit(X, y, sample_weight=np.ones(60)) is model
        assert model.__sklearn_is_fitted__() and model.coef_.shape == (2,)
        # Beside the estimator, only the record of what it was fitted on.
        assert set(vars(model)) == {"_name", "estimator", "fitted_on_"}
        np.testing.assert_array_equal(model.predict(X), model.estimator.predict(X))
        assert model.score(X, y) > 0.9

    def test_retry_without_weights(self, data):
        X, y = data
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert VtSKLearnRegressor(NoWeights()).fit(X, y).mean_ == pytest.approx(np.mean(y))
            # a fit without a sample_weight parameter is called without them
            assert VtSKLearnRegressor(NoWeights()).fit(X, y, sample_weight=np.ones(60)).mean_ == pytest.approx(
                np.mean(y))
        with pytest.raises(TypeError):
            VtSKLearnRegressor(OddFit()).fit(X, y)

    @pytest.mark.parametrize("weights, message", [
        (np.zeros(60), "sums to zero"), (-np.ones(60), "non-negative"), (np.ones(59), "one per row"),
        (np.r_[np.ones(59), np.inf], "finite"),
    ])
    @pytest.mark.parametrize("estimator", [Ridge(), NoWeights()])
    def test_invalid_weights_are_refused_before_any_fit(self, data, weights, message, estimator):
        X, y = data
        model = VtSKLearnRegressor(clone(estimator))
        with pytest.raises(ValueError, match=message):
            model.fit(X, y, sample_weight=weights)
        assert not model.__sklearn_is_fitted__()

    def test_is_fitted_never_raises(self):
        assert VtSKLearnRegressor(object()).__sklearn_is_fitted__() is False

    def test_classifier_labels_come_from_the_estimator(self):
        X = np.array([[0.0], [1.0], [2.0], [3.0]])
        model = VtSKLearnClassifier(LogisticRegression()).fit(X, np.array(["lo", "lo", "hi", "hi"]))
        assert model.classes_.tolist() == ["hi", "lo"]
        assert model.predict(X).tolist() == ["lo", "lo", "hi", "hi"]
        np.testing.assert_array_equal(model.predict_proba(X), model.estimator.predict_proba(X))


class TestAttributeForwarding:
    def test_missing_attribute_is_the_estimators_error(self):
        with pytest.raises(AttributeError, match="Ridge"):
            VtSKLearnRegressor(Ridge()).coef_

    def test_no_forwarding_without_estimator_or_for_special_names(self):
        bare = VtSKLearnRegressor.__new__(VtSKLearnRegressor)
        for attr in ("estimator", "coef_", "__deepcopy__"):
            with pytest.raises(AttributeError):
                getattr(bare, attr)
        assert not hasattr(VtSKLearnRegressor(Ridge()), "__deepcopy__")

    def test_copies_are_wrappers(self, data):
        X, y = data
        model = VtSKLearnRegressor(Ridge(), name="r").fit(X, y)
        for copied in (copy.deepcopy(model), pickle.loads(pickle.dumps(model)), dill.loads(dill.dumps(model))):
            assert type(copied) is VtSKLearnRegressor and copied.name == "r"
            np.testing.assert_array_equal(copied.predict(X), model.predict(X))


def _pipelines():
    from sklearn.compose import ColumnTransformer, TransformedTargetRegressor
    from sklearn.model_selection import GridSearchCV
    from sklearn.neighbors import KNeighborsRegressor
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder, StandardScaler

    columns = ColumnTransformer([("scale", StandardScaler(), ["a", "b"]), ("code", OneHotEncoder(), ["kind"])])
    return {
        "pipeline": (make_pipeline(StandardScaler(), Ridge()), "ridge"),
        "search": (GridSearchCV(make_pipeline(StandardScaler(), Ridge()), {"ridge__alpha": [0.1, 1.0]}, cv=2), "ridge"),
        "target transform": (TransformedTargetRegressor(make_pipeline(StandardScaler(), Ridge()), func=np.exp,
                                                        inverse_func=np.log, check_inverse=False), "ridge"),
        "columns in a pipeline": (make_pipeline(columns, Ridge()), "ridge"),
        "no weights in the last step": (make_pipeline(StandardScaler(), KNeighborsRegressor()), None),
    }


@pytest.fixture(scope="module")
def table():
    import pandas as pd

    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"a": rng.normal(size=80), "b": rng.normal(size=80),
                          "kind": rng.choice(["x", "y"], size=80)})
    return frame, frame["a"] * 0.3 + (frame["kind"] == "x") * 0.2 + 1.0


class TestPipelines:
    @pytest.mark.parametrize("case", list(_pipelines()))
    def test_fit_predict_clone_pickle_and_weights(self, table, case):
        X, y = table
        estimator, weighted_step = _pipelines()[case]
        if case != "columns in a pipeline":
            X = X[["a", "b"]]
        model = VtSKLearnRegressor(estimator).fit(X, y)
        prediction = model.predict(X)
        assert prediction.shape == (80,) and np.all(np.isfinite(prediction))
        np.testing.assert_allclose(pickle.loads(pickle.dumps(model)).predict(X), prediction)
        np.testing.assert_allclose(clone(model).fit(X, y).predict(X), prediction)
        # Weights reach the last step: zero weight on half the rows changes the fit.
        weights = np.r_[np.ones(40), np.zeros(40)] + 1e-9
        if weighted_step is None:
            with pytest.raises(ValueError, match="last step 'kneighborsregressor' .*KNeighborsRegressor"):
                clone(model).fit(X, y, sample_weight=weights)
            return
        weighted = clone(model).fit(X, y, sample_weight=weights).predict(X)
        assert not np.allclose(weighted, prediction)
        np.testing.assert_allclose(clone(model).fit(X, y, sample_weight=np.ones(80)).predict(X), prediction)
