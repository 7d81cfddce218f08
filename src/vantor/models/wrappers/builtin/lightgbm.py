"""LightGBM under the model contract, with functional-ANOVA effect export.

LightGBM takes NaN in X (as missing values); the wrappers pass it on, and check only the fitted
state, the width and the column names before the library predicts.
"""

import math

from lightgbm import LGBMClassifier, LGBMRegressor

from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.builtin.library_settings import LIGHTGBM
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params
from vantor.utils.threads import forest_read_threads, read_threads

# Cells of X (rows times columns) per thread a fit left without `n_jobs` is worth: LightGBM,
# left alone, takes one thread per physical core of the machine; fits below a million cells
# took longest on more than one thread, quiet or beside a busy load.
LIGHTGBM_CELLS_PER_THREAD = 1_000_000


def _linear_leaves(model):
    """Whether the model fits linear leaves. LightGBM sums their normal equations thread by
    thread: past a few thousand rows the leaves' slopes, and so the model, move with the thread
    count (by 0.1 on 2,000 rows of four columns of few values), so a fit left without `n_jobs`
    takes one thread."""
    params = model.estimator.get_params()
    return any(bool(params.get(key)) for key in ("linear_tree", "linear_trees"))


# LightGBM's names of its thread count: a model given one reads on it, as the caller chose.
_THREAD_SETTINGS = ("n_jobs", "num_threads", "num_thread", "nthread", "nthreads")


def _path_length(estimator):
    """The depth of a path through one of the estimator's trees, from its settings: the depth of
    a balanced tree of `num_leaves` leaves (a tree is grown leaf by leaf up to that many), at most
    `max_depth` where one is set."""
    leaves = getattr(estimator, "num_leaves", None) or 31
    depth = max(1, math.ceil(math.log2(max(2, leaves))))
    limit = getattr(estimator, "max_depth", None)
    return min(depth, limit) if isinstance(limit, int) and limit > 0 else depth


def _read_threads_worth(model, rows):
    """The threads a read of `rows` (a count, or rows) is worth by its work, its rows times the
    trees times their depth (`forest_read_threads`): a small read of a large forest takes
    threads where one of few rows would not. Sizes the read's bound as well as LightGBM's own
    count (`_read_keywords`)."""
    booster = getattr(model.estimator, "_Booster", None)
    if booster is None:  # not fitted: the library's read refuses it
        return read_threads(rows)
    return forest_read_threads(rows, booster.num_trees(), _path_length(model.estimator))


def _read_keywords(model, X):
    """The read's threads, given to LightGBM per call: left without them, its booster reads on
    every physical core (or on the fit's count), whatever the setting and the read's bound."""
    estimator = model.estimator
    if any(getattr(estimator, name, None) is not None for name in _THREAD_SETTINGS):
        return {}
    return {"num_threads": _read_threads_worth(model, X)}


def _quiet(kwargs):
    # LightGBM prints its [Info] lines and a [Warning] per tree ("No further splits ...") on every
    # fit at its default; the wrappers fit quietly unless given `verbose` (or `verbosity`).
    if "verbose" in kwargs or "verbosity" in kwargs:
        return kwargs
    return {"verbose": -1, **kwargs}


class VtLGBMRegressor(VtSKLearnRegressor, FANOVATreeInterpretBase):
    """LightGBM regressor; the arguments after `name` build `LGBMRegressor` unchanged.

    An `estimator` keyword is dropped: the wrapper always holds the `LGBMRegressor` it builds.
    """

    _numeric_columns = "categories"
    _sets_threads, _cells_per_thread = True, LIGHTGBM_CELLS_PER_THREAD
    _thread_dependent = _linear_leaves
    _read_keywords, _read_threads_worth = _read_keywords, _read_threads_worth

    _parameter_constraints = LIGHTGBM

    def __init__(self, name=None, **kwargs):
        kwargs.pop("estimator", None)
        super().__init__(name=name, estimator=LGBMRegressor(**_quiet(kwargs)))

    get_params = estimator_params


class VtLGBMClassifier(VtSKLearnClassifier, FANOVATreeInterpretBase):
    """LightGBM classifier; the arguments after `name` build `LGBMClassifier` unchanged."""

    _numeric_columns = "categories"
    _refuses_one_class = True
    _sets_threads, _cells_per_thread = True, LIGHTGBM_CELLS_PER_THREAD
    _thread_dependent = _linear_leaves
    _read_keywords, _read_threads_worth = _read_keywords, _read_threads_worth

    _parameter_constraints = LIGHTGBM

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=LGBMClassifier(**_quiet(kwargs)))

    get_params = estimator_params
