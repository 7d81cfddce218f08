from unittest import mock

import numpy as np
import pytest
from sklearn.base import clone

from vantor.models import (
    VtClassifier,
    VtRegressor,
    VtSKLearnRegressor,
    vantor_arbitrary_classifier,
    vantor_arbitrary_regressor,
    vantor_sklearn_classifier,
    vantor_sklearn_regressor,
)

X = np.arange(6.0).reshape(3, 2)


def test_regressor_without_training_function():
    f = mock.Mock(return_value=np.array([1.0, 2.0, 3.0]))
    model = VtRegressor(f)
    assert model.__sklearn_is_fitted__() and model.hyperparameters == {} and model.name == "VtRegressor"
    # nothing but the constructor's arguments is set by the constructor
    assert set(vars(model)) == {"_name", "predict_function", "fit_function", "_hyperparameters"}
    assert model.predict(X).tolist() == [1.0, 2.0, 3.0]
    f.assert_called_once_with(X)
    with pytest.raises(ValueError, match=r"^The provided fit function is not callable\.$"):
        model.fit(X, [1, 2, 3])
    with pytest.raises(ValueError, match=r"^The provided predict function is not callable\.$"):
        VtRegressor(None).predict(X)


def test_hyperparameters_reach_both_functions():
    f, g = mock.Mock(), mock.Mock()
    model = VtRegressor(f, g, alpha=0.1)
    assert not hasattr(model, "is_fitted_")
    assert list(model.get_params().items()) == [
        ("predict_function", f), ("fit_function", g), ("name", None), ("alpha", 0.1)
    ]
    w = np.ones(3)
    assert model.fit(X, [1, 2, 3], w) is model and model.is_fitted_
    g.assert_called_once_with(X, [1, 2, 3], w, alpha=0.1)
    assert model.set_params(alpha=0.5, beta=2, name="m1") is model and model.name == "m1"
    model.predict(X)
    f.assert_called_with(X, alpha=0.5, beta=2)


def _predict(X, alpha=0.0):
    return X[:, 0] * alpha


def test_clone_keeps_functions_name_and_hyperparameters():
    model = VtRegressor(_predict, name="m", alpha=2.0)
    copied = clone(model)
    assert copied.get_params() == model.get_params() and copied.hyperparameters is not model.hyperparameters
    assert copied.predict(X).tolist() == [0.0, 4.0, 8.0]


def test_failing_training_keeps_the_state():
    model = VtClassifier(mock.Mock(), mock.Mock(side_effect=RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        model.fit(X, ["b", "a", "b"])
    assert model.classes_ == [0, 1]


def test_classifier():
    p = mock.Mock(return_value=np.array([[0.2, 0.8], [0.5, 0.5], [0.9, 0.1]]))
    g = mock.Mock()
    model = VtClassifier(p, g, alpha=0.1)
    assert model.classes_ == [0, 1] and model.__sklearn_is_fitted__()
    assert model.predict(X).tolist() == [1, 0, 0]
    p.assert_called_with(X)
    model.fit(X, ["b", "a", "b"])
    g.assert_called_once_with(X, ["b", "a", "b"], None, alpha=0.1)
    assert model.classes_.tolist() == ["a", "b"] and model.predict(X).tolist() == ["b", "a", "a"]
    with pytest.raises(ValueError, match=r"^The provided predict proba function is not callable\.$"):
        VtClassifier(None).predict_proba(X)


def test_factories():
    p, f, estimator = mock.Mock(), mock.Mock(), mock.Mock()
    classifier = vantor_arbitrary_classifier("c", p)
    assert isinstance(classifier, VtClassifier) and classifier.name == "c" and classifier.fit_function is None
    assert classifier.hyperparameters == {}
    regressor = vantor_arbitrary_regressor("r", f, fit_function=p)
    assert (regressor.name, regressor.predict_function, regressor.fit_function) == ("r", f, p)
    wrapped = vantor_sklearn_regressor("s", estimator)
    assert type(wrapped) is VtSKLearnRegressor and wrapped.estimator is estimator and wrapped.name == "s"
    assert vantor_sklearn_classifier("k", estimator).name == "k"


def test_model_file_keeps_a_lambda(tmp_path):
    model = VtRegressor(lambda X, shift=0: X[:, 0] + shift, shift=1.0)
    path = str(tmp_path / "m.pkl")
    model.save(path)
    assert model.load(path).predict(X).tolist() == [1.0, 3.0, 5.0]
