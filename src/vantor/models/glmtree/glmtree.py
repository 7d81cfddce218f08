"""GLM trees: binary trees grown depth-first whose leaves hold linear models.

`GLMTree` grows the tree and keeps it as the node table `tree_` (ids from 1 in creation order,
the right child of a split created before the left one); the booster, the neural tree and the
linear-leaf unwrapping read that table, so its keys and numbering are part of the contract.
`VtGLMTreeRegressor` gives its leaves lasso regressions, `VtGLMTreeClassifier` logistic ones.

scikit-learn's convergence warnings of the leaf fits are silenced during a tree's fit alone;
the fit then says once how many of its leaf models stopped at their iteration limit.
"""

import contextlib
import functools
import inspect
import threading
import warnings
from abc import abstractmethod
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, is_classifier, is_regressor
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import Lasso, LassoCV, LinearRegression, LogisticRegression, LogisticRegressionCV
from sklearn.utils.extmath import softmax
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_is_fitted, validate_data

from vantor import _native
from vantor.models.base import (CONTRACT_FIT_CHECKS, FIT_CHECKED_BY_CALLER, NAME, BinaryClassifierMixin, BoundClassifierMixin,
                                BoundRegressorMixin, ModelBaseClassifier, ModelBaseRegressor, NON_NEGATIVE, at_least,
                                checks_dataset, checks_rows, refuse_missing_values, thread_bound)
from vantor.utils.adapters.sklearn_parts import liblinear_kept, logistic_cv_settings, logistic_settings_of_release
from vantor.utils.fast_paths import does_the_work_of, fast_path_applies
from vantor.utils.threads import side_by_side, thread_count, work_threads
from vantor.utils.toolkit_warnings import warn_the_user

# Tie and spread limit and acceptance margin of the split search, floor of the leaf features'
# standard deviations and probability clip of the classification loss.
EPSILON = 1e-7

# The tree's fast paths (`vantor.utils.fast_paths`), each taken while every method it does the
# work of declares it: the compiled split scans of the regressor's incremental squared-error
# scorer and of the classifier's refit logistic scorer, the root fitted on rows the fit checked,
# a lasso leaf fitted in one compiled call, the leaves fitted side by side after the growth, and
# the prediction's rows sent down the tree once.
SQUARED_ERROR_SCAN = "compiled squared-error split scan"
LOGISTIC_SCAN = "compiled logistic split scan"
CHECKED_ROOT = "root fitted on checked rows"
COMPILED_LEAF = "compiled lasso leaf"
LEAVES_AT_ONCE = "leaves fitted side by side"
ROUTED_ROWS = "rows routed down the tree"
# Cells (rows times columns, times the features scanned) per thread of a split scan that a
# booster's memo spares most of its work.
MEMO_SCAN_CELLS_PER_THREAD = 150_000
# Cells (rows times columns) of the lasso leaves fitted in one call per thread of that call.
LEAF_CELLS_PER_THREAD = 20_000
# Cells of the column table per thread of its sort (`_row_orders`): below, handing a share to a
# second thread costs more than sorting it.
SORT_CELLS_PER_THREAD = 20_000
# The methods both split scans stand for.
_SCAN_METHODS = ("_get_split_position", "_evaluate_split", "_evaluate_estimator", "_get_loss")
# What a tree keeps while it grows, dropped once the growth is over (or has failed).
_GROWTH_STATE = ("_column_orders", "_child_orders", "_held_out", "_root_rows", "_fit_regresses", "_fit_scans",
                 "_positive_weights")


# -- helpers shared by the family ------------------------------------------------------------


def _validate(model, X, y="no_validation", **options):
    refuse_missing_values(model, X)
    return validate_data(model, X, y, **options)


def two_column_proba(decision):
    """(1 - sigmoid(d), sigmoid(d)) per row, through a softmax of (-d/2, d/2) that never overflows."""
    decision = np.asarray(decision)
    return softmax(np.vstack([-decision, decision]).T / 2, copy=False)


def exported_effects(extractor, X):
    """The effects of the linear-leaf `extractor` fitted on `X`, as an `EffectExport`."""
    from vantor.testsuite.interpret.fanova.base import EffectExport

    extractor.fit(X)
    return EffectExport(extractor.effects_, extractor.intercept_, extractor._predict_effect)


def linear_leaf_effects(model, X, feature_names, feature_types, is_boost):
    """The effects of a GLM tree (`is_boost` false) or a boosted GLM tree through its unwrapping."""
    from vantor.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import InterpretBGLMTree

    extractor = InterpretBGLMTree(model=model, feature_names=feature_names, feature_types=feature_types,
                                  purification=True, is_boost=is_boost)
    return exported_effects(extractor, X)


def interpret_dataset(model, dataset):
    """The effects on the data set's training rows and their functional-ANOVA view.

    The effects are the view's own: the model keeps its export as it was.
    """
    from vantor.testsuite.interpret.fanova import InterpretFANOVA

    model._check_rows(dataset.train_x)
    export = model._effect_export(dataset.train_x, dataset.feature_names, dataset.feature_types)
    return InterpretFANOVA(model=model, dataset=dataset, export=export)


def _is_number(value):
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_))


# The leaf penalty: none, one non-negative number, or a list of them to cross-validate
# (`leaf_penalty` reads the forms).
LEAF_PENALTY = [None, NON_NEGATIVE, list]


def leaf_penalty(reg_lambda):
    """The leaf penalty `reg_lambda` stands for: None (unpenalised), a float or a list to cross-validate.

    None and 0 mean unpenalised leaves, an integer counts as its float and a one-element list as
    its value; a list of several numbers is the grid of the cross-validated leaves.

    Raises
    ------
    ValueError
        For any other form (tuples, arrays, text, empty lists, lists holding no numbers).
    """
    value = reg_lambda
    if isinstance(value, list):
        if len(value) > 1 and all(_is_number(v) for v in value):
            return value
        if len(value) == 1:
            value = value[0]
    if value is None:
        return None
    if not _is_number(value):
        raise ValueError("reg_lambda must be None, a number, or a list of numbers (one value, or several to "
                         f"choose from by cross-validation); got {reg_lambda!r}.")
    value = float(value)
    return None if value == 0.0 else value


def logistic(random_state, C=None):
    """A logistic regression without penalty (`C` None), or with the L2 strength `C`."""
    if C is not None:
        return LogisticRegression(C=C, random_state=random_state)
    if _takes_penalty(LogisticRegression):
        return LogisticRegression(penalty=None, random_state=random_state)
    return LogisticRegression(C=np.inf, random_state=random_state)


def _is_plain_logistic(estimator):
    """Whether `estimator` is the unpenalised lbfgs logistic regression `logistic` builds, up to its
    seed (lbfgs draws nothing), iteration limit and tolerance."""
    if type(estimator) is not LogisticRegression:
        return False
    free = ("random_state", "max_iter", "tol", "verbose", "n_jobs")
    params = {k: v for k, v in estimator.get_params().items() if k not in free}
    plain = {k: v for k, v in logistic(None).get_params().items() if k not in free}
    return params == plain and int(estimator.max_iter) >= 1 and float(estimator.tol) >= 0


def _takes_penalty(cls):
    """Whether scikit-learn's `cls` still chooses its penalty by `penalty`: releases from 1.8 on
    deprecate it (and 1.10 removes it) for `C` (inf for none) and `l1_ratio(s)`."""
    parameter = inspect.signature(cls).parameters.get("penalty")
    return parameter is not None and parameter.default != "deprecated"


def l1_logistic_cv(Cs, random_state):
    """Cross-validated L1 logistic regression over `Cs`, chosen by ROC AUC on 5 folds."""
    options = dict(**logistic_cv_settings(Cs), solver="liblinear", scoring="roc_auc", cv=5, random_state=random_state)
    if _takes_penalty(LogisticRegressionCV):
        options["penalty"] = "l1"
    else:
        options["l1_ratios"] = (1,)
    return LogisticRegressionCV(**options)


def fit_lasso(model, x, y, sample_weight):
    """Fit the scikit-learn `Lasso` `model` on dense rows with weights by the compiled coordinate
    descent, which runs the library's own sweeps and stopping test: the same coefficients,
    intercept, gap and iteration count to rounding, at a fraction of the call's overhead.

    `model` keeps the settings `Lasso(alpha=..., precompute=False, random_state=...)` gives it;
    an alpha that is not a positive finite number, or weights summing to zero, take the
    library's own fit (and its errors).
    """
    x = np.ascontiguousarray(x, dtype=float)
    sample_weight = np.ascontiguousarray(sample_weight, dtype=float)
    alpha = model.alpha
    if not (_is_number(alpha) and 0 < alpha < np.inf and x.size and np.sum(sample_weight) > 0):
        return model.fit(x, y, sample_weight=sample_weight)
    if not isinstance(model.random_state, (int, np.integer)):
        # The library draws one seed from the generator even for cyclic sweeps.
        check_random_state(model.random_state).randint(0, np.iinfo(np.int32).max)
    coef, intercept, gap, n_iter = _native.lasso_fit(x, np.ascontiguousarray(y, dtype=float), sample_weight,
                                                     float(alpha), int(model.max_iter), float(model.tol))
    model.n_features_in_ = x.shape[1]
    model.coef_, model.intercept_ = coef, np.float64(intercept)
    model.dual_gap_, model.n_iter_ = np.float64(gap / x.shape[0]), n_iter  # the library reports the gap per row
    return model


@functools.cache
def _logistic_defaults():
    # The library's defaults of `LogisticRegression`, read once a process.
    return LogisticRegression().get_params()


def _lbfgs_strength(model):
    """`C` of a scikit-learn `LogisticRegression` that fits an intercept by lbfgs with at most an
    L2 penalty and no class weights or warm start (inf without penalty); None for any other model."""
    if type(model) is not LogisticRegression:
        return None
    free = ("C", "penalty", "l1_ratio", "random_state", "max_iter", "tol", "verbose", "n_jobs")
    defaults = _logistic_defaults()
    # The model's settings as `get_params` reads them (the class holds no nested estimators),
    # without its look at the constructor's signature every call.
    params = {key: getattr(model, key) for key in defaults}
    if any(params[k] != v for k, v in defaults.items() if k not in free):
        return None
    penalty, l1_ratio, C = params.get("penalty", "deprecated"), params["l1_ratio"], params["C"]
    if penalty is None:
        C = np.inf
    elif penalty == "deprecated":
        if l1_ratio not in (0, None):
            return None
    elif penalty != "l2" or l1_ratio not in (0, None):
        return None
    if not (_is_number(C) and C > 0 and _is_number(params["max_iter"]) and params["max_iter"] >= 1
            and _is_number(params["tol"]) and params["tol"] >= 0):
        return None
    return float(C)


def fit_logistic(model, x, y, sample_weight):
    """Fit the scikit-learn `LogisticRegression` `model` on labels 0 and 1 by the compiled L-BFGS,
    which minimises the library's objective (weighted mean loss plus 1 / (2 C sum w) times the
    squared coefficients) with SciPy's steps and stopping tests: the same coefficients to the
    fit's tolerance, without the library's per-call overhead.

    Other models, other labels, one class only or weights that do not sum to a positive number
    take the library's own fit (and its errors).
    """
    C = _lbfgs_strength(model)
    x = np.ascontiguousarray(x, dtype=float)
    y = np.ravel(y)
    sample_weight = np.ascontiguousarray(np.ravel(sample_weight), dtype=float)
    classes = np.unique(y) if C is not None else None
    total = float(np.sum(sample_weight))
    if (C is None or x.ndim != 2 or not x.size or len(y) != x.shape[0] or len(sample_weight) != x.shape[0]
            or not np.array_equal(classes, [0, 1]) or not total > 0 or not np.isfinite(x).all()
            or not np.isfinite(sample_weight).all() or (sample_weight < 0).any()):
        with logistic_settings_of_release(model):
            return model.fit(x, y, sample_weight)
    l2 = 0.0 if C == np.inf else 1.0 / (C * total)
    coef, n_iter = _native.logistic_fit(x, np.ascontiguousarray(y, dtype=float), sample_weight, l2,
                                        int(model.max_iter), float(model.tol))
    model.classes_ = classes
    model.n_features_in_ = x.shape[1]
    model.coef_ = coef[None, :-1].copy()
    model.intercept_ = coef[-1:].copy()
    model.n_iter_ = np.array([n_iter], dtype=np.int32)
    return model


def stopped_short(model):
    """Whether the fitted leaf model `model` (None for a constant leaf) stopped at its iteration
    limit before its solver converged."""
    limit = getattr(model, "max_iter", None)
    done = getattr(model, "n_iter_", None)
    return bool(limit and done is not None and np.max(done) >= limit)


def tell_leaves_stopped_short(model, stopped, leaves):
    """Warn once that `stopped` of the `leaves` leaf models of `model` stopped short."""
    if not stopped:
        return
    named = f" {model.name!r}" if getattr(model, "name", None) else ""
    warn_the_user(f"{type(model).__name__}{named}: {stopped} of its {leaves} leaf models stopped at their iteration "
                  "limit before their solvers converged, so their coefficients are not those of their best fit: "
                  "give the leaves a larger penalty (reg_lambda) or more rows each (min_samples_leaf).")


def weighted_mean(values, weights=None):
    """`np.average(values, axis=0, weights=weights)`. For a 1-D float array and weights of its
    shape, the same reduction without the function's argument checks (a few tens of microseconds a
    call, beside a booster's round of a millisecond): the products' sum over the weights' sum, the
    two sums NumPy's own, so the same bits. Other forms, and weights summing to zero (which
    `np.average` refuses), take `np.average`."""
    if (type(values) is np.ndarray and type(weights) is np.ndarray and values.ndim == 1
            and values.shape == weights.shape and values.dtype == np.float64 and weights.dtype == np.float64):
        total = weights.sum()
        if total != 0.0:
            return np.multiply(values, weights).sum() / total
    return np.average(values, axis=0, weights=weights)


def column_average(table, weights):
    """`np.average(table, axis=0, weights=weights)`. For a 2-D float table and 1-D float weights of
    its rows, the function's own steps (the weights as a column, the products' sums down the
    columns over the weights' sum) without its argument checks, so the same bits; other forms, and
    weights summing to zero (which `np.average` refuses), take `np.average`."""
    if (type(table) is np.ndarray and type(weights) is np.ndarray and table.ndim == 2 and weights.ndim == 1
            and weights.shape[0] == table.shape[0] and table.dtype == np.float64 and weights.dtype == np.float64):
        column = weights.reshape(-1, 1)
        total = column.sum(axis=0)
        if total[0] != 0.0:
            # Equal weights (a fit given none) make the same products by the one weight, without
            # a column broadcast across rows of a few values each (three times the time).
            factor = weights[0] if weights.min() == weights.max() else column
            return np.multiply(table, factor).sum(axis=0) / total
    return np.average(table, axis=0, weights=weights)


def plain_mean(values):
    """`np.mean(values)` of a non-empty 1-D float array: its sum over its count, as the function
    takes them, without the function's dispatch; other forms take `np.mean`."""
    if type(values) is np.ndarray and values.ndim == 1 and values.size and values.dtype == np.float64:
        return values.sum() / values.size
    return np.mean(values)


def _standardise(x):
    """Column means, standard deviations (population form) plus EPSILON, and the scaled rows."""
    mx = x.mean(axis=0)
    sx = x.std(axis=0) + EPSILON
    return mx, sx, (x - mx) / sx


# -- marginal linear regression ---------------------------------------------------------------


class xLinearRegression(RegressorMixin, BaseEstimator):
    """Linear model whose every coefficient is the weighted slope of the target on that feature alone.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Centre features and target first and fit an intercept.
    copy_X : bool, default=True
        Work on a copy of `X`; when false the centring may happen in the caller's array.
    """

    def __init__(self, *, fit_intercept=True, copy_X=True):
        self.fit_intercept = fit_intercept
        self.copy_X = copy_X

    def fit(self, X, y, sample_weight=None):
        """Fit the marginal slopes; returns the estimator."""
        X, y = _validate(self, X, y, y_numeric=True, multi_output=True)
        return self._fit_checked(X, y, sample_weight)

    def _fit_checked(self, X, y, sample_weight, constant=None, memo=None):
        # `fit` after the data check, which the tree's root skips on rows it has checked itself;
        # `constant` marks the columns whose values are all equal, where the caller knows them.
        # `memo` (a dict) keeps what fits of the same rows and weights with other targets share.
        X = np.asarray(X, dtype=float)
        y = np.asarray(y, dtype=float)
        # Centring leaves rounding residue in a constant column; its variance is 0 all the same.
        if constant is None:
            constant = np.ptp(X, axis=0) == 0
        if memo is not None and self.fit_intercept and y.ndim == 1 and sample_weight is not None:
            return self._fit_remembered(X, y, sample_weight, constant, memo)
        weights = None
        if sample_weight is not None:
            weights = np.asarray(sample_weight, dtype=X.dtype).ravel()
            if weights.shape[0] != X.shape[0]:
                raise ValueError(f"sample_weight must hold one weight per row: expected {X.shape[0]}, "
                                 f"got {weights.shape[0]}.")
            weights = weights / weights.sum()
        if self.fit_intercept:
            X_offset = column_average(X, weights)
            y_offset = weighted_mean(y, weights)
            X = X - X_offset if self.copy_X else np.subtract(X, X_offset, out=X)
            y = y - y_offset
        else:
            X_offset = np.zeros(X.shape[1])
            y_offset = 0.0 if y.ndim == 1 else np.zeros(y.shape[1])
        if weights is not None:
            sxy = X.T @ (weights * y.ravel())
            m = weights @ X
            # The centred copy is the fit's own, read no more: its deviations are squared in it.
            deviations = np.subtract(X, m, out=X) if self.fit_intercept and self.copy_X else X - m
            v = weights @ np.square(deviations, out=deviations) / (1 - np.sum(weights ** 2))
        else:
            sxy = (X.T @ y / X.shape[0]).T
            v = np.var(X, axis=0, ddof=1)
        v = np.where(constant, 0.0, v)
        coef = np.divide(sxy, v, out=np.zeros(np.shape(sxy)), where=v != 0)
        self.coef_ = coef.ravel() if y.ndim == 1 else coef
        if self.fit_intercept:
            self.intercept_ = y_offset - X_offset @ self.coef_.T
        else:
            self.intercept_ = 0.0
        return self

    def _fit_remembered(self, X, y, sample_weight, constant, memo):
        # `_fit_checked` with weights, an intercept and one target: the same steps, those that
        # do not read the target taken from `memo` where it holds them for these rows, weights
        # and constant columns (its rows are recognised by identity: the caller keeps them as
        # they are), and kept in it otherwise.
        weights = np.asarray(sample_weight, dtype=X.dtype).ravel()
        known = memo.get("rows")
        # Weights the caller holds read-only for all its fits (`memo["held_weights"]`) are known
        # by identity, others by value.
        held = known is not None and known[1] is sample_weight and memo.get("held_weights") is sample_weight
        if not (known is not None and known[0] is X and (held or np.array_equal(known[1], weights))
                and (known[2] is constant or np.array_equal(known[2], constant))):
            if weights.shape[0] != X.shape[0]:
                raise ValueError(f"sample_weight must hold one weight per row: expected {X.shape[0]}, "
                                 f"got {weights.shape[0]}.")
            share = weights / weights.sum()
            X_offset = column_average(X, share)
            centred = X - X_offset
            m = share @ centred
            v = share @ (centred - m) ** 2 / (1 - np.sum(share ** 2))
            kept = sample_weight if memo.get("held_weights") is sample_weight else weights.copy()
            # The caller's read-only constant columns of all its fits (`memo["held_constant"]`)
            # are known by identity, others by value.
            mask = constant if memo.get("held_constant") is constant else np.array(constant, copy=True)
            memo["rows"] = (X, kept, mask)
            memo["fixed"] = (share, X_offset, centred, np.where(constant, 0.0, v))
        share, X_offset, centred, v = memo["fixed"]
        y_offset = weighted_mean(y, share)
        sxy = centred.T @ (share * (y - y_offset))
        self.coef_ = np.divide(sxy, v, out=np.zeros(np.shape(sxy)), where=v != 0)
        self.intercept_ = y_offset - X_offset @ self.coef_.T
        return self

    def predict(self, X):
        """X · `coef_` + `intercept_`."""
        check_is_fitted(self)
        X = _validate(self, X, reset=False)
        return X @ self.coef_.T + self.intercept_


# -- the tree ---------------------------------------------------------------------------------


def _no_split():
    return {"feature": None, "threshold": None, "left": None, "right": None,
            "impurity": np.inf, "left_impurity": np.inf, "right_impurity": np.inf}


def _candidate_row(position, feature, impurity, left, right, threshold):
    # Missing entries are NaN, as the growth reads them.
    return np.array([np.nan if v is None else v for v in (position, feature, impurity, left, right, threshold)],
                    dtype=float)


class LinearLeafEffects:
    """The effect export of the GLM tree and of the boosted GLM trees (`BOOSTED`): their linear
    leaves unwrapped into main effects and pairs, written onto the model or viewed on a data set."""

    BOOSTED = False

    @thread_bound
    @checks_rows
    def extract_model_info(self, X, feature_names, feature_types):
        """Unwrap the tree, or a boosted model's kept trees, into main effects and pairs on the
        ranges of `X` (linear-leaf unwrapping)."""
        self._effect_export(X, feature_names, feature_types).write_onto(self)

    def _effect_export(self, X, feature_names, feature_types):
        return linear_leaf_effects(self, X, feature_names, feature_types, is_boost=self.BOOSTED)

    @checks_dataset
    def interpret(self, dataset):
        """Export the effects on the data set's training rows; returns an `InterpretFANOVA`."""
        return interpret_dataset(self, dataset)


class GLMTree(LinearLeafEffects, BaseEstimator):
    """Binary tree grown depth-first whose leaves hold linear models fitted on their rows.

    Subclasses supply the hooks `_build_root`, `_build_leaf`, `_get_loss` and
    `_evaluate_estimator`. Constructing this base directly is possible, but its own hooks do
    nothing.

    Parameters
    ----------
    base_estimator : estimator
        Fitted on all training rows at the root; the refit split scorer also refits it.
    max_depth : int, default=3
        Nodes at this depth become leaves; the root has depth 0.
    min_samples_leaf : int, default=50
        Fewest rows on each side of a grid split; nodes with fewer than twice as many are leaves.
    min_impurity_decrease : float, default=0
        A split must lower the impurity by at least this plus 1e-7.
    split_custom : dict or None, default=None
        Feature index to custom split values; its keys are then the candidate features.
    n_screen_grid, n_feature_search, n_split_grid : int
        Grid points of the one-off screening, features it keeps, grid points per node.
    reg_lambda : float, list or None, default=None
        Penalty of the leaf models (subclasses read it through `reg_lambda_`).
    clip_predict : bool, default=False
        Bound each leaf's linear part to its training range.
    simplified : bool, default=True
        Score regressor splits incrementally instead of refitting `base_estimator`.
    random_state : int, default=0
        Seed of NumPy's global generator at every fit, and of the leaf models.
    """

    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "max_depth": [at_least(0)], "min_samples_leaf": [at_least(1)], "min_impurity_decrease": [NON_NEGATIVE],
        "n_screen_grid": [at_least(1)], "n_feature_search": [at_least(1)], "n_split_grid": [at_least(1)],
        "split_custom": [dict, None], "clip_predict": ["boolean"], "simplified": ["boolean"],
        "random_state": ["random_state"], "reg_lambda": LEAF_PENALTY, "name": NAME,
    }

    def __init__(self, base_estimator, max_depth=3, min_samples_leaf=50, min_impurity_decrease=0, split_custom=None,
                 n_screen_grid=1, n_feature_search=5, n_split_grid=20, reg_lambda=None, clip_predict=False,
                 simplified=True, random_state=0):
        self.base_estimator = base_estimator
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.min_impurity_decrease = min_impurity_decrease
        self.split_custom = split_custom
        self.n_screen_grid = n_screen_grid
        self.n_feature_search = n_feature_search
        self.n_split_grid = n_split_grid
        self.reg_lambda = reg_lambda
        self.clip_predict = clip_predict
        self.simplified = simplified
        self.random_state = random_state

    @abstractmethod
    def _build_root(self):
        """Fit `base_estimator` on all training rows and return the root impurity."""

    @abstractmethod
    def _build_leaf(self, sample_indice):
        """Fit the leaf model of the rows `sample_indice`: (predictor, model or None, impurity)."""

    # -- split search ------------------------------------------------------------------------

    def _custom_points(self, feature_indice):
        return np.ascontiguousarray(np.ravel(self.split_custom[feature_indice]), dtype=float)

    @does_the_work_of(SQUARED_ERROR_SCAN, LOGISTIC_SCAN)
    def _get_split_position(self, feature_indice, sorted_feature, sorted_indice, n_split_grid):
        """Candidate positions of one feature: its custom values' positions, or the percentile grid."""
        custom = None if self.split_custom is None else self._custom_points(feature_indice)
        positions = _native.glm_split_positions(np.ascontiguousarray(sorted_feature, dtype=float),
                                                int(n_split_grid), int(self.min_samples_leaf), custom)
        return [int(p) for p in positions]

    @does_the_work_of(SQUARED_ERROR_SCAN)
    def _evaluate_splits_simplified(self, node_x, node_y, node_sw, sorted_indice, split_position):
        """Side impurities per position from running sums and closed-form one-variable slopes."""
        sw = np.asarray(node_sw, dtype=float).reshape(-1, 1)
        y = np.asarray(node_y, dtype=float).reshape(-1, 1)
        x = np.asarray(node_x, dtype=float)
        total = _side_sums(x, y, sw)
        left = {key: 0.0 for key in total}
        start = 0
        left_list, right_list = [], []
        for p in split_position:
            joined = sorted_indice[start:p]
            for key, value in _side_sums(x[joined], y[joined], sw[joined]).items():
                left[key] = left[key] + value
            right = {key: total[key] - left[key] for key in total}
            for sums, rows, out in ((left, sorted_indice[:p], left_list), (right, sorted_indice[p:], right_list)):
                out.append(self._evaluate_estimator(_side_model(sums), x[rows], y[rows].ravel(), sw[rows].ravel()))
            start = p
        return left_list, right_list

    @does_the_work_of(LOGISTIC_SCAN)
    def _evaluate_splits_estimator(self, node_x, node_y, node_sw, sorted_indice, split_position):
        """Side impurities per position, refitting `base_estimator` on every side."""
        left_list, right_list = [], []
        for p in split_position:
            for rows, out in ((sorted_indice[:p], left_list), (sorted_indice[p:], right_list)):
                self._fit_side(node_x[rows], node_y[rows], node_sw[rows])
                out.append(self._evaluate_estimator(self.base_estimator, node_x[rows], np.ravel(node_y[rows]),
                                                    node_sw[rows]))
        return left_list, right_list

    @does_the_work_of(LOGISTIC_SCAN)
    def _fit_side(self, x, y, sw, fit=None):
        # `fit(model, x, y, sw)` stands in for the model's own fit where given.
        try:
            if fit is None:
                with logistic_settings_of_release(self.base_estimator):
                    self.base_estimator.fit(x, y, sw)
            else:
                fit(self.base_estimator, x, y, sw)
        except Exception:
            # A side the model cannot fit (one class only): a constant log-odds model instead.
            proba = np.clip(np.mean(y), EPSILON, 1 - EPSILON)
            self.base_estimator.coef_ = np.zeros((1, self.n_features_in_))
            self.base_estimator.intercept_ = np.log(proba / (1 - proba))

    def _split_kernel_applies(self):
        # The compiled scans stand for the regressor's incremental scorer with its squared error
        # and for the classifier's refit scorer with an unpenalised lbfgs logistic regression and
        # its cross-entropy; a subclass that changes any of the pieces they stand for, or another
        # root model, is searched the long way. Inside a fit, the task is the one the fit read.
        if self._regression():
            return (bool(self.simplified) and isinstance(self, VtGLMTreeRegressor)
                    and fast_path_applies(self, SQUARED_ERROR_SCAN, *_SCAN_METHODS, "_evaluate_splits_simplified"))
        return (is_classifier(self) and isinstance(self, VtGLMTreeClassifier)
                and fast_path_applies(self, LOGISTIC_SCAN, *_SCAN_METHODS, "_evaluate_splits_estimator", "_fit_side")
                and _is_plain_logistic(self.base_estimator))

    def _scan_splits(self, node_x, node_y, node_sw, n_split_grid, features, orders=None):
        """Candidate rows of several features of one node, from one call of the compiled scan.

        `orders` (regressor only) holds the node's rows in ascending order of every column."""
        features = np.ascontiguousarray(np.ravel(features), dtype=np.int64)
        points = offsets = None
        if self.split_custom is not None:
            groups = [self._custom_points(int(f)) for f in features]
            offsets = np.concatenate([[0], np.cumsum([len(g) for g in groups])]).astype(np.int64)
            points = np.ascontiguousarray(np.concatenate(groups) if groups else np.zeros(0), dtype=float)
        arrays = (np.ascontiguousarray(node_x, dtype=float), np.ascontiguousarray(np.ravel(node_y), dtype=float),
                  np.ascontiguousarray(np.ravel(node_sw), dtype=float), features, int(n_split_grid),
                  int(self.min_samples_leaf), points, offsets)
        if self._regression():
            # A booster's rounds scan the same root rows with other targets: what the scans
            # share is kept in the booster's memo (the root's only, so that the other nodes do
            # not take its place).
            memo = self.__dict__.get("_scan_memo")
            if orders is None or orders is not self.__dict__.get("_root_orders"):
                memo = None
            # A scan the memo spares costs a few tenths of a nanosecond a cell: below a few
            # hundred thousand cells (a small booster's rounds), less than waking a second thread.
            threads = thread_count() if memo is None else work_threads(
                arrays[0].size * len(features), MEMO_SCAN_CELLS_PER_THREAD)
            return _native.glm_split_scan(*arrays, orders=orders, n_threads=threads, memo=memo,
                                          rows_held=memo is not None and self._rows_held(arrays[0], orders))
        rows = _native.glm_logistic_split_scan(*arrays, max_iter=int(self.base_estimator.max_iter),
                                               tol=float(self.base_estimator.tol), n_threads=thread_count())
        self._last_side = self._last_scored_side(node_x, node_y, node_sw, n_split_grid, features)
        return rows

    def _searched_by_scan(self):
        # Whether the compiled scans search this fit's nodes: the settings and methods it reads
        # stay as they are while the tree grows, so a fit reads them once (`_grow`).
        known = self.__dict__.get("_fit_scans")
        return self._split_kernel_applies() if known is None else known

    def _regression(self):
        # Whether the tree is a regressor, read once a fit as the scans' decision is.
        known = self.__dict__.get("_fit_regresses")
        return is_regressor(self) if known is None else known

    def _rows_held(self, x, orders):
        # Whether `x` and `orders` are the very read-only arrays the booster's memo keeps for all
        # its rounds (`_RootMemo.rows`), which the scan's memo then knows by their buffers.
        root_memo = self.__dict__.get("_root_memo")
        held = getattr(root_memo, "rows", None)
        return (held is not None and held[0] is x and held[1] is orders and not x.flags.writeable
                and not orders.flags.writeable)

    def _fit_presorted(self, X, y, sample_weight, orders, validated=False, memo=None, output_checked=False):
        """`fit`, with the ascending order of every column of `X` known beforehand.

        `orders` is the (columns, rows) table of `_native.glm_sort_orders(X)`; the split scans
        read it instead of sorting the same columns again (a booster's rounds all fit the same
        rows). `validated` says that `X`, `y` and `sample_weight` are float arrays the caller's
        own input validation has passed (a booster's rows): the tree then checks only what that
        validation could not, and fits as `fit` would. `memo` (a `_RootMemo`, regressor only)
        keeps what fits of the same rows and weights with other targets share; the tree is the
        one a fit without it gives. `output_checked` (with `validated`) says that the caller
        predicts `X` with the fitted tree and checks those predictions on the fit's first rows
        itself (`refuse_non_finite_predictions`), so the fit does not predict them once more.
        """
        self._root_orders = orders
        self._validated_rows = bool(validated)
        self._output_checked = bool(validated and output_checked)
        if memo is not None:
            self._scan_memo = memo.scan
            self._root_memo = memo
            # The fit's record reads its settings, and the start of its token, through the memo,
            # once for all the rounds.
            self._known_settings = functools.partial(memo.settings_of, self)
            self._known_token_start = functools.partial(memo.token_start, self)
        try:
            return self.fit(X, y, sample_weight)
        finally:
            for key in ("_root_orders", "_validated_rows", "_output_checked", "_scan_memo", "_root_memo",
                        "_known_settings", "_known_token_start"):
                self.__dict__.pop(key, None)

    def _fit_check_predict(self):
        # A booster's round fitted rows the booster validated: the fit's finite check reads the
        # prediction hook, which gives the public prediction's values without validating the
        # rows once more (most of the check's time on a round of a few milliseconds).
        if not self.__dict__.get("_validated_rows") or self._float32:
            return None
        if self.__dict__.get("_output_checked"):
            return FIT_CHECKED_BY_CALLER
        return self._predict_proba if is_classifier(self) else self._predict

    def _fit_inputs(self, X, y, sample_weight):
        # Rows a booster validated: the tree's own validation would return them as they are, so
        # only its checks that can still fail are run (a diverging residual, weights summing to
        # zero on the training part), and the weights are rescaled as it rescales them.
        if not self.__dict__.get("_validated_rows"):
            return self._validate_fit_inputs(X, y, sample_weight)
        # A booster's rows and weights, the same read-only arrays every round, were checked and
        # the weights rescaled by its first round: later rounds check their target alone.
        memo = self.__dict__.get("_root_memo")
        known = getattr(memo, "inputs", None)
        held = known is not None and known[0] is X and known[1] is sample_weight
        if held and _plain_target(y, X.shape[0]) or not held and _plain_rows(X, y, sample_weight):
            self.__dict__.pop("feature_names_in_", None)
            self.n_features_in_ = X.shape[1]
            if held:
                return X, y, known[2]
            weights = X.shape[0] * sample_weight / sample_weight.sum()
            if memo is not None and self._rows_held(X, getattr(memo, "rows", (None, None))[1]) \
                    and sample_weight is memo.weights and not sample_weight.flags.writeable:
                weights.flags.writeable = False
                memo.inputs = (X, sample_weight, weights)
            return X, y, weights
        return self._validate_fit_inputs(X, y, sample_weight)

    def _last_scored_side(self, node_x, node_y, node_sw, n_split_grid, features):
        # The refit scorer leaves `base_estimator` fitted on the last side it scored: the right
        # side of the last position of the last feature that has one. The compiled scan fits no
        # estimator, so the side is kept and refitted once the growth is over.
        for feature in features[::-1]:
            order = np.argsort(node_x[:, feature])
            positions = self._get_split_position(int(feature), node_x[order, feature], order, n_split_grid)
            if positions:
                rows = order[positions[-1]:]
                return node_x[rows], node_y[rows], node_sw[rows]
        return getattr(self, "_last_side", None)

    @does_the_work_of(SQUARED_ERROR_SCAN, LOGISTIC_SCAN)
    def _evaluate_split(self, node_x, node_y, node_sw, n_split_grid, feature_indice):
        """Best split of one feature of a node, as the six-entry candidate row."""
        if self._split_kernel_applies():
            return self._scan_splits(node_x, node_y, node_sw, n_split_grid, [feature_indice])[0]
        current = node_x[:, feature_indice]
        sorted_indice = np.argsort(current)
        sorted_feature = current[sorted_indice]
        split_position = self._get_split_position(feature_indice, sorted_feature, sorted_indice, n_split_grid)
        if self.simplified and is_regressor(self):
            left_list, right_list = self._evaluate_splits_simplified(node_x, node_y, node_sw, sorted_indice,
                                                                     split_position)
        else:
            left_list, right_list = self._evaluate_splits_estimator(node_x, node_y, node_sw, sorted_indice,
                                                                    split_position)
        best = [None, None, np.inf, np.inf, np.inf, None]
        total = np.sum(node_sw)
        for p, left, right in zip(split_position, left_list, right_list):
            current_impurity = (np.sum(node_sw[sorted_indice[:p]]) * left
                                + np.sum(node_sw[sorted_indice[p:]]) * right) / total
            if current_impurity < best[2] - EPSILON:
                best = [p, feature_indice, current_impurity, left, right,
                        (sorted_feature[p - 1] + sorted_feature[p]) / 2]
        return _candidate_row(*best)

    def _candidate_rows(self, sample_indice, n_split_grid, features):
        """The node's candidate rows of `features`, and the node's rows in each feature's order
        where the search ordered them once for all (else None)."""
        node_x, node_y, node_sw = self._node_rows(sample_indice)
        if self._searched_by_scan():
            orders = self._node_orders(sample_indice) if self._regression() else None
            return self._scan_splits(node_x, node_y, node_sw, n_split_grid, features, orders), orders
        rows = [self._evaluate_split(node_x, node_y, node_sw, n_split_grid, f) for f in features]
        return np.asarray(rows, dtype=float).reshape(-1, 6), None

    def _node_orders(self, sample_indice):
        # The node's rows (positions in `sample_indice`) in ascending order of every column,
        # filtered from one sort of every training column per fit (or the one handed to
        # `_fit_presorted`). Equal values may come in another order than a sort of the node
        # would give them; no split separates them.
        columns = self.__dict__.get("_column_orders")
        if columns is None:
            columns = getattr(self, "_root_orders", None)
            if columns is None:
                # NumPy's vectorised sort, NaN last as the scans want it; its order of equal values
                # is its own, and no split separates them.
                table = np.ascontiguousarray(np.asarray(self.x_, dtype=float).T)
                columns = _row_orders(table)
            self._column_orders = columns
        known = self.__dict__.get("_child_orders", {}).pop(id(sample_indice), None)
        if known is not None and known[0] is sample_indice:
            return known[1]
        if self._all_rows(sample_indice):
            return columns
        return _native.glm_node_orders(columns, np.ascontiguousarray(sample_indice, dtype=np.int64))

    def _keep_child_orders(self, orders, order, position, left, right):
        # A child's rows in every column's order are its parent's, filtered to the child and
        # numbered by the child's positions: one pass over the parent's table instead of one
        # over the whole training table per child. Each entry keeps its row array, so that its
        # id names no other array while it waits.
        left_orders, right_orders = _native.glm_child_orders(orders, np.ascontiguousarray(order, dtype=np.int64),
                                                             int(position))
        kept = self.__dict__.setdefault("_child_orders", {})
        kept[id(left)] = (left, left_orders)
        kept[id(right)] = (right, right_orders)

    def _all_rows(self, sample_indice):
        # Whether `sample_indice` lists every training row in order: the fit's own list of them
        # (`_grow` keeps it while the tree grows, read-only) is known by identity.
        if sample_indice is self.__dict__.get("_root_rows"):
            return True
        n = self.x_.shape[0]
        return len(sample_indice) == n and np.array_equal(sample_indice, np.arange(n))

    @does_the_work_of(COMPILED_LEAF)
    def _node_rows(self, sample_indice):
        # The root's rows are the training arrays themselves, which no reader changes.
        if self._all_rows(sample_indice):
            return self.x_, self.y_, self.sample_weight_
        if type(self.x_) is np.ndarray and type(sample_indice) is np.ndarray and sample_indice.dtype.kind in "iu":
            # `take` copies the rows as the index does (values, order, a C-ordered table) at a
            # fraction of the cost of the index's general machinery for a table's rows.
            x = np.take(self.x_, sample_indice, axis=0)
        else:
            x = self.x_[sample_indice]
        return x, self.y_[sample_indice], self.sample_weight_[sample_indice]

    def _screen_features(self, sample_indice):
        """The `n_feature_search` features of `split_features_` with the best coarse split, best first."""
        rows, _ = self._candidate_rows(sample_indice, self.n_screen_grid, self.split_features_)
        order = np.argsort(rows[:, 2])[:self.n_feature_search]
        return np.asarray(self.split_features_, dtype=int)[order]

    def _node_split(self, sample_indice, depth=None):
        """The node's best split over the candidate features, or the no-split record (`depth`, the
        node's, when known: children at the deepest level never need their column orders)."""
        features = self.important_split_features_
        rows, orders = self._candidate_rows(sample_indice, self.n_split_grid, features)
        # A feature without a usable position (constant in the node, say) leaves the others.
        usable = np.flatnonzero(~np.isnan(rows).any(axis=1))
        if usable.size == 0:
            return _no_split()
        best = usable[np.argmin(rows[usable, 2])]
        row = rows[best]
        position, feature = int(row[0]), int(row[1])
        # The order the search scored, so that each side gets the rows it was scored with.
        order = orders[feature] if orders is not None else np.argsort(self.x_[sample_indice, feature])
        left, right = sample_indice[order[:position]], sample_indice[order[position:]]
        if orders is not None and (depth is None or depth + 1 < self.max_depth):
            self._keep_child_orders(orders, order, position, left, right)
        return {"feature": feature, "threshold": float(row[5]), "left": left, "right": right,
                "impurity": float(row[2]), "left_impurity": float(row[3]), "right_impurity": float(row[4])}

    # -- growth ------------------------------------------------------------------------------

    def _add_node(self, parent_id, is_left, is_leaf, depth, feature, threshold, impurity, sample_indice):
        self.node_count_ += 1
        if parent_id is not None:
            self.tree_[parent_id]["left_child_id" if is_left else "right_child_id"] = self.node_count_
        node_id = self.node_count_
        record = {"node_id": node_id, "parent_id": parent_id, "depth": depth, "feature": feature,
                  "impurity": impurity, "n_samples": len(sample_indice), "is_left": is_left, "is_leaf": is_leaf,
                  "value": float(plain_mean(self.y_ if self._all_rows(sample_indice) else self.y_[sample_indice]))}
        waiting = self.__dict__.get("_waiting_leaves")
        if is_leaf and waiting is not None:
            # Fitted once the growth is over, several at a time (`_fit_waiting_leaves`); the
            # record and the leaf models' mapping keep their places meanwhile.
            record.update({"predict_func": None, "estimator": None})
            self.leaf_estimators_[node_id] = None
            waiting.append((record, sample_indice))
        elif is_leaf:
            predict_func, estimator, leaf_impurity = self._build_leaf(sample_indice)
            record["impurity"] = leaf_impurity
            record["predict_func"] = predict_func
            record["estimator"] = estimator
            self.leaf_estimators_[node_id] = estimator
        else:
            record.update({"left_child_id": None, "right_child_id": None, "threshold": threshold})
        self.tree_[node_id] = record
        return node_id

    def _leaves_can_wait(self):
        # Whether the leaves may be fitted after the growth, side by side, with the same results:
        # none here; a subclass whose leaf fits share nothing says so.
        return False

    def _split_holds_out(self, sample_indice, split):
        # Whether a split that lowers the training impurity is kept: always here; a subclass
        # whose leaves can fit their sides' noise asks its held-out rows.
        return True

    def _leaves_in_one_call(self, leaf_rows):
        # The fitted leaves of the rows of each of `leaf_rows`, as `_build_leaf` gives them, from
        # one call that fits them all side by side; None where no such call stands for them.
        return None

    def _fit_waiting_leaves(self):
        waiting = self.__dict__.pop("_waiting_leaves", None)
        if not waiting:
            return
        workers = min(thread_count(), len(waiting))
        built = self._leaves_in_one_call([rows for _, rows in waiting]) if workers > 1 else None
        if built is None and workers > 1:
            # The leaves with the most rows first, so that the workers end on short fits (each
            # leaf's fit is its own, so the order changes no result).
            order = sorted(range(len(waiting)), key=lambda k: -len(waiting[k][1]))
            fitted = side_by_side([functools.partial(self._build_leaf, waiting[k][1]) for k in order], workers,
                                  pool=_leaf_pool(workers))
            built = [None] * len(waiting)
            for k, leaf in zip(order, fitted):
                built[k] = leaf
        elif built is None:
            built = [self._build_leaf(rows) for _, rows in waiting]
        for (record, _), (predict_func, estimator, impurity) in zip(waiting, built):
            record["impurity"] = impurity
            record["predict_func"] = predict_func
            record["estimator"] = estimator
            self.leaf_estimators_[record["node_id"]] = estimator

    @thread_bound
    def fit(self, X, y, sample_weight=None):
        """Grow the tree depth-first on (X, y) and fit its leaves; returns the estimator.

        Raises
        ------
        ValueError
            For inputs the validation rejects, a `reg_lambda` of another form than None, a
            number or a list of numbers, and (classifiers) a target without exactly two classes.
        """
        # The library's warning of a leaf fit stopped short (one a leaf, or one a fold) is
        # silenced for this fit alone; the fit says once how many leaves stopped short.
        try:
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", category=ConvergenceWarning)
                self._grow(X, y, sample_weight)
        finally:
            for key in _GROWTH_STATE:
                self.__dict__.pop(key, None)
        if not self.__dict__.get("_validated_rows"):  # a booster's round: the booster tells of its rounds
            tell_leaves_stopped_short(self, self._leaves_stopped_short(), len(self.leaf_idx_list_))
        return self

    def _leaves_stopped_short(self):
        """How many of the fitted leaf models stopped at their iteration limit before their
        solver converged."""
        return sum(stopped_short(model) for model in self.leaf_estimators_.values())

    def _grow(self, X, y, sample_weight):
        self.tree_ = {}
        self.node_count_ = 0
        self.leaf_estimators_ = {}
        self.__dict__.pop("_column_orders", None)
        self.__dict__.pop("_child_orders", None)
        self.__dict__.pop("_waiting_leaves", None)
        self.x_, self.y_, self.sample_weight_ = self._fit_inputs(X, y, sample_weight)
        all_rows = np.arange(self.x_.shape[0])
        all_rows.flags.writeable = False
        self._root_rows = all_rows
        # Read once for the fit's nodes.
        self._fit_regresses = bool(is_regressor(self))
        self._fit_scans = bool(self._split_kernel_applies())
        self.reg_lambda_ = [0.0] if self.reg_lambda is None else self.reg_lambda
        leaf_penalty(self.reg_lambda_)
        if self.split_custom is None:
            self.split_features_ = list(range(self.n_features_in_))
            if self.n_feature_search > self.n_features_in_ and self.max_depth >= 1:
                self.important_split_features_ = self.split_features_
            else:
                self.important_split_features_ = self._screen_features(all_rows)
        else:
            self.important_split_features_ = list(self.split_custom.keys())
        np.random.seed(self.random_state)
        root_impurity = self._build_root()
        self._last_side = None
        self._waiting_leaves = [] if self._leaves_can_wait() else None
        pending = [{"sample_indice": all_rows, "parent_id": None, "depth": 0, "impurity": root_impurity,
                    "is_left": False}]
        while pending:
            node = pending.pop()
            rows, depth = node["sample_indice"], node["depth"]
            is_leaf = depth >= self.max_depth or len(rows) < 2 * self.min_samples_leaf
            if not is_leaf:
                split = self._node_split(rows, depth)
                improvement = node["impurity"] - split["impurity"]
                is_leaf = (improvement < self.min_impurity_decrease + EPSILON or split["left"] is None
                           or split["right"] is None or not self._split_holds_out(rows, split))
            if is_leaf:
                self._add_node(node["parent_id"], node["is_left"], True, depth, None, None, node["impurity"], rows)
                continue
            node_id = self._add_node(node["parent_id"], node["is_left"], False, depth, split["feature"],
                                     split["threshold"], node["impurity"], rows)
            pending.append({"sample_indice": split["left"], "parent_id": node_id, "depth": depth + 1,
                            "impurity": split["left_impurity"], "is_left": True})
            pending.append({"sample_indice": split["right"], "parent_id": node_id, "depth": depth + 1,
                            "impurity": split["right_impurity"], "is_left": False})
        self._fit_waiting_leaves()
        self.leaf_idx_list_ = sorted(k for k, record in self.tree_.items() if record["is_leaf"])
        for key in _GROWTH_STATE:
            self.__dict__.pop(key, None)
        last_side = self.__dict__.pop("_last_side", None)
        if last_side is not None:
            self._fit_side(*last_side, fit=fit_logistic)

    # -- queries -----------------------------------------------------------------------------

    @does_the_work_of(ROUTED_ROWS)
    def _leaf_mask(self, x, leaf_id):
        """Rows of `x` that reach the leaf, and the path's columns (id - 1), leaf first."""
        mask = None
        current, columns = leaf_id, [leaf_id - 1]
        while self.tree_[current]["parent_id"] is not None:
            parent_id = self.tree_[current]["parent_id"]
            parent = self.tree_[parent_id]
            column = x[:, parent["feature"]]
            if self.tree_[current]["is_left"]:
                side = column <= parent["threshold"]
            else:
                side = column > parent["threshold"]
            # The first condition is the mask itself, the others narrow it in place.
            mask = side if mask is None else np.logical_and(mask, side, out=mask)
            current = parent_id
            columns.append(current - 1)
        return (np.ones(x.shape[0], dtype=bool) if mask is None else mask), columns

    def decision_rule(self, node_id):
        """The conditions that lead to `node_id`, one text per feature, the parent's feature first."""
        bounds = {}
        current = self.tree_[node_id]
        while current["parent_id"] is not None:
            parent = self.tree_[current["parent_id"]]
            key, t = str(parent["feature"]), parent["threshold"]
            side, tighter = ("left", min) if current["is_left"] else ("right", max)
            entry = bounds.setdefault(key, {})
            entry[side] = t if side not in entry else tighter(t, entry[side])
            current = parent
        rules = []
        for key, entry in bounds.items():
            text = f"{_bound_text(entry['right'])}<" if "right" in entry else ""
            text += "f" + key
            if "left" in entry:
                text += f"<={_bound_text(entry['left'])}"
            rules.append(text)
        return rules

    @thread_bound
    @checks_rows
    def decision_path_indice(self, x, node_id):
        """Positions of the rows of `x` whose path passes through `node_id`, ascending."""
        return np.flatnonzero(self.decision_path(x)[:, node_id - 1])

    @thread_bound
    @checks_rows
    def decision_path(self, x):
        """(rows, nodes) 0/1 matrix of the nodes each row passes through; column c is node c + 1."""
        check_is_fitted(self)
        path_all = np.zeros((x.shape[0], self.node_count_))
        for leaf_id in self.leaf_idx_list_:
            mask, columns = self._leaf_mask(x, leaf_id)
            if mask.any():
                path_all[np.ix_(np.flatnonzero(mask), columns)] = 1.0
        return path_all

    @thread_bound
    @checks_rows
    def get_raw_output(self, x):
        """Leaf output clip(x · coef, min, max) + intercept per row; 0.0 where a row reaches no leaf."""
        return self._raw_output(x)

    def _raw_output(self, x):
        pred = np.zeros(x.shape[0])
        routed = self._routed_rows(x) if fast_path_applies(self, ROUTED_ROWS, "_leaf_mask") else None
        if routed is None:
            routed = ((leaf_id, np.flatnonzero(self._leaf_mask(x, leaf_id)[0])) for leaf_id in self.leaf_idx_list_)
        for leaf_id, rows in routed:
            # The leaf's rows by their positions, ascending, as its mask picks them: gathered
            # and written back at a fraction of a mask's cost.
            if rows.size:
                pred[rows] = leaf_output(self.tree_[leaf_id]["predict_func"], np.take(x, rows, axis=0))
        return pred

    def _routed_rows(self, x):
        """(leaf id, positions of the rows of `x` that reach it, ascending) for every leaf of
        `leaf_idx_list_`, the rows sent down from the root once: each split compares its column
        on the rows that reach it alone, where a leaf's mask compares every row on every split
        of its path. A row is kept by a split where its value is at most the threshold (left) or
        above it (right), so a NaN goes to neither side, as with the masks. None where the node
        table is not one tree whose leaves are those of `leaf_idx_list_`."""
        children, root = {}, []
        for node_id, node in self.tree_.items():
            parent = node["parent_id"]
            if parent is None:
                root.append(node_id)
            else:
                children.setdefault(parent, [None, None])[0 if node["is_left"] else 1] = node_id
        leaves = set(self.leaf_idx_list_)
        if len(root) != 1:
            return None
        found = []
        pending = [(root[0], None)]  # None: every row of `x`
        while pending:
            node_id, rows = pending.pop()
            if node_id in leaves:
                found.append((node_id, np.arange(x.shape[0]) if rows is None else rows))
                continue
            sides = children.get(node_id)
            if sides is None or None in sides:
                return None
            node = self.tree_[node_id]
            column = x[:, node["feature"]] if rows is None else x[rows, node["feature"]]
            left, right = column <= node["threshold"], column > node["threshold"]
            if rows is None:
                left, right = np.flatnonzero(left), np.flatnonzero(right)
            else:
                left, right = rows[left], rows[right]
            pending.append((sides[0], left))
            pending.append((sides[1], right))
        return found if len(found) == len(leaves) else None


def leaf_output(predict_func, x):
    """A leaf predictor's raw output on the rows `x`: clip(x · coef, min, max) + intercept."""
    linear = x @ predict_func["coef"]
    low, high = predict_func["min"], predict_func["max"]
    if not (low == -np.inf and high == np.inf):  # unbounded, the clip changes no value
        linear = np.clip(linear, low, high)
    return linear + np.ravel(predict_func["intercept"])[0]


def _fold_scales(x, fold, n_folds):
    """For every fold k, the column means and standard deviations (population form, plus EPSILON)
    of the rows of `x` outside fold k, from the folds' sums of the rows centred once."""
    member = (fold[None, :] == np.arange(n_folds)[:, None]).astype(float)
    counts = member.sum(axis=1)
    centre = np.ones(len(x)) @ x / len(x)
    centred = x - centre
    sums, squares = member @ centred, member @ (centred * centred)
    scales = []
    for k in range(n_folds):
        n = len(x) - counts[k]
        if n <= 0:
            scales.append(None)
            continue
        shift = (sums.sum(axis=0) - sums[k]) / n
        spread = (squares.sum(axis=0) - squares[k]) / n - shift ** 2
        scales.append((centre + shift, np.sqrt(np.maximum(spread, 0.0)) + EPSILON))
    return scales


def interleaved_folds(label, n_folds):
    """Fold number of every row: the rows of each label, in their order, dealt to the folds in
    turn, so that every fold holds each label's share (no random draw)."""
    label = np.ravel(label)
    folds = np.empty(len(label), dtype=np.int64)
    for value in np.unique(label):
        rows = np.flatnonzero(label == value)
        folds[rows] = np.arange(len(rows)) % n_folds
    return folds



def _plain_target(y, n_rows):
    """Whether a float target of `n_rows` values passes the fit's validation unchanged."""
    # One sum decides for finite values, as the contract's own check does.
    return (isinstance(y, np.ndarray) and y.dtype == np.float64 and y.ndim == 1 and y.shape[0] == n_rows
            and bool(np.isfinite(np.sum(y))))


def _plain_rows(X, y, sample_weight):
    """Whether a float table, target and weights pass the fit's validation unchanged."""
    if not all(isinstance(a, np.ndarray) and a.dtype == np.float64 for a in (X, sample_weight)):
        return False
    if X.ndim != 2 or sample_weight.ndim != 1 or X.shape[0] != sample_weight.shape[0]:
        return False
    if X.shape[0] < 2 or X.shape[1] < 1 or not _plain_target(y, X.shape[0]):
        return False
    if not (np.isfinite(np.sum(X)) and np.isfinite(np.sum(sample_weight))):
        return False
    return bool(np.min(sample_weight) >= 0 and np.sum(sample_weight) > 0)


def _row_orders(table):
    """`np.argsort(table, axis=1)` as int64 (NaN last), its rows shared out among threads where
    the table is large enough (`SORT_CELLS_PER_THREAD`): NumPy sorts every row on its own, with
    the same sort whatever rows come with it, so the orders are those of one call, ties included.

    Each thread takes the next share no other has taken, this one too: a share the pool's thread
    has not come to take once this thread is done with its own is sorted here, where waiting for
    it would wait for the pool's turn on a core another library's threads keep busy (OpenMP's
    workers spin a while after their work; a sort of a few tenths of a millisecond then took
    several)."""
    workers = min(work_threads(table.size, SORT_CELLS_PER_THREAD), table.shape[0])
    if workers < 2:
        return np.argsort(table, axis=1).astype(np.int64, copy=False)
    bounds = np.linspace(0, table.shape[0], workers + 1).astype(int)
    shares, ended = [None] * workers, [threading.Event() for _ in range(workers)]
    untaken, taking = iter(range(workers)), threading.Lock()

    def sort_shares():
        while True:
            with taking:
                k = next(untaken, None)
            if k is None:
                return
            try:
                shares[k] = np.argsort(table[bounds[k]:bounds[k + 1]], axis=1)
            except BaseException as error:  # raised by the calling thread, once no share is sorting
                shares[k] = error
            finally:
                ended[k].set()

    pool = _leaf_pool(workers - 1)
    for _ in range(workers - 1):
        pool.submit(sort_shares)
    # NumPy's sort lets go of the interpreter: shares are sorted here meanwhile.
    sort_shares()
    for event in ended:  # every share is taken: those another thread sorts are waited for
        event.wait()
    for share in shares:
        if isinstance(share, BaseException):
            raise share
    return np.concatenate(shares).astype(np.int64, copy=False)


_LEAF_POOLS = {}


def _leaf_pool(workers):
    # One pool of threads per size for the whole process (the leaves', and the column sort's):
    # starting threads for every tree would cost more than a small tree's leaves.
    pool = _LEAF_POOLS.get(workers)
    if pool is None:
        pool = _LEAF_POOLS.setdefault(workers, ThreadPoolExecutor(workers, thread_name_prefix="glmtree-leaves"))
    return pool


def _bound_text(value):
    return repr(float(np.round(np.float64(value), 3)))


def _side_sums(x, y, sw):
    """Weight, weight squared, weighted target, and per column weighted value, square and product."""
    return {"n": np.sum(sw), "sq_sw": np.sum(sw ** 2), "y": np.sum(sw * y), "x": np.sum(sw * x, axis=0),
            "xx": np.sum(sw * x ** 2, axis=0), "xy": x.T @ (y * sw).ravel()}


def _side_model(s):
    """Linear model of one side from its sums: every column's own weighted slope."""
    m, t = s["x"] / s["n"], s["y"] / s["n"]
    with np.errstate(divide="ignore", invalid="ignore"):
        v = (s["xx"] / s["n"] - m ** 2) * (s["n"] ** 2 / (s["n"] ** 2 - s["sq_sw"]))
        slope = np.divide(s["xy"] / s["n"] - m * t, v, out=np.zeros_like(v), where=v != 0)
    model = LinearRegression()
    model.coef_ = slope
    model.intercept_ = np.array([t - m @ slope])
    return model


# -- regressor --------------------------------------------------------------------------------


class VtGLMTreeRegressor(BoundRegressorMixin, GLMTree, ModelBaseRegressor):
    """GLM tree for regression: lasso leaves on node-standardised features.

    Parameters
    ----------
    name : str or None, default=None
        Model name; None reads as the class name.
    max_depth, min_samples_leaf, min_impurity_decrease, split_custom, n_screen_grid,
    n_feature_search, n_split_grid, clip_predict, random_state
        As for `GLMTree`; `n_feature_search` defaults to 10 here.
    reg_lambda : float, list or None, default=0.1
        L1 penalty of every leaf; a list of several values is cross-validated per leaf (5
        folds); None or 0 give unpenalised least-squares leaves.
    simplified : bool, default=True
        Marginal-slope root model and incremental split scoring (true), or least squares with
        refitted sides (false).
    """

    def __init__(self, name=None, max_depth=3, min_samples_leaf=50, min_impurity_decrease=0, split_custom=None,
                 n_screen_grid=1, n_feature_search=10, n_split_grid=20, clip_predict=False, reg_lambda=0.1,
                 simplified=True, random_state=0):
        self.name = name
        super().__init__(base_estimator=xLinearRegression() if simplified else LinearRegression(),
                         max_depth=max_depth, min_samples_leaf=min_samples_leaf,
                         min_impurity_decrease=min_impurity_decrease, split_custom=split_custom,
                         n_screen_grid=n_screen_grid, n_feature_search=n_feature_search, n_split_grid=n_split_grid,
                         reg_lambda=reg_lambda, clip_predict=clip_predict, random_state=random_state)
        self.simplified = simplified

    def _build_root(self):
        estimator = self.base_estimator
        if (type(estimator) is xLinearRegression and fast_path_applies(self, CHECKED_ROOT, "_evaluate_estimator")
                and (self.__dict__.get("_validated_rows") or self._checked_rows())):
            # Rows checked by the fit (or the booster): the root model's own data checks would
            # pass them as they are, so it is fitted and scored on them directly.
            estimator.__dict__.pop("feature_names_in_", None)
            orders, constant = self.__dict__.get("_root_orders"), None
            if orders is None:
                # The screening's sort of every column, where it ran before the root.
                orders = self.__dict__.get("_column_orders")
            memo = self.__dict__.get("_root_memo")
            known = getattr(memo, "constant", None)
            if orders is not None and known is not None and known[0] is self.x_ and known[1] is orders:
                # The booster's read-only rows and orders of every round: their constant columns
                # are those its first round found.
                constant = known[2]
            elif orders is not None:
                # The checked rows are finite: a column is constant when its least and greatest
                # values, first and last in its order, are equal.
                columns = np.arange(self.x_.shape[1])
                constant = self.x_[orders[:, 0], columns] == self.x_[orders[:, -1], columns]
                if memo is not None and self._rows_held(self.x_, orders):
                    # A view of a read-only mask, which no reader can make writeable.
                    constant.flags.writeable = False
                    constant = constant.view()
                    memo.constant = (self.x_, orders, constant)
            if memo is not None and memo.constant is not None and memo.constant[2] is constant:
                memo.root["held_constant"] = constant
            inputs = getattr(memo, "inputs", None)
            if inputs is not None and inputs[2] is self.sample_weight_:
                memo.root["held_weights"] = inputs[2]
            estimator._fit_checked(self.x_, self.y_, self.sample_weight_, constant,
                                   None if memo is None else memo.root)
            estimator.n_features_in_ = self.x_.shape[1]
            return self._get_loss(np.ravel(self.y_), self.x_ @ estimator.coef_.T + estimator.intercept_,
                                  self.sample_weight_)
        estimator.fit(self.x_, self.y_, self.sample_weight_)
        return self._evaluate_estimator(estimator, self.x_, np.ravel(self.y_), self.sample_weight_)

    def _leaves_can_wait(self):
        # The compiled lasso leaves release the interpreter and share nothing but the training
        # arrays they read, so several are fitted at once after the growth; with a seed that is
        # a number no leaf draws from a shared generator, so the order of the fits is free. A
        # tree of depth one (a booster's round) has two leaves, too few to gain from threads of
        # the interpreter's, but not from one compiled call that fits both side by side.
        penalty = leaf_penalty(self.reg_lambda_)
        return (_is_number(self.max_depth)
                and (self.max_depth >= 2 or self.max_depth >= 1 and self._one_call_fits_leaves(penalty))
                and fast_path_applies(self, LEAVES_AT_ONCE, "_build_leaf", "_compiled_lasso_leaf")
                and isinstance(self.random_state, (int, np.integer)) and isinstance(penalty, float)
                and thread_count() > 1)

    def _one_call_fits_leaves(self, penalty):
        # Whether the compiled leaves of this penalty, all fitted by one call, stand for the
        # leaves' `_build_leaf` (a leaf's own rows may still ask for its own fit).
        return (isinstance(penalty, float) and 0 < penalty < np.inf and not self.clip_predict
                and fast_path_applies(self, LEAVES_AT_ONCE, "_build_leaf", "_compiled_lasso_leaf",
                                      "_compiled_lasso_leaves", "_leaves_in_one_call"))

    @does_the_work_of(LEAVES_AT_ONCE)
    def _leaves_in_one_call(self, leaf_rows):
        penalty = leaf_penalty(self.reg_lambda_)
        if not (self._one_call_fits_leaves(penalty)
                and all(self._compiled_leaf_applies(penalty, rows) for rows in leaf_rows)):
            return None
        return self._compiled_lasso_leaves(leaf_rows, penalty)

    def _checked_rows(self):
        # The contract's own validation of this fit: 2-D numbers, a 1-D numeric target, and
        # finite values unless the model takes NaN (then the root model's check would refuse
        # them, so they take its fit).
        return (fast_path_applies(self, CONTRACT_FIT_CHECKS, "_validate_fit_inputs")
                and isinstance(self.x_, np.ndarray) and self.x_.ndim == 2 and self.x_.dtype.kind in "fiu"
                and isinstance(self.y_, np.ndarray) and self.y_.ndim == 1 and self.y_.dtype.kind in "fiu"
                and bool(np.isfinite(np.sum(self.x_))))

    @does_the_work_of(LEAVES_AT_ONCE)
    def _build_leaf(self, sample_indice):
        penalty = leaf_penalty(self.reg_lambda_)
        if self._compiled_leaf_applies(penalty, sample_indice):
            return self._compiled_lasso_leaf(sample_indice, penalty)
        x, y, w = self._node_rows(sample_indice)
        mx, sx, nx = _standardise(x)
        if penalty is None:
            model = LinearRegression()
        elif isinstance(penalty, list):
            model = LassoCV(alphas=penalty, cv=5, precompute=False, random_state=self.random_state)
        else:
            model = Lasso(alpha=penalty, precompute=False, random_state=self.random_state)
        if type(model) is Lasso:
            fit_lasso(model, nx, y, w)
        else:
            model.fit(nx, y, sample_weight=w)
        model.coef_ = model.coef_ / sx
        model.intercept_ = model.intercept_ - mx @ model.coef_
        low, high = _clip_range(x, model.coef_, self.clip_predict)
        predict_func = {"coef": model.coef_, "intercept": model.intercept_, "min": low, "max": high}
        # The linear model's own prediction, without its input checks: x holds the training rows.
        return predict_func, model, self._get_loss(y, x @ model.coef_ + model.intercept_, w)

    def _compiled_leaf_applies(self, penalty, sample_indice):
        # The compiled leaf stands for the standardised lasso leaf below with its squared error
        # and unbounded leaf output, where `fit_lasso` would take the compiled fit as well.
        return (isinstance(penalty, float) and 0 < penalty < np.inf and not self.clip_predict
                and fast_path_applies(self, COMPILED_LEAF, "_get_loss", "_node_rows")
                and len(sample_indice) > 0 and self.x_.shape[1] > 0
                and (self._weights_positive() or np.sum(self.sample_weight_[sample_indice]) > 0))

    def _weights_positive(self):
        # Whether every training weight is above 0 (then so is every leaf's sum of its rows'
        # weights), read once a fit.
        known = self.__dict__.get("_positive_weights")
        if known is None or known[0] is not self.sample_weight_:
            known = self._positive_weights = (self.sample_weight_, bool(np.min(self.sample_weight_) > 0))
        return known[1]

    @does_the_work_of(LEAVES_AT_ONCE)
    def _compiled_lasso_leaf(self, sample_indice, penalty):
        """`_build_leaf` of a lasso leaf in one call of the compiled core: the leaf's rows are
        gathered, standardised and fitted there, and its loss taken there."""
        model = self._leaf_lasso(penalty)
        rows = np.ascontiguousarray(sample_indice, dtype=np.int64)
        fitted = _native.glm_lasso_leaf(*self._leaf_arrays(), rows, float(penalty), int(model.max_iter),
                                        float(model.tol), EPSILON)
        return self._compiled_leaf(model, len(rows), fitted)

    @does_the_work_of(LEAVES_AT_ONCE)
    def _compiled_lasso_leaves(self, leaf_rows, penalty):
        """`_compiled_lasso_leaf` of the rows of each of `leaf_rows`, all from one call of the
        compiled core that fits them side by side (each fit its own, so the leaves are those of
        one call each)."""
        models = [self._leaf_lasso(penalty) for _ in leaf_rows]
        rows = [np.ascontiguousarray(r, dtype=np.int64) for r in leaf_rows]
        # Leaves of a few thousand cells in all fit in less time than a second thread takes to wake.
        threads = work_threads(sum(len(r) for r in rows) * self.x_.shape[1], LEAF_CELLS_PER_THREAD)
        fitted = _native.glm_lasso_leaves(*self._leaf_arrays(), rows, float(penalty), int(models[0].max_iter),
                                          float(models[0].tol), EPSILON, n_threads=threads)
        return [self._compiled_leaf(model, len(r), f) for model, r, f in zip(models, rows, fitted)]

    def _leaf_lasso(self, penalty):
        # The leaf's lasso, as `_build_leaf` sets it up.
        model = Lasso(alpha=penalty, precompute=False, random_state=self.random_state)
        if not isinstance(model.random_state, (int, np.integer)):
            # The library draws one seed from the generator even for cyclic sweeps.
            check_random_state(model.random_state).randint(0, np.iinfo(np.int32).max)
        return model

    def _leaf_arrays(self):
        return (np.ascontiguousarray(self.x_, dtype=float), np.ascontiguousarray(self.y_, dtype=float),
                np.ascontiguousarray(self.sample_weight_, dtype=float))

    @staticmethod
    def _compiled_leaf(model, n_rows, fitted):
        # The leaf of the compiled fit `fitted` of its `n_rows` rows, its results set on `model`.
        coef, intercept, gap, n_iter, mx, sx, loss = fitted
        model.n_features_in_ = len(coef)
        model.dual_gap_, model.n_iter_ = np.float64(gap / n_rows), n_iter  # the library reports it per row
        model.coef_ = coef / sx
        model.intercept_ = np.float64(intercept) - mx @ model.coef_
        predict_func = {"coef": model.coef_, "intercept": model.intercept_, "min": -np.inf, "max": np.inf}
        return predict_func, model, np.float64(loss)

    @staticmethod
    @does_the_work_of(SQUARED_ERROR_SCAN, COMPILED_LEAF)
    def _get_loss(label, pred, sample_weight=None):
        return weighted_mean((label - pred) ** 2, sample_weight)

    @does_the_work_of(SQUARED_ERROR_SCAN, CHECKED_ROOT)
    def _evaluate_estimator(self, estimator, x, y, sample_weight=None):
        return self._get_loss(y, estimator.predict(x), sample_weight)

    def _predict(self, X):
        return self._raw_output(X)


def _clip_range(x, coef, clip):
    if not clip:
        return -np.inf, np.inf
    linear = x @ np.ravel(coef)
    return np.min(linear), np.max(linear)


# -- classifier -------------------------------------------------------------------------------


def cross_entropy(label, pred, sample_weight=None):
    """Weighted binary cross-entropy of class-1 probabilities clipped to [1e-7, 1 - 1e-7]."""
    with np.errstate(divide="ignore", over="ignore"):
        pred = np.clip(pred, EPSILON, 1 - EPSILON)
        terms = label * np.log(pred) + (1 - label) * np.log(1 - pred)
    return -np.average(terms, axis=0, weights=sample_weight)


class VtGLMTreeClassifier(BinaryClassifierMixin, BoundClassifierMixin, GLMTree, ModelBaseClassifier):
    """GLM tree for binary classification: logistic leaves; its output is the log-odds of `classes_[1]`.

    A leaf with constant labels or fewer than 5 rows of either class keeps a constant log-odds
    and no fitted model.

    A split that lowers the training impurity is kept only where its two leaves also predict the
    node's rows better when each row is held out of their fits (`_split_holds_out`, by more
    than the rows' noise); else the node stays one leaf. So a tree is not worse than its root
    leaf for splitting noise. Setting `SPLIT_CHECK_FOLDS` to 0 (on the class or a model) keeps
    every split that lowers the training impurity, custom splits included.

    The parameters are those of `VtGLMTreeRegressor` without `simplified` (splits are always
    scored by refitted logistic sides), except `reg_lambda` (default 0.1): the L2 penalty 1/C of
    every leaf; a list of several values gives L1 leaves cross-validated by ROC AUC (5 folds);
    None or 0 give (practically) unpenalised leaves.
    """

    # Folds of the held-out check a split must pass to be kept (`_split_holds_out`); below 2 the
    # tree keeps every split that lowers its training impurity.
    SPLIT_CHECK_FOLDS = 5

    # A classifier's splits are scored by refitting: it has no "simplified" setting.
    _parameter_constraints = {key: value for key, value in GLMTree._parameter_constraints.items()
                              if key != "simplified"}

    def __init__(self, name=None, max_depth=3, min_samples_leaf=50, min_impurity_decrease=0, split_custom=None,
                 n_screen_grid=1, n_feature_search=10, n_split_grid=20, clip_predict=False, reg_lambda=0.1,
                 random_state=0):
        self.name = name
        super().__init__(base_estimator=logistic(random_state), max_depth=max_depth,
                         min_samples_leaf=min_samples_leaf, min_impurity_decrease=min_impurity_decrease,
                         split_custom=split_custom, n_screen_grid=n_screen_grid, n_feature_search=n_feature_search,
                         n_split_grid=n_split_grid, reg_lambda=reg_lambda, clip_predict=clip_predict,
                         random_state=random_state)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.poor_score = True
        return tags

    def _build_root(self):
        fit_logistic(self.base_estimator, self.x_, self.y_, self.sample_weight_)
        return self._evaluate_estimator(self.base_estimator, self.x_, np.ravel(self.y_), self.sample_weight_)

    def _build_leaf(self, sample_indice):
        x, y, w = self._node_rows(sample_indice)
        predict_func, model = self._fit_leaf(x, y, w)
        if model is None:
            return predict_func, None, self._get_loss(y, np.full(len(y), np.mean(y)), w)
        return predict_func, model, self._get_loss(y, model.predict_proba(x)[:, 1], w)

    def _fit_leaf(self, x, y, w, scale=None):
        """The leaf predictor and the fitted leaf model of the rows (x, y, w); a constant log-odds
        and no model where the labels are constant or either class has fewer than 5 rows.

        `scale`, where given, holds the rows' column means and standard deviations (plus
        EPSILON) as the caller has them; else they are taken here."""
        if np.std(y) == 0 or np.sum(y) < 5 or np.sum(1 - y) < 5:
            p = np.clip(np.mean(y), EPSILON, 1 - EPSILON)
            predict_func = {"coef": np.zeros(x.shape[1]), "intercept": np.log(p / (1 - p)), "min": -np.inf,
                            "max": np.inf}
            return predict_func, None
        penalty = leaf_penalty(self.reg_lambda_)
        if penalty is None:
            model = logistic(self.random_state, C=1e7)
        elif isinstance(penalty, list):
            model = l1_logistic_cv([1 / np.clip(v, EPSILON, 1 / EPSILON) for v in penalty], self.random_state)
        else:
            model = logistic(self.random_state, C=1 / penalty)
        mx, sx, nx = _standardise(x) if scale is None else (scale[0], scale[1], (x - scale[0]) / scale[1])
        with liblinear_kept() if isinstance(penalty, list) else contextlib.nullcontext():
            fit_logistic(model, nx, y, w)
        model.coef_ = model.coef_ / sx
        model.intercept_ = model.intercept_ - mx @ model.coef_.T
        low, high = _clip_range(x, model.coef_, self.clip_predict)
        predict_func = {"coef": model.coef_.ravel(), "intercept": model.intercept_, "min": low, "max": high}
        return predict_func, model

    @staticmethod
    @does_the_work_of(LOGISTIC_SCAN)
    def _get_loss(label, pred, sample_weight=None):
        return cross_entropy(label, pred, sample_weight)

    @does_the_work_of(LOGISTIC_SCAN)
    def _evaluate_estimator(self, estimator, x, y, sample_weight=None):
        return self._get_loss(y, estimator.predict_proba(x)[:, 1], sample_weight)

    def _split_holds_out(self, sample_indice, split):
        """Whether the split's two leaves predict the node's rows, held out in turn, better than
        the node's one leaf: the training impurity of refitted sides falls with almost every
        split, also where the sides' models only fit their own rows' noise.

        The training rows are dealt once a fit to `SPLIT_CHECK_FOLDS` folds, each label's rows
        in turn; for every fold the node's leaf and the two sides' leaves are fitted (as the
        tree fits its leaves, the columns' scales taken from the folds' sums) on the node's rows
        of the other folds, and each row of the fold gets the cross-entropy of both (of an even
        chance where no other row is left). The split stays when the sides' loss is the lower by
        more than one standard error of the rows' weighted mean difference: a gain within the
        rows' noise keeps the one leaf. A kept split's sides keep their rows' losses, which are
        their own nodes' when they come to be split.
        """
        n_folds = self.SPLIT_CHECK_FOLDS
        if not n_folds or n_folds < 2 or not np.sum(self.sample_weight_[sample_indice]) > 0:
            return True  # no check asked for, or rows without weight, which say nothing either way
        held_out = self.__dict__.get("_held_out")
        if held_out is None or held_out["y"] is not self.y_:
            held_out = self._held_out = {"y": self.y_, "folds": interleaved_folds(self.y_, n_folds), "kept": {},
                                         "table": np.empty(len(self.y_))}
        known = held_out["kept"].pop(id(sample_indice), None)
        groups = [split["left"], split["right"]]
        if known is None or known[0] is not sample_indice:
            groups.append(sample_indice)
        losses = self._held_out_losses(groups, held_out["folds"])
        left, right = losses[0], losses[1]
        node = known[1] if len(groups) == 2 else losses[2]
        # The sides' losses in the node's row order (each side holds its rows in the order of
        # the split feature), through a table over the training rows.
        table = held_out["table"]
        table[split["left"]], table[split["right"]] = left, right
        sides = table[sample_indice]
        weight = self.sample_weight_[sample_indice]
        gain = node - sides
        mean = np.average(gain, weights=weight)
        # The standard error of a weighted mean, with Kish's effective number of rows.
        effective = np.sum(weight) ** 2 / np.sum(weight ** 2)
        spread = np.sqrt(np.average((gain - mean) ** 2, weights=weight) / max(effective - 1, 1))
        if not mean > spread:
            return False
        held_out["kept"][id(split["left"])] = (split["left"], left)
        held_out["kept"][id(split["right"])] = (split["right"], right)
        return True

    def _held_out_losses(self, groups, folds):
        # For each group of training rows, each row's cross-entropy under the leaf fitted on the
        # group's rows of the other folds.
        n_folds = self.SPLIT_CHECK_FOLDS
        out = []
        for rows in groups:
            x, y, w = self._node_rows(rows)
            fold = folds[rows]
            scales = _fold_scales(x, fold, n_folds)
            losses = np.empty(len(rows))
            for k in range(n_folds):
                held = fold == k
                if not held.any():
                    continue
                kept = ~held
                if scales[k] is None:  # no row left to fit on
                    losses[held] = np.log(2.0)
                    continue
                predict_func, _ = self._fit_leaf(x[kept], y[kept], w[kept], scales[k])
                proba = np.clip(two_column_proba(leaf_output(predict_func, x[held]))[:, 1], EPSILON, 1 - EPSILON)
                losses[held] = -(y[held] * np.log(proba) + (1 - y[held]) * np.log(1 - proba))
            out.append(losses)
        return out

    def _decision_function(self, X):
        return self._raw_output(X)

    def _predict_proba(self, X):
        return two_column_proba(self._decision_function(X))
