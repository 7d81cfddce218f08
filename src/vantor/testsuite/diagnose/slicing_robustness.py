"""Slicing robustness: the segments whose metric under perturbed inputs is worst."""

import numbers

import numpy as np

from vantor.testsuite.diagnose.robustness import RobustnessTest
from vantor.testsuite.diagnose.slicing_frame import SlicingFrame
from vantor.utils.metrics import get_scorer_funcs
from vantor.testsuite.base import one_cache_per_run


class SlicingRobustness(SlicingFrame):
    """Score the metric of every perturbed repeat on each segment and average over the repeats."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_robustness"
        self.name = "Slicing Robustness Test"

    @staticmethod
    def _get_score_func(score_func):
        def _score_func(sample_idx, y, prediction, sample_weight=None):
            weights = None if sample_weight is None else sample_weight[sample_idx]
            target = y[sample_idx]
            scores = [score_func(y=target, prediction=prediction[sample_idx, i], sample_weight=weights)
                      for i in range(prediction.shape[1])]
            return float(np.mean(scores))

        return _score_func

    @one_cache_per_run
    def run(self, features=None, dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000,
            threshold=None, n_repeats=10, perturb_features=None, perturb_method="normal", noise_levels=0.1,
            random_state=0):
        """Slice one split and flag the segments whose perturbed score is no better than the threshold.

        Parameters
        ----------
        features : str, tuple or None
            One name, a pair, or a tuple of 1-tuples (a batch); None slices every model input.
        dataset : str, default "test"
            The split perturbed and sliced.
        metric : str, optional
            "MSE" for regression and "AUC" for classification by default.
        method, bins, n_estimators
            The binning, as for the slicing accuracy test.
        threshold : float, optional
            The averaged score separating weak from sound segments; the whole split's by default.
        n_repeats, perturb_features, perturb_method, random_state
            Settings of the perturbation.
        noise_levels : float
            The one noise level.

        Returns
        -------
        ValidationResult
        """
        inputs = dict(features=features, dataset=dataset, metric=metric, method=method, bins=bins,
                      n_estimators=n_estimators, threshold=threshold, n_repeats=n_repeats,
                      perturb_features=perturb_features, perturb_method=perturb_method, noise_levels=noise_levels,
                      random_state=random_state)
        features, batch = self._normalise_features(features, method)
        if not isinstance(noise_levels, numbers.Number) or isinstance(noise_levels, bool):
            raise ValueError("noise_levels must be one number, got %r." % (noise_levels,))
        metric = self._default_metric(metric)
        data, X, _, sample_weight, residuals = self._scoring_data(dataset, features)
        bins_dict, _ = self._slicing_bins(data, X, residuals, sample_weight, method, bins, n_estimators,
                                          features=features)
        result = self.sub_test(RobustnessTest).run(
            dataset=dataset, perturb_features=perturb_features, metric=metric, n_repeats=n_repeats,
            perturb_method=perturb_method, noise_levels=noise_levels, random_state=random_state)
        score = result.value[noise_levels]["score"]
        prediction = np.column_stack([np.asarray(score["Pred %d" % i], dtype=float) for i in range(n_repeats)])
        score_sign, metric_func, _ = get_scorer_funcs(self.model, metric)
        X, y, sample_weight = self.cache.data(dataset)
        score_kwargs = dict(y=np.ravel(y), prediction=prediction, sample_weight=sample_weight)
        score_func = self._get_score_func(metric_func)
        threshold = self._whole_split_threshold(threshold, X.shape[0], score_func, **score_kwargs)
        value, table, options = self._slice(data, dataset, features, batch, bins_dict, metric, threshold,
                                            score_sign, score_func, **score_kwargs)
        return self._result(inputs, value, table, options)
