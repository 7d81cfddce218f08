"""Split-conformal prediction intervals and prediction sets, and the test that reports them."""

import numpy as np
import pandas as pd

from lumeplot import Figure, lineplot, scatterplot
from lumeplot.plot.charts.scatterplot import default_sampler, sample_rows
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import check_task_type, data_info, shared_positions, weights_at
from vantor.testsuite.utils.curves import reduced
from vantor.utils.metrics import binary_target
from vantor.utils import conformal
from vantor.utils.conformal import conformal_quantile  # noqa: F401 - importable where it always was
from vantor.utils.conformal import coverage_and_size as _coverage_and_size
from vantor.utils.conformal import set_positions as _set_positions
from vantor.utils.conformal import split_positions as _split_positions
from vantor.utils.constants import REGRESSION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ListedOnRead, ValidationResult

_SET_LABELS = ("Pred Set: {0}", "Pred Set: {1}", "Pred Set: {0, 1}", "Pred Set: {}")
_SET_INDEX = {frozenset({0}): 0, frozenset({1}): 1, frozenset({0, 1}): 2, frozenset(): 3}


def _taken(X, rows):
    return X if rows is None else X[rows]


def _flat(values):
    return np.asarray(values).ravel()


# Bins of the calibration curve, of equal width over [0, 1].
_CURVE_BINS = 10


def _calibration_curve(y, pred):
    """(fraction of positives, mean predicted probability) in each non-empty one of ten equal
    bins of [0, 1], as scikit-learn's `calibration_curve(y, pred, n_bins=10)` gives them.

    For a target coded 0 and 1 (the test's own) the same sums in the same order, without the
    library's checks of every argument and its sort of the labels; any other target goes to the
    library, which names what it takes.
    """
    positive = y == 1
    if len(y) != len(pred) or not (positive | (y == 0)).all():
        from sklearn.calibration import calibration_curve

        return calibration_curve(y, pred, n_bins=_CURVE_BINS, strategy="uniform")
    if pred.min() < 0 or pred.max() > 1:
        raise ValueError("y_prob has values outside [0, 1].")
    bins = np.searchsorted(np.linspace(0.0, 1.0, _CURVE_BINS + 1)[1:-1], pred)
    total = np.bincount(bins, minlength=_CURVE_BINS)
    filled = total != 0
    positives = np.bincount(bins, weights=positive, minlength=_CURVE_BINS)
    sums = np.bincount(bins, weights=pred, minlength=_CURVE_BINS)
    return positives[filled] / total[filled], sums[filled] / total[filled]


class ReliabilityTest(TestBase):
    """How far a model's predictions can be trusted, by split conformal prediction.

    Regression gets conformalised quantile regression of the model's residuals; binary
    classification gets prediction sets from the score |y - p|. The static operations are
    also the interval calibration of every model that inherits it.
    Built from a data set and a fitted model, which it only reads.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset=dataset, model=model)
        self.key = "diagnose_reliability"

    @staticmethod
    def _visualize_prediction_interval(y, pred, low, high):
        """Prediction and interval bounds against the observed target, as an option tree."""
        order = np.argsort(_flat(y))
        x = _flat(y)[order]
        fig = Figure()
        for values, label in ((pred, "Pred"), (low, "Low"), (high, "High")):
            # One point per row: each line keeps the points a chart can show.
            line_x, line_y = reduced(x, _flat(values)[order])
            fig.add(lineplot(x=line_x, y=line_y, label=label))
        fig.set_xaxis(axis_name="Actual Response")
        fig.set_yaxis(axis_name="Prediction Values")
        fig.set_tooltip(show=False)
        fig.set_legend()
        fig.set_title("Reliability Test")
        return fig.render()

    @staticmethod
    def _visualize_prediction_set(y, pred, prediction_sets, membership=None):
        """Calibration curve and the rows coloured by their prediction set, as an option tree.

        `membership`, the rows' (0 in set, 1 in set) flags, names the sets without reading them.
        """
        y, pred = _flat(y), _flat(pred)
        # The scatter shows the rows its own sampler picks, which depend on their number alone:
        # those rows are taken first, and only they are labelled.
        rows = sample_rows(True, len(pred), default_sampler)
        if membership is None:
            labels = np.array([_SET_LABELS[_SET_INDEX[frozenset(prediction_sets[row])]] for row in rows.tolist()])
        else:
            labels = np.array(_SET_LABELS)[_set_positions(np.asarray(membership)[rows])]
        fraction, mean_predicted = _calibration_curve(y, pred)
        order = np.argsort(mean_predicted)
        fig = Figure()
        fig.add(lineplot(x=mean_predicted[order], y=fraction[order], label="Calib Curve"))
        fig.add(scatterplot(x=pred[rows], y=y[rows], label=labels))
        fig.set_xaxis(axis_name="Predicted Probability", lim=(-0.05, 1.05))
        fig.set_yaxis(axis_name="Probability of Being Grounded", lim=(-0.05, 1.05))
        fig.set_legend()
        fig.set_tooltip(precision=4)
        fig.set_title("Reliability Test")
        return fig.render()

    # The interval arithmetic, shared with the models' own interval calibration.
    predict_interval_regressor = staticmethod(conformal.predict_interval_regressor)
    _eval_regressor = staticmethod(conformal.eval_regressor)
    _run_regressor = staticmethod(conformal.run_regressor)
    _set_membership = staticmethod(conformal.set_membership)
    predict_interval_classifier = staticmethod(conformal.predict_interval_classifier)
    _eval_classifier = staticmethod(conformal.eval_classifier)
    _run_classifier = staticmethod(conformal.run_classifier)

    @staticmethod
    def _value(X_ev, y_ev, w_ev, positions, p_ev, coverage, width, test_dataset, unreliable, remaining):
        at = shared_positions(positions)
        return {
            "interval": {
                "X": X_ev.tolist(),
                "y": y_ev.tolist(),
                "sample_weight": None if w_ev is None else w_ev.tolist(),
                "sample_idx": at(slice(None)),
                "Prediction": p_ev.tolist(),
                "Coverage": coverage.tolist(),
                "Width": width.tolist(),
            },
            "data_info": data_info(test_dataset, at(unreliable), at(remaining), "Unreliable"),
        }

    def _predict(self, X):
        if self.dataset.task_type == REGRESSION:
            return _flat(self.cache.predict(self.model, X))
        return np.asarray(self.cache.predict_proba(self.model, X))[:, 1]

    def _target(self, y):
        # A classifier's target coded 0 and 1 against its classes (text labels included).
        if self.dataset.task_type == REGRESSION:
            return _flat(y)
        return binary_target(self.model, y)

    def _rows(self, train_dataset, test_dataset, test_size, random_state):
        """Calibration rows, evaluation rows and the evaluation positions.

        Each side is (X, rows, y, w, prediction): its inputs are ``X[rows]`` (all of `X` when
        `rows` is None), taken only by the steps that read them; y, w and the predictions are
        those of the side's rows.
        """
        if train_dataset == test_dataset:
            X, y, w = self.cache.data(train_dataset)
            X, y = np.asarray(X), self._target(y)
            prediction = self._predict(X)
            cal, ev = _split_positions(len(y), test_size, random_state)
            pick = lambda rows: (X, rows, y[rows], weights_at(w, rows), prediction[rows])  # noqa: E731
            return pick(cal), pick(ev), ev
        sides = []
        for name in (train_dataset, test_dataset):
            X, y, w = self.cache.data(name)
            X = np.asarray(X)
            sides.append((X, None, self._target(y), None if w is None else np.asarray(w), self._predict(X)))
        return sides[0], sides[1], np.arange(len(sides[1][2]))

    @one_cache_per_run
    def run(self, train_dataset="test", test_dataset="test", test_size=0.5, alpha=0.1, max_depth=5,
            width_threshold=0.1, random_state=0):
        """Calibrate on one set of rows and report coverage and width on another.

        Parameters
        ----------
        train_dataset : str
            Split whose rows calibrate the conformal model.
        test_dataset : str
            Split whose rows are evaluated; with the same name as `train_dataset` the split is
            cut in two by `test_size`.
        test_size : float or int
            Share (or count) of the rows evaluated when both names are equal.
        alpha : float
            Target miscoverage.
        max_depth : int
            Depth of the residual-quantile models (regression).
        width_threshold : float
            Share of evaluation rows with the widest intervals reported unreliable (regression).
        random_state : int
            Seed of every split and quantile model.

        Returns
        -------
        ValidationResult
            `value` holds "interval" (per evaluation row) and "data_info"; `table` the average
            width and coverage; `options` the interval or prediction-set chart.
        """
        inputs = call_inputs()
        task_type = self.dataset.task_type
        check_task_type(task_type)
        (X_cal, cal_rows, y_cal, _, p_cal), (X_ev, ev_rows, y_ev, w_ev, p_ev), positions = self._rows(
            train_dataset, test_dataset, test_size, random_state
        )
        if task_type == REGRESSION:
            X_cal, X_ev, ev_rows = _taken(X_cal, cal_rows), _taken(X_ev, ev_rows), None
            model_qr, qval = self._run_regressor(
                X=X_cal, y=y_cal, prediction=p_cal, alpha=alpha, max_depth=max_depth, random_state=random_state
            )
            lower, upper, coverage, width = self._eval_regressor(
                model_qr=model_qr, calibration_qval=qval, X=X_ev, y=y_ev, prediction=p_ev
            )
            ranked = np.argsort(width)[::-1]
            k = int(width_threshold * len(width))
            unreliable, remaining = ranked[:k], ranked[k:]
            options = self._visualize_prediction_interval(y=y_ev, pred=p_ev, low=lower, high=upper)
            width_values = np.asarray(width, dtype=float).ravel()
        else:
            quantile = self._run_classifier(y=y_cal, prediction=p_cal, alpha=alpha)
            # The sets' flags are enough here: no set object is made per row.
            membership = self._set_membership(quantile, p_ev)
            coverage, width = _coverage_and_size(membership, y_ev)
            unreliable, remaining = np.flatnonzero(width != 1), np.flatnonzero(width == 1)
            options = self._visualize_prediction_set(y=y_ev, pred=p_ev, prediction_sets=None, membership=membership)
            width_values = np.asarray(width).astype(np.int64)
        # The evaluated rows' arrays, their lists made when the value is read.
        value = ListedOnRead(self._value, _taken(X_ev, ev_rows), y_ev, w_ev, positions, p_ev,
                             np.asarray(coverage, dtype=bool), width_values, test_dataset, unreliable, remaining)
        table = pd.DataFrame({"Avg.Width": [float(np.mean(width))], "Avg.Coverage": [float(np.mean(coverage))]})
        return ValidationResult(
            key=self.key,
            data=self.dataset.name,
            model=self.model.name,
            inputs=inputs,
            value=value,
            table=table,
            options=options,
        )
