"""Slicing accuracy: the segments of a split where the model's metric is no better than a threshold."""

from vantor.testsuite.diagnose.slicing_frame import SlicingFrame
from vantor.utils.metrics import get_scorer_funcs
from vantor.testsuite.base import one_cache_per_run


class SlicingAccuracy(SlicingFrame):
    """Score the model's metric on the segments of one feature, a pair, or each feature in turn."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_accuracy"
        self.name = "Slicing Accuracy Test"

    @staticmethod
    def _get_score_func(score_func):
        def _score_func(sample_idx, y, prediction, sample_weight=None):
            weights = None if sample_weight is None else sample_weight[sample_idx]
            return score_func(y=y[sample_idx], prediction=prediction[sample_idx], sample_weight=weights)

        return _score_func

    @one_cache_per_run
    def run(self, features=None, dataset="test", method="uniform", bins=10, metric=None, n_estimators=1000,
            threshold=None):
        """Slice one split and flag the segments whose score is at or below the threshold.

        Parameters
        ----------
        features : str, tuple or None
            One name, a pair of names, or a tuple of 1-tuples (a batch); None slices every model
            input in turn.
        dataset : str, default "test"
            The split to slice.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}
            Binning of numerical and date features.
        bins : int or dict, default 10
            Number of bins, or for "precompute" the edges of each feature.
        metric : str, optional
            Metric name; "MSE" for regression and "AUC" for classification by default.
        n_estimators : int, default 1000
            Trees of the boosted binning model of "auto-xgb1".
        threshold : float, optional
            The score separating weak from sound segments; the whole split's score by default.

        Returns
        -------
        ValidationResult
        """
        inputs = dict(features=features, dataset=dataset, method=method, bins=bins, metric=metric,
                      n_estimators=n_estimators, threshold=threshold)
        features, batch = self._normalise_features(features, method)
        metric = self._default_metric(metric)
        score_sign, metric_func, predict_func = get_scorer_funcs(self.model, metric, cache=self.cache)
        data, X, y, sample_weight, residuals = self._scoring_data(dataset, features)
        bins_dict, _ = self._slicing_bins(data, X, residuals, sample_weight, method, bins, n_estimators,
                                          features=features)
        score_kwargs = dict(y=y.ravel(), prediction=predict_func(X), sample_weight=sample_weight)
        score_func = self._get_score_func(metric_func)
        threshold = self._whole_split_threshold(threshold, X.shape[0], score_func, **score_kwargs)
        value, table, options = self._slice(data, dataset, features, batch, bins_dict, metric, threshold,
                                            score_sign, score_func, **score_kwargs)
        return self._result(inputs, value, table, options)
