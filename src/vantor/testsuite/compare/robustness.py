"""Robustness comparison: every model's scores on the same perturbed copies of one split."""

import numbers

import numpy as np

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.compare._common import by_name, comparison_result, join_tables, run_each, values_on_read
from vantor.testsuite.diagnose.robustness import RobustnessTest
from vantor.utils.helper import call_inputs


class CompareRobustness(TestBase):
    """Run the perturbation test of every model with the same noise and box its scores per level."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_robustness"

    @staticmethod
    def _visualize_robustness(scores, noise_levels, labels, metric):
        """One box per model and noise level over the repeats' scores; returns the option tree."""
        fig = lumeplot.boxplot(x=noise_levels, y=scores, label=labels, orient="vertical", outliers=False)
        fig.set_xaxis(axis_name="Level of Perturbation", axis_type="category")
        limits = [series.y_lim for series in fig.series if getattr(series, "y_lim", None) is not None]
        fig.set_yaxis(axis_name=metric, axis_type="value",
                      lim=[min(lim[0] for lim in limits), max(lim[1] for lim in limits)])
        fig.set_legend()
        fig.set_title("Perturbed Model Performance")
        fig.set_tooltip(precision=4)
        return fig.render()

    @one_cache_per_run
    def run(self, dataset="test", metric=None, n_repeats=10, perturb_features=None, perturb_method="normal",
            noise_levels=0.1, random_state=0):
        """Compares the robustness of multiple models by their performance on perturbed inputs.

        Parameters
        ----------
        dataset : str, default "test"
            The split perturbed for every model.
        metric : str, optional
            Metric name; "MSE" for regression and "AUC" for classification by default.
        n_repeats : int, default 10
            Perturbed copies per noise level.
        perturb_features : str or tuple of str, optional
            The features perturbed; every feature by default.
        perturb_method : {"normal", "quantile"}
            Perturbation of numerical features; categorical ones are resampled.
        noise_levels : float, int or tuple
            One noise level or several, in report order.
        random_state : int, default 0
            Seed of the perturbations, the same for every model.

        Returns
        -------
        ValidationResult
            value {model name: the robustness test's value}, the tables of every repeat's score
            joined under the model names, and one box plot.
        """
        inputs = call_inputs()
        levels = [noise_levels] if isinstance(noise_levels, numbers.Number) else noise_levels
        pairs = run_each(RobustnessTest, self, dataset=dataset, metric=metric,
                         n_repeats=n_repeats, perturb_features=perturb_features, perturb_method=perturb_method,
                         noise_levels=levels, random_state=random_state)
        scores, labels, score_levels = [], [], []
        for name, result in pairs:
            block = result.table.to_numpy(dtype=float)
            scores.append(block.ravel())
            labels.append(np.repeat(name, block.size))
            score_levels.append(np.tile(np.array([0.0] + list(levels), dtype=float), n_repeats))
        options = self._visualize_robustness(scores=np.concatenate(scores), noise_levels=np.concatenate(score_levels),
                                             labels=np.concatenate(labels), metric=metric)
        results = by_name(pairs)
        value = values_on_read(results)
        table = join_tables({name: result.table for name, result in results.items()})
        return comparison_result(self, inputs, value, table, options)
