"""Slicing fairness: the segments where a group's fairness is no better than over the whole split."""

import copy

from vantor.testsuite.diagnose._common import coded_target, favourable_code
from vantor.testsuite.diagnose.fairness import FairnessTest, default_fairness_metric
from vantor.testsuite.diagnose.slicing_frame import SlicingFrame
from vantor.testsuite.utils.fairness_utils import calculate_metric, parse_group_config
from vantor.utils.progress import progress_steps
from vantor.testsuite.base import one_cache_per_run


class SlicingFairness(SlicingFrame):
    """Score each group's fairness on the segments of one feature, a pair, or each feature in turn."""

    FAIRNESS_METRIC_REGRESSION = FairnessTest.FAIRNESS_METRIC_REGRESSION
    FAIRNESS_METRIC_CLASSIFICATION = FairnessTest.FAIRNESS_METRIC_CLASSIFICATION

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_slicing_fairness"
        self.name = "Slicing Fairness Test"

    @staticmethod
    def _get_score_func(score_func, metric):
        def _score_func(sample_idx, y, prediction, protected, reference, favorable_label=1):
            return score_func(metric=metric, y=y[sample_idx], prediction=prediction[sample_idx],
                              protected=protected[sample_idx], reference=reference[sample_idx],
                              favorable_label=favorable_label)

        return _score_func

    @one_cache_per_run
    def run(self, group_config, features=None, favorable_label=1, dataset="test", metric=None, method="uniform",
            bins=10, n_estimators=1000, threshold=None):
        """Slice one split and flag, per group, the segments whose fairness is at or below its threshold.

        Parameters
        ----------
        group_config : dict
            {group name: definition} over the protected columns; it is not changed. Each group's
            threshold is kept in the records, the tables and ``inputs["group_config"]``.
        features : str, tuple or None
            One name, a pair, or a tuple of 1-tuples (a batch); None slices every model input.
        favorable_label : label or {1, 0}
            The favourable outcome: one of the model's classes or its code.
        dataset : str, default "test"
            The split to slice.
        metric : {"AIR", "SMD", "PR", "RR"}, optional
            "SMD" for regression and "AIR" for classification by default.
        method, bins, n_estimators
            The binning, as for the slicing accuracy test.
        threshold : float, optional
            One threshold for every group; each group's whole-split fairness by default.

        Returns
        -------
        ValidationResult
        """
        recorded_config = copy.deepcopy(group_config)
        inputs = dict(group_config=recorded_config, features=features, favorable_label=favorable_label,
                      dataset=dataset, metric=metric, method=method, bins=bins, n_estimators=n_estimators,
                      threshold=threshold)
        features, batch = self._normalise_features(features, method)
        metric = default_fairness_metric(self, metric)
        favorable_label = favourable_code(self, favorable_label)
        ds = self.dataset
        groups = parse_group_config(data=ds.get_protected_data(dataset=dataset),
                                    feature_names=ds.protected_feature_names, group_config=group_config)
        # The steps: finding the bins, then each group's slicing of each feature.
        step = progress_steps(1 + len(groups) * (len(features) if batch else 1))
        if step is not None:
            step()
        data, _, _, sample_weight, residuals = self._scoring_data(dataset, features)
        X, y, _ = self.cache.data(dataset)
        bins_dict, _ = self._slicing_bins(data, X, residuals, sample_weight, method, bins, n_estimators,
                                          features=features)
        base_kwargs = dict(y=coded_target(self, y), prediction=coded_target(self, self.cache.predict(self.model, X)),
                           favorable_label=favorable_label)
        score_func = self._get_score_func(calculate_metric, metric)
        # Every measure, SMD with favourable label 0 included (its predictions are negated), is
        # larger where the protected group fares better: the weak segments are the low ones.
        score_sign = 1
        group_kwargs, thresholds = {}, {}
        for group_name, record in groups.items():
            group_kwargs[group_name] = dict(base_kwargs, protected=record["protected"],
                                            reference=record["reference"])
            thresholds[group_name] = self._whole_split_threshold(threshold, X.shape[0], score_func,
                                                                 **group_kwargs[group_name])
            recorded_config[group_name]["Threshold"] = thresholds[group_name]
        names = [element[0] for element in features] if batch else None
        value = {name: {} for name in names} if batch else {}
        options = {name: {} for name in names} if batch else {}
        table = {}
        for group_name in groups:
            records, group_table, group_options = self._slice(
                data, dataset, features, batch, bins_dict, metric, thresholds[group_name], score_sign, score_func,
                name="%s (%s)" % (self.name, group_name), step=step, **group_kwargs[group_name])
            table[group_name] = group_table
            if not batch:
                value[group_name], options[group_name] = records, group_options
                continue
            for name in names:
                value[name][group_name] = [r for r in records if r["Feature"] == name]
                options[name][group_name] = group_options[name]
        return self._result(inputs, value, table, options)
