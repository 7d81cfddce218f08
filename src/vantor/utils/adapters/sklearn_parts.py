"""scikit-learn's private parts the package builds on.

The models declare their settings' limits in scikit-learn's own constraint language, so that
`validate_parameter_constraints` refuses bad settings with the library's messages and its
estimator checks can read the limits; the search-CV wrappers derive from `BaseSearchCV`.
"""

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
           "estimator_constraints", "make_constraint", "validate_parameter_constraints"]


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
