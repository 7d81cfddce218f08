"""How replacing one input at a time by its bin means changes group fairness and performance."""

import copy

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import coded_target, favourable_code
from vantor.testsuite.diagnose.fairness import FairnessTest, default_fairness_metric
from vantor.testsuite.diagnose.mitigate_unfair_thresholding import check_groups
from vantor.testsuite.utils.fairness_utils import calculate_metric, parse_group_config
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.slicing_bins import get_slicing_bins, segment_index
from vantor.utils.constants import NUMERICAL, REGRESSION
from vantor.utils.progress import progress_steps
from vantor.utils.results import ValidationResult

_BASELINE = "No Binning"
_LAYOUT = [[[1, 5], [0, 9]], [[6, 10], [0, 9]]]


class MitigateUnFairBinning(TestBase):
    """Fairness of every group and one performance score after binning each chosen feature."""

    FAIRNESS_METRIC_REGRESSION = FairnessTest.FAIRNESS_METRIC_REGRESSION
    FAIRNESS_METRIC_CLASSIFICATION = FairnessTest.FAIRNESS_METRIC_CLASSIFICATION

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_mitigate_unfair_binning"

    def _fair_predict(self, X):
        if self.dataset.task_type == REGRESSION:
            return np.ravel(self.model.predict(X))
        return self.model.predict_proba(X)[:, 1]

    def _binned(self, X, column, edges, feature_type, fair_pred, perf_pred, predict_func):
        """Predictions after replacing the column by its bin means; categorical and date columns keep theirs."""
        fair_pred, perf_pred = fair_pred.copy(), np.array(perf_pred, copy=True)
        if feature_type != NUMERICAL:
            # One bin per distinct value: every value is its own bin mean.
            return fair_pred, perf_pred
        work = np.array(X, copy=True)
        idx = segment_index(work[:, column], edges)
        # A missing value stays missing: it is in no bin and no bin's mean.
        idx[np.isnan(np.asarray(work[:, column], dtype=np.float64))] = -1
        for b in range(max(len(edges) - 1, 1)):
            rows = np.flatnonzero(idx == b)
            if rows.size == 0:
                continue
            work[rows, column] = np.mean(work[rows, column].astype(float))
            fair_pred[rows] = self._fair_predict(work[rows])
            perf_pred[rows] = predict_func(work[rows])
        return fair_pred, perf_pred

    @staticmethod
    def _chart(ticks, performance, fairness, baseline_performance, baseline_fairness, performance_metric, metric,
               group_name):
        perf = lumeplot.barplot(np.asarray(ticks), np.asarray(performance, dtype=float), orient="horizontal")
        perf.set_xaxis(axis_name=performance_metric)
        perf.xAxis[0].splitNumber = 3
        perf.add_vline(baseline_performance, line_type="dashed", color="red")
        fair = lumeplot.barplot(np.asarray(ticks), np.asarray(fairness, dtype=float), orient="horizontal")
        fair.set_xaxis(axis_name=metric)
        fair.xAxis[0].splitNumber = 3
        fair.add_vline(baseline_fairness, line_type="dashed", color="red")
        combine = lumeplot.SubPlots([perf, fair], subplots_grid=[10, 10], sharey="row", subplots_position=_LAYOUT)
        combine.set_title(group_name)
        combine.set_yaxis(axis_name="Binning Features", name_location="end", name_gap=5)
        combine.set_tooltip(precision=4)
        options = combine.render()
        for axis in options["xAxis"]:
            # A bar's length is its value: the value axis holds zero, or the bars would compare
            # their excess over the smallest value.
            if axis.get("type") == "value" and axis.get("min") is not None and axis.get("max") is not None:
                axis["min"], axis["max"] = min(axis["min"], 0), max(axis["max"], 0)
        return options

    @one_cache_per_run
    def run(self, group_config, favorable_label=1, dataset="test", metric=None, performance_metric=None,
            binning_features=None, binning_method="uniform", bins=10):
        """Bin each chosen feature in turn and score fairness and performance against the unbinned model.

        Parameters
        ----------
        group_config : dict
            {group name: definition} over the protected columns; it is not changed.
        favorable_label : label or {1, 0}
            Handed to the fairness measure.
        dataset : str, default "test"
            The split binned and scored.
        metric : {"AIR", "SMD", "PR", "RR"}, optional
            "SMD" for regression and "AIR" for classification by default.
        performance_metric : str, optional
            "MSE" for regression and "AUC" for classification by default.
        binning_features : str, tuple, list or None
            The features binned one at a time; every model input by default. Categorical and
            date features form one bin per distinct value, so they keep the unbinned scores.
        binning_method : {"uniform", "quantile", "auto-xgb1", "precompute"}
            How the bin edges are found.
        bins : int or dict, default 10
            Number of bins, or for "precompute" the edges of each feature.

        Returns
        -------
        ValidationResult
        """
        inputs = dict(group_config=copy.deepcopy(group_config), favorable_label=favorable_label, dataset=dataset,
                      metric=metric, performance_metric=performance_metric, binning_features=binning_features,
                      binning_method=binning_method, bins=bins)
        ds = self.dataset
        if isinstance(binning_features, str):
            binning_features = [binning_features]
        elif binning_features is None:
            binning_features = list(ds.feature_names)
        else:
            binning_features = list(binning_features)
        if not binning_features:
            raise ValueError("binning_features must name at least one feature.")
        check_groups(group_config)
        favorable_label = favourable_code(self, favorable_label)
        metric = default_fairness_metric(self, metric)
        if performance_metric is None:
            performance_metric = (self.REGRESSION_METRIC_DEFAULT if ds.task_type == REGRESSION
                                  else self.CLASSIFICATION_METRIC_DEFAULT)
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        y = coded_target(self, y)
        protected_data = ds.get_protected_data(dataset=dataset)
        _, scorer, predict_func = get_scorer_funcs(self.model, performance_metric)
        groups = parse_group_config(data=protected_data, feature_names=ds.protected_feature_names,
                                    group_config=group_config)
        # The steps: finding the bins, then binning each distinct feature.
        step = progress_steps(1 + len(dict.fromkeys(binning_features)))
        if step is not None:
            step()
        baseline = self._fair_predict(X)
        residuals = np.ravel(y) - baseline
        bins_dict, _ = get_slicing_bins(X=X, residuals=residuals, sample_weight=sample_weight,
                                        feature_names=list(ds.feature_names), feature_types=list(ds.feature_types),
                                        method=binning_method, bins=bins)
        base_perf = predict_func(X)
        scores = {}
        for feature in [_BASELINE] + binning_features:
            if feature in scores:
                continue
            if feature == _BASELINE:
                fair_pred, perf_pred = baseline, base_perf
            else:
                if step is not None:
                    step()
                if feature not in bins_dict:
                    raise KeyError("Feature %r has no bins: it is not a model input, or it cannot be binned."
                                   % (feature,))
                column = list(ds.feature_names).index(feature)
                fair_pred, perf_pred = self._binned(X, column, bins_dict[feature], ds.feature_types[column],
                                                    baseline, base_perf, predict_func)
            fairness = {name: calculate_metric(metric=metric, y=y, prediction=fair_pred, protected=record["protected"],
                                               reference=record["reference"], favorable_label=favorable_label)
                        for name, record in groups.items()}
            performance = scorer(y=y, prediction=perf_pred, sample_weight=sample_weight)
            scores[feature] = {"Performance": {performance_metric: performance}, "Fairness": fairness}
        base = scores.pop(_BASELINE)
        features = list(scores)
        index = pd.Index(features, name="Features")
        fairness_table = pd.DataFrame([scores[f]["Fairness"] for f in features], index=index, columns=list(groups))
        performance_table = pd.DataFrame([scores[f]["Performance"] for f in features], index=index,
                                         columns=[performance_metric])
        options = {name: self._chart(features, performance_table[performance_metric].to_numpy(),
                                     fairness_table[name].to_numpy(), base["Performance"][performance_metric],
                                     base["Fairness"][name], performance_metric, metric, name)
                   for name in groups}
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs, value=scores,
                                table={"Fairness": fairness_table, "Performance": performance_table},
                                options=options)
