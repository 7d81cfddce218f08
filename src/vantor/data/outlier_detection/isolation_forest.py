"""Outlier scores from an isolation forest."""

from sklearn.ensemble import IsolationForest

from vantor.data.outlier_detection.base import run_detection


class ODIsolationForest:
    """Scores a row by how few random cuts isolate it (minus the forest's decision value)."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_isolationforest"

    @staticmethod
    def _wrapper_func(transform, model):
        def func(data):
            return -model.decision_function(transform(data))

        return func

    def run(self, dataset: str = "main", threshold: float = 0.99, n_estimators: int = 100):
        """Fit a forest of ``n_estimators`` trees and flag the rows above the ``threshold`` quantile."""
        inputs = {"dataset": dataset, "threshold": threshold, "n_estimators": n_estimators}

        def fit(scaled_X, transform):
            model = IsolationForest(n_estimators=n_estimators).fit(scaled_X)
            return self._wrapper_func(transform, model)

        return run_detection(self, inputs, fit)
