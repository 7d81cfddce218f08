"""Factories that bring user functions and outside estimators into the model zoo."""

from vantor.models.wrappers.arbitrary import VtClassifier, VtRegressor
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor


def vantor_arbitrary_regressor(name, predict_function, fit_function=None):
    """A `VtRegressor` named `name` over the given functions."""
    return VtRegressor(name=name, predict_function=predict_function, fit_function=fit_function)


def vantor_arbitrary_classifier(name, predict_proba_function, fit_function=None):
    """A `VtClassifier` named `name` over the given functions."""
    return VtClassifier(name=name, predict_proba_function=predict_proba_function, fit_function=fit_function)


def vantor_sklearn_regressor(name, estimator):
    """A `VtSKLearnRegressor` named `name` wrapping `estimator`."""
    return VtSKLearnRegressor(name=name, estimator=estimator)


def vantor_sklearn_classifier(name, estimator):
    """A `VtSKLearnClassifier` named `name` wrapping `estimator`."""
    return VtSKLearnClassifier(name=name, estimator=estimator)
