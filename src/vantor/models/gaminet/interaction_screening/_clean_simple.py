"""Cleaning of the target, the sample weights and the initial scores of interaction screening.

Every refusal is logged at error level on this module's logger, then raised with the same text.
"""

import logging

import numpy as np
from sklearn.base import BaseEstimator, is_classifier, is_regressor

# This module keeps flags of its own, so that each module's pandas and SciPy branches can be
# switched off separately.
from vantor.models.gaminet.interaction_screening._clean_x import (
    _pandas_installed,
    _scipy_installed,
    pd,
    preclean_X,
    sp,
)
from vantor.models.gaminet.interaction_screening._link import link

_log = logging.getLogger(__name__)

_none_ndarray = np.array(None)


def _refuse(kind, message):
    _log.error(message)
    raise kind(message)


def _remove_extra_dimensions(arr):
    """Drop every dimension of length 1; an array without elements becomes an empty vector."""
    if arr.ndim == 0 or 0 in arr.shape:
        return np.empty(0, dtype=arr.dtype)
    shape = [extent for extent in arr.shape if extent != 1] or [1]
    return arr.reshape(shape)


def _single_value(value):
    arr = np.empty(1, dtype=np.object_)
    arr[0] = value
    return arr


def _series_values(series, name):
    if series.hasnans:
        _refuse(ValueError, name + " cannot contain missing values")
    return series.to_numpy()


def _as_array(data, name):
    """Convert one input to an array; a text or a lone scalar comes back as a finished result.

    Returns (array, finished).
    """
    if isinstance(data, np.ma.MaskedArray):
        if data.mask is not np.ma.nomask and data.mask.any():
            _refuse(ValueError, name + " cannot contain missing values")
        return data.data, False
    if isinstance(data, np.ndarray):
        return data, False
    if _pandas_installed and isinstance(data, pd.Series):
        return _series_values(data, name), False
    if _pandas_installed and isinstance(data, pd.DataFrame):
        if data.shape[1] == 1:
            return _series_values(data.iloc[:, 0], name), False
        return data.to_numpy(dtype=np.object_), False
    if _scipy_installed and sp.sparse.issparse(data):
        return data.toarray(), False
    if isinstance(data, (list, tuple)):
        return np.array(data, dtype=np.object_), False
    if callable(getattr(data, "__array__", None)):
        return data.__array__(), False
    if isinstance(data, str):
        return _single_value(data), True
    try:
        items = list(data)
    except TypeError:
        return _single_value(data), True
    return np.array(items, dtype=np.object_), False


def _unwrap_elements(row, name):
    """Replace every one-item sequence in a row by its item; longer ones are a third dimension."""
    pos = 0
    while pos < len(row):
        element = row[pos]
        if not isinstance(element, str):
            try:
                items = list(element)
            except TypeError:
                items = None
            if items is not None:
                if len(items) != 1:
                    _refuse(TypeError, name + " cannot have 3rd dimension")
                row[pos] = items[0]
                continue
        pos += 1
    return row


def _clean_object_rows(arr, name):
    """Bring the rows of an object array to one common length, unwrapping one-item nesting."""
    n_rows = arr.shape[0]
    rows = None
    n_second_dim = None
    idx = 0
    while idx < n_rows:
        row = arr[idx] if rows is None else rows[idx]
        items = None
        if not isinstance(row, str):
            try:
                items = list(row)
            except TypeError:
                pass
        if items is None:
            length = 1
        else:
            if rows is None:
                rows = list(arr)
            if len(items) == 1:
                rows[idx] = items[0]
                continue
            length = len(items)
        if n_second_dim is not None and n_second_dim != length:
            _refuse(TypeError, name + " is not consistent in length for the second dimension")
        n_second_dim = length
        if items is not None:
            rows[idx] = _unwrap_elements(items, name)
        idx += 1

    if n_second_dim == 0:
        return np.empty(0, dtype=np.object_)
    if rows is None:
        return arr
    if n_second_dim == 1:
        # Single values: build the vector element by element, so that no value is split.
        out = np.empty(n_rows, dtype=np.object_)
        out[:] = rows
        return out
    out = np.empty((n_rows, n_second_dim), dtype=np.object_)
    out[:] = rows
    return out


def _has_missing_objects(arr):
    if _pandas_installed:
        return bool(pd.isna(arr).any())
    return bool(((arr == _none_ndarray) | (arr != arr)).any())


def clean_dimensions(data, param_name):
    """Bring a target, weights or scores to an array of one or two dimensions.

    Dimensions of length 1 are removed (an array of one element keeps shape (1,)). Missing
    values and a third dimension are refused.

    Parameters
    ----------
    data : array-like, Series, DataFrame, sparse matrix, list, text or scalar
    param_name : str
        Begins every message, for example "y".

    Returns
    -------
    ndarray
        A numeric array keeps its element type; other inputs come back as object arrays.
    """
    name = str(param_name)
    if data is None:
        _refuse(ValueError, name + " cannot be None")
    while True:
        arr, finished = _as_array(data, name)
        if finished:
            return arr
        arr = _remove_extra_dimensions(arr)
        if arr.shape[0] == 0:
            return arr
        if arr.dtype != np.object_:
            if arr.ndim >= 3:
                _refuse(TypeError, name + " cannot have 3rd dimension")
            if arr.dtype.kind == "f" and np.isnan(arr).any():
                _refuse(ValueError, name + " cannot contain missing values")
            return arr
        if arr.shape[0] > 1:
            break
        # A single element may itself be a sequence of values: clean it in turn.
        data = arr[0]

    arr = _clean_object_rows(arr, name)
    if _has_missing_objects(arr):
        _refuse(ValueError, name + " cannot contain missing values")
    return arr


def typify_classification(vec):
    """Bring class labels to one element type: int64, bool or text.

    Parameters
    ----------
    vec : ndarray
        One-dimensional labels.

    Returns
    -------
    ndarray
        The labels as int64 (integers), bool (booleans) or fixed-width text (anything else).
    """
    kind = vec.dtype.kind
    if kind in "iu":
        dtype = np.int64
    elif kind == "b":
        dtype = np.bool_
    elif kind == "O":
        types = set(map(type, vec))
        if all(one_type is int or issubclass(one_type, np.integer) for one_type in types):
            dtype = np.int64
        elif all(one_type is bool or one_type is np.bool_ for one_type in types):
            dtype = np.bool_
        else:
            dtype = np.str_
    else:
        dtype = np.str_
    return vec.astype(dtype, copy=False)


def _estimator_kind(init_score):
    """"classifier", "regressor" or None (scores, or another kind of estimator) for ``init_score``.

    A model with prediction methods but no scikit-learn estimator type is refused: its kind
    cannot be told, and read as scores it would fail far from the cause.
    """
    # Current scikit-learn's type tests raise on objects that are no estimators.
    if isinstance(init_score, BaseEstimator) or hasattr(init_score, "__sklearn_tags__"):
        if is_classifier(init_score):
            return "classifier"
        return "regressor" if is_regressor(init_score) else None
    if any(callable(getattr(init_score, name, None)) for name in ("predict_proba", "decision_function", "predict")):
        _refuse(ValueError, f"init_score must be a scikit-learn classifier or regressor, or per-sample scores; "
                            f"got a {type(init_score).__name__} with prediction methods but no scikit-learn "
                            f"estimator type (derive it from ClassifierMixin or RegressorMixin, then BaseEstimator)")
    return None


def _empty_scores(n_samples):
    return np.empty((n_samples, 0), dtype=np.float64)


def _check_rows(scores, n_samples, message):
    """None when the scores fit ``n_samples`` rows; empty scores when there are none."""
    if scores.shape[0] == 0:
        return _empty_scores(n_samples)
    if scores.shape[0] != n_samples:
        _refuse(ValueError, message)
    return None


def _single_sample(scores, message):
    """One sample's scores as one row (a single score stays a vector of one)."""
    if scores.ndim != 1:
        _refuse(ValueError, message)
    return scores if len(scores) == 1 else scores.reshape((1, -1))


def _scores_from_probabilities(link_function, link_param, probs, X, n_samples):
    if n_samples == 1:
        if probs.ndim != 1:
            _refuse(ValueError, "init_score.predict_proba(X) returned inconsistent number of dimensions")
        if probs.size <= 1:
            return _empty_scores(1), X, n_samples
        probs = probs.reshape((1, -1))
    else:
        empty = _check_rows(
            probs, n_samples, "init_score.predict_proba(X) returned inconsistent number of samples compared to X"
        )
        if empty is not None:
            return empty, X, n_samples
        if probs.ndim == 1:
            # One class: its single probability column carries no score.
            return _empty_scores(n_samples), X, n_samples
    probs = probs.astype(np.float64, copy=False)
    return link(link_function, link_param, probs), X, n_samples


def _plain_scores(scores, X, n_samples, dims_message, rows_message):
    """Scores that need no link: decision values or a given score array."""
    if n_samples == 1:
        scores = _single_sample(scores, dims_message)
    else:
        empty = _check_rows(scores, n_samples, rows_message)
        if empty is not None:
            return empty, X, n_samples
    return scores.astype(np.float64, copy=False), X, n_samples


def clean_init_score_and_X(link_function, link_param, init_score, X, feature_names, feature_types,
                           n_samples=None, sample_source="y"):
    """Turn initial scores into a float64 score array aligned with ``X``, and pre-clean ``X``.

    Parameters
    ----------
    link_function : str
        Link applied to a classifier's probabilities or a regressor's predictions.
    link_param : float
        Handed to the link.
    init_score : estimator or array-like
        A fitted classifier (``predict_proba``, else ``decision_function``), a fitted regressor
        (``predict``), or per-sample scores.
    X, feature_names, feature_types, n_samples, sample_source
        As for :func:`preclean_X`. The estimator is called on ``X`` as given.

    Returns
    -------
    tuple
        (scores, pre-cleaned X, sample count). Shape (n, 0) means no scores.
    """
    kind = _estimator_kind(init_score)
    if kind == "classifier":
        try:
            probs = clean_dimensions(init_score.predict_proba(X), "init_score")
            X, n_samples = preclean_X(X, feature_names, feature_types, n_samples, sample_source)
            return _scores_from_probabilities(link_function, link_param, probs, X, n_samples)
        except AttributeError:
            # No probabilities (or a later step missed an attribute): take the decision values,
            # on X as far as it was cleaned.
            pass
        scores = clean_dimensions(init_score.decision_function(X), "init_score")
        X, n_samples = preclean_X(X, feature_names, feature_types, n_samples, sample_source)
        return _plain_scores(
            scores, X, n_samples,
            "init_score.decision_function(X) returned inconsistent number of dimensions",
            "init_score.decision_function(X) returned inconsistent number of samples compared to X",
        )

    if kind == "regressor":
        predictions = clean_dimensions(init_score.predict(X), "init_score")
        X, n_samples = preclean_X(X, feature_names, feature_types, n_samples, sample_source)
        if predictions.ndim != 1:
            _refuse(ValueError, "init_score.predict(X) must have only 1 dimension")
        if len(predictions) != n_samples:
            _refuse(ValueError, "init_score.predict(X) returned inconsistent number of samples compared to X")
        predictions = predictions.astype(np.float64, copy=False)
        return link(link_function, link_param, predictions), X, n_samples

    scores = clean_dimensions(init_score, "init_score")
    X, n_samples = preclean_X(X, feature_names, feature_types, n_samples, sample_source)
    message = "init_score has an inconsistent number of samples compared to X"
    return _plain_scores(scores, X, n_samples, message, message)
