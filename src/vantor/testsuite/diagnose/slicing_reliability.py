"""Slicing reliability: the segments whose prediction intervals are wide or cover too often."""

import numpy as np

from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.slicing_frame import SlicingFrame, _names
from vantor.testsuite.base import one_cache_per_run

_METRIC_NAMES = {"width": "Width", "coverage": "Coverage"}


class SlicingReliability(SlicingFrame):
    """Average the conformal interval width or coverage of the evaluated rows over each segment."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_reliability"
        self.name = "Slicing Reliability Test"

    @staticmethod
    def _get_score_func():
        def _score_func(sample_idx, metric_value):
            return float(np.mean(metric_value[sample_idx]))

        return _score_func

    @one_cache_per_run
    def run(self, features=None, train_dataset="test", test_dataset="test", test_size=0.5, method="uniform",
            bins=10, n_estimators=1000, threshold=None, metric="width", alpha=0.1, max_depth=5, random_state=0):
        """Slice the rows the reliability test evaluated and flag segments at or above the threshold.

        Parameters
        ----------
        features : str, tuple or None
            One name, a pair, or a tuple of 1-tuples (a batch); None slices every model input.
        train_dataset, test_dataset : str, default "test"
            Calibration and evaluation splits; the bins come from the calibration split.
        test_size : float, default 0.5
            The evaluated share of rows when both splits are the same.
        method, bins, n_estimators
            The binning, as for the slicing accuracy test.
        threshold : float, optional
            The mean at and above which a segment is weak; the mean over all evaluated rows by default.
        metric : {"width", "coverage"}
            The per-row value averaged.
        alpha, max_depth, random_state
            Settings of the reliability test.

        Returns
        -------
        ValidationResult
            Each record's "Sample_ID" holds positions among the active rows of ``test_dataset``.
        """
        inputs = dict(features=features, train_dataset=train_dataset, test_dataset=test_dataset,
                      test_size=test_size, method=method, bins=bins, n_estimators=n_estimators, threshold=threshold,
                      metric=metric, alpha=alpha, max_depth=max_depth, random_state=random_state)
        features, batch = self._normalise_features(features, method)
        if metric not in _METRIC_NAMES:
            raise ValueError("metric must be 'width' or 'coverage', got %r." % (metric,))
        metric_name = _METRIC_NAMES[metric]
        data, X, _, sample_weight, residuals = self._scoring_data(train_dataset, features)
        bins_dict, _ = self._slicing_bins(data, X, residuals, sample_weight, method, bins, n_estimators,
                                          features=features)
        interval = self.sub_test(ReliabilityTest).run(
            train_dataset=train_dataset, test_dataset=test_dataset, test_size=test_size, alpha=alpha,
            max_depth=max_depth, random_state=random_state).value["interval"]
        positions = np.asarray(interval["sample_idx"], dtype=np.intp)
        rows = self.cache.frame(test_dataset, _names(features))[positions]
        metric_value = np.asarray(interval[metric_name], dtype=float)
        score_func = self._get_score_func()
        threshold = self._whole_split_threshold(threshold, len(positions), score_func, metric_value=metric_value)
        value, table, options = self._slice(rows, test_dataset, features, batch, bins_dict, metric_name, threshold,
                                            -1, score_func, metric_value=metric_value)
        for record in value:
            record["Sample_ID"] = positions[record["Sample_ID"]]
        return self._result(inputs, value, table, options)
