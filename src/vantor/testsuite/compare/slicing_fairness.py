"""Slice-wise fairness comparison: every model's group fairness on the same segments of one feature."""

from vantor.testsuite.compare._common import require_models
from vantor.testsuite.compare._slicing_frame import CompareSlicingFrame
from vantor.testsuite.diagnose.fairness import default_fairness_metric
from vantor.testsuite.diagnose.slicing_fairness import SlicingFairness
from vantor.testsuite.base import one_cache_per_run


class CompareSlicingFairness(CompareSlicingFrame):
    """Compare several models' fairness segment by segment, one table and one chart per group."""

    single_test = SlicingFairness
    grouped = True
    FAIRNESS_METRIC_REGRESSION = SlicingFairness.FAIRNESS_METRIC_REGRESSION
    FAIRNESS_METRIC_CLASSIFICATION = SlicingFairness.FAIRNESS_METRIC_CLASSIFICATION

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_slicing_fairness"
        self.name = "Slicing Fairness Comparison"

    @one_cache_per_run
    def run(self, group_config, features, favorable_label=1, dataset="test", metric=None, method="uniform",
            bins=10, n_estimators=1000, threshold=None):
        """Compares the fairness of multiple models across different data slices, group by group.

        Parameters
        ----------
        group_config : dict
            {group name: definition of its protected and reference group}; it is not changed,
            and each record's "Threshold" tells the threshold its test used.
        features : str
            The one feature to slice, any column of the data set.
        favorable_label : label or {1, 0}
            The favourable outcome: one of the models' classes or its code.
        dataset : str, default "test"
            The split sliced and scored.
        metric : {"AIR", "SMD", "PR", "RR"}, optional
            "SMD" for regression and "AIR" for classification by default.
        method, bins, n_estimators
            The binning, as for the slice-wise accuracy comparison.
        threshold : float, optional
            Every group's threshold in every model's test, drawn as a dashed line.

        Returns
        -------
        ValidationResult
            value {model name: {group: segment records}}, and per group the tables joined under
            the model names and one chart.
        """
        inputs = dict(group_config=group_config, features=features, favorable_label=favorable_label, dataset=dataset,
                      metric=metric, method=method, bins=bins, n_estimators=n_estimators, threshold=threshold)
        require_models(self.model)
        metric = default_fairness_metric(self, metric)
        return self._compare(inputs, features, dataset, method, bins, n_estimators, threshold, score_key=metric,
                             group_config=group_config, favorable_label=favorable_label, dataset=dataset,
                             metric=metric)
