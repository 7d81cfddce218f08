"""Accuracy comparison: every model's accuracy table on the same two splits, side by side."""

import numpy as np

from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.compare._common import by_name, comparison_result, grouped_bars, join_tables, run_each
from vantor.testsuite.diagnose.accuracy import AccuracyTable
from vantor.utils.helper import call_inputs


class CompareAccuracyTable(TestBase):
    """Score several models with the same metrics on two splits and chart each metric."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_accuracy_table"

    @staticmethod
    def _visualize_metrics(scores, ticks, labels, metric):
        """Bars of every model's score, one series per split; returns the option tree."""
        fig = grouped_bars(scores, ticks, labels)
        fig.set_yaxis(axis_name=metric)
        fig.set_xaxis(axis_label_rotate=45)
        fig.set_title("Accuracy Comparison")
        fig.set_legend()
        fig.set_tooltip(precision=4)
        return fig.render()

    @one_cache_per_run
    def run(self, train_dataset="train", test_dataset="test", metric=None):
        """Compares the accuracy of multiple models on a training and a test split, metric by metric.

        Parameters
        ----------
        train_dataset, test_dataset : str, default "train", "test"
            The two splits; the first is the training side.
        metric : str, tuple or None
            Metric names of the registry; None takes every metric of the task.

        Returns
        -------
        ValidationResult
            value {model name: {metric: {train, test, "GAP"}}}, the tables joined under the model
            names and one bar chart per metric.
        """
        inputs = call_inputs()
        results = by_name(run_each(AccuracyTable, self, train_dataset=train_dataset,
                                   test_dataset=test_dataset, metric=metric))
        value = {name: result.value for name, result in results.items()}
        names = list(value)
        options = {}
        for metric_name in list(results[names[-1]].value):
            scores = {split: np.array([value[name][metric_name][split] for name in names], dtype=float)
                      for split in dict.fromkeys((train_dataset, test_dataset))}
            labels = {split: [split] * len(names) for split in scores}
            options[metric_name] = self._visualize_metrics(scores=scores, ticks=names, labels=labels,
                                                           metric=metric_name)
        table = join_tables({name: result.table for name, result in results.items()})
        return comparison_result(self, inputs, value, table, options)
