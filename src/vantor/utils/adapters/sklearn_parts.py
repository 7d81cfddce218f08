"""scikit-learn's private parts the package builds on.

The models declare their settings' limits in scikit-learn's own constraint language, so that
`validate_parameter_constraints` refuses bad settings with the library's messages and its
estimator checks can read the limits; the search-CV wrappers derive from `BaseSearchCV`.
A logistic regression's one-row reads take its probabilities by the release's arithmetic on
rows already checked (`logistic_probabilities`), whose test compares them with `predict_proba`.
"""

import numpy as np

from vantor.utils.adapters import part_changed

try:
    from sklearn.utils._param_validation import (HasMethods, Interval, InvalidParameterError, Options, StrOptions,
                                                 make_constraint, validate_parameter_constraints)
except ImportError as error:
    raise part_changed("scikit-learn", "sklearn.utils._param_validation", error) from None

try:
    from sklearn.model_selection._search import BaseSearchCV
except ImportError as error:
    raise part_changed("scikit-learn", "sklearn.model_selection._search.BaseSearchCV", error) from None

__all__ = ["BaseSearchCV", "HasMethods", "Interval", "InvalidParameterError", "Options", "StrOptions", "constraint_parts",
           "estimator_constraints", "logistic_probabilities", "make_constraint", "validate_parameter_constraints"]


def constraint_parts(made):
    """The constraints a compound constraint made by `make_constraint` ("random_state",
    "verbose", ...) is any of, or None for a constraint of one kind."""
    return getattr(made, "_constraints", None)


def estimator_constraints(estimator_class):
    """A copy of the limits a scikit-learn estimator class declares for its settings.

    Raises
    ------
    vantor.utils.adapters.LibraryPartChanged
        When the class declares none (a release that no longer keeps them there).
    """
    declared = getattr(estimator_class, "_parameter_constraints", None)
    if not isinstance(declared, dict):
        raise part_changed("scikit-learn", f"{estimator_class.__name__}._parameter_constraints",
                           "not a dict of constraints")
    return dict(declared)


def logistic_probabilities(estimator, values):
    """What a fitted `LogisticRegression`'s `predict_proba` gives on `values`, an array of
    float64 it would accept as it is (finite, its number of columns, no column names), computed
    by the release's own arithmetic without checking the array again: the linear scores, then
    the logistic function of a two-class model's score or the softmax of each row's scores.

    None when the estimator is not a plain `LogisticRegression` or scikit-learn dispatches to
    other array libraries: the caller then reads through `predict_proba` itself.
    """
    from scipy.special import expit
    from sklearn import get_config
    from sklearn.linear_model import LogisticRegression
    from sklearn.utils.extmath import softmax

    if type(estimator) is not LogisticRegression or get_config()["array_api_dispatch"]:
        return None
    coef = estimator.coef_
    scores = values @ (coef.T if coef.ndim == 2 else coef) + estimator.intercept_
    if scores.ndim > 1 and scores.shape[1] == 1:
        scores = scores.reshape(-1)
    if len(estimator.classes_) <= 2:
        probability = expit(scores, out=scores)
        return np.stack([1 - probability, probability], axis=1)
    return softmax(scores, copy=False)
