"""Resilience comparison: every model's score on the worst fractions of one split."""

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.compare._common import by_name, comparison_result, join_tables, run_each, values_on_read
from vantor.testsuite.diagnose.resilience import ResilienceTest
from vantor.utils.helper import call_inputs


class CompareResilience(TestBase):
    """Run the resilience test of every model with the same settings and draw one line per model."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_resilience"

    @one_cache_per_run
    def run(self, dataset="test", metric=None, method="worst-sample", alphas=None, n_clusters=10, random_state=0):
        """Compares the resilience of multiple models by their performance on the worst fractions of samples.

        Parameters
        ----------
        dataset : str, default "test"
            The split every model is tested on.
        metric : str, optional
            Metric name; "MSE" for regression and "AUC" for classification by default.
        method : {"worst-sample", "worst-cluster", "outer-sample", "hard-sample"}
            How the samples are ranked from worst to best.
        alphas : tuple of float, optional
            Fractions of worst samples; 0.1, 0.2, ..., 1.0 by default.
        n_clusters : int, default 10
            Clusters of "worst-cluster".
        random_state : int, default 0
            Seed of every model's test.

        Returns
        -------
        ValidationResult
            value {model name: {fraction: {"score", "data_info"}}}, the tables joined under the
            model names, and one line chart.
        """
        inputs = call_inputs()
        pairs = run_each(ResilienceTest, self, dataset=dataset, metric=metric, method=method,
                         alphas=alphas, n_clusters=n_clusters, random_state=random_state)
        fractions, scores, labels = [], [], []
        for name, result in pairs:
            for fraction, entry in result.value.items():
                fractions.append(fraction)
                scores.append(entry["score"])
                labels.append(name)
        fig = lumeplot.lineplot(x=fractions, y=scores, label=labels)
        fig.set_tooltip(precision=4)
        fig.set_legend()
        fig.set_title("Resilience Performance")
        fig.set_xaxis(axis_name="Fractions of Worst Samples")
        fig.set_yaxis(axis_name=metric)
        results = by_name(pairs)
        value = values_on_read(results)
        table = join_tables({name: result.table for name, result in results.items()})
        return comparison_result(self, inputs, value, table, fig.render())
