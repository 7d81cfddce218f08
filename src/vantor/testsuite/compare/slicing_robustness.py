"""Slice-wise robustness comparison: every model's perturbed metric on the same segments of one feature."""

from vantor.testsuite.compare._common import require_models
from vantor.testsuite.compare._slicing_frame import CompareSlicingFrame
from vantor.testsuite.diagnose._common import default_metric
from vantor.testsuite.diagnose.slicing_robustness import SlicingRobustness
from vantor.testsuite.base import one_cache_per_run


class CompareSlicingRobustness(CompareSlicingFrame):
    """Compare several models under identical perturbations segment by segment."""

    single_test = SlicingRobustness

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_slicing_robustness"
        self.name = "Slicing Robustness Comparison"

    @one_cache_per_run
    def run(self, features, dataset="test", method="uniform", bins=10, metric=None, threshold=None,
            n_estimators=1000, n_repeats=10, perturb_features=None, perturb_method="normal", noise_levels=0.1,
            random_state=0):
        """Compares model robustness across different data slices by analyzing performance stability under perturbations.

        Parameters
        ----------
        features : str
            The one feature to slice, any column of the data set.
        dataset : str, default "test"
            The split perturbed, sliced and scored.
        method, bins, n_estimators
            The binning, as for the slice-wise accuracy comparison.
        metric : str, optional
            Metric name; "MSE" for regression and "AUC" for classification by default.
        threshold : float, optional
            Handed to every model's test and drawn as a dashed line.
        n_repeats, perturb_features, perturb_method, random_state
            The perturbation, the same for every model.
        noise_levels : float
            The one noise level.

        Returns
        -------
        ValidationResult
            value {model name: segment records}, the tables joined under the model names and one
            chart.
        """
        inputs = dict(features=features, dataset=dataset, method=method, bins=bins, metric=metric,
                      threshold=threshold, n_estimators=n_estimators, n_repeats=n_repeats,
                      perturb_features=perturb_features, perturb_method=perturb_method, noise_levels=noise_levels,
                      random_state=random_state)
        require_models(self.model)
        metric = default_metric(self, metric)
        return self._compare(inputs, features, dataset, method, bins, n_estimators, threshold, score_key=metric,
                             dataset=dataset, metric=metric, n_repeats=n_repeats, perturb_features=perturb_features,
                             perturb_method=perturb_method, noise_levels=noise_levels, random_state=random_state)
