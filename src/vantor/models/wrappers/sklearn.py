"""Wrappers that bring any scikit-learn style estimator under the model contract.

The wrapper holds the estimator in `estimator`, fits and predicts through it and answers every
attribute it lacks itself from the estimator, so a fitted estimator's state (``classes_``,
``feature_importances_``, ...) reads on the wrapper.
"""

import copy
import inspect
from contextlib import contextmanager

import numpy as np
from sklearn.base import is_regressor
from sklearn.utils import get_tags
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_is_fitted, column_or_1d

from vantor.models.base import (NAME, BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier,
                                ModelBaseRegressor, check_sample_weight, checking_rows, refuse_one_class,
                                refuse_text_and_dates, refuse_unfitted, thread_bound)
from vantor.utils.adapters.lightgbm_parts import training_copy_held
from vantor.utils.adapters.sklearn_parts import HasMethods
from vantor.utils.adapters.xgboost_parts import slicing_callbacks_held
from vantor.utils.constants import HISTOGRAM_CELLS_PER_THREAD
from vantor.utils.interrupts import methods_held
from vantor.utils.threads import bounded_threads, openmp_work_threads


def estimator_params(self, deep=True):
    """The name as given, then the wrapped estimator's own parameters (wrappers that build it)."""
    return {"name": self.__dict__.get("_name"), **self.estimator.get_params(deep=deep)}


# The state tokens read the wrapper's settings as its name and the estimator's (`vantor.utils.state`).
estimator_params.settings_of = "estimator"


def _fit_parameters(estimator):
    """The parameters of the estimator's `fit`, None when they cannot be read."""
    try:
        return inspect.signature(estimator.fit).parameters.values()
    except (TypeError, ValueError, AttributeError):
        return None


def _inner_estimator(estimator):
    """The estimator that a search or target transform fits with its own fit keywords, if any."""
    from sklearn.compose import TransformedTargetRegressor
    from vantor.utils.adapters.sklearn_parts import BaseSearchCV

    if isinstance(estimator, BaseSearchCV):
        return estimator.estimator
    if isinstance(estimator, TransformedTargetRegressor):
        if estimator.regressor is None:
            from sklearn.linear_model import LinearRegression

            return LinearRegression()
        return estimator.regressor
    return None


def weight_keyword(estimator):
    """The keyword of the estimator's `fit` that carries weights to the model that learns.

    "sample_weight" for a `fit` that names it; for a pipeline, its last step's keyword behind
    the step's name ("<step>__sample_weight"); a search or a target transform passes its fit
    keywords to the estimator it holds, whose keyword it takes. None when the weights have no
    model to reach outside a pipeline (such an estimator is fitted without them).

    Raises
    ------
    ValueError
        When the last step of a pipeline takes no weights, naming the step.
    """
    from sklearn.pipeline import Pipeline

    if isinstance(estimator, Pipeline):
        step, last = estimator.steps[-1]
        keyword = None if last is None or last == "passthrough" else weight_keyword(last)
        if keyword is None:
            raise ValueError(f"sample_weight cannot be used: the last step {step!r} of the pipeline "
                             f"({type(last).__name__}) does not take sample_weight in its fit.")
        return f"{step}__{keyword}"
    inner = _inner_estimator(estimator)
    if inner is not None:
        return weight_keyword(inner)
    parameters = _fit_parameters(estimator)
    if parameters is None or any(p.name == "sample_weight" for p in parameters):
        return "sample_weight"
    # A fit of keywords only (a library's own estimator) is given the weights by name.
    return "sample_weight" if any(p.kind is p.VAR_KEYWORD for p in parameters) else None


def _shape(X):
    """(rows, columns) of a table-like X; columns is None for a one-dimensional X."""
    if type(X) is np.ndarray and X.ndim == 2:  # a read's rows, most often
        return X.shape
    shape = getattr(X, "shape", None)
    if shape is None:
        shape = np.shape(X) if isinstance(X, (list, tuple)) else np.asarray(X).shape
    if len(shape) == 0:
        raise ValueError(f"Expected a 2-dimensional array of rows, got {type(X).__name__}.")
    return shape[0], (shape[1] if len(shape) > 1 else None)


def _reshape_message(X):
    return ("Expected 2D array, got 1D array instead. Reshape your data either using array.reshape(-1, 1) "
            "if your data has a single feature or array.reshape(1, -1) if it contains a single sample.")


def _labels(model, y):
    """The labels of a classifier's target as one flat array, refused when they are no classes."""
    if y is None:
        raise ValueError(f"{type(model).__name__} requires y to be passed, but the target y is None.")
    y = column_or_1d(y, warn=True)
    check_classification_targets(y)
    return y


def _check_fit_inputs(model, X, y):
    """What every library is expected to refuse before fitting, in scikit-learn's words."""
    if y is None:
        raise ValueError(f"{type(model).__name__} requires y to be passed, but the target y is None.")
    n_rows, n_columns = _shape(X)
    if n_columns is None:
        raise ValueError(_reshape_message(X))
    if n_rows == 0 or n_columns == 0:
        raise ValueError(f"Found array with {n_rows} sample(s) and {n_columns} feature(s) (shape=({n_rows}, "
                         f"{n_columns})) while a minimum of 1 is required by {type(model).__name__}.")
    if np.iscomplexobj(X) if isinstance(X, np.ndarray) else False:
        raise ValueError("Complex data not supported.")
    n_targets = _shape(y)[0]
    if n_targets != n_rows:
        # Some libraries check this only deep inside, in words of their own (XGBoost's
        # "Check failed: p_info->Size() % n_samples == 0").
        raise ValueError(f"Found input variables with inconsistent numbers of samples: [{n_rows}, {n_targets}]: "
                         f"{type(model).__name__} needs one target value per row of X.")
    return n_rows


# Methods that train on the rows they get: their rows set the width, not checked against it
# (CatBoost's searches fit the estimator in place, before or without a fit of its own).
_TRAINING = ("cost_complexity_pruning_path", "grid_search", "path", "randomized_search", "select_features")


def _forwarded(model, attr, value):
    """A forwarded method that reads rows, with its rows checked against the fit first."""
    if attr.startswith("_") or "fit" in attr or attr in _TRAINING or not callable(value) or inspect.isclass(value):
        return value
    checked = checking_rows(model, value)
    return value if checked is None else checked


# Cells of X per thread that a fit of a library's estimator, left without `n_jobs`, is worth
# (`_fit_threads`), by the estimator's module and class: scikit-learn's histogram boosters at
# `HISTOGRAM_CELLS_PER_THREAD` (`vantor.utils.constants`). An estimator not listed fits on the
# setting: the size of X does not tell its work (a kernel method's grows with the square of the rows).
_CELLS_PER_THREAD = {
    ("sklearn.ensemble", "HistGradientBoostingRegressor"): HISTOGRAM_CELLS_PER_THREAD,
    ("sklearn.ensemble", "HistGradientBoostingClassifier"): HISTOGRAM_CELLS_PER_THREAD,
}
# scikit-learn's linear models, whose solvers sum over the rows with BLAS products at every step.
# OpenBLAS splits those sums across its threads in an order that depends on their number, so the
# model would move with the thread count (an elastic net on 150,000 rows of 16 columns by 4e-16
# between one and four threads); and on 1,000 to 5,000 rows a logistic regression took twice as
# long on the whole setting beside a busy load as on one thread, each product waking every thread
# of the pool. Left without `n_jobs`, they fit on one thread at any size and any setting.
_BLAS_SUMMED = {("sklearn.linear_model", name)
                for name in ("LinearRegression", "Ridge", "RidgeClassifier", "Lasso", "ElasticNet", "LogisticRegression")}


def _estimator_kind(model):
    kind = type(model.estimator)
    return kind.__module__.rsplit("._", 1)[0], kind.__name__


def _cells_per_thread(model):
    if model._cells_per_thread is not None:
        return model._cells_per_thread
    return _CELLS_PER_THREAD.get(_estimator_kind(model))


@contextmanager
def _fit_threads(model, X, n_rows):
    """The block of a wrapped estimator's fit, on the threads the size of X is worth.

    An estimator of a known library left without `n_jobs` fits on one thread per
    `_cells_per_thread` cells of X (rows times columns), at most the package's setting: the
    OpenMP and BLAS pools are bounded to that and, for a library that takes the processor count
    rather than OpenMP's width when `n_jobs` is unset (`_sets_threads`), `n_jobs` is set for the
    fit and unset again after, so its parameters read as given and its predictions keep their
    default. Below that size a fit is faster on fewer threads, quiet or beside a busy load, and
    the boosters give the same model on any number of threads. The cells stand for the work of
    one step of a booster: more trees add steps, each of which waits for its threads again.
    An estimator given `n_jobs`, or of no known library, fits as it is; one whose model would
    depend on the thread count (`_thread_dependent`) fits on one thread.
    """
    estimator, per_thread = model.estimator, _cells_per_thread(model)
    try:
        given = estimator.get_params(deep=False).get("n_jobs")
    except Exception:  # an estimator without parameters to read: fits as it is
        given = per_thread = None
    dependent = given is None and model._thread_dependent()
    if given is not None or (per_thread is None and not dependent):
        yield
        return
    threads = 1 if dependent else openmp_work_threads(n_rows * (_shape(X)[1] or 1), per_thread)
    with bounded_threads(threads):
        if not model._sets_threads:
            yield
            return
        estimator.set_params(n_jobs=threads)
        try:
            yield
        finally:
            estimator.set_params(n_jobs=None)


class _EstimatorWrapper:
    """What both wrappers share: holding, fitting, parametrising and forwarding to `estimator`."""

    # The cells of X per thread a fit left without `n_jobs` is worth (None: by the estimator's
    # class, `_CELLS_PER_THREAD`), and whether the fit sets `n_jobs` rather than bounding
    # OpenMP's width, which the library then reads (`_fit_threads`).
    _cells_per_thread = None
    _sets_threads = False
    # The estimator's methods that hand the rows to a library's compiled readers, where an
    # interrupt cannot be raised: held on the estimator alone while a fit, or a read, calls it
    # (`methods_held`).
    _fit_held = ()
    _read_held = ()

    def _thread_dependent(self):
        """Whether the estimator's model, as its settings stand, depends on its thread count."""
        return _estimator_kind(self) in _BLAS_SUMMED

    def __init__(self, estimator, name=None):
        self.name = name
        self.estimator = estimator

    def __getattr__(self, attr):
        # Reached only when the normal lookup failed. `estimator` itself and the interpreter's
        # special names are never forwarded: copying or unpickling probes for `__deepcopy__`,
        # `__setstate__`, ... on objects whose `estimator` is not set yet, and a forwarded
        # `__deepcopy__` would copy the bare estimator instead of the wrapper.
        if attr == "estimator" or (attr.startswith("__") and attr.endswith("__")):
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")
        try:
            estimator = self.__dict__["estimator"]
        except KeyError:
            raise AttributeError(
                f"'{type(self).__name__}' object has no attribute '{attr}' (it holds no estimator)"
            ) from None
        return _forwarded(self, attr, getattr(estimator, attr))

    def __dir__(self):
        """The wrapper's attributes and the estimator's public ones, which it answers too."""
        estimator = self.__dict__.get("estimator")
        public = [] if estimator is None else [name for name in dir(estimator) if not name.startswith("_")]
        return sorted(set(super().__dir__()) | set(public))

    def __sklearn_is_fitted__(self):
        """Whether the estimator is fitted; never raises."""
        try:
            check_is_fitted(self.estimator)
        except Exception:
            return False
        return True

    def __sklearn_tags__(self):
        """The task's tags, with the wrapped estimator's input and target tags."""
        tags = super().__sklearn_tags__()
        try:
            inner = get_tags(self.__dict__["estimator"])
        except Exception:  # an estimator without tags (CatBoost): scikit-learn's defaults
            return tags
        tags.input_tags = copy.copy(inner.input_tags)  # fields of flags only
        tags.target_tags.multi_output = inner.target_tags.multi_output
        tags.target_tags.single_output = inner.target_tags.single_output
        tags.non_deterministic = inner.non_deterministic
        return tags

    def get_params(self, deep=True):
        """The name as given and the estimator; the estimator's own parameters are not listed."""
        return {"name": self.__dict__.get("_name"), "estimator": self.estimator}

    def set_params(self, **params):
        """Take "name" and "estimator", pass every other key to the estimator's `set_params`.

        A call that only sets "name" or "estimator" leaves the estimator's own parameters alone
        (a new estimator is not asked to set nothing).
        """
        given = bool(params)
        if "name" in params:
            self.name = params.pop("name")
        if "estimator" in params:
            self.estimator = params.pop("estimator")
        if params or not given:
            self.estimator.set_params(**params)
        return self

    # Columns the wrapped library takes, refused in our words before its own message (which names
    # no column): False leaves them to the estimator (a user's pipeline may encode text itself),
    # True takes numbers only, "categories" numbers and pandas categorical columns.
    _numeric_columns = False

    @thread_bound
    def fit(self, X, y, sample_weight=None, **kwargs):
        """Fit the estimator in place and return the wrapper.

        Weights, when given, are checked (one per row, finite, non-negative, a positive sum)
        before any fit and passed under the keyword `weight_keyword` finds: a pipeline's go to
        its last step. An estimator whose `fit` has no `sample_weight` parameter is fitted
        without them.

        Raises
        ------
        ValueError
            For a setting outside the wrapper's `_parameter_constraints` (naming it), an `X`
            without rows, weights that `check_sample_weight` refuses, weights given to a
            pipeline whose last step takes none, and columns of text or dates (and such a
            regression target) where `_numeric_columns` says so.
        """
        self._check_parameters()
        return self._fit_estimator(X, y, sample_weight, **kwargs)

    def _fit_estimator(self, X, y, sample_weight=None, **kwargs):
        # `fit` once the settings passed their check.
        n = _check_fit_inputs(self, X, y)
        if self._numeric_columns:
            # A library that takes categorical columns reads a frame by its dtypes (LightGBM).
            refuse_text_and_dates(self, X, y, numeric_target=is_regressor(self),
                                  categories=self._numeric_columns == "categories",
                                  by_dtype=self._numeric_columns == "categories")
        if sample_weight is not None:
            sample_weight = check_sample_weight(sample_weight, n)
            keyword = weight_keyword(self.estimator)
            if keyword is not None:
                kwargs[keyword] = sample_weight
        with _fit_threads(self, X, n), methods_held(self.estimator, self._fit_held), \
                slicing_callbacks_held(self.estimator), training_copy_held(self.estimator, kwargs) as kwargs:
            self.estimator.fit(X=X, y=y, **kwargs)
        return self

    def _validate_predict_inputs(self, X):
        """`X` unchanged once the fit and its width and column names are checked.

        The values are the estimator's to check: the libraries differ in what they take
        (NaN, categories, sparse matrices).
        """
        refuse_unfitted(self)
        n_columns = _shape(X)[1]
        if n_columns is None:
            raise ValueError(_reshape_message(X))
        # CatBoost answers 0 once unpickled: only a known width is compared.
        expected = getattr(self.estimator, "n_features_in_", None)
        if expected and n_columns != expected:
            raise ValueError(f"X has {n_columns} features, but {type(self).__name__} is expecting {expected} "
                             "features as input.")
        columns = getattr(X, "columns", None)
        # As in scikit-learn, only columns that are all named by text have names to compare.
        if columns is not None and all(isinstance(column, str) for column in columns):
            fitted_names = getattr(self.estimator, "feature_names_in_", None)
            if fitted_names is not None and list(columns) != list(fitted_names):
                raise ValueError(f"The feature names should match those that were passed during fit: expected "
                                 f"{[str(name) for name in fitted_names]}, got {list(columns)}.")
        return X

    def _check_rows(self, X):
        """The estimator's own methods check their rows as the wrapper's predictions do."""
        self._validate_predict_inputs(X)

    def _read_keywords(self, X):
        """Keywords of the estimator's reads of `X`: none, for a library that reads OpenMP's
        width, which the read's bound sets; a library given its threads per call adds them."""
        return {}


class VtSKLearnRegressor(BoundRegressorMixin, _EstimatorWrapper, ModelBaseRegressor):
    """A scikit-learn style regressor under the model contract.

    Parameters
    ----------
    estimator : object
        The regressor, held by reference; fitting the wrapper fits it in place.
    name : str, optional
        The model's name; the class's name when None.
    """

    _parameter_constraints = {"name": NAME, "estimator": [HasMethods(["fit", "predict"])]}

    def _predict(self, X):
        with methods_held(self.estimator, self._read_held):
            return self.estimator.predict(X, **self._read_keywords(X))


class VtSKLearnClassifier(BoundClassifierMixin, _EstimatorWrapper, ModelBaseClassifier):
    """A scikit-learn style classifier under the model contract.

    Parameters
    ----------
    estimator : object
        The classifier, held by reference; its ``classes_`` are the model's.
    name : str, optional
        The model's name; the class's name when None.
    """

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # `predict` picks one label per row from `predict_proba`.
        tags.target_tags.multi_output = False
        return tags

    # Whether a target of one class is refused: the library wrappers refuse it, as the system's
    # own classifiers do; a wrapped estimator of the user's decides for itself.
    _refuses_one_class = False

    _parameter_constraints = {"name": NAME, "estimator": [HasMethods(["fit", "predict_proba"])]}

    @thread_bound
    def fit(self, X, y, sample_weight=None, **kwargs):
        """Fit the estimator on one label per row (a one-column target is flattened); returns the wrapper."""
        self._check_parameters()
        return self._fit_labels(X, y, sample_weight, **kwargs)

    def _fit_labels(self, X, y, sample_weight=None, **kwargs):
        # `fit` once the settings passed their check.
        labels = _labels(self, y)
        if self._refuses_one_class:
            refuse_one_class(self, np.unique(labels))
        return self._fit_estimator(X, labels, sample_weight=sample_weight, **kwargs)

    def _predict_proba(self, X):
        with methods_held(self.estimator, self._read_held):
            return self.estimator.predict_proba(X, **self._read_keywords(X))
