"""Group fairness of one model: a fairness measure and the prediction distance per group."""

import copy

import numpy as np
import pandas as pd

import lumeplot
from lumeplot.plot.charts.barplot import BarStencil
from lumeplot.plot.charts.lineplot import LineStencil
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import coded_target, favourable_code
from vantor.testsuite.utils.curves import reduce_steps
from vantor.utils.distances import _calculate_distance_metric, _stencil, ecdf
from vantor.testsuite.utils.fairness_utils import (calculate_metric, parse_group_config, protected_rows,
                                                   undefined_ratio_reason)
from vantor.utils.constants import CLASSIFICATION, REGRESSION
from vantor.utils.results import ListedOnRead, ValidationResult
from vantor.utils.toolkit_warnings import warn_the_user


def default_fairness_metric(test, metric):
    if metric is not None:
        return metric
    task_type = test.dataset.task_type
    if task_type == REGRESSION:
        return test.FAIRNESS_METRIC_REGRESSION
    if task_type == CLASSIFICATION:
        return test.FAIRNESS_METRIC_CLASSIFICATION
    return None


class FairnessTest(TestBase):
    """Compare the model's predictions between the protected and reference side of each group.

    The measures count every row alike: the data set's sample weights, which the accuracy and
    slicing tables use, do not enter them (the membership weights of a group do).
    """

    FAIRNESS_METRIC_REGRESSION = "SMD"
    FAIRNESS_METRIC_CLASSIFICATION = "AIR"

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_fairness"

    @staticmethod
    def _visualize_fairness(ticks, scores, metric, threshold=None):
        scores = np.asarray(scores, dtype=float)
        ticks = np.asarray(ticks)
        if threshold is None and ticks.dtype.kind == "U":
            # Bars at texts without a reference line: filled into a tree taken once per measure.
            stencil = _stencil(("fairness bars", metric), lambda: BarStencil(
                None, orient="vertical", positions="category", finish=lambda figure: _finish_bars(figure, metric)))
            tree = stencil.tree(ticks, [scores])
            if tree is not None:
                return tree
        fig = lumeplot.barplot(x=ticks, y=scores, orient="vertical")
        _finish_bars(fig, metric)
        if threshold is not None:
            fig.add_hline(threshold, line_type="dashed", color="red")
        return fig.render()

    @staticmethod
    def _visualize_ecdf(refx, refy, prox, proy, metric_score, p_value, group_name):
        return FairnessTest._visualize_ecdfs({group_name: dict(refx=refx, refy=refy, prox=prox, proy=proy,
                                                               metric_score=metric_score, p_value=p_value,
                                                               group_name=group_name)})[group_name]

    @staticmethod
    def _visualize_ecdfs(curves):
        """The ECDF chart of each group of `curves` ({group name: the keywords of
        `_visualize_ecdf`}): the lines of all of them filled into a tree taken once, the tree
        their figures render, their axes' limits rounded side by side."""
        lines, titles = {}, {}
        for group_name, curve in curves.items():
            # A step per distinct prediction: only the steps a chart can show are drawn.
            refx, refy, prox, proy = curve["refx"], curve["refy"], curve["prox"], curve["proy"]
            ref, pro = reduce_steps(refy), reduce_steps(proy)
            lines[group_name] = [(refx[ref], refy[ref]), (prox[pro], proy[pro])]
            titles[group_name] = "KS = %0.4f; p = %0.4f (%s)" % (curve["metric_score"], curve["p_value"],
                                                                 curve["group_name"])
        stencil = _stencil(("fairness ecdf",), lambda: LineStencil(_ECDF_LINES, step="end", finish=_finish_ecdf))
        options = {}
        # An ECDF's values ascend (missing ones last), as the chart orders them.
        for (group_name, chart), tree in zip(lines.items(), stencil.trees(list(lines.values()), ordered=True)):
            if tree is not None:
                tree["title"]["text"] = titles[group_name]
                options[group_name] = tree
                continue
            (refx, refy), (prox, proy) = chart
            labels = np.repeat(np.array(_ECDF_LINES), [len(refx), len(prox)])
            fig = lumeplot.lineplot(x=np.concatenate([refx, prox]), y=np.concatenate([refy, proy]), label=labels,
                                    step="end")
            _finish_ecdf(fig, titles[group_name])
            options[group_name] = fig.render()
        return options

    @one_cache_per_run
    def run(self, group_config, favorable_label=1, dataset="test", metric=None, threshold=None):
        """Measure fairness and the prediction distance of every group.

        Parameters
        ----------
        group_config : dict
            {group name: definition} over the protected columns; it is not changed.
        favorable_label : label or {1, 0}
            The favourable outcome for the measure: one of the model's classes or its code (0 for
            ``classes_[0]``, 1 for ``classes_[1]``).
        dataset : str, default "test"
            The split.
        metric : {"AIR", "SMD", "PR", "RR"}, optional
            "SMD" for regression and "AIR" for classification by default.
        threshold : float, optional
            Drawn as a reference line on the bar chart.

        Returns
        -------
        ValidationResult
            The measures are unweighted: the data set's sample weights do not enter them.
        """
        inputs = dict(group_config=copy.deepcopy(group_config), favorable_label=favorable_label, dataset=dataset,
                      metric=metric, threshold=threshold)
        metric = default_fairness_metric(self, metric)
        favorable_label = favourable_code(self, favorable_label)
        ds = self.dataset
        X, y, _ = self.cache.data(dataset)
        protected_data = protected_rows(ds, dataset)
        y, prediction = coded_target(self, y), coded_target(self, self.cache.predict(self.model, X))
        groups = parse_group_config(data=protected_data, feature_names=ds.protected_feature_names,
                                    group_config=group_config)
        distance_values = None
        curves, scores, positions = {}, {}, {}
        for group_name, record in groups.items():
            record["fairness_metric"] = calculate_metric(metric=metric, y=y, prediction=prediction,
                                                         protected=record["protected"],
                                                         reference=record["reference"],
                                                         favorable_label=favorable_label)
            scores[group_name] = record["fairness_metric"]
            if np.isnan(record["fairness_metric"]):
                reason = undefined_ratio_reason(metric, y, prediction, record["reference"], favorable_label)
                if reason is not None:
                    warn_the_user(f"The {metric} of the group {group_name!r} on the {dataset!r} rows is NaN: {reason}, "
                                  "so the ratio has no denominator.")
            record["distance"] = np.nan
            if record["by_weights"]:
                continue
            protected_idx = np.flatnonzero(record["protected"] == 1.0)
            reference_idx = np.flatnonzero(record["reference"] == 1.0)
            if protected_idx.size and reference_idx.size:
                if distance_values is None:
                    distance_values = (self.cache.predict_proba(self.model, X)[:, 1] if ds.task_type == CLASSIFICATION
                                       else np.ravel(prediction))
                ref_sample, pro_sample = distance_values[reference_idx], distance_values[protected_idx]
                refx, refy = ecdf(ref_sample)
                prox, proy = ecdf(pro_sample)
                statistic, p_value = _calculate_distance_metric(ref_sample, pro_sample, distance_metric="KS")
                # The bar chart's key wins over a group of the same name.
                if group_name != "fairness":
                    curves[group_name] = dict(refx=refx, refy=refy, prox=prox, proy=proy, metric_score=statistic,
                                              p_value=p_value, group_name=group_name)
                record["distance"] = statistic
            # A side without rows in the split (a category absent from it) has no distribution
            # to compare: the distance stays NaN and no chart is drawn.
            positions[group_name] = (protected_idx, reference_idx)
        # The charts are drawn one after another once the measures are taken: each group's exact
        # p-value walks arrays that would push the chart code out of the processor's caches.
        options = self._visualize_ecdfs(curves)
        options["fairness"] = self._visualize_fairness(ticks=list(groups), scores=list(scores.values()),
                                                       metric=metric, threshold=threshold)
        # The measures are numbers: one row of them, as a frame of the mapping would hold it.
        table = pd.DataFrame(np.array([list(scores.values())], dtype=float).reshape(1, len(scores)), index=[metric],
                             columns=list(groups))
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs,
                                value=ListedOnRead(_with_rows, groups, dataset, positions), table=table,
                                options=options)


_ECDF_LINES = ["Reference", "Protected"]


def _finish_ecdf(figure, title=""):
    """What the test sets on a group's ECDF chart once its lines are drawn."""
    figure.set_xaxis(axis_name="prediction")
    figure.set_yaxis(axis_name="cdf")
    figure.set_tooltip(precision=4)
    figure.set_legend()
    figure.set_title(title)


def _finish_bars(figure, metric):
    """What the test sets on the chart of the groups' measures once its bars are drawn."""
    figure.set_xaxis(axis_name="Group Names")
    figure.set_yaxis(axis_name=metric)
    figure.set_title(f"Group Fairness ({metric})")
    figure.set_tooltip(precision=4)


def _with_rows(groups, dataset, positions):
    """The groups, each group compared by its rows with its protected and reference rows listed
    (`data_info`, the drift test's arguments): lists of every row, made when the value is read."""
    for group_name, (protected_idx, reference_idx) in positions.items():
        groups[group_name]["data_info"] = {"dataset1": dataset, "dataset2": dataset,
                                           "sample_idx1": protected_idx.tolist(),
                                           "sample_idx2": reference_idx.tolist(), "name1": "Protected",
                                           "name2": "Reference"}
    return groups
