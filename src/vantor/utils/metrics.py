"""Metric names turned into a score sign, a scorer that never raises and the prediction it scores."""

import contextlib
import functools

import numpy as np
import pandas as pd
import sklearn.metrics

from vantor.utils.constants import CLASSIFICATION, METRICS, REGRESSION
from vantor.utils.helper import safe_execute

_NO_RESPONSE = "Model does not have function predict_proba or decision_function."
# Logits of probabilities clipped here stay finite at certainty.
_PROBABILITY_FLOOR = 1e-05
_PROBABILITY_CEILING = 0.99999


def _safe_scorer(name, metric, labels=None):
    """Build a scorer ``(y, prediction, sample_weight=None)`` that gives NaN instead of raising."""

    def scorer(y, prediction, sample_weight=None):
        # Plain lists are converted too (they have no astype); float arrays are not copied.
        y = np.asarray(y, dtype=float)
        prediction = np.asarray(prediction, dtype=float)
        extra = {} if labels is None else {"labels": list(labels)}
        # The prediction goes by position: its keyword differs between metrics and between
        # scikit-learn releases (y_pred, y_score, y_prob, y_proba), and a stale one would
        # turn every score into NaN.
        return metric(y, prediction, sample_weight=sample_weight, **extra)

    scorer.__name__ = scorer.__qualname__ = name
    return functools.update_wrapper(safe_execute(np.nan)(scorer), scorer)


def unchecked(*arrays):
    """A block in which scikit-learn's metrics skip their parameter checks, where `arrays` (a
    split's target, predictions and weights, checked once for all its metrics) are arrays or
    None, which those checks pass at any rate; else a block that changes nothing. The metrics'
    own arithmetic, their checks of the targets and their warnings stay as they are."""
    if all(array is None or isinstance(array, np.ndarray) for array in arrays):
        return sklearn.config_context(skip_parameter_validation=True)
    return contextlib.nullcontext()


def _countable(values):
    """Whether `values` are labels the accuracy may count as they are: a 1-D array of whole numbers."""
    if not isinstance(values, np.ndarray) or values.ndim != 1:
        return False
    if values.dtype.kind in "biu":
        return True
    return values.dtype.kind == "f" and bool(np.isfinite(values).all()) and np.array_equal(values, np.trunc(values))


def accuracy_score(y, prediction, sample_weight=None):
    """scikit-learn's accuracy, counted directly where its input checks would pass and change
    nothing: unweighted labels that are whole numbers. Tests score hundreds of slices, cells
    and permutations, and on each the checks cost more than the count."""
    if sample_weight is None and _countable(y) and _countable(prediction) and y.shape == prediction.shape and y.size:
        return float(np.average(y == prediction))
    return sklearn.metrics.accuracy_score(y, prediction, sample_weight=sample_weight)


_OWN_FUNCTIONS = {"accuracy_score": accuracy_score}

# The safe scorer of every metric of the registry, named after its scikit-learn function.
_SAFE_SCORERS = {
    name: _safe_scorer("safe_" + metric.function,
                       _OWN_FUNCTIONS.get(metric.function) or getattr(sklearn.metrics, metric.function),
                       labels=(0, 1) if metric.both_labels else None)
    for name, metric in METRICS.items()
}
safe_mean_squared_error = _SAFE_SCORERS["MSE"]
safe_mean_absolute_error = _SAFE_SCORERS["MAE"]
safe_r2_score = _SAFE_SCORERS["R2"]
safe_accuracy_score = _SAFE_SCORERS["ACC"]
safe_roc_auc_score = _SAFE_SCORERS["AUC"]
safe_f1_score = _SAFE_SCORERS["F1"]
safe_log_loss = _SAFE_SCORERS["LogLoss"]
safe_precision_score = _SAFE_SCORERS["Precision"]
safe_recall_score = _SAFE_SCORERS["Recall"]
safe_brier_score_loss = _SAFE_SCORERS["Brier"]

# Classification metrics scored on predicted labels rather than on the positive-class probability.
_LABEL_METRICS = tuple(name for name, metric in METRICS.items()
                       if metric.task == CLASSIFICATION and not metric.needs_proba)


def check_two_classes(classes, owner):
    """Refuse more than two classes, naming those found in `owner` (a model or a target)."""
    classes = np.asarray(classes).tolist()
    if len(classes) > 2:
        raise ValueError(
            f"Expected two classes, got {len(classes)} in {owner}: {classes}; the tests and the model "
            "zoo handle binary classification only."
        )


def two_classes(model):
    """The model's `classes_` as an array when it has exactly two, else None."""
    classes = getattr(model, "classes_", None)
    if classes is None:
        return None
    classes = np.asarray(classes)
    return classes if classes.ndim == 1 and len(classes) == 2 else None


def _label_classes(model):
    """The model's two class labels when scoring has to code them 0 and 1, else None.

    None for a model without two `classes_` and for the classes 0 and 1 themselves, whose
    labels already are their codes.
    """
    classes = getattr(model, "classes_", None)
    if classes is None:
        return None
    classes = np.asarray(classes)
    if classes.ndim != 1 or len(classes) != 2:
        return None
    if classes.dtype.kind in "biuf" and classes[0] == 0 and classes[1] == 1:
        return None
    return classes


def _coded(labels, classes):
    """Labels coded as floats: 1 for the positive class ``classes[1]``, 0 for ``classes[0]``.

    Numbers are never labels of text classes: numbers against text classes are taken as
    already coded (and must be 0 or 1).
    """
    labels = np.ravel(labels)
    if labels.dtype.kind in "biuf" and classes.dtype.kind not in "biuf":
        if not np.isin(labels, (0, 1)).all():
            strangers = np.asarray(pd.unique(labels[~np.isin(labels, (0, 1))])[:5]).tolist()
            raise ValueError(f"Expected labels among the model's classes {classes.tolist()} or their codes 0 and 1, "
                             f"got {strangers!r}.")
        return labels.astype(float)
    known = np.isin(labels, classes)
    if not known.all():
        strangers = np.asarray(pd.unique(labels[~known])[:5]).tolist()
        raise ValueError(f"Expected labels among the model's classes {classes.tolist()}, got {strangers!r}.")
    return (labels == classes[1]).astype(float)


def binary_target(model, y):
    """A binary target as floats coded 0 and 1 against the model's classes.

    The label of ``model.classes_[1]`` is the positive class, the class whose probability is
    the second column of `predict_proba`; targets of 0 and 1 pass unchanged (as floats).

    Raises
    ------
    ValueError
        For a label that is none of the model's classes, or labels that are no numbers when
        the model has no two `classes_` to code them against.
    """
    classes = _label_classes(model)
    if classes is not None:
        return _coded(y, classes)
    try:
        return np.asarray(np.ravel(y), dtype=float)
    except (TypeError, ValueError):
        raise ValueError(
            "Expected a target of numbers or of the model's two classes_, got labels such as "
            f"{np.asarray(pd.unique(np.ravel(y))[:2]).tolist()!r} and a model without classes_."
        ) from None


def _against_classes(scorer, classes):
    """The scorer taking the target as labels of ``classes`` (coded before scoring)."""

    def scorer_of_labels(y, prediction, sample_weight=None):
        return scorer(_coded(y, classes), prediction, sample_weight=sample_weight)

    return functools.update_wrapper(scorer_of_labels, scorer)


def get_predict_func(model, task_type, response_method: str = "auto", cache=None):
    """Return the function of `X` that gives the model's response for the task.

    Parameters
    ----------
    model : model
        A fitted model; it is read only when the returned function is called.
    task_type : {"Regression", "Classification"}
        The task; regression always gives the model's `predict`.
    response_method : {"auto", "predict_proba", "decision_function"}, default "auto"
        For classification: the positive-class probability, its clipped logit, or "auto" for
        the probability when the model has `predict_proba` and else the model's own
        `decision_function`.
    cache : RunCache, optional
        The run's cache, through which the model is called (each response of a split's inputs
        computed once); the model itself is called without one.

    Raises
    ------
    ValueError
        For a classifier with neither response, an unknown `response_method` or an unknown
        task type.
    """

    respond = _responder(model, cache)

    def get_predict(X):
        return respond("predict", X)

    def get_predict_proba(X):
        return respond("predict_proba", X)[:, 1]

    def get_decision_function(X):
        probability = np.clip(respond("predict_proba", X)[:, 1], _PROBABILITY_FLOOR, _PROBABILITY_CEILING)
        return np.log(probability / (1 - probability))

    def get_own_decision_function(X):
        return respond("decision_function", X)

    if task_type == REGRESSION:
        return get_predict
    if task_type != CLASSIFICATION:
        raise ValueError(f"Invalid task type {task_type!r}; expected {REGRESSION!r} or {CLASSIFICATION!r}.")
    if response_method == "auto":
        if hasattr(model, "predict_proba"):
            return get_predict_proba
        if hasattr(model, "decision_function"):
            # The logit form needs predict_proba, which this model lacks.
            return get_own_decision_function
        raise ValueError(_NO_RESPONSE)
    if response_method == "decision_function":
        return get_decision_function
    if response_method == "predict_proba":
        return get_predict_proba
    raise ValueError(_NO_RESPONSE)


def _responder(model, cache):
    """``respond(method, X)``: the model's response, through the run's cache when there is one."""
    if cache is None:
        return lambda method, X: getattr(model, method)(X)
    return lambda method, X: cache.respond(model, method, X)


def get_scorer_funcs(estimator, score_name, cache=None):
    """Return (score sign, safe scorer, prediction function) of a metric name.

    Parameters
    ----------
    estimator : model
        The model whose prediction function is returned.
    score_name : str
        One of "MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Brier", "Precision",
        "Recall" (case-sensitive).
    cache : RunCache, optional
        The run's cache, through which the prediction function calls the model.

    Returns
    -------
    tuple
        The sign (1 where larger is better, -1 where smaller is), the scorer, called as
        ``scoring_func(y=..., prediction=..., sample_weight=...)``, and the function of `X`
        whose output the scorer takes. For a classifier whose two `classes_` are other labels
        than 0 and 1, the scorer takes the target as those labels and the prediction function
        of a label metric gives the predicted labels coded 0 and 1 (`binary_target`).

    Raises
    ------
    ValueError
        For any other name.
    """

    respond = _responder(estimator, cache)

    def probability():
        return get_predict_func(model=estimator, task_type=CLASSIFICATION, response_method="predict_proba",
                                cache=cache)

    # Read first, so that a model without `predict` is refused here, cache or no cache.
    predict = estimator.predict
    if cache is not None:
        def predict(X):
            return respond("predict", X)

    if score_name not in METRICS:
        raise ValueError("Invalid metric name encountered.")
    metric = METRICS[score_name]
    scoring_func = _SAFE_SCORERS[score_name]
    predict_func = probability() if metric.needs_proba else predict
    classes = _label_classes(estimator)
    if classes is not None:
        # Labels other than 0 and 1 ("no"/"yes"): the target, and predicted labels, are coded
        # against the model's classes, so scores equal those of the same data coded 0 and 1.
        scoring_func = _against_classes(scoring_func, classes)
        if score_name in _LABEL_METRICS:
            predict_func = lambda X: _coded(respond("predict", X), classes)  # noqa: E731
    return metric.sign, scoring_func, predict_func


def _zeros_and_ones(values):
    """Whether `values` is a 1-D float array of nothing but 0 and 1."""
    return values.ndim == 1 and bool(((values == 0) | (values == 1)).all())


class BinarySplit:
    """A binary classifier's scores on one split, its target, predicted labels and positive-class
    probabilities checked once for every metric rather than by each (scikit-learn's checks of
    one call cost more than its arithmetic on a few thousand rows).

    `y` and `labels` are coded 0 and 1 against the model's classes (`binary_target`). Where the
    checks pass, the accuracy, precision, recall, F1 score and confusion matrix of unweighted
    rows are counted here and the AUC is the area under the one ROC curve of the split, each
    equal to scikit-learn's, and so is the log loss, the mean of each row's -log of the clipped
    probability of its class; every other score, and each of these where a check fails (a
    weight, a label other than 0 and 1, a score scikit-learn leaves undefined), is scikit-learn's
    own through the metric's safe scorer.
    """

    def __init__(self, model, y, labels, proba, sample_weight=None):
        self.y = binary_target(model, y)
        self.labels = binary_target(model, labels)
        self.proba = np.asarray(proba, dtype=float)
        self.sample_weight = sample_weight
        n = len(self.y)
        self._counted = (sample_weight is None and n > 0 and self.labels.shape == (n,) and self.proba.shape == (n,)
                         and _zeros_and_ones(self.y) and _zeros_and_ones(self.labels))
        self._curve_ready = (self.proba.shape == (n,) and bool(np.isfinite(self.proba).all())
                             and self.y.ndim == 1 and bool(np.isfinite(self.y).all()))
        if sample_weight is not None:
            weight = np.asarray(sample_weight)
            self._curve_ready = (self._curve_ready and weight.shape == (n,) and weight.dtype.kind in "biuf"
                                 and bool(np.isfinite(weight).all()))
        self._roc = None
        if self._counted:
            truth, said = self.y.astype(bool), self.labels.astype(bool)
            self.tp = int(np.count_nonzero(truth & said))
            self.fp = int(np.count_nonzero(~truth & said))
            self.fn = int(np.count_nonzero(truth & ~said))
            self.tn = n - self.tp - self.fp - self.fn

    def roc_curve(self):
        """scikit-learn's `roc_curve` of the split (false and true positive rates, thresholds),
        computed once for its AUC and its chart."""
        if self._roc is None:
            with unchecked(self.y, self.proba, self.sample_weight):
                self._roc = sklearn.metrics.roc_curve(self.y, self.proba, sample_weight=self.sample_weight)
        return self._roc

    def confusion_matrix(self):
        """scikit-learn's `confusion_matrix` of the coded target and labels."""
        if self._counted and 0 < self.tp + self.fn + self.fp < len(self.y):  # both labels present
            return np.array([[self.tn, self.fp], [self.fn, self.tp]], dtype=np.int64)
        with unchecked(self.y, self.labels, self.sample_weight):
            return sklearn.metrics.confusion_matrix(self.y, self.labels, sample_weight=self.sample_weight)

    def _counted_score(self, name):
        """The score from the split's counts, or None where scikit-learn's own call decides it
        (a zero denominator, which it reports with a warning)."""
        tp, predicted, true = self.tp, self.tp + self.fp, self.tp + self.fn
        if name == "ACC":
            return float(np.average(self.y == self.labels))
        if name == "Precision":
            return tp / predicted if predicted else None
        if name == "Recall":
            return tp / true if true else None
        if name == "F1":
            return float(2.0 * tp / (float(true) + float(predicted))) if true + predicted else None
        return None

    def _log_loss(self):
        """scikit-learn's log loss of unweighted rows: the mean of -log of each row's clipped
        probability of its class, the classes' probabilities taken as 1 - p and p."""
        if not (self._counted and self._curve_ready) or self.proba.min() < 0 or self.proba.max() > 1:
            return None
        eps = np.finfo(self.proba.dtype).eps
        own = np.where(self.y == 1, self.proba, 1 - self.proba)
        return float(np.mean(-np.log(np.clip(own, eps, 1 - eps))))

    def score(self, name):
        """The metric `name` of the registry on the split."""
        metric = METRICS[name]
        if self._counted and not metric.needs_proba:
            value = self._counted_score(name)
            if value is not None:
                return value
        if name == "LogLoss":
            value = self._log_loss()
            if value is not None:
                return value
        if name == "AUC" and self._curve_ready and len(np.unique(self.y)) == 2:
            fpr, tpr, _ = self.roc_curve()
            with unchecked():
                return sklearn.metrics.auc(fpr, tpr)
        prediction = self.proba if metric.needs_proba else self.labels
        with unchecked(self.y, prediction, self.sample_weight):
            return _SAFE_SCORERS[name](self.y, prediction, sample_weight=self.sample_weight)
