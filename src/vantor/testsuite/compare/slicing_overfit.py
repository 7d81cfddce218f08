"""Slice-wise overfit comparison: every model's train-to-test gap on the same segments of one feature."""

from vantor.testsuite.compare._common import require_models
from vantor.testsuite.compare._slicing_frame import CompareSlicingFrame
from vantor.testsuite.diagnose._common import default_metric
from vantor.testsuite.diagnose.slicing_overfit import SlicingOverfit
from vantor.utils.metrics import get_scorer_funcs
from vantor.testsuite.base import one_cache_per_run


class CompareSlicingOverfit(CompareSlicingFrame):
    """Compare the gap of several models segment by segment, the segments cut on the training split."""

    single_test = SlicingOverfit

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_slicing_overfit"
        self.name = "Slicing Overfit Comparison"

    @one_cache_per_run
    def run(self, features, train_dataset="train", test_dataset="test", metric=None, method="uniform", bins=10,
            n_estimators=1000, threshold=None):
        """Compares model performance across different data slices to identify potential overfit regions.

        Parameters
        ----------
        features : str
            The one feature to slice, any column of the data set.
        train_dataset, test_dataset : str, default "train", "test"
            The two splits, which must differ; the segments are cut on ``train_dataset``.
        metric : str, optional
            Metric name; "MSE" for regression and "AUC" for classification by default.
        method, bins, n_estimators
            The binning, as for the slice-wise accuracy comparison.
        threshold : float, optional
            The gap handed to every model's test and drawn as a dashed line.

        Returns
        -------
        ValidationResult
            value {model name: segment records with both sides and "GAP"}, the tables joined under
            the model names (row i holds each model's i-th most overfit segment) and one chart
            whose segments follow the feature's order.
        """
        inputs = dict(features=features, train_dataset=train_dataset, test_dataset=test_dataset, metric=metric,
                      method=method, bins=bins, n_estimators=n_estimators, threshold=threshold)
        models = require_models(self.model)
        metric = default_metric(self, metric)
        get_scorer_funcs(models[0], metric)
        return self._compare(inputs, features, train_dataset, method, bins, n_estimators, threshold,
                             score_key="GAP", axis_name=metric + " GAP", count_key=train_dataset + "-Size",
                             train_dataset=train_dataset, test_dataset=test_dataset, metric=metric)
