"""The dispatcher of the outlier detectors and the run protocol they share."""

import numpy as np
import pandas as pd

from vantor.data.utils.preprocess import preprocess_data
from vantor.data.utils.splits import active_positions, split_arrays
from vantor.utils.results import ValidationResult


def run_detection(detector, inputs, fit):
    """Score the split's rows with the decision function ``fit`` builds and split them at the cut-off.

    ``fit(scaled_X, transform)`` fits the detector's models on the preprocessed rows and returns
    its decision function; the split's rows are scored through that function, as new rows are.
    """
    data_set = detector.dataset
    X, _, _ = split_arrays(data_set, inputs["dataset"])
    scaled_X, transform = preprocess_data(X, feature_types=data_set.feature_types)
    func = fit(scaled_X, transform)
    outlier_scores = func(X)
    cutoff = np.quantile(outlier_scores, inputs["threshold"])
    is_outlier = outlier_scores > cutoff
    # Rows labelled as `set_inactive_samples` takes them for the split, so that the outliers'
    # labels can be made inactive as they are.
    positions, _ = active_positions(data_set, inputs["dataset"])
    frame = pd.DataFrame(X, columns=list(data_set.feature_names), index=positions)
    table = {"outliers": frame[is_outlier], "non-outliers": frame[~is_outlier]}
    return ValidationResult(key=detector.key, data=data_set.name, inputs=inputs, table=table, func=func,
                            options=_score_chart(outlier_scores, cutoff))


def _score_chart(outlier_scores, cutoff):
    # The charting package loads with the first chart drawn, not with the module.
    import lumeplot

    figure = lumeplot.histplot(outlier_scores)
    figure.set_xaxis(axis_name="Outlier Scores")
    figure.set_yaxis(axis_name="Counts")
    figure.add_vline(cutoff, line_type="dashed", color="red")
    figure.set_title("Score Distribution")
    figure.set_tooltip(precision=4)
    figure.yAxis[0].axisLine = {"show": False}
    return figure.render()


class OutlierDetection:
    """Runs the outlier detectors on the splits of one data set; changes nothing in it."""

    def __init__(self, dataset):
        self.__dataset = dataset

    def detect_outlier_pca(self, dataset: str = "main", threshold: float = 0.99,
                           cumulative_variance_threshold: float = 0.9, method: str = "mahalanobis",
                           sparse_pca: bool = False, alpha: float = 1.0, random_state: int = 0):
        """Distance, or reconstruction error, in the leading principal components."""
        from vantor.data.outlier_detection.pca import ODPCA

        return ODPCA(dataset=self.__dataset).run(
            dataset=dataset, threshold=threshold, cumulative_variance_threshold=cumulative_variance_threshold,
            method=method, sparse_pca=sparse_pca, alpha=alpha, random_state=random_state,
        )

    def detect_outlier_isolation_forest(self, dataset: str = "main", threshold: float = 0.99,
                                        n_estimators: int = 100, random_state: int = 0):
        """How easily an isolation forest isolates each row."""
        from vantor.data.outlier_detection.isolation_forest import ODIsolationForest

        return ODIsolationForest(dataset=self.__dataset).run(
            dataset=dataset, threshold=threshold, n_estimators=n_estimators, random_state=random_state
        )

    def detect_outlier_cblof(self, dataset: str = "main", threshold: float = 0.99, method: str = "kmeans",
                             n_clusters: int = 10, cluster_threshold: float = 0.1, use_weights: bool = False,
                             random_state: int = 0):
        """The cluster-based local outlier factor."""
        from vantor.data.outlier_detection.cblof import ODCBLOF

        return ODCBLOF(dataset=self.__dataset).run(
            dataset=dataset, threshold=threshold, method=method, n_clusters=n_clusters,
            cluster_threshold=cluster_threshold, use_weights=use_weights, random_state=random_state,
        )
