"""Fairness comparison: every model's group fairness and prediction distance on one split."""

import numpy as np

from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.compare._common import by_name, comparison_result, grouped_bars, join_tables, run_each
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.utils.helper import call_inputs


class CompareFairness(TestBase):
    """Run the fairness test of every model with the same groups and chart them group by group."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_fairness"

    @staticmethod
    def _visualize_metrics(scores, ticks, labels, metric, title, threshold=None):
        """Bars of every model's value per group, one series per model; returns the option tree."""
        fig = grouped_bars(scores, ticks, labels)
        fig.set_yaxis(axis_name=metric)
        fig.set_title(title)
        fig.set_legend()
        if threshold is not None:
            fig.add_hline(threshold, line_type="dashed", color="red")
        fig.set_tooltip(precision=4)
        return fig.render()

    @one_cache_per_run
    def run(self, group_config, favorable_label=1, dataset="test", metric=None, threshold=None):
        """Compares the fairness of multiple models across protected groups, with the distance of their predictions.

        Parameters
        ----------
        group_config : dict
            {group name: definition of its protected and reference group}; it is not changed.
        favorable_label : label or {1, 0}
            The favourable outcome: one of the models' classes or its code.
        dataset : str, default "test"
            The split.
        metric : {"AIR", "SMD", "PR", "RR"}, optional
            "SMD" for regression and "AIR" for classification by default.
        threshold : float, optional
            Drawn as a dashed line on the fairness chart.

        Returns
        -------
        ValidationResult
            value {model name: the fairness test's value}, the one-row tables joined under the
            model names, and the charts "fairness" and "distance".
        """
        inputs = call_inputs()
        results = by_name(run_each(FairnessTest, self, group_config=group_config,
                                   favorable_label=favorable_label, dataset=dataset, metric=metric,
                                   threshold=threshold))
        scores, distances, labels = {}, {}, {}
        for name, result in results.items():
            scores[name] = result.table.to_numpy(dtype=float).ravel()
            distances[name] = np.array([record["distance"] for record in result.value.values()], dtype=float)
            labels[name] = [name] * len(scores[name])
            groups = list(result.table.columns)
        options = {
            "fairness": self._visualize_metrics(scores=scores, ticks=groups, labels=labels, metric=metric,
                                                title="Fairness Comparison", threshold=threshold),
            "distance": self._visualize_metrics(scores=distances, ticks=groups, labels=labels, metric="KS",
                                                title="Distance Comparison"),
        }
        value = {name: result.value for name, result in results.items()}
        table = join_tables({name: result.table for name, result in results.items()})
        return comparison_result(self, inputs, value, table, options)
