"""The contract every model of vantor follows: naming, fit inputs, predictions, calibration and
the model file.

`ModelBaseRegressor` and `ModelBaseClassifier` fix the prediction entry points that tests, the
model zoo and comparisons call; a concrete model supplies the hook `_predict` or
`_predict_proba` and derives from the matching mixin first (`BoundRegressorMixin`,
`BoundClassifierMixin`: scikit-learn's, with a bounded `score`), so the library reads its
estimator type from the mixin's tags.
"""

import contextlib
import contextvars
import copy
import functools
import inspect
import threading
from numbers import Integral, Number, Real

import dill
import numpy as np
import sklearn
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, is_classifier, is_regressor
from sklearn.preprocessing import LabelBinarizer
from sklearn.utils import get_tags
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from vantor.utils import conformal
from vantor.utils.adapters.lightgbm_parts import held_boosters
from vantor.utils.adapters.sklearn_parts import (HasMethods, Interval, InvalidParameterError, Options, StrOptions,
                                                 constraint_parts, make_constraint, validate_parameter_constraints)
from vantor.utils.fast_paths import does_the_work_of
from vantor.utils.helper import dump_replacing
from vantor.utils.interrupts import raising_deferred
from vantor.utils.fit_record import RECORD, check_settings_unchanged, note_calibration, note_fit
from vantor.utils.state import changes_state
from vantor.utils.threads import bounds_threads

_NOT_CALIBRATED = "Run fit_conformal first to fit the conformal prediction model."
_LOGIT_FLOOR = 1e-07
_LOGIT_CEILING = 0.9999999


#: The largest value of a C ``int``, the type most integer settings reach in the libraries and
#: the compiled core: every integer setting is bounded by it, so none overflows there.
C_INT_MAX = 2**31 - 1
#: The most rounds, epochs, trees or passes one fit runs: beyond it a fit would run for hours
#: with no way to stop it but ending the process.
MOST_ROUNDS = 100_000


def at_least(bound, most=C_INT_MAX):
    """The integers from `bound` up to `most` (a C int's largest value), as a setting's limit."""
    return whole_between(bound, most)


def rounds(bound=1):
    """A count of rounds, epochs, trees or passes a fit runs: from `bound` up to `MOST_ROUNDS`."""
    return whole_between(bound, MOST_ROUNDS)


def whole_between(low, high):
    """The integers from `low` to `high`, both included, as a setting's limit."""
    if low == high:  # scikit-learn's intervals are never a single point
        return Options(Integral, {low})
    return Interval(Integral, low, high, closed="both")


#: The largest size of a real setting that has no range of its own (a penalty, a scale, a
#: threshold): past it the families' arithmetic (in float32 for the networks) overflows or
#: loses every digit of the data, and a fit runs on values it cannot use.
LARGEST_REAL = 1e10
#: The largest learning rate (step size) a family takes: a step ten times the gradient's
#: already overshoots every loss the families fit; larger ones only make the fit diverge.
LARGEST_RATE = 10.0


def reals_up_to(low, high=LARGEST_REAL, closed="right"):
    """The real numbers from `low` (excluded, unless `closed` is "both" or "left") up to `high`
    (excluded unless `closed` is "both" or "right"), as a setting's limit."""
    return Interval(Real, low, high, closed=closed)


# Limits the families' settings share; NaN and infinities are refused by each.
POSITIVE = reals_up_to(0)
NON_NEGATIVE = reals_up_to(0, closed="both")
SHARE = Interval(Real, 0, 1, closed="neither")
SHARE_FROM_ZERO = Interval(Real, 0, 1, closed="left")
AUTO = StrOptions({"auto"})
# Any number of at most `LARGEST_REAL` in size.
FINITE = reals_up_to(-LARGEST_REAL, closed="both")
# A learning rate (step size): above zero, at most `LARGEST_RATE`.
RATE = reals_up_to(0, LARGEST_RATE)
RATE_FROM_ZERO = reals_up_to(0, LARGEST_RATE, closed="both")
NAME = [None, str]
N_JOBS = [None, Interval(Integral, -C_INT_MAX, C_INT_MAX, closed="both")]
# A seed of NumPy's and PyTorch's global generators, which take no generator object.
GLOBAL_SEED = [Interval(Integral, 0, 2**32 - 1, closed="both")]
# A model the family builds on (fitted or not), known by what it can do.
PREDICTOR = HasMethods(["fit", "predict"])


_NUMBER_TYPES = (Integral, Real, int, float, Number)


def _is_bool(value):
    return isinstance(value, (bool, np.bool_))


def takes_bool(constraints):
    """Whether a bool is one of the values `constraints` mean, not a number they happen to take.

    scikit-learn's limits read True as the integer 1 (a bool is an `Integral`); a setting meant
    as a number must refuse it, while "boolean", "verbose" and the like take it.
    """
    listed = constraints if isinstance(constraints, list) else [constraints]
    return any(_made_takes_bool(make_constraint(constraint)) for constraint in listed)


def _made_takes_bool(made):
    inner = constraint_parts(made)
    if inner is not None:
        return any(_made_takes_bool(part) for part in inner)
    return made.is_satisfied_by(True) and getattr(made, "type", None) not in _NUMBER_TYPES


def refuse_bools_for_numbers(constraints, params, caller_name):
    """Refuse a bool given to a setting meant as a number, naming the setting.

    Raises
    ------
    sklearn.utils._param_validation.InvalidParameterError
        For the first such setting.
    """
    for name, value in params.items():
        accepted = constraints.get(name)
        if accepted is None or accepted == "no_validation":
            continue
        if _is_bool(value) and not takes_bool(accepted):
            described = " or ".join(str(make_constraint(c)) for c in accepted)
            raise InvalidParameterError(f"The {name!r} parameter of {caller_name} must be {described}. Got {value!r} "
                                        "instead: a bool is no number here.")


class SequenceOf(Options):
    """A list or tuple (of `length` entries, when given) whose entries each meet `entry`; a
    one-dimensional array is read as the list of its entries.

    `entry` is one constraint or a list of them, any of which an entry may meet. Built on
    scikit-learn's `Options`, one of the constraint kinds its validation takes; the test is
    its own.
    """

    def __init__(self, entry, length=None):
        super().__init__(object, set())
        self.entries = [make_constraint(c) for c in (entry if isinstance(entry, list) else [entry])]
        self.length = length

    def is_satisfied_by(self, val):
        if isinstance(val, np.ndarray) and val.ndim == 1:  # widths given as an array, as scikit-learn takes them
            val = val.tolist()
        if not isinstance(val, (list, tuple)) or (self.length is not None and len(val) != self.length):
            return False
        bools = any(_made_takes_bool(c) for c in self.entries)
        return all((bools or not _is_bool(v)) and any(c.is_satisfied_by(v) for c in self.entries) for v in val)

    def __str__(self):
        count = "" if self.length is None else f" of {self.length} entries"
        return f"a list or tuple{count}, each entry {' or '.join(str(c) for c in self.entries)}"


class TorchDevice(Options):
    """A PyTorch device this machine has: "cpu", or "cuda", "cuda:<n>" or "mps" where PyTorch finds
    that device (given as text or as a ``torch.device``). Read only when the setting is checked,
    so that PyTorch loads with the network families alone."""

    def __init__(self):
        super().__init__(object, set())

    def is_satisfied_by(self, val):
        if type(val).__module__ != "torch" and not isinstance(val, str):
            return False
        import torch

        try:
            device = torch.device(val)
        except (RuntimeError, TypeError, ValueError):
            return False
        if device.type == "cpu":
            return True
        if device.type == "cuda":
            return torch.cuda.is_available() and (device.index or 0) < torch.cuda.device_count()
        if device.type == "mps":
            return bool(torch.backends.mps.is_available())
        return False

    def __str__(self):
        return "a PyTorch device this machine has ('cpu', or 'cuda', 'cuda:<n>' or 'mps' where available)"


DEVICE = [None, TorchDevice()]


class MatchingText(Options):
    """A text that matches the regular expression `pattern` whole; `described` says which texts
    those are, in the setting's message."""

    def __init__(self, pattern, described):
        import re

        super().__init__(str, set())
        self.pattern, self.described = re.compile(pattern), described

    def is_satisfied_by(self, val):
        return isinstance(val, str) and self.pattern.fullmatch(val) is not None

    def __str__(self):
        return self.described


def _coded_target(model, y):
    # Labels coded 0 and 1 against the model's classes_ (text labels included), as the tests
    # score them: classes_[1] is the class of the second probability column.
    from vantor.utils.metrics import binary_target

    return binary_target(model, y)


def _one_target_per_row(prediction, y):
    # A target of another length would otherwise fail deep in the calibration's own fits, with
    # an array library's broadcasting error that names neither argument.
    n_rows, n_targets = len(prediction), len(np.ravel(y))
    if n_rows != n_targets:
        raise ValueError(f"calibrate_interval needs one target per row of X: X has {n_rows} rows, "
                         f"y has {n_targets} values.")


def _finite_targets(y):
    # A missing or infinite target has no residual: the conformal threshold over it is NaN (every
    # interval NaN) or passes it over, as the split of the rows falls.
    try:
        values = np.asarray(y, dtype=float).ravel()
    except (TypeError, ValueError):
        return
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        raise ValueError(f"calibrate_interval needs a finite target for every row: y holds {bad.size} missing or "
                         f"infinite value{'' if bad.size == 1 else 's'} (the first at position {bad[0]}). Drop "
                         "those rows from X and y, or fill their targets, first.")


def _calibration(model, attribute):
    """The model's interval calibration, which must be set."""
    value = getattr(model, attribute, None)
    if value is None:
        raise ValueError(_NOT_CALIBRATED)
    return value


def _n_rows(X):
    shape = getattr(X, "shape", None)
    return shape[0] if shape is not None else len(X)


def _is_task_estimator(model, check):
    # scikit-learn's type checks raise on objects without estimator tags.
    try:
        return check(model)
    except Exception:
        return False


def refuse_missing_values(model, X):
    """Refuse ``X`` with missing values for a model that cannot take them, naming the columns."""
    if hasattr(X, "columns") and hasattr(X, "isna"):
        holes = X.isna().any(axis=0)
        columns = [str(c) for c in holes.index[holes.to_numpy()]]
    else:
        values = np.asarray(X)
        if values.ndim != 2 or values.dtype.kind not in "fc":
            return
        # A table without NaN mostly sums to a number: one pass, where the test of every value
        # down every column costs several; a sum that is NaN (a NaN, or infinities of both
        # signs) has its columns looked at.
        with np.errstate(over="ignore", invalid="ignore"):
            total = np.sum(values)
        if not np.isnan(total):
            return
        columns = [_array_column_label(model, j) for j in np.flatnonzero(np.isnan(values).any(axis=0))]
    if columns:
        raise ValueError(f"{type(model).__name__} does not take missing values, and X holds NaN in {columns}: "
                         "impute them first, or use a model that takes them (XGBoost, LightGBM, CatBoost, "
                         "random forest).")


def validate_model_data(model, X, y="no_validation", **options):
    """scikit-learn's `validate_data` on `model`; missing values where the model cannot take
    them are refused naming their columns."""
    from sklearn.utils.validation import validate_data

    if options.get("ensure_all_finite", True) is True:
        if _fit_rows_pass_as_they_are(model, X, y, options):
            model.__dict__.pop("feature_names_in_", None)
            model.n_features_in_ = X.shape[1]
            return X, y
        refuse_missing_values(model, X)
    elif _passes_as_it_is(model, X, y, options):
        return X
    return validate_data(model, X, y, **options)


# The options of the contract's own validation of a fit's rows (`ModelBase._validate_fit_inputs`).
_FIT_OPTIONS = ({"ensure_min_samples": 2, "ensure_all_finite": True},
                {"y_numeric": True, "ensure_min_samples": 2, "ensure_all_finite": True})


def _fit_rows_pass_as_they_are(model, X, y, options):
    """Whether the library's check of a fit's rows and target would hand both back as they are
    (`X` itself, `y`'s values) and silent, having only dropped the model's column names and set
    its width: a float table of two rows and one column at least, finite, beside a 1-D target of
    numbers, finite, of one value a row. One sum of each decides finiteness, as the library's own
    check does first; beside a fit of a few milliseconds, the check's dispatch is most of what it
    costs."""
    if not (options in _FIT_OPTIONS and type(X) is np.ndarray and X.dtype == np.float64 and X.ndim == 2
            and X.shape[0] >= 2 and X.shape[1] >= 1 and type(y) is np.ndarray and y.ndim == 1
            and y.dtype.kind in "fiu" and y.shape[0] == X.shape[0]):
        return False
    with np.errstate(over="ignore", invalid="ignore"):
        return bool(np.isfinite(np.sum(X)) and (y.dtype.kind != "f" or np.isfinite(np.sum(y))))


def _passes_as_it_is(model, X, y, options):
    """Whether the library's check of rows against a fit, without its finite check, would hand
    `X` back unchanged and silent: a float table of the fit's width, one row at least, for a
    model fitted without column names. Beside a prediction of a few milliseconds its own
    dispatch is most of what the check costs."""
    return (isinstance(y, str) and y == "no_validation" and options == {"reset": False, "ensure_all_finite": False}
            and type(X) is np.ndarray and X.dtype == np.float64 and X.ndim == 2 and X.shape[0] >= 1
            and X.shape[1] >= 1 and X.shape[1] == getattr(model, "n_features_in_", None)
            and not hasattr(model, "feature_names_in_"))


def check_sample_weight(sample_weight, n_samples):
    """The weights as a float array of `n_samples` entries, refused unless usable for a fit.

    A nested list of one weight per row is flattened. The weights must be finite and
    non-negative, and their sum positive.

    Raises
    ------
    ValueError
        Naming what the weights should be and what came.
    """
    try:
        weights = np.asarray(sample_weight, dtype=float)
    except (TypeError, ValueError) as error:
        raise ValueError(f"sample_weight must be numbers, one per row: {error}") from None
    weights = weights.ravel()
    if weights.shape != (n_samples,):
        raise ValueError(f"sample_weight has {weights.size} values, expected one per row of X ({n_samples}).")
    if not np.all(np.isfinite(weights)):
        raise ValueError("sample_weight must be finite: it holds NaN or infinite values.")
    if np.any(weights < 0):
        raise ValueError(f"sample_weight must be non-negative: its smallest value is {weights.min()}.")
    if not weights.sum() > 0:
        raise ValueError("sample_weight sums to zero: expected weights with a positive sum.")
    return weights


def require_fitted_base(model, base, parameter):
    """Refuse to fit `model` on an ensemble `base` that is not fitted yet.

    Raises
    ------
    ValueError
        Naming the parameter and the fitted model it needs.
    """
    try:
        check_is_fitted(base)
    except Exception:  # not fitted, or no estimator at all
        name = type(model).__name__
        raise ValueError(f"{name} refits the leaves of an already fitted model: {parameter} "
                         f"({type(base).__name__}) must be fitted before {name}.fit.") from None


def not_fitted_message(model):
    """scikit-learn's not-fitted text, naming the model too when it has a name of its own."""
    kind, name = type(model).__name__, model.name
    called = kind if name == kind else f"{kind} {name!r}"
    # check_is_fitted fills the text in with %-formatting
    return (f"This {called} instance is not fitted yet. Call 'fit' with appropriate arguments before using "
            "this estimator.").replace("%", "%%")


def refuse_unfitted(model):
    """scikit-learn's `check_is_fitted` of a model that needs a fit and tells whether it has one
    (`__sklearn_is_fitted__`), without reading its tags at every prediction.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        With `not_fitted_message`, before a fit.
    """
    if not model.__sklearn_is_fitted__():
        raise NotFittedError(not_fitted_message(model) % {"name": type(model).__name__})


def takes_as_they_are(model, X):
    """Whether `X` are rows the fitted `model` takes as they are, which its validation would give
    back unchanged: a NumPy array of numbers (floats or integers) of two dimensions, at least one
    row and the fit's width, the model fitted without column names, and every value finite.
    Other rows go through the validation, which converts them or names what is wrong."""
    if type(X) is not np.ndarray or X.ndim != 2 or X.shape[0] == 0 or X.dtype.kind not in "fiu":
        return False
    state = model.__dict__
    if state.get("n_features_in_") != X.shape[1] or state.get("feature_names_in_", None) is not None:
        return False
    return X.dtype.kind != "f" or bool(np.isfinite(X).all())


def rows_as_given(model, X):
    """`X` unchanged once the model is fitted: for models whose rows go to code of the user's.

    Raises
    ------
    sklearn.exceptions.NotFittedError
        Before a fit (models without `fit` serve stored values and are always fitted).
    """
    if hasattr(model, "fit"):
        check_is_fitted(model, msg=not_fitted_message(model))
    return X


def refuse_non_finite(model, X):
    """Refuse NaN and infinite values in the float array `X` (scikit-learn's texts).

    One summation decides for the usual finite table: cheaper than scikit-learn's own check,
    which matters beside a fast prediction.
    """
    if getattr(X, "dtype", None) is None or X.dtype.kind not in "fc":
        return
    if np.isfinite(np.einsum("ij->", X) if X.ndim == 2 else np.sum(X)):
        return
    if np.isnan(X).any():
        raise ValueError(f"Input X contains NaN: {type(model).__name__} does not take missing values.")
    if not np.isfinite(X).all():
        raise ValueError(f"Input X contains infinity or a value too large for {X.dtype!r}: "
                         f"{type(model).__name__} needs finite values.")


# The names a method gives the rows it reads (CatBoost's methods call them "data").
ROW_PARAMETERS = ("X", "x", "data")


def rows_parameter(function):
    """(position, name) of the parameter of `function` that takes the rows; None without one."""
    try:
        names = list(inspect.signature(function).parameters)
    except (TypeError, ValueError):
        return None
    for position, name in enumerate(names):
        if name in ROW_PARAMETERS:
            return position, name
    return None


def _given_rows(args, kwargs, position, name):
    return args[position] if len(args) > position else kwargs.get(name)


def checks_rows(method):
    """A public method that reads rows of the fitted model: they pass the model's `_check_rows` first.

    The method still gets the rows as they were given. None (where a method takes it) is not
    checked, nor is a tensor: the networks hand their own training tensors to these methods
    while they fit.
    """
    position, name = rows_parameter(method)

    @functools.wraps(method)
    def checked(self, *args, **kwargs):
        rows = _given_rows(args, kwargs, position - 1, name)
        if rows is not None and not type(rows).__module__.startswith("torch"):
            self._check_rows(rows)
        return method(self, *args, **kwargs)

    return checked


def checking_rows(model, method):
    """The bound `method` of another object, with its rows checked by `model` first (None without rows)."""
    found = rows_parameter(method)
    if found is None:
        return None
    position, name = found

    @functools.wraps(method)
    def checked(*args, **kwargs):
        rows = _given_rows(args, kwargs, position, name)
        if rows is not None:
            model._check_rows(rows)
        return method(*args, **kwargs)

    return checked


def _known_column_names(model):
    # The names of an array X's columns: the frame the model was fitted on, the data set the
    # toolkit fits it on now, or the data set of its last fit; None where none is known.
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        names = _X_COLUMNS.get()
    if names is None:
        record = getattr(model, "__dict__", {}).get("fitted_on_")
        names = getattr(record, "features", None)
    return names


def _column_name(model, position):
    names = _known_column_names(model)
    return repr(str(names[position])) if names is not None and position < len(names) else f"{position}"


def _array_column_label(model, position):
    # A column of an array X in a refusal: its name where one is known, else its position.
    names = _known_column_names(model)
    return str(names[position]) if names is not None and position < len(names) else f"column {position}"


# The names of the columns of an array X while the toolkit fits a model on a data set's arrays
# (`columns_named`): a refusal of one of its columns then names it, not only its position.
_X_COLUMNS = contextvars.ContextVar("vantor_x_columns", default=None)


@contextlib.contextmanager
def columns_named(names):
    """Within the block, refusals of the columns of an array X name them by `names`."""
    token = _X_COLUMNS.set(tuple(str(name) for name in names))
    try:
        yield
    finally:
        _X_COLUMNS.reset(token)


def _x_column(model, column, positional):
    """How a refusal names the column `column` of X: its label, or for an array its name where
    it is known, beside its position."""
    if not positional:
        return repr(column)
    named = _column_name(model, column)
    return named if named == f"{column}" else f"{named} (position {column})"


def _first_text(values):
    """The first text of `values` that reads as no number, None when there is none.

    Other objects that are no numbers are left to scikit-learn's validation, which names them.
    """
    try:
        np.asarray(values, dtype=float)
        return None
    except (TypeError, ValueError):
        pass
    for value in np.asarray(values, dtype=object).ravel():
        if isinstance(value, (str, bytes)):
            try:
                float(value)
            except ValueError:
                return value
    return None


def refuse_text_and_dates(model, X, y=None, numeric_target=False, categories=False, by_dtype=False):
    """Refuse columns of text or dates in X, and for a regressor (`numeric_target`) a target of either.

    Columns of numbers stored as objects pass, as scikit-learn converts them, unless the library
    reads a frame's columns by their dtype (`by_dtype`: XGBoost, LightGBM), which takes no object
    or text column at all. `categories` lets pandas categorical columns through to a library that
    takes them; a text in its place is the way on for a library that takes categorical columns
    only when told to (their categories of any kind are then refused).

    Raises
    ------
    ValueError
        Naming the column of X (or the target), what it holds and what the model expects.
    """
    name = type(model).__name__
    dtypes = getattr(X, "dtypes", None)
    if dtypes is not None and hasattr(dtypes, "items"):
        columns = dtypes.items()
    elif isinstance(X, np.ndarray) and X.ndim == 2 and X.dtype.kind in "OSUmM":
        columns = [(j, X.dtype) for j in range(X.shape[1])]
    else:
        columns = []
    positional = dtypes is None
    for column, dtype in columns:
        kind = getattr(dtype, "kind", "O")
        if kind in "biuf" and isinstance(dtype, np.dtype):
            continue  # plain numbers, by far the most columns: nothing to read (a 1-row predict stays cheap)
        told = _x_column(model, column, positional)
        if getattr(dtype, "name", "") == "category":
            if isinstance(categories, str) and by_dtype:
                raise ValueError(f"Column {told} of X is categorical: {name} takes categorical columns only "
                                 f"when told to: {categories}.")
            labels = dtype.categories
            text = None if categories else _first_text(labels)
            if text is not None:
                raise ValueError(f"Column {told} of X is categorical with text categories (such as {text!r}): "
                                 f"{name} takes numeric columns only; code the categories as numbers first.")
        elif kind in "mM":
            raise ValueError(f"Column {told} of X holds dates or times ({dtype}): {name} takes numeric columns "
                             "only; turn them into numbers first.")
        elif kind in "OSU":
            text = _first_text(X[column] if dtypes is not None else X[:, column])
            if text is not None:
                raise ValueError(f"Column {told} of X holds text (such as {text!r}): {name} takes numeric "
                                 "columns only; encode it as numbers first.")
            if by_dtype and dtypes is not None:
                raise ValueError(f"Column {told} of X holds numbers stored as {dtype}: {name} reads a frame's "
                                 "columns by their dtype and takes columns of numbers, flags or categories only; "
                                 "convert it first (pd.to_numeric).")
    if y is None or not numeric_target:
        return
    kind = getattr(getattr(y, "dtype", None), "kind", None) or np.asarray(y).dtype.kind
    if kind in "mM":
        raise ValueError(f"The target y holds dates or times: {name} is a regressor and needs a numeric target; "
                         "turn them into numbers first.")
    if kind in "OSU":
        text = _first_text(y)
        if text is not None:
            raise ValueError(f"The target y holds text (such as {text!r}): {name} is a regressor and needs a "
                             "numeric target.")


def refuse_unrepresentable(model, X, y):
    """Refuse finite values too large for the model to fit on, before any training.

    Least squares, standardisation and gradients sum the squares of the values: where those
    sums overflow float64 the fit would end in infinite or NaN terms. A model that computes in
    float32 (`_float32`) also refuses values beyond that type's range.

    Raises
    ------
    ValueError
        Naming the column of X (or the target) and its largest magnitude.
    """
    limit = float(np.finfo(np.float32).max) if model._float32 else None
    name = type(model).__name__
    if getattr(X, "dtype", None) is not None and X.dtype.kind == "f" and X.ndim == 2 and X.size:
        squares = np.einsum("ij,ij->", X, X)
        if np.isnan(squares):  # missing values, where the model takes them
            squares = np.nansum(np.square(X))
        too_large = not np.isfinite(squares)
        if too_large or limit is not None:
            largest = np.nanmax(np.abs(X), axis=0)
            position = int(np.argmax(largest))
            if too_large or largest[position] > limit:
                raise ValueError(_too_large_text(name, f"column {_column_name(model, position)} of X",
                                                 largest[position], limit))
    values = np.asarray(y)
    if values.dtype.kind == "f" and values.size:
        largest = float(np.max(np.abs(values)))
        if not np.isfinite(np.dot(values.ravel(), values.ravel())) or (limit is not None and largest > limit):
            raise ValueError(_too_large_text(name, "the target y", largest, limit))


def _too_large_text(name, what, largest, limit):
    what = what[0].upper() + what[1:]
    if limit is not None:
        return (f"{what} holds values too large for {name}, which computes in float32: its largest magnitude "
                f"is {largest:.3g}, expected at most {limit:.3g}. Rescale it.")
    return (f"{what} holds values too large for {name} to fit on: its largest magnitude is {largest:.3g}, and "
            "the sums of squares of such values overflow. Rescale it.")


def refuse_beyond_float32(model, X, output):
    """`output`, the predictions of a model computing in float32 for the checked rows `X`, refused
    where it stopped being finite because values of `X` lie beyond float32's range.

    The rows are read only when the output holds NaN or infinite values, so a prediction pays
    one pass over its own output.

    Raises
    ------
    ValueError
        Naming the column of X and its largest magnitude.
    """
    if np.isfinite(np.sum(output)) or getattr(X, "dtype", None) is None or X.dtype.kind != "f" or X.ndim != 2:
        return output
    largest = np.abs(X).max(axis=0, initial=0.0, where=~np.isnan(X))
    position = int(np.argmax(largest))
    limit = float(np.finfo(np.float32).max)
    if largest[position] > limit:
        raise ValueError(_too_large_text(type(model).__name__, f"column {_column_name(model, position)} of X",
                                         largest[position], limit))
    return output


def refuse_diverged(model):
    """Refuse a fit whose loss or parameters stopped being finite; nothing of it is usable.

    Raises
    ------
    ValueError
        Always: the training diverged.
    """
    raise ValueError(f"{type(model).__name__}'s training diverged: its loss or parameters are no longer finite "
                     "(NaN or infinite). Rescale X and y or lower the learning rate.")


def allows_nan(model):
    """Whether the model's tags say it takes NaN in X."""
    try:
        return bool(get_tags(model).input_tags.allow_nan)
    except Exception:
        return False


class BinaryClassifierMixin:
    """Placed first among a classifier's bases: the model handles two classes only.

    Its fit refuses a target of more classes and its tags say so; scikit-learn's classifier
    mixin replaces the classifier tags, so the change is made after it.
    """

    _binary_only = True

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags


def refuse_one_class(model, classes):
    """Refuse a target whose sorted labels `classes` are fewer than two."""
    if len(classes) < 2:
        raise ValueError(f"{type(model).__name__} needs two classes in y, it holds only one class: "
                         f"{np.asarray(classes).tolist()}.")


def _check_class_count(model):
    refuse_one_class(model, model.classes_)
    count = len(model.classes_)
    if count > 2 and model._binary_only:
        raise ValueError(f"Only binary classification is supported. {type(model).__name__} is a binary classifier: "
                         f"y holds {count} classes, expected 2.")


# The public methods that change what a model predicts.
_CHANGING = ("fit", "calibrate", "reset_calibrate")

# Declared by `_validate_fit_inputs`: the rows a fit got passed the contract's own checks
# (`vantor.utils.fast_paths`). A fit that trusts those checks asks for it; a subclass
# validating otherwise loses it unless it declares it too.
CONTRACT_FIT_CHECKS = "contract fit checks"
# Declared by the classifiers' `predict`: its labels are the most probable classes of
# `predict_proba`, so a run that already holds the probabilities takes the labels from them.
LABELS_OF_PROBABILITIES = "labels of the probabilities"
# Declared by a classifier's `score`: it is the accuracy of `predict`'s labels, which a caller
# scoring many times (permutation importance) counts itself.
ACCURACY_OF_PREDICTIONS = "accuracy of the predictions"


# What calibrating a fitted model adds: a fit starts without it, as the calibration was learnt
# from the former fit's predictions.
CALIBRATION_STATE = ("calibrator_", "model_qr_", "calibration_qval_", "quantile_")


def _held_estimators(model):
    return [value for value in vars(model).values()
            if hasattr(value, "fit") and hasattr(value, "__dict__") and not isinstance(value, type)]


# Rows of a fit's own input on which its predictions are checked to be finite.
FIT_CHECK_ROWS = 256


def _checked_rows(args, kwargs):
    """The first rows of a fit's `X` without missing or infinite values (a frame's as a frame),
    or None where `X` is not such a table (the fit's own validation has told what it takes)."""
    X = kwargs.get("X", args[0] if args else None)
    if X is None:
        return None
    if hasattr(X, "tocsr") or hasattr(X, "toarray"):
        return None  # sparse rows: a family that takes them checks its own output
    try:
        rows = X.iloc[:FIT_CHECK_ROWS] if hasattr(X, "iloc") else X[:FIT_CHECK_ROWS]
        values = np.asarray(rows, dtype=np.float64)
    except Exception:  # noqa: BLE001 - rows of a kind the family reads itself
        return None
    if values.ndim != 2:
        return None
    # A frame keeps its column names, which the model was fitted with.
    rows = rows if hasattr(rows, "iloc") else values
    return rows[np.isfinite(values).all(axis=1)]


def refuse_non_finite_fit(model, args, kwargs, predict=None):
    """Refuse a fit whose predictions on its own first rows (those without missing values) are
    NaN or infinite: settings at the edge of their range (a large learning rate, a large
    penalty) can make a fit diverge, and a model that predicts no number is no fitted model.
    A prediction that fails is left to the call that asks for it.

    `predict`, where given, stands for the model's public `predict_proba` (classifiers) or
    `predict` on the rows: a fit whose rows its caller validated (a booster's round) asks its
    own prediction hook, which gives the same values without checking the rows again.

    Raises
    ------
    ValueError
        Naming the model and the way on.
    """
    rows = _checked_rows(args, kwargs)
    if rows is None or len(rows) == 0:
        return
    if predict is None and _is_task_estimator(model, is_classifier):
        predict = getattr(model, "predict_proba", None)
    try:
        predictions = np.asarray((predict or model.predict)(rows), dtype=np.float64)
    except Exception:  # noqa: BLE001 - told by the prediction the caller asks for
        return
    refuse_non_finite_predictions(model, predictions)


def refuse_non_finite_predictions(model, predictions):
    """Refuse the fit just made of `model` whose `predictions` on its own first rows (those
    `refuse_non_finite_fit` reads) hold a NaN or an infinity; a caller that predicts those rows
    anyway (a booster, whose rounds' trees it asks for `FIT_CHECKED_BY_CALLER`) checks them here.

    Raises
    ------
    ValueError
        Naming the model and the way on.
    """
    if not np.isfinite(predictions).all():
        raise ValueError(
            f"{type(model).__name__} was fitted to predictions that are not finite (NaN or infinite) on the rows it "
            f"was fitted on: its settings made the fit diverge. Fit it again with smaller learning rates, steps "
            f"or penalties.")


def first_rows_prediction(model, first_rows, known):
    """A prediction for `model`'s fit's finite check (what its `_fit_check_predict` returns):
    `known(X)` where the validated rows `X` are the very `first_rows` the fit kept its outputs of
    (the same shape, dtype and values), the public `predict` of any other rows."""
    def predict(rows):
        X = model._validate_predict_inputs(rows)
        if X.shape != first_rows.shape or X.dtype != first_rows.dtype or not np.array_equal(X, first_rows):
            return model.predict(rows)
        return known(X)

    return predict


# What a model's `_fit_check_predict()` returns for a fit whose caller checks the fitted model's
# predictions on the fit's first rows itself (`refuse_non_finite_predictions`): a booster's round,
# whose tree it predicts on those rows right after the fit.
FIT_CHECKED_BY_CALLER = "checked by the caller"


def _fit_check_hook(model):
    """The prediction hook a model asks `refuse_non_finite_fit` to use for the fit just made
    (its `_fit_check_predict()`), None for its public prediction, or `FIT_CHECKED_BY_CALLER`."""
    hook = getattr(model, "_fit_check_predict", None)
    return None if hook is None else hook()


def fits_anew(fit):
    """`fit`, starting from nothing the former fit's calibration left, and undone when it raises;
    a fit that returns records what it was fitted on (`vantor.utils.fit_record.note_fit`).

    The calibration state (`CALIBRATION_STATE`) is dropped before the fit. A fit that raises
    (a bad setting found late, a missing library, an interrupt from a callback) leaves the
    model's attributes, and those of the estimators it holds, as they were before the call: a
    model never fitted stays unfitted, a fitted one predicts as before. A fit whose predictions
    are not finite raises (`refuse_non_finite_fit`).
    """
    if getattr(fit, "fits_anew", False):
        return fit

    @functools.wraps(fit)
    def fitting(self, *args, **kwargs):
        state = getattr(self, "__dict__", None)
        if state is None:
            return fit(self, *args, **kwargs)
        saved = [(held, dict(vars(held))) for held in [self] + _held_estimators(self)]
        for name in CALIBRATION_STATE:
            state.pop(name, None)
        # The fit's own reads of the model (a validation score) read the fit being made: the
        # former fit's record is put back only if the fit raises.
        state.pop(RECORD, None)
        try:
            with raising_deferred():
                fitted = fit(self, *args, **kwargs)
                hook = _fit_check_hook(self)
                if hook is not FIT_CHECKED_BY_CALLER:
                    refuse_non_finite_fit(self, args, kwargs, predict=hook)
        except BaseException:
            for held, before in saved:
                vars(held).clear()
                vars(held).update(before)
            raise
        # What it was fitted on, and with which settings, travels with the model.
        note_fit(self, args, kwargs)
        # Its boosters, freed when the model goes, keep an interrupt that lands in their free.
        held_boosters([self] + _held_estimators(self))
        return fitted

    fitting.fits_anew = True
    return fitting


def calibrates(method):
    """`method`, a calibration (or its reset), noted in the model's record once it returns: what
    the model predicts changed since its fit."""
    if getattr(method, "calibrates", False):
        return method

    @functools.wraps(method)
    def calibrating(self, *args, **kwargs):
        done = method(self, *args, **kwargs)
        note_calibration(self)
        return done

    calibrating.calibrates = True
    return calibrating


_reading = threading.local()


def reads_the_fit(method):
    """`method`, refused while the model's settings differ from those of its fit
    (`vantor.utils.fit_record.check_settings_unchanged`): what it reads is the former settings'
    fit. Checked once per call from outside: a read that calls another of the model's reads is
    not checked again."""
    if getattr(method, "reads_the_fit", False):
        return method

    @functools.wraps(method)
    def reading(self, *args, **kwargs):
        outer = getattr(_reading, "model", None)
        if outer is self:
            return method(self, *args, **kwargs)
        check_settings_unchanged(self)
        _reading.model = self
        try:
            return method(self, *args, **kwargs)
        finally:
            _reading.model = outer

    reading.reads_the_fit = True
    return reading


def checks_dataset(method):
    """`method(self, dataset, ...)`, a call of the model on a data set, given the data set as a
    test of the model is: refused before any work where the model was not fitted on what it
    holds or its "test" split holds the model's training rows, and read in the model's feature
    order (`vantor.data.fitted_checks.check_fitted_on`)."""

    @functools.wraps(method)
    def checked(self, dataset, *args, **kwargs):
        from vantor.data.fitted_checks import check_fitted_on

        try:
            check_is_fitted(self)
        except NotFittedError:  # the method tells it in its own words
            return method(self, dataset, *args, **kwargs)
        return method(self, check_fitted_on(dataset, self), *args, **kwargs)

    return checked


def thread_bound(function):
    """Mark of every public model method that fits or reads rows: `function` run inside the
    thread bound (`vantor.utils.threads.bounds_threads`), a fit whatever it is given, a method
    reading rows unless they are few. A fit or calibration also stamps the model, and a read or
    calibration is refused while the settings differ from the fit's (`reads_the_fit`).

    Put it on the method where it is written, topmost, and on each override: an override
    without it runs unbounded, and a test holds the package's model classes to it. A leading
    underscore is not part of the name (a shared `_fit` assigned as a class's `fit` is a fit).
    """
    code = inspect.unwrap(function).__code__
    names = code.co_varnames[:code.co_argcount]
    name = function.__name__.lstrip("_")
    if name == "fit":
        function = fits_anew(function)
    elif not name.startswith(("fit", "reset_calibrate")):
        function = reads_the_fit(function)
    if name.startswith(("calibrate", "reset_calibrate")):
        function = calibrates(function)
    if name.startswith(_CHANGING):
        # A fit or calibration stamps the model: results memoised from its former state are
        # not served again.
        function = changes_state(function)
    if name.startswith("fit"):
        return bounds_threads(function)
    for position, parameter in enumerate(names):
        if parameter in ROW_PARAMETERS:
            return bounds_threads(function, rows_at=(position, parameter))
    if name.startswith(_CHANGING):
        return function
    raise TypeError(f"{function.__qualname__} neither fits, calibrates nor takes rows (a parameter named one of "
                    f"{', '.join(ROW_PARAMETERS)}): it needs no thread bound; remove @thread_bound.")


class BoundRegressorMixin(RegressorMixin):
    """scikit-learn's regressor mixin with its `score` (R² of `predict`) inside the thread bound."""

    @thread_bound
    def score(self, X, y, sample_weight=None):
        return super().score(X, y, sample_weight=sample_weight)


class BoundClassifierMixin(ClassifierMixin):
    """scikit-learn's classifier mixin with its `score` (accuracy of `predict`) inside the thread
    bound, declared as that accuracy."""

    @thread_bound
    @does_the_work_of(ACCURACY_OF_PREDICTIONS)
    def score(self, X, y, sample_weight=None):
        return super().score(X, y, sample_weight=sample_weight)


class ModelBase(BaseEstimator):
    """Root of every model class: name, contract version, fit-input preparation, model file.

    Each public method that fits or reads rows carries `@thread_bound` where it is written:
    it runs with the OpenMP, BLAS and PyTorch pools bounded by the package's thread setting,
    as a test run does (`vantor.utils.threads.bounds_threads`); the caller's pools are as they
    were afterwards. A concrete model derives from `BoundRegressorMixin` or
    `BoundClassifierMixin`, whose `score` is bounded too.
    """

    # The name read while none is set; the class's name unless a family has a display name.
    _default_name = None
    # Whether the model takes NaN in X (scikit-learn's "allow_nan" input tag).
    _allow_nan = False
    # Whether the model handles two classes only; its classifier refuses more at fit.
    _binary_only = False
    # Whether the model computes in float32 (the networks, boosted experts); it refuses values
    # beyond that range.
    _float32 = False

    @property
    def name(self):
        """The model's name; the class's (or family's display) name while none is set."""
        # Read from the instance's own dictionary: wrappers forward missing attributes to the
        # estimator they hold, which must not answer for the wrapper's name.
        stored = self.__dict__.get("_name")
        if stored is None or (isinstance(stored, str) and stored == "" and self._default_name is not None):
            return self._default_name or type(self).__name__
        return stored

    @name.setter
    def name(self, value):
        self._name = value

    def __setstate__(self, state):
        # A model loaded from a file, or copied, holds its boosters as the library's class: their
        # free keeps an interrupt as a fitted model's do (`held_boosters`).
        super().__setstate__(state)
        held_boosters([self] + _held_estimators(self))

    def get_params(self, deep=True):
        """The constructor's parameters; "name" as it was given (None when none was)."""
        params = super().get_params(deep=deep)
        if "name" in params:
            params["name"] = self.__dict__.get("_name")
        return params

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = self._allow_nan
        return tags

    def __copy__(self):
        """A model of its own: its attributes as a shallow copy has them, but each estimator it
        holds (a wrapped library model, a base model) copied, so that neither a fit nor a setting
        of the copy reaches the original's, as with scikit-learn's own estimators."""
        twin = object.__new__(type(self))
        memo = {id(self): twin}
        held = {id(value) for value in _held_estimators(self)}
        twin.__dict__.update({name: copy.deepcopy(value, memo) if id(value) in held else value
                              for name, value in vars(self).items()})
        return twin

    def _check_parameters(self):
        """Refuse settings outside the family's `_parameter_constraints`, naming the setting.

        Raises
        ------
        vantor.utils.adapters.sklearn_parts.InvalidParameterError
            A `ValueError` (and `TypeError`) that names the parameter, what it accepts and
            what it got.
        """
        constraints = getattr(self, "_parameter_constraints", None)
        if constraints:
            params = self.get_params(deep=False)
            refuse_bools_for_numbers(constraints, params, type(self).__name__)
            validate_parameter_constraints(constraints, params, caller_name=type(self).__name__)

    def _check_rows(self, X):
        """Refuse rows that do not fit the model: before a fit, or of another width or column names.

        What the rows hold is the reading method's to handle (a tree routes a missing value to no
        leaf), and so is a single row given flat.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before a fit.
        ValueError
            For a number of columns or column names other than the fit's, and columns of text.
        """
        check_is_fitted(self, msg=not_fitted_message(self))
        if len(np.shape(X)) == 2:
            refuse_text_and_dates(self, X)
            validate_model_data(self, X, reset=False, ensure_all_finite=False)

    def _validate_predict_inputs(self, X):
        """`X` checked against the fit, ready for the prediction hooks.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before a fit.
        ValueError
            For a number of columns or column names other than the fit's, columns of text or
            dates, and NaN or infinite values where the model cannot take them.
        """
        check_is_fitted(self, msg=not_fitted_message(self))
        refuse_text_and_dates(self, X)
        X = validate_model_data(self, X, reset=False, ensure_all_finite=False)
        if not allows_nan(self):
            refuse_non_finite(self, X)
        return X

    @property
    def version(self):
        """The version of the model contract, 1 for every model."""
        return 1

    @does_the_work_of(CONTRACT_FIT_CHECKS)
    def _validate_fit_inputs(self, X, y, sample_weight):
        """Validate the fit inputs and return ``(X, y, sample_weight)`` ready for fitting.

        Classifiers also get ``label_binarizer_`` and ``classes_`` (the sorted labels). With
        two classes the target becomes 1.0 for ``classes_[1]`` and 0.0 elsewhere; with more,
        each row's position in ``classes_``. Weights are rescaled to sum to the number of rows
        (ones when None).

        The model's settings are checked first against its family's `_parameter_constraints`.

        Raises
        ------
        ValueError
            For a setting outside its limits, columns of text or dates (and such a target for
            a regressor), inputs the scikit-learn validation rejects (fewer than two rows among
            them), NaN or infinite values where the model cannot take them, values too large to
            fit on (`refuse_unrepresentable`), a target of one class (or of more than two for a
            two-class model), and weights that `check_sample_weight` refuses.
        """
        self._check_parameters()
        classifier = _is_task_estimator(self, is_classifier)
        regressor = not classifier and _is_task_estimator(self, is_regressor)
        refuse_text_and_dates(self, X, y, numeric_target=regressor)
        options = {"ensure_min_samples": 2, "ensure_all_finite": not allows_nan(self)}
        if classifier:
            X, y = validate_model_data(self, X, y, **options)
            self.label_binarizer_ = LabelBinarizer()
            self.label_binarizer_.fit(y)
            self.classes_ = self.label_binarizer_.classes_
            _check_class_count(self)
            indicators = self.label_binarizer_.transform(y) * 1.0
            # One indicator column per class would interleave the classes of every row.
            y = indicators if indicators.shape[1] == 1 else np.argmax(indicators, axis=1) * 1.0
        elif regressor:
            X, y = validate_model_data(self, X, y, y_numeric=True, **options)
        refuse_unrepresentable(self, X, y)
        n = _n_rows(X)
        if sample_weight is None:
            weights = np.ones(n)
        else:
            weights = check_sample_weight(sample_weight, n)
            if classifier and np.unique(np.asarray(y)[weights > 0]).size < 2:
                raise ValueError(f"{type(self).__name__} needs two classes in y: only one class has a positive "
                                 "sample_weight.")
            weights = n * weights / weights.sum()
        return X, np.asarray(y).ravel(), weights

    def save(self, file_name):
        """Write the whole model object to `file_name` with dill.

        The file is written beside its target and then renamed onto it, so a model that cannot
        be serialised leaves an existing file as it was.
        """
        dump_replacing(self, file_name)

    @changes_state
    def reset_calibrate_proba(self):
        """Forget a probability calibrator, if any."""
        if hasattr(self, "calibrator_"):
            self.calibrator_ = None

    def load(self, file_name):
        """Read a model file and return the object it holds; this model is left unchanged.

        Loading runs code from the file: load only files you wrote or trust.
        """
        with open(file_name, "rb") as stream:
            return dill.load(stream)


class ModelBaseRegressor(ModelBase):
    """Base of every regressor: `predict` and split-conformal prediction intervals."""

    @thread_bound
    def predict(self, X):
        """Predictions for the rows of `X`, checked against the fit, as `_predict` gives them."""
        X = self._validate_predict_inputs(X)
        output = self._predict(X)
        return refuse_beyond_float32(self, X, output) if self._float32 else output

    @thread_bound
    def calibrate_interval(self, X, y, alpha=0.1, max_depth=5):
        """Learn split-conformal intervals of miscoverage `alpha` from labelled rows."""
        _finite_targets(y)
        prediction = self.predict(X)
        _one_target_per_row(prediction, y)
        model_qr, qval = conformal.run_regressor(
            X, y, prediction, alpha=alpha, max_depth=max_depth, random_state=0
        )
        self.model_qr_ = model_qr
        self.calibration_qval_ = qval

    @thread_bound
    def predict_interval(self, X):
        """Lower and upper bounds per row, an array of shape (n, 2).

        Raises
        ------
        ValueError
            When the model has not been calibrated with `calibrate_interval`.
        """
        qval = _calibration(self, "calibration_qval_")
        prediction = np.asarray(self.predict(X), dtype=float).ravel()
        low, high = (np.asarray(bound, dtype=float).ravel()
                     for bound in conformal.predict_interval_regressor(self.model_qr_, X))
        return np.vstack([prediction + low - qval, prediction + high + qval]).T

    @changes_state
    def reset_calibrate_interval(self):
        """Forget the interval calibration (the quantile models stay)."""
        if hasattr(self, "calibration_qval_"):
            self.calibration_qval_ = None


# The probabilities a sigmoid calibrator reads are clipped this far from 0 and 1 before their
# log-odds are taken (a probability of exactly 0 or 1 has none).
_CALIBRATION_CLIP = 1e-15


def _calibration_log_odds(p):
    p = np.clip(np.asarray(p, dtype=float), _CALIBRATION_CLIP, 1 - _CALIBRATION_CLIP)
    return np.log(p) - np.log1p(-p)


def _log_loss(p, y, sample_weight):
    p = np.clip(p, _CALIBRATION_CLIP, 1 - _CALIBRATION_CLIP)
    return np.average(-(y * np.log(p) + (1 - y) * np.log1p(-p)), weights=sample_weight)


def _platt_calibrator(log_odds, y, sample_weight):
    """The unpenalised logistic regression of `y` (0/1) on the log-odds. Where its solver stops
    short (rows the log-odds separate, whose best fit has no finite slope) on a worse log loss
    than the log-odds as they are, it is set to the identity (slope 1, no shift)."""
    from sklearn.linear_model import LogisticRegression

    y = np.asarray(y, dtype=float)
    weights = None if sample_weight is None else np.asarray(sample_weight, dtype=float)
    calibrator = LogisticRegression(C=np.inf)
    calibrator.fit(log_odds.reshape(-1, 1), y, sample_weight=weights)
    fitted = calibrator.predict_proba(log_odds.reshape(-1, 1))[:, 1]
    if _log_loss(fitted, y, weights) > _log_loss(1 / (1 + np.exp(-log_odds)), y, weights):
        calibrator.coef_ = np.ones((1, 1))
        calibrator.intercept_ = np.zeros(1)
    calibrator.vantor_reads_ = "log-odds"
    return calibrator


class ModelBaseClassifier(ModelBase):
    """Base of every classifier: probabilities, labels, logits, calibration, prediction sets."""

    @thread_bound
    def predict_proba(self, X, calibration=True):
        """Class probabilities, with the positive class calibrated when a calibrator is set.

        Raises
        ------
        ValueError
            When `calibrator_` is neither a logistic nor an isotonic regression.
        """
        X = self._validate_predict_inputs(X)
        raw = self._predict_proba(X)
        if self._float32:
            raw = refuse_beyond_float32(self, X, raw)
        return self._calibrated(raw) if calibration else raw

    def _calibrated(self, raw):
        """The probabilities `raw` (one column per class) with the positive class's through the
        calibrator `calibrate_proba` set; `raw` itself where none is set.

        Raises
        ------
        ValueError
            When `calibrator_` is neither a logistic nor an isotonic regression.
        """
        # The model's own state: a wrapper would ask its estimator for a name it lacks (an
        # exception raised and caught at every read of an uncalibrated model).
        calibrator = vars(self).get("calibrator_")
        if calibrator is None:
            return raw
        from sklearn.isotonic import IsotonicRegression
        from sklearn.linear_model import LogisticRegression

        positive = np.asarray(raw)[:, 1]
        if isinstance(calibrator, LogisticRegression):
            # A sigmoid calibrator reads the log-odds; one of a model file written before reads
            # the probability it was fitted on.
            if getattr(calibrator, "vantor_reads_", "probability") == "log-odds":
                positive = _calibration_log_odds(positive)
            p = calibrator.predict_proba(positive.reshape(-1, 1))[:, 1]
        elif isinstance(calibrator, IsotonicRegression):
            p = calibrator.transform(positive)
        else:
            raise ValueError("Calibration method not set properly.")
        p = np.asarray(p, dtype=float)
        return np.column_stack([1 - p, p])

    @thread_bound
    @does_the_work_of(LABELS_OF_PROBABILITIES)
    def predict(self, X, calibration=True):
        """The label of the most probable class of each row (the first one on a tie)."""
        proba = self.predict_proba(X, calibration=calibration)
        return np.asarray(self.classes_)[np.argmax(proba, axis=1)]

    @thread_bound
    def decision_function(self, X, calibration=True):
        """Logits: log-odds of the positive class for two classes, else centred log-probabilities.

        Raises
        ------
        ValueError
            When the model knows fewer than two classes.
        """
        check_is_fitted(self, msg=not_fitted_message(self))
        n_classes = len(self.classes_)
        if n_classes < 2:
            raise ValueError(f"decision_function needs at least two classes, the model has {n_classes}.")
        proba = np.asarray(self.predict_proba(X, calibration=calibration), dtype=float)
        if n_classes == 2:
            clipped = np.clip(proba[:, 1], _LOGIT_FLOOR, _LOGIT_CEILING)
            return np.log(clipped / (1 - clipped))
        logs = np.log(np.clip(proba, _LOGIT_FLOOR, _LOGIT_CEILING))
        return logs - logs.mean(axis=1, keepdims=True)

    @thread_bound
    def calibrate_proba(self, X, y, sample_weight=None, method="sigmoid"):
        """Fit a "sigmoid" or "isotonic" calibrator of the positive-class probability.

        "sigmoid" is Platt's form: sigmoid(a * log-odds + b), the two numbers fitted without a
        penalty, so on the rows it is fitted on it is never worse in log loss than no
        calibration (a = 1, b = 0). "isotonic" fits a non-decreasing step function of the
        probability. Either is fitted on the model's uncalibrated probabilities.

        `y` holds the model's class labels (or 0 and 1); the label of ``classes_[1]`` is the
        positive class. The calibrator is kept only once its fit succeeded. Returns the model.

        Raises
        ------
        ValueError
            For any other method, or a label that is none of the model's classes.
        """
        from sklearn.isotonic import IsotonicRegression

        classes = getattr(self, "classes_", None)
        if classes is not None and len(classes) != 2:
            raise ValueError(f"calibrate_proba calibrates the second class of a two-class model: {self.name!r} "
                             f"holds {len(classes)} classes ({', '.join(map(repr, np.asarray(classes).tolist()))}); calibrate a model fitted on two "
                             "classes, or use this one's probabilities as they are.")
        # The probabilities the calibrator is applied to (a model's own `predict_proba` may take
        # other keywords).
        probs = np.asarray(ModelBaseClassifier.predict_proba(self, X, calibration=False))[:, 1]
        if method == "sigmoid":
            calibrator = _platt_calibrator(_calibration_log_odds(probs), _coded_target(self, y), sample_weight)
        elif method == "isotonic":
            calibrator = IsotonicRegression(out_of_bounds="clip")
            calibrator.fit(probs.ravel(), _coded_target(self, y), sample_weight=sample_weight)
        else:
            raise ValueError("Invalid method. Choose either 'sigmoid' or 'isotonic'.")
        self.calibrator_ = calibrator
        return self

    @thread_bound
    def calibrate_interval(self, X, y, alpha=0.1):
        """Learn the conformal threshold of prediction sets from the model's class labels."""
        p = np.asarray(self.predict_proba(X))[:, 1]
        _one_target_per_row(p, y)
        self.quantile_ = conformal.run_classifier(y=_coded_target(self, y), prediction=p, alpha=alpha)

    @thread_bound
    def predict_interval(self, X):
        """The prediction set of each row: the column positions (0, 1) that stay plausible.

        Raises
        ------
        ValueError
            When the model has not been calibrated with `calibrate_interval`.
        """
        quantile = _calibration(self, "quantile_")
        p = np.asarray(self.predict_proba(X))[:, 1]
        sets = conformal.predict_interval_classifier(quantile, p)
        result = np.empty(len(sets), dtype=object)
        for position, members in enumerate(sets):
            result[position] = members
        return result

    @changes_state
    def reset_calibrate_interval(self):
        """Forget the conformal threshold."""
        if hasattr(self, "quantile_"):
            self.quantile_ = None
