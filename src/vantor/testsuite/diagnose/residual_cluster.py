"""Clusters of rows that a model serves alike, and the model's performance on each."""

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor

from lumeplot import SubPlots, barplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import coded_target, data_info, default_metric, weights_at
from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.robustness import RobustnessTest
from vantor.testsuite.utils.forest_distance import leaf_hamming_distances
from vantor.testsuite.utils.kmedoids import KMedoids
from vantor.utils.ltc import LearningTrajectoryCluster
from vantor.utils.metrics import get_scorer_funcs
from vantor.utils.constants import CLASSIFICATION, REGRESSION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

_RESPONSES = ("abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width")
_METHODS = ("ltc", "rf")


def _nearest_medoid(leaves, medoid_leaves):
    """Cluster of every row: its nearest medoid by leaf Hamming distance, the first on ties.

    Only the distances to the k medoids are formed, never the (n, m) matrix to every
    reference row, whose nearest medoid is the same.
    """
    return np.argmin(leaf_hamming_distances(leaves, medoid_leaves), axis=1)


class ResidualClusterTest(TestBase):
    """Clusters of a split's rows by a response of how badly the model does on them.

    The response (absolute or squared residual, the same under perturbation, or the
    conformal interval width) is modelled by trees on the features, and the rows are
    clustered by their learning trajectories ("ltc") or by the leaves they share in a random
    forest, with k-medoids ("rf").
    Built from a data set and a fitted model, which it only reads.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset=dataset, model=model)
        self.key = "diagnose_residual_cluster"

    @staticmethod
    def get_pairwise_distances(rf_model, X, subidx=None):
        """Leaf Hamming distances from every row of `X` to the rows at positions `subidx`.

        Returns
        -------
        ndarray of shape (n, len(subidx))
            The share of the forest's trees in which the two rows end in different leaves.
        """
        leaves = rf_model.apply(X)
        subidx = np.arange(leaves.shape[0]) if subidx is None else np.asarray(subidx)
        return leaf_hamming_distances(leaves, leaves[subidx])

    def _residual_predictor(self):
        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            return lambda X: np.ravel(self.cache.predict(self.model, X))
        if task_type == CLASSIFICATION:
            return lambda X: np.asarray(self.cache.predict_proba(self.model, X))[:, 1]
        raise ValueError(f"Invalid task type {task_type!r}; expected one of {[REGRESSION, CLASSIFICATION]}.")

    def _response(self, response_type, X, y, f, p, dataset, n_repeats, perturb_features, perturb_method,
                  noise_level, alpha):
        """The response, and for "pi_width" the rows (X, y, w, prediction, sample_idx) it was measured on."""
        if response_type in ("abs_residual", "sq_residual"):
            r = np.ravel(y) - np.ravel(p)
            return (np.abs(r) if response_type == "abs_residual" else r ** 2), None
        if response_type in ("abs_residual_perturb", "sq_residual_perturb"):
            q = RobustnessTest(dataset=self.dataset, model=self.model)._repeat_perturb_pred(
                X=X, predict_func=f, n_repeats=n_repeats, perturb_features=perturb_features,
                perturb_method=perturb_method, noise_level=noise_level,
            )
            gap = np.ravel(y).astype(float)[:, None] - q
            return np.mean(np.abs(gap) if response_type == "abs_residual_perturb" else gap ** 2, axis=1), None
        if response_type == "pi_width":
            interval = self.sub_test(ReliabilityTest).run(
                train_dataset="test", test_dataset=dataset, alpha=alpha
            ).value["interval"]
            weight = interval["sample_weight"]
            rows = (
                np.asarray(interval["X"]),
                np.asarray(interval["y"]),
                None if weight is None else np.asarray(weight),
                np.asarray(interval["Prediction"]),
                np.asarray(interval["sample_idx"], dtype=int),
            )
            return np.asarray(interval["Width"], dtype=float), rows
        raise ValueError(f"Invalid response_type {response_type!r}; expected one of {list(_RESPONSES)}.")

    @staticmethod
    def _cluster_rf(X, response, sample_weight, n_clusters, kmedoids_method, sample_size, n_estimators, max_depth,
                    random_state):
        rf_model = RandomForestRegressor(n_estimators=n_estimators, max_depth=max_depth, random_state=random_state)
        rf_model.fit(X, response, sample_weight=sample_weight)
        n = X.shape[0]
        if sample_size is not None and n > sample_size:
            # A generator of its own draws the rows the process-wide one would after seeding.
            subidx = np.random.RandomState(random_state).choice(n, sample_size, replace=False)
        else:
            subidx = np.arange(n)
        leaves = rf_model.apply(X)
        reference = leaves[subidx]
        kmedoids = KMedoids(n_clusters=n_clusters, method=kmedoids_method, metric="precomputed",
                            random_state=random_state)
        kmedoids.fit(leaf_hamming_distances(reference, reference))
        medoid_leaves = reference[kmedoids.medoid_indices_]
        labels = _nearest_medoid(leaves, medoid_leaves)

        def cluster_pred_func(X2):
            return _nearest_medoid(rf_model.apply(X2), medoid_leaves)

        return labels, rf_model.feature_importances_, cluster_pred_func

    @staticmethod
    def _cluster_ltc(X, response, sample_weight, n_clusters, n_estimators, max_depth, random_state):
        ltc = LearningTrajectoryCluster(n_clusters=n_clusters, n_estimators=n_estimators, max_depth=max_depth,
                                        random_state=random_state, task="Regression", traj_weighting="linear",
                                        learning_rate=0.05, traj_pca=None)
        ltc.fit(X, response, sample_weight=sample_weight)

        def cluster_pred_func(X2):
            return ltc.predict(X2)

        return ltc.predict(X), ltc.feature_importances_, cluster_pred_func

    @one_cache_per_run
    def run(self, dataset="test", response_type="abs_residual", metric=None, n_clusters=10, cluster_method="ltc",
            kmedoids_method="pam", sample_size=2000, n_estimators=100, max_depth=5, random_state=0, n_repeats=10,
            perturb_features=None, perturb_method="normal", noise_level=0.1, alpha=0.1):
        """Cluster the rows of a split by a badness response and score the model per cluster.

        Parameters
        ----------
        dataset : str
            The split whose rows are clustered.
        response_type : {"abs_residual", "sq_residual", "abs_residual_perturb", "sq_residual_perturb", "pi_width"}
            What is clustered.
        metric : str or None
            A metric name; none means the task's default.
        n_clusters : int
            Clusters asked for, and records reported.
        cluster_method : {"ltc", "rf"}
            Learning trajectories, or random-forest leaves with k-medoids.
        kmedoids_method : {"pam", "alternate"}
            k-medoids algorithm ("rf").
        sample_size : int or None
            Most reference rows of the "rf" distances; none means every row.
        n_estimators, max_depth : int
            Trees (or boosting stages) of the response model and their depth.
        random_state : int
            Seed of the forest, the reference draw, k-medoids and the trajectory model.
        n_repeats, perturb_features, perturb_method, noise_level
            The perturbation of the perturbed responses.
        alpha : float
            Miscoverage of the intervals of "pi_width".

        Returns
        -------
        ValidationResult
            `value` holds the clustered rows, their labels, the assignment callable and one
            record per cluster; `table` the per-cluster score, size and mean response.
        """
        inputs = call_inputs()
        metric = default_metric(self, metric)
        X, y, sample_weight = self.cache.data(dataset)
        y = coded_target(self, y)
        score_sign, score_func, predict_func = get_scorer_funcs(self.model, metric, cache=self.cache)
        f = self._residual_predictor()
        prediction = np.ravel(predict_func(X))
        p = f(X)
        sample_idx = np.arange(np.asarray(X).shape[0])
        response, rows = self._response(response_type, X, y, f, p, dataset, n_repeats, perturb_features,
                                        perturb_method, noise_level, alpha)
        if rows is not None:
            X, y, sample_weight, prediction, sample_idx = rows
        X, y = np.asarray(X), np.ravel(y)

        average_response = float(np.average(response, weights=sample_weight))
        average_score = score_func(y=y, prediction=prediction, sample_weight=sample_weight)
        if cluster_method == "rf":
            labels, importance, cluster_pred_func = self._cluster_rf(
                X, response, sample_weight, n_clusters, kmedoids_method, sample_size, n_estimators, max_depth,
                random_state)
        elif cluster_method == "ltc":
            labels, importance, cluster_pred_func = self._cluster_ltc(
                X, response, sample_weight, n_clusters, n_estimators, max_depth, random_state)
        else:
            raise ValueError(f"Invalid cluster_method {cluster_method!r}; expected one of {list(_METHODS)}.")
        labels = np.asarray(labels, dtype=int)

        clusters = {}
        for k in range(n_clusters):
            members = np.flatnonzero(labels == k)
            others = np.flatnonzero(labels != k)
            if members.size:
                score = score_func(y=y[members], prediction=prediction[members],
                                   sample_weight=weights_at(sample_weight, members))
                mean_response = float(np.mean(response[members]))
            else:
                score, mean_response = np.nan, np.nan
            clusters[k] = {
                "score": float(score),
                "size": int(members.size),
                "residual": mean_response,
                "data_info": data_info(dataset, sample_idx[members], sample_idx[others], f"Cluster-{k}"),
            }
        table = pd.DataFrame(
            {
                metric: [c["score"] for c in clusters.values()],
                "Size": [float(c["size"]) for c in clusters.values()],
                response_type: [c["residual"] for c in clusters.values()],
            },
            index=list(clusters),
        ).sort_values(response_type, ascending=False, na_position="last")

        feature_names = list(self.dataset.feature_names)
        options = {
            "cluster_residual": self._cluster_chart(
                table, response_type, np.argsort(table[response_type].to_numpy())[::-1], average_response,
                "Cluster Residual"),
            "cluster_performance": self._cluster_chart(
                table, metric, self._worst_first(table[metric].to_numpy(), score_sign), average_score,
                "Cluster Performance"),
            "feature_importance": self._importance_chart(np.asarray(importance), feature_names, response_type),
        }
        value = {
            "feature_importance": np.asarray(importance),
            "cluster_X": X,
            "cluster_y": y,
            "cluster_sample_weight": sample_weight,
            "cluster_labels": labels,
            "cluster_pred_func": cluster_pred_func,
            "clusters": clusters,
        }
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=table, options=options)

    @staticmethod
    def _worst_first(scores, score_sign):
        order = np.argsort(scores)
        return order if score_sign > 0 else order[::-1]

    @staticmethod
    def _cluster_chart(table, column, order, average, title):
        labels = [str(i) for i in table.index.to_numpy()[order]]
        upper = barplot(x=labels, y=table[column].to_numpy()[order])
        upper.set_tooltip(precision=4)
        upper.set_xaxis(show=False)
        upper.set_yaxis(axis_name=column)
        upper.add_hline(y=average, line_type="dashed", color="red")
        lower = barplot(x=labels, y=table["Size"].to_numpy()[order])
        lower.set_tooltip(precision=4)
        lower.set_xaxis(axis_name="Cluster ID")
        lower.set_yaxis(axis_name="Size")
        fig = SubPlots([upper, lower], subplots_grid=[10, 10],
                       subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
        fig.set_title(title)
        return fig.render()

    @staticmethod
    def _importance_chart(importance, feature_names, response_type):
        order = np.argsort(importance)
        fig = barplot(x=list(np.asarray(feature_names, dtype=object)[order]), y=importance[order], orient="horizontal")
        fig.set_title("Feature Importance for RF " + response_type + " Model")
        fig.set_tooltip(precision=4)
        return fig.render()
