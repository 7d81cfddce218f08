"""Slice-wise reliability comparison: every model's interval width or coverage on the same segments."""

from vantor.testsuite.compare._common import require_models
from vantor.testsuite.compare._slicing_frame import CompareSlicingFrame
from vantor.testsuite.diagnose.slicing_reliability import _METRIC_NAMES, SlicingReliability
from vantor.testsuite.base import one_cache_per_run


class CompareSlicingReliability(CompareSlicingFrame):
    """Compare several models' conformal intervals segment by segment on the same evaluation rows."""

    single_test = SlicingReliability

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_slicing_reliability"
        self.name = "Slicing Reliability Comparison"

    @one_cache_per_run
    def run(self, features, train_dataset="test", test_dataset="test", test_size=0.5, method="uniform", bins=10,
            n_estimators=1000, threshold=None, metric="width", alpha=0.1, max_depth=5, random_state=0):
        """Compares reliability metrics across different slices of data for multiple models.

        Parameters
        ----------
        features : str
            The one feature to slice, any column of the data set.
        train_dataset, test_dataset : str, default "test"
            Calibration and evaluation splits; the segments are cut on ``train_dataset``.
        test_size : float, default 0.5
            The evaluated share of rows when both splits are the same.
        method, bins, n_estimators
            The binning, as for the slice-wise accuracy comparison.
        threshold : float, optional
            Handed to every model's test and drawn as a dashed line.
        metric : {"width", "coverage"}
            The per-sample value averaged over a segment.
        alpha, max_depth, random_state
            Miscoverage, depth of the quantile trees and seed of every model's test.

        Returns
        -------
        ValidationResult
            value {model name: segment records}, the tables joined under the model names and one
            chart.
        """
        inputs = dict(features=features, train_dataset=train_dataset, test_dataset=test_dataset, test_size=test_size,
                      method=method, bins=bins, n_estimators=n_estimators, threshold=threshold, metric=metric,
                      alpha=alpha, max_depth=max_depth, random_state=random_state)
        require_models(self.model)
        return self._compare(inputs, features, train_dataset, method, bins, n_estimators, threshold,
                             score_key=_METRIC_NAMES.get(metric), train_dataset=train_dataset,
                             test_dataset=test_dataset, test_size=test_size, metric=metric, alpha=alpha,
                             max_depth=max_depth, random_state=random_state)
