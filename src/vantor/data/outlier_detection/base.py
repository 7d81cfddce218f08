"""The dispatcher of the outlier detectors.

Each detector runs through `run_detection` (`vantor.data.outlier_detection.run`); the dispatcher
reads the detectors from one table, so every import between these modules runs one way.
"""

from vantor.data.outlier_detection.cblof import ODCBLOF
from vantor.data.outlier_detection.isolation_forest import ODIsolationForest
from vantor.data.outlier_detection.pca import ODPCA
from vantor.data.outlier_detection.run import run_detection

__all__ = ["OutlierDetection", "run_detection"]

# The detectors by the name their method carries.
DETECTORS = {"pca": ODPCA, "isolation_forest": ODIsolationForest, "cblof": ODCBLOF}


class OutlierDetection:
    """Runs the outlier detectors on the splits of one data set; changes nothing in it."""

    def __init__(self, dataset):
        self.__dataset = dataset

    def detect_outlier_pca(self, dataset: str = "main", threshold: float = 0.99,
                           cumulative_variance_threshold: float = 0.9, method: str = "mahalanobis",
                           sparse_pca: bool = False, alpha: float = 1.0, random_state: int = 0):
        """Distance, or reconstruction error, in the leading principal components."""
        return DETECTORS["pca"](dataset=self.__dataset).run(
            dataset=dataset, threshold=threshold, cumulative_variance_threshold=cumulative_variance_threshold,
            method=method, sparse_pca=sparse_pca, alpha=alpha, random_state=random_state,
        )

    def detect_outlier_isolation_forest(self, dataset: str = "main", threshold: float = 0.99,
                                        n_estimators: int = 100, random_state: int = 0):
        """How easily an isolation forest isolates each row."""
        return DETECTORS["isolation_forest"](dataset=self.__dataset).run(
            dataset=dataset, threshold=threshold, n_estimators=n_estimators, random_state=random_state
        )

    def detect_outlier_cblof(self, dataset: str = "main", threshold: float = 0.99, method: str = "kmeans",
                             n_clusters: int = 10, cluster_threshold: float = 0.1, use_weights: bool = False,
                             random_state: int = 0):
        """The cluster-based local outlier factor."""
        return DETECTORS["cblof"](dataset=self.__dataset).run(
            dataset=dataset, threshold=threshold, method=method, n_clusters=n_clusters,
            cluster_threshold=cluster_threshold, use_weights=use_weights, random_state=random_state,
        )
