"""How moving a binary classifier's cut-off trades group fairness against performance."""

import copy

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import coded_target, favourable_code
from vantor.testsuite.utils.fairness_utils import calculate_metric, parse_group_config
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.constants import REGRESSION
from vantor.utils.results import ValidationResult


def cutoff_grid(proba_cutoff):
    """The cut-offs to try: n interior points of [0, 1] for an integer n, else the values given."""
    if proba_cutoff is None:
        proba_cutoff = 20
    if isinstance(proba_cutoff, (int, np.integer)) and not isinstance(proba_cutoff, bool):
        grid = np.linspace(0, 1, int(proba_cutoff) + 2)[1:-1]
    elif isinstance(proba_cutoff, (tuple, list, np.ndarray, pd.Series)):
        grid = np.asarray(proba_cutoff, dtype=float)
    else:
        raise TypeError("proba_cutoff must be an integer or a sequence of numbers, got %s."
                        % type(proba_cutoff).__name__)
    if grid.size == 0:
        raise ValueError("proba_cutoff must give at least one cut-off.")
    return grid


def check_groups(group_config):
    if not group_config:
        raise ValueError("group_config must define at least one group.")


class MitigateUnFairThresholding(TestBase):
    """Fairness of every group and one performance score at each probability cut-off."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_mitigate_unfair_thresholding"

    @one_cache_per_run
    def run(self, group_config, favorable_label=1, dataset="test", metric=None, performance_metric=None,
            proba_cutoff=20):
        """Score every group and the whole split on the decisions of each cut-off.

        Parameters
        ----------
        group_config : dict
            {group name: definition} over the protected columns; it is not changed.
        favorable_label : label or {1, 0}
            The favourable decision for the fairness measure.
        dataset : str, default "test"
            The split.
        metric : {"AIR", "SMD", "PR", "RR"}, optional
            The fairness measure, "AIR" by default.
        performance_metric : str, optional
            A metric name of the registry, "ACC" by default, scored on the 0/1 decisions.
        proba_cutoff : int or sequence, default 20
            n gives the cut-offs k / (n + 1), k = 1 .. n; a sequence is taken as given.

        Returns
        -------
        ValidationResult
        """
        inputs = dict(group_config=copy.deepcopy(group_config), favorable_label=favorable_label, dataset=dataset,
                      metric=metric, performance_metric=performance_metric, proba_cutoff=proba_cutoff)
        metric = "AIR" if metric is None else metric
        performance_metric = "ACC" if performance_metric is None else performance_metric
        check_groups(group_config)
        favorable_label = favourable_code(self, favorable_label)
        ds = self.dataset
        X, y, sample_weight = ds.get_X_y_data(dataset=dataset)
        y = coded_target(self, y)
        protected_data = ds.get_protected_data(dataset=dataset)
        _, scorer, _ = get_scorer_funcs(self.model, performance_metric)
        if ds.task_type == REGRESSION:
            raise ValueError("This test is only used for binary classification tasks.")
        grid = cutoff_grid(proba_cutoff)
        groups = parse_group_config(data=protected_data, feature_names=ds.protected_feature_names,
                                    group_config=group_config)
        proba = self.model.predict_proba(X)[:, 1]
        value = {}
        for cutoff in grid:
            decisions = (proba > cutoff).astype(int)
            fairness = {name: calculate_metric(metric=metric, y=y, prediction=decisions, protected=record["protected"],
                                               reference=record["reference"], favorable_label=favorable_label)
                        for name, record in groups.items()}
            performance = scorer(y=y, prediction=decisions, sample_weight=sample_weight)
            value[float(cutoff)] = {"Performance": {performance_metric: performance}, "Fairness": fairness}
        cutoffs = list(value)
        fairness_table = pd.DataFrame([value[c]["Fairness"] for c in cutoffs], index=pd.Index(cutoffs, name="Threshold"),
                                      columns=list(groups))
        performance_table = pd.DataFrame([value[c]["Performance"] for c in cutoffs],
                                         index=pd.Index(cutoffs, name="Threshold"), columns=[performance_metric])
        # Repeated cut-offs keep one entry; the charts draw the distinct cut-offs that the value keeps.
        x = np.asarray(cutoffs)
        options = {}
        for name in groups:
            fig = lumeplot.lineplot(x=x, y=fairness_table[name].to_numpy(dtype=float), label=metric,
                                    symbol="circle")
            fig.set_yaxis(axis_name=metric, axis_type="value")
            perf = lumeplot.lineplot(x=x, y=performance_table[performance_metric].to_numpy(dtype=float),
                                     label=performance_metric, symbol="circle")
            perf.set_yaxis(axis_name=performance_metric, axis_type="value")
            fig.add(perf, yaxis_idx=1)
            fig.set_legend()
            fig.set_xaxis(axis_name="Cut-off Value")
            fig.set_title(name)
            fig.set_tooltip(precision=4)
            options[name] = fig.render()
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs, value=value,
                                table={"Fairness": fairness_table, "Performance": performance_table},
                                options=options)
