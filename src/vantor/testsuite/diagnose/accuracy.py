"""Accuracy table: each metric on two splits and their gap, with ROC, PR and confusion charts."""

import pandas as pd
from sklearn.metrics import auc, confusion_matrix, precision_recall_curve, roc_curve

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.utils.curves import reduced
from vantor.utils.metrics import BinarySplit, get_scorer_funcs, unchecked
from vantor.utils.constants import CLASSIFICATION, METRICS, REGRESSION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


class AccuracyTable(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_accuracy_table"

    @staticmethod
    def plot_roc_curve(y_true, y_scores, sample_weight, title="ROC Curve", curve=None):
        """The ROC chart; `curve`, the split's `roc_curve` when computed already."""
        fpr, tpr, _ = roc_curve(y_true, y_scores, sample_weight=sample_weight) if curve is None else curve
        # The area from every point, the line from those a chart can show.
        with unchecked():
            area = auc(fpr, tpr)
        fpr, tpr = reduced(fpr, tpr)
        fig = lumeplot.lineplot(x=fpr, y=tpr, color="blue")
        fig.set_xaxis(axis_name="False Positive Rate", lim=[0, 1])
        fig.set_yaxis(axis_name="True Positive Rate", lim=[0, 1])
        fig.set_title(title + " AUC = " + format(area, ".4f"))
        fig.set_tooltip(precision=4)
        return fig.render()

    @staticmethod
    def plot_precision_recall_curve(y_true, y_scores, sample_weight, title="PR Curve"):
        with unchecked(y_true, y_scores, sample_weight):
            precision, recall, _ = precision_recall_curve(y_true, y_scores, sample_weight=sample_weight)
            area = auc(recall, precision)
        recall, precision = reduced(recall, precision)
        fig = lumeplot.lineplot(x=recall, y=precision, color="blue")
        fig.set_xaxis(axis_name="Recall", lim=[0, 1])
        fig.set_yaxis(axis_name="Precision", lim=[0, 1])
        fig.set_title(title + " PR AUC = " + format(area, ".4f"))
        fig.set_tooltip(precision=4)
        return fig.render()

    @staticmethod
    def plot_confusion_matrix(y_true, y_pred, sample_weight, title="Confusion Matrix", matrix=None):
        """The confusion-matrix chart; `matrix`, the split's `confusion_matrix` when computed already."""
        matrix = confusion_matrix(y_true, y_pred, sample_weight=sample_weight) if matrix is None else matrix
        fig = lumeplot.heatmap(matrix.T, show_label=True)
        fig.set_xaxis(axis_name="Predicted Label")
        fig.set_yaxis(axis_name="True Label")
        fig.set_tooltip(precision=2)
        fig.set_title(title)
        return fig.render()

    @one_cache_per_run
    def run(self, train_dataset="train", test_dataset="test", metric=None):
        """Score the model with each metric on two splits and report their gap.

        Parameters
        ----------
        train_dataset, test_dataset : str, default "train", "test"
            The two splits ("main", "train", "test" or an extra split).
        metric : str, tuple or None
            Metric names of the registry; None takes the task's default list.

        Returns
        -------
        ValidationResult
            key "diagnose_accuracy_table"; value {metric: {train, test, "GAP"}}, the same as a
            table, and for classification the ROC, precision-recall and confusion-matrix charts
            of both splits under ("roc_auc", split), ("precision_recall", split) and
            ("confusion_matrix", split).
        """
        inputs = call_inputs()
        task = self.dataset.task_type
        if metric is None:
            metric = (self.REGRESSION_METRICS if task == REGRESSION
                      else self.CLASSIFICATION_METRICS if task == CLASSIFICATION else None)
        elif isinstance(metric, str):
            metric = [metric]
        cache = self.cache
        X_train, y_train, w_train = cache.data(train_dataset)
        X_test, y_test, w_test = cache.data(test_dataset)
        value = {}
        # Every name is refused before any work, as each metric's own scorer would refuse it.
        scorers = {name: get_scorer_funcs(self.model, name, cache=cache) for name in metric}
        splits = None
        if task == CLASSIFICATION:
            # Each split's target, labels and probabilities are checked once for all its metrics
            # and charts. Labels are coded 0 and 1 against the model's classes, so text labels
            # score and chart too.
            splits = {split: BinarySplit(self.model, y, cache.predict(self.model, X),
                                         cache.predict_proba(self.model, X)[:, 1], w)
                      for split, (X, y, w) in ((train_dataset, (X_train, y_train, w_train)),
                                               (test_dataset, (X_test, y_test, w_test)))}
        for name in metric:
            if splits is not None and METRICS[name].task == CLASSIFICATION:
                train_score, test_score = splits[train_dataset].score(name), splits[test_dataset].score(name)
                value[name] = {train_dataset: train_score, test_dataset: test_score,
                               "GAP": test_score - train_score}
                continue
            _, score, predict = scorers[name]
            train_pred, test_pred = predict(X_train), predict(X_test)
            with unchecked(y_train, train_pred, w_train):
                train_score = score(y=y_train, prediction=train_pred, sample_weight=w_train)
            with unchecked(y_test, test_pred, w_test):
                test_score = score(y=y_test, prediction=test_pred, sample_weight=w_test)
            value[name] = {train_dataset: train_score, test_dataset: test_score,
                           "GAP": test_score - train_score}
        options = {}
        if self.dataset.task_type == CLASSIFICATION:
            for split in (train_dataset, test_dataset):
                scores = splits[split]
                y, proba, pred, w = scores.y, scores.proba, scores.labels, scores.sample_weight
                options[("roc_auc", split)] = self.plot_roc_curve(
                    y_true=y, y_scores=proba, sample_weight=w, title="ROC Curve (" + split + ")",
                    curve=scores.roc_curve())
                options[("precision_recall", split)] = self.plot_precision_recall_curve(
                    y_true=y, y_scores=proba, sample_weight=w, title="PR Curve (" + split + ")")
                options[("confusion_matrix", split)] = self.plot_confusion_matrix(
                    y_true=y, y_pred=pred, sample_weight=w, title="Confusion Matrix (" + split + ")",
                    matrix=scores.confusion_matrix())
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=pd.DataFrame(value),
                                options=options)
