"""Split-conformal interval arithmetic: residual-quantile intervals for regressors and
prediction sets for binary classifiers, calibrated on held-out rows.

Shared by the reliability tests and the models' own interval calibration; it imports neither.
"""

import math

import numpy as np
from sklearn.ensemble import HistGradientBoostingRegressor

from vantor.utils.adapters.sklearn_parts import train_test_positions as split_positions
from vantor.utils.constants import HISTOGRAM_CELLS_PER_THREAD
from vantor.utils.threads import sized_threads

# The sets by their position in the reliability tests' labels ("Pred Set: {0}", "{1}", "{0, 1}", "{}").
_SETS = ({0}, {1}, {0, 1}, set())


def set_positions(membership):
    """The position in `_SETS` of each row's set, from its (0 in set, 1 in set) flags."""
    has_zero, has_one = membership[:, 0], membership[:, 1]
    return np.where(has_zero & has_one, 2, np.where(has_zero, 0, np.where(has_one, 1, 3)))


def coverage_and_size(membership, y):
    """Whether each row's set holds its label (y coded 0 and 1), and the set's size."""
    membership = membership.reshape(-1, 2)
    labels = _flat(y).astype(int)
    return membership[np.arange(len(labels)), labels], membership.sum(axis=1).astype(int)


def _flat(values):
    return np.asarray(values).ravel()


def conformal_quantile(scores, alpha):
    """The split-conformal threshold of calibration scores at miscoverage ``alpha``.

    The k-th smallest of the n scores, k = ceil((n + 1)(1 - alpha)): the finite-sample
    correction under which a new exchangeable row scores at most the threshold with
    probability at least 1 - alpha (the plain 1 - alpha quantile falls short on small sets).
    k is held to 1..n: with fewer rows than ``alpha`` needs (k > n, alpha = 0 included) the
    largest score is taken, as no finite threshold reaches the coverage; alpha = 1 gives the
    smallest.

    Raises
    ------
    ValueError
        For ``alpha`` outside [0, 1] or no score at all.
    """
    if not 0 <= alpha <= 1:
        raise ValueError(f"alpha must lie between 0 and 1, got {alpha!r}.")
    scores = np.asarray(scores, dtype=float).ravel()
    n = scores.size
    if n == 0:
        raise ValueError("Conformal calibration needs at least one calibration row, got none.")
    k = min(max(math.ceil((n + 1) * (1 - alpha)), 1), n)
    return float(np.partition(scores, k - 1)[k - 1])


def predict_interval_regressor(model_qr, X):
    """[lower, upper] residual quantiles of the rows of `X`, in the order of `model_qr`."""
    X = np.asarray(X)
    with sized_threads(X, HISTOGRAM_CELLS_PER_THREAD):
        return [entry["model"].predict(X) for entry in model_qr.values()]


def eval_regressor(model_qr, calibration_qval, X, y, prediction):
    """Bounds, coverage flags and widths of the conformal intervals of the rows of `X`.

    Returns
    -------
    tuple of four arrays of length n
        lower bound, upper bound, coverage (a target on a bound is covered), width.
    """
    q_low, q_high = predict_interval_regressor(model_qr=model_qr, X=X)
    prediction, y = _flat(prediction), _flat(y)
    lower = prediction + _flat(q_low) - calibration_qval
    upper = prediction + _flat(q_high) + calibration_qval
    coverage = (upper - y >= 0) & (lower - y <= 0)
    return lower, upper, coverage, np.abs(upper - lower)


def run_regressor(X, y, prediction, alpha=0.1, max_depth=5, random_state=0):
    """Fit residual-quantile models on one half of the rows and conformalise on the other.

    Parameters
    ----------
    X : array of shape (n, p)
    y, prediction : arrays of n values
    alpha : float
        Target miscoverage; the quantile models are fitted at alpha / 2 and 1 - alpha / 2.
    max_depth : int
        Depth of the quantile models' trees.
    random_state : int
        Seed of the halves and of both quantile models.

    Returns
    -------
    tuple
        (`model_qr`, `calibration_qval`): the mapping {"low": ..., "high": ...} of the
        fitted models and the correction added to both sides of every interval.
    """
    X = np.asarray(X)
    residual = _flat(y) - _flat(prediction)
    fit_rows, cal_rows = split_positions(X.shape[0], 0.5, random_state)
    model_qr = {
        "low": {"quantile": alpha / 2, "sign": -1},
        "high": {"quantile": 1 - alpha / 2, "sign": 1},
    }
    # on the threads the rows are worth, as the wrappers fit and read the same booster
    with sized_threads(X[fit_rows], HISTOGRAM_CELLS_PER_THREAD):
        for entry in model_qr.values():
            entry["model"] = HistGradientBoostingRegressor(
                loss="quantile", quantile=entry["quantile"], max_depth=max_depth, random_state=random_state
            ).fit(X[fit_rows], residual[fit_rows])
        scores = np.max([(residual[cal_rows] - entry["model"].predict(X[cal_rows])) * entry["sign"]
                         for entry in model_qr.values()], axis=0)
    return model_qr, conformal_quantile(scores, alpha)


def set_membership(quantile, prediction):
    """(0 in set, 1 in set) of every row: the classes whose score |k - p| is at most `quantile`."""
    prediction = _flat(prediction).astype(float)
    return np.column_stack([np.abs(0 - prediction) <= quantile, np.abs(1 - prediction) <= quantile])


def predict_interval_classifier(quantile, prediction):
    """The prediction set of every row: the classes whose score |k - p| is at most `quantile`."""
    membership = set_membership(quantile, prediction)
    return [set(_SETS[code]) for code in set_positions(membership).tolist()]


def eval_classifier(quantile, y, prediction):
    """Prediction sets, coverage flags (boolean) and set sizes (integer) of the rows."""
    sets = predict_interval_classifier(quantile=quantile, prediction=prediction)
    return (sets,) + coverage_and_size(set_membership(quantile, prediction), y)


def run_classifier(y, prediction, alpha=0.1):
    """The conformal threshold of the scores |y - p| (`conformal_quantile`), y coded 0 and 1."""
    return conformal_quantile(np.abs(_flat(y) - _flat(prediction)), alpha)
