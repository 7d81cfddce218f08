"""Outlier scores from an isolation forest."""

import numpy as np

from vantor.data.outlier_detection.run import run_detection
from vantor.utils.helper import call_inputs


class ODIsolationForest:
    """Scores a row by how few random cuts isolate it (minus the forest's decision value)."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_isolationforest"

    @staticmethod
    def _rows(values):
        # The forest reads single-precision rows: converted once, row by row, its own
        # conversion has nothing left to do and its trees walk contiguous rows.
        return np.ascontiguousarray(values, dtype=np.float32)

    @staticmethod
    def _score_func(model):
        def score(scaled):
            return -model.decision_function(ODIsolationForest._rows(scaled))

        return score

    def run(self, dataset: str = "main", threshold: float = 0.99, n_estimators: int = 100, random_state: int = 0):
        """Fit a forest of ``n_estimators`` trees and flag the rows above the ``threshold`` quantile.

        ``random_state`` seeds the forest's draws, so that the same call flags the same rows
        (None: a forest drawn anew at every call)."""
        inputs = call_inputs()

        def fit(scaled_X):
            from sklearn.ensemble import IsolationForest
            rows = self._rows(scaled_X)
            model = IsolationForest(n_estimators=n_estimators, random_state=random_state).fit(rows)
            # The fitted rows are scored from the single-precision copy the forest was fitted on.
            return self._score_func(model), -model.decision_function(rows)

        return run_detection(self, inputs, fit)
