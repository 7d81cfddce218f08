"""Link functions that turn a model's outputs into scores and back."""

import logging

import numpy as np
from sklearn.utils.extmath import softmax

_log = logging.getLogger(__name__)


def _unsupported(link_function):
    message = f"Unsupported link function: {link_function}"
    _log.error(message)
    raise ValueError(message)


def link(link_function, link_param, predictions):
    """Map predictions to scores on the scale of a link function.

    Parameters
    ----------
    link_function : str
        "logit", "identity" or "log".
    link_param : float
        Accepted and not used.
    predictions : array-like
        For "logit" one row per sample and one column per class, holding probabilities.

    Returns
    -------
    ndarray
        For "logit" the log of each probability over its row's largest; with two classes the
        log-odds of the second class, one value per sample. "identity" returns ``predictions``
        itself; "log" the element-wise natural logarithm.
    """
    if link_function == "logit":
        predictions = np.asarray(predictions)
        # A zero probability is a legitimate input and yields an infinite score.
        with np.errstate(divide="ignore"):
            scores = np.log(predictions / predictions.max(axis=1, keepdims=True))
        if scores.shape[1] == 2:
            return scores[:, 1] - scores[:, 0]
        return scores
    if link_function == "identity":
        return predictions
    if link_function == "log":
        return np.log(predictions)
    return _unsupported(link_function)


def inv_link(link_function, link_param, scores, n_classes):
    """Map scores back to outputs; the inverse of :func:`link`, with the same link names.

    ``n_classes`` is read by "logit" only: one class gives a column of ones per score; otherwise
    the result holds class probabilities, one row per sample (a vector of scores stands for the
    second of two classes against the first).
    """
    if link_function == "logit":
        scores = np.asarray(scores, dtype=np.float64)
        if n_classes == 1:
            return np.ones((scores.shape[0], 1), dtype=np.float64)
        if scores.ndim == 1:
            scores = np.column_stack((np.zeros_like(scores), scores))
        return softmax(scores)
    if link_function == "identity":
        return scores
    if link_function == "log":
        return np.exp(scores)
    return _unsupported(link_function)
