"""Residual-cluster comparison: every model scored on the clusters of the first model's residuals."""

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.compare._common import by_name, comparison_result, join_tables, require_models
from vantor.testsuite.diagnose._common import default_metric, weights_at
from vantor.testsuite.diagnose.residual_cluster import ResidualClusterTest
from vantor.utils.metrics import get_scorer_funcs


def _cluster_performance_chart(cluster_ids, scores, sizes, labels, metric):
    ticks = np.array([str(c) for c in cluster_ids])
    upper = lumeplot.barplot(x=ticks, y=np.asarray(scores, dtype=float), label=np.asarray(labels),
                             orient="vertical")
    upper.set_xaxis(show=False)
    upper.set_tooltip(precision=4)
    upper.set_yaxis(axis_name=metric)
    lower = lumeplot.barplot(x=ticks, y=np.asarray(sizes, dtype=float))
    lower.set_tooltip(precision=4)
    lower.set_xaxis(axis_name="Cluster ID")
    lower.set_yaxis(axis_name="Size")
    fig = lumeplot.SubPlots([upper, lower], subplots_grid=[10, 10],
                            subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
    fig.set_title("Cluster Performance")
    fig.set_legend()
    fig.set_grid(contain_label=False, right="20%")
    return fig.render()


class CompareResidualCluster(TestBase):
    """Cluster once on the first model's residuals, then score every model cluster by cluster."""

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "compare_residual_cluster"

    @one_cache_per_run
    def run(self, dataset="test", response_type="abs_residual", metric=None, n_clusters=10, cluster_method="ltc",
            kmedoids_method="pam", sample_size=2000, n_estimators=100, max_depth=5, random_state=0, n_repeats=10,
            perturb_features=None, perturb_method="normal", noise_level=0.1, alpha=0.1):
        """Compares the performance of multiple models on the clusters of the first model's residuals.

        Parameters
        ----------
        dataset : str, default "test"
            The split whose rows are clustered.
        response_type : {"abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"}
            What the first model's test clusters.
        metric : str, optional
            Metric name; "MSE" for regression and "AUC" for classification by default.
        n_clusters, cluster_method, kmedoids_method, sample_size, n_estimators, max_depth, random_state
            Settings of the clustering ("ltc" trajectories or "rf" proximity with k-medoids).
        n_repeats, perturb_features, perturb_method, noise_level
            The perturbation of the perturbed responses.
        alpha : float, default 0.1
            Miscoverage of the intervals of "pi_width".

        Returns
        -------
        ValidationResult
            No value; every model's per-cluster score and size joined under the model names, and
            the charts "cluster_performance" and "feature_importance".
        """
        models = require_models(self.model)
        given_metric, metric = metric, default_metric(self, metric)
        clustering = ResidualClusterTest(dataset=self.dataset, model=models[0]).run(
            dataset=dataset, metric=metric, response_type=response_type, n_clusters=n_clusters,
            cluster_method=cluster_method, kmedoids_method=kmedoids_method, sample_size=sample_size,
            n_estimators=n_estimators, max_depth=max_depth, random_state=random_state, n_repeats=n_repeats,
            perturb_features=perturb_features, perturb_method=perturb_method, noise_level=noise_level, alpha=alpha)
        # The clustering test records the same fifteen arguments; only the metric it got was resolved.
        inputs = dict(clustering.inputs, metric=given_metric)
        X = clustering.value["cluster_X"]
        y = np.ravel(clustering.value["cluster_y"])
        sample_weight = clustering.value["cluster_sample_weight"]
        labels = np.asarray(clustering.value["cluster_labels"])
        cluster_ids = list(clustering.table.index)
        members = [np.flatnonzero(labels == c) for c in cluster_ids]
        sizes = [len(rows) for rows in members]

        pairs, chart_ids, chart_scores, chart_sizes, chart_labels = [], [], [], [], []
        for model in models:
            _, score_func, predict_func = get_scorer_funcs(model, metric)
            prediction = np.ravel(predict_func(X))
            scores = [score_func(y=y[rows], prediction=prediction[rows],
                                 sample_weight=weights_at(sample_weight, rows)) if len(rows) else np.nan
                      for rows in members]
            pairs.append((model.name, pd.DataFrame({metric: scores, "size": sizes}, index=cluster_ids)))
            chart_ids.extend(cluster_ids)
            chart_scores.extend(scores)
            chart_sizes.extend(sizes)
            chart_labels.extend([model.name] * len(cluster_ids))
        options = {
            "cluster_performance": _cluster_performance_chart(chart_ids, chart_scores, chart_sizes, chart_labels,
                                                              metric),
            "feature_importance": ResidualClusterTest._importance_chart(
                np.asarray(clustering.value["feature_importance"]), list(self.dataset.feature_names), "Residual"),
        }
        return comparison_result(self, inputs, None, join_tables(by_name(pairs)), options)
