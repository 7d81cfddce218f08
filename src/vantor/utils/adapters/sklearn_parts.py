"""scikit-learn's private parts the package builds on.

The models declare their settings' limits in scikit-learn's own constraint language, so that
`validate_parameter_constraints` refuses bad settings with the library's messages and its
estimator checks can read the limits; the search-CV wrappers derive from `BaseSearchCV`.
A logistic regression's one-row reads take its probabilities by the release's arithmetic on
rows already checked (`logistic_probabilities`), whose test compares them with `predict_proba`;
the conformal core cuts a split's positions as `train_test_split` cuts them, without its checks
(`train_test_positions`), whose test compares the two cuts.

The logistic regressions' settings as each release takes them are decided here as well: the
package and its users give a penalty's strength as `C` (or a cross-validated grid as `Cs`), which
releases from 1.10 on take as `alpha = 1 / C` (`alphas`) and warn about; `logistic_settings_of_release`
hands such a model to its fit in the release's own terms and gives it back as it was.
"""

import contextlib
import inspect
import math
import threading
import warnings
from functools import cache
from numbers import Integral, Real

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

__all__ = ["BaseSearchCV", "HasMethods", "Interval", "InvalidParameterError", "Options", "StrOptions",
           "constraint_parts", "estimator_constraints", "liblinear_kept", "logistic_cv_settings", "logistic_probabilities",
           "logistic_settings_of_release", "make_constraint", "validate_parameter_constraints"]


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


@cache
def _defaults(estimator_class):
    """The installed release's settings of `estimator_class` and their defaults."""
    return {name: parameter.default for name, parameter in inspect.signature(estimator_class).parameters.items()}


def _inverse(strength):
    # No penalty: C infinite, alpha zero.
    return 0.0 if strength == np.inf else 1.0 / strength


def _strength_in_release_terms(estimator):
    """The settings that give `estimator`'s `C` (or `Cs`) as the release's `alpha` (`alphas`),
    and the settings they replace; None where the release has no `alpha` or the strength was not
    set by `C` (or by a number of `Cs`), or set by both forms (the release refuses that at fit,
    in its own words)."""
    from sklearn.linear_model import LogisticRegression, LogisticRegressionCV

    kind = type(estimator)
    old, new = {LogisticRegression: ("C", "alpha"), LogisticRegressionCV: ("Cs", "alphas")}.get(kind, (None, None))
    defaults = _defaults(kind) if old else {}
    if new not in defaults or not isinstance(defaults.get(old), str):
        return None
    given, current = getattr(estimator, old), getattr(estimator, new)
    if isinstance(given, str) or not _at_default(current, defaults[new]):
        return None
    if old == "C":
        translated = _inverse(given)
    elif isinstance(given, Integral):
        return None  # a number of strengths: the release's grid of them, in its terms
    else:
        translated = [_inverse(value) for value in given]
    return {old: defaults[old], new: translated}, {old: given, new: current}


def _at_default(value, default):
    # As the release reads it: alpha equal to 1.0, alphas the whole number 10.
    if isinstance(default, Integral):
        return isinstance(value, Integral) and value == default
    return isinstance(value, Real) and value == default


@contextlib.contextmanager
def logistic_settings_of_release(estimator):
    """Within the block, a `LogisticRegression` whose strength is set by `C` (or a
    `LogisticRegressionCV` by `Cs`) holds it as the installed release takes it without warning:
    `alpha = 1 / C` (0 for an infinite C, no penalty) on releases that have `alpha`. The release
    fits the same model either way but for the last bit of the strength, which on badly scaled
    rows can move the solver's path within its tolerance. Afterwards, raised or not, the model
    holds its own settings again, keeping what the fit learned. Any other estimator, or a
    release without `alpha`, is left as it is."""
    change = _strength_in_release_terms(estimator)
    if change is None:
        yield estimator
        return
    translated, given = change
    _set(estimator, translated)
    try:
        yield estimator
    finally:
        _set(estimator, given)


def _set(estimator, settings):
    # Plain attributes, as `set_params` sets them, without its checks of nested names.
    for name, value in settings.items():
        setattr(estimator, name, value)


def logistic_cv_settings(Cs):
    """The settings of a `LogisticRegressionCV` over the strengths `Cs` on the installed release:
    `Cs` itself, with the fitted attributes of the releases to come (`use_legacy_attributes`
    False) where a release still asks for that choice; releases that dropped the choice give
    those attributes alone."""
    from sklearn.linear_model import LogisticRegressionCV

    settings = {"Cs": Cs}
    legacy = _defaults(LogisticRegressionCV).get("use_legacy_attributes", "deprecated")
    if legacy != "deprecated":
        settings["use_legacy_attributes"] = False
    return settings


@cache
def _liblinear_deprecated():
    import sklearn

    return tuple(int(part) for part in sklearn.__version__.split(".")[:2]) >= (1, 10)


# The process's warning filters are one list: two blocks that swap it in threads side by side
# would restore it out of order.
_FILTERS_SWAP = threading.Lock()


@contextlib.contextmanager
def liblinear_kept():
    """Within the block, the deprecation of the 'liblinear' solver (releases from 1.10 on) is not
    shown: for a model whose solver is fixed as 'liblinear', which no other solver fits alike,
    and which the release gives no setting to take without the warning. The caller's warning
    filters are as they were afterwards; blocks in several threads run one at a time, on the
    releases that warn alone (elsewhere the block changes nothing and holds no lock)."""
    if not _liblinear_deprecated():
        yield
        return
    with _FILTERS_SWAP, warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The solver 'liblinear' was deprecated", category=FutureWarning)
        yield


def train_test_positions(n, test_size, random_state):
    """The positions 0 .. n - 1 cut in two, (first part, held-out part), as
    `train_test_split(np.arange(n), test_size=test_size, random_state=random_state)` cuts them.

    For a seed (an integer) and a share (a Python or 64-bit float: the library refuses NumPy's
    others) or a count that leaves rows on both sides, the library's own cut: the held-out count
    is the share of n rounded up (or the count), and the parts are the two ends of the
    permutation of a `RandomState` of that seed, the held-out rows first; without the library's
    checks of every argument and its copies of the parts (half a millisecond a call). Any other
    argument goes to the library, which checks it and names what it takes.
    """
    kind = np.asarray(test_size).dtype.kind
    seeded = isinstance(random_state, Integral) and not isinstance(random_state, bool) and 0 <= random_state < 2**32
    held = None
    if seeded and isinstance(test_size, float) and 0 < test_size < 1:
        held = math.ceil(test_size * n)
    elif seeded and kind == "i" and 0 < test_size < n:
        held = int(test_size)
    if held is None or not 0 < held < n:
        from sklearn.model_selection import train_test_split

        return train_test_split(np.arange(n), test_size=test_size, random_state=random_state)
    order = np.random.RandomState(random_state).permutation(n)
    return order[held:], order[:held]
