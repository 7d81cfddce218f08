"""Outlier scores by the cluster-based local outlier factor."""

import numpy as np

from vantor.data.outlier_detection.run import run_detection
from vantor.utils.helper import call_inputs

_METHODS = ("kmeans", "gmm")


class ODCBLOF:
    """Scores a row of a large cluster by the distance to its centre, any other row by the nearest large centre."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_cblof"

    @staticmethod
    def _wrapper_func(model, small_cluster_labels, large_cluster_labels, cluster_centers, cluster_sizes,
                      use_weights):
        large_centers = cluster_centers[large_cluster_labels]
        large = np.isin(np.arange(len(cluster_centers)), large_cluster_labels)

        def decision_function(Z):
            labels = model.predict(Z)
            scores = np.zeros(Z.shape[0], dtype=np.float64)
            in_large = large[labels]
            # Rows of small clusters, and of a component no fitting row fell into, are measured
            # against the large centres: an empty component says nothing about being typical.
            if np.any(~in_large):
                from scipy.spatial.distance import cdist

                scores[~in_large] = cdist(Z[~in_large], large_centers).min(axis=1)
            if np.any(in_large):
                own = cluster_centers[labels[in_large]]
                scores[in_large] = np.sqrt(np.sum((Z[in_large] - own) ** 2, axis=1))
            if use_weights:
                scores *= np.array([cluster_sizes.get(int(label), 1) for label in labels], dtype=np.float64)
            return scores

        return decision_function

    def run(self, dataset: str = "main", threshold: float = 0.99, method: str = "kmeans", n_clusters: int = 10,
            cluster_threshold: float = 0.1, use_weights: bool = False, random_state: int = 0):
        """Cluster the standardised rows and flag the rows above the ``threshold`` quantile of their factors.

        Raises
        ------
        ValueError
            For a ``method`` other than "kmeans" and "gmm" (before anything is read), and when no
            cluster holds more than ``cluster_threshold`` of the rows.
        """
        inputs = call_inputs()
        if method not in _METHODS:
            raise ValueError("'method' should be 'kmeans' or 'gmm', got %r." % (method,))

        def fit(scaled_X):
            from sklearn.cluster import KMeans
            from sklearn.mixture import GaussianMixture

            if method == "kmeans":
                model = KMeans(n_clusters=n_clusters, random_state=random_state).fit(scaled_X)
                centers = model.cluster_centers_
            else:
                model = GaussianMixture(n_components=n_clusters, random_state=random_state).fit(scaled_X)
                centers = model.means_
            labels, counts = np.unique(model.predict(scaled_X), return_counts=True)
            is_large = counts / scaled_X.shape[0] > cluster_threshold
            if not is_large.any():
                raise ValueError(
                    "No cluster holds more than cluster_threshold=%r of the rows; expected a smaller "
                    "'cluster_threshold' or fewer 'n_clusters'." % (cluster_threshold,)
                )
            sizes = {int(label): int(count) for label, count in zip(labels, counts)}
            score = self._wrapper_func(model, labels[~is_large], labels[is_large],
                                       np.asarray(centers, dtype=np.float64), sizes, use_weights)
            return score, score(scaled_X)

        return run_detection(self, inputs, fit)
