"""Slice-wise accuracy comparison: every model's metric on the same segments of one feature."""

from vantor.testsuite.compare._common import require_models
from vantor.testsuite.compare._slicing_frame import CompareSlicingFrame
from vantor.testsuite.diagnose._common import default_metric
from vantor.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from vantor.utils.metrics import get_scorer_funcs
from vantor.testsuite.base import one_cache_per_run


class CompareSlicingAccuracy(CompareSlicingFrame):
    """Score several models segment by segment, one series per model above the segment sizes."""

    single_test = SlicingAccuracy

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_slicing_accuracy"
        self.name = "Slicing Accuracy Comparison"

    @one_cache_per_run
    def run(self, features, dataset="test", method="uniform", bins=10, metric=None, n_estimators=1000,
            threshold=None):
        """Compares model performance across different data slices based on a specified feature.

        Parameters
        ----------
        features : str
            The one feature to slice, any column of the data set.
        dataset : str, default "test"
            The split sliced and scored.
        method : {"uniform", "quantile", "auto-xgb1", "precompute"}
            Binning of numerical and date features; "auto-xgb1" fits its tree model to the first
            model's absolute residuals.
        bins : int or dict, default 10
            Number of bins, or for "precompute" the edges of each feature.
        metric : str, optional
            Metric name; "MSE" for regression and "AUC" for classification by default.
        n_estimators : int, default 1000
            Trees of the "auto-xgb1" binning model.
        threshold : float, optional
            Handed to every model's test and drawn as a dashed line.

        Returns
        -------
        ValidationResult
            value {model name: segment records}, the segment tables joined under the model names
            (row i holds each model's i-th weakest segment) and one chart.
        """
        inputs = dict(features=features, dataset=dataset, method=method, bins=bins, metric=metric,
                      n_estimators=n_estimators, threshold=threshold)
        models = require_models(self.model)
        metric = default_metric(self, metric)
        get_scorer_funcs(models[0], metric)
        return self._compare(inputs, features, dataset, method, bins, n_estimators, threshold, score_key=metric,
                             dataset=dataset, metric=metric)
