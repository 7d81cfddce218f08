"""Reliability comparison: every model's conformal interval width and coverage on the same samples."""

import numpy as np

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.compare._common import by_name, comparison_result, join_tables, run_each, values_on_read
from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.utils.helper import call_inputs


def _model_bars(names, values, axis_name, title):
    fig = lumeplot.barplot(x=np.asarray(names), y=np.asarray(values, dtype=float), orient="vertical")
    fig.set_yaxis(axis_name=axis_name)
    fig.yAxis[0].axisLine = {"show": False}
    fig.set_tooltip(precision=4)
    fig.set_title(title)
    fig.set_legend()
    return fig.render()


class CompareReliability(TestBase):
    """Calibrate and evaluate every model on the same rows and chart their widths and coverages."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_reliability"
        self.name = "Reliability Comparison"

    @staticmethod
    def _visualize_1D_categorical_multi(scores, ticks, labels, name, metric, orient="vertical", top_n=10):
        """Bars of the first ``top_n`` scores of every model, all reversed; returns the option tree."""
        categories, values, names = [], [], []
        for model_name, model_scores in scores.items():
            categories.extend(list(ticks)[:top_n])
            values.extend(list(model_scores)[:top_n])
            names.extend(list(labels[model_name])[:top_n])
        fig = lumeplot.barplot(x=np.asarray(categories[::-1]), y=np.asarray(values[::-1], dtype=float),
                               label=np.asarray(names[::-1]), orient=orient)
        fig.set_yaxis(axis_name=metric)
        fig.xAxis[0].show = False
        fig.yAxis[0].axisLine = {"show": False}
        fig.set_tooltip(precision=4)
        fig.set_title(name)
        fig.set_legend()
        return fig.render()

    @one_cache_per_run
    def run(self, train_dataset="test", test_dataset="test", test_size=0.5, alpha=0.1, max_depth=5,
            random_state=0):
        """Compares reliability performance of multiple models under data shifts by evaluating prediction intervals/sets.

        Parameters
        ----------
        train_dataset, test_dataset : str, default "test"
            Calibration and evaluation splits; one split is cut in two by ``test_size``.
        test_size : float, default 0.5
            The evaluated share of rows when both splits are the same.
        alpha : float, default 0.1
            Target miscoverage of the intervals and sets.
        max_depth : int, default 5
            Depth of the quantile-regression trees (regression).
        random_state : int, default 0
            Seed of the cut and of the quantile models.

        Returns
        -------
        ValidationResult
            value {model name: the reliability test's value}, the one-row tables joined under the
            model names, and the charts "width" and "coverage".
        """
        inputs = call_inputs()
        results = by_name(run_each(ReliabilityTest, self, train_dataset=train_dataset,
                                   test_dataset=test_dataset, test_size=test_size, alpha=alpha, max_depth=max_depth,
                                   random_state=random_state))
        names = list(results)
        widths = [float(results[name].table["Avg.Width"].iloc[0]) for name in names]
        coverages = [float(results[name].table["Avg.Coverage"].iloc[0]) for name in names]
        options = {"width": _model_bars(names, widths, "Width", "Empirical Width"),
                   "coverage": _model_bars(names, coverages, "Coverage", "Empirical Coverage")}
        value = values_on_read(results)
        table = join_tables({name: result.table for name, result in results.items()})
        return comparison_result(self, inputs, value, table, options)
