"""A stand-in of the reliability test's interval arithmetic, for the model contract's tests."""

import sys
import types

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.model_selection import train_test_split


class _ReliabilityStandIn:
    @staticmethod
    def _run_regressor(X, y, prediction, alpha=0.1, max_depth=5, random_state=0):
        residual = np.ravel(y) - np.ravel(prediction)
        fit_rows, cal_rows = train_test_split(np.arange(len(residual)), test_size=0.5, random_state=random_state)
        model_qr = {"low": {"quantile": alpha / 2, "sign": -1}, "high": {"quantile": 1 - alpha / 2, "sign": 1}}
        for entry in model_qr.values():
            entry["model"] = HistGradientBoostingRegressor(
                loss="quantile", quantile=entry["quantile"], max_depth=max_depth, random_state=random_state
            ).fit(X[fit_rows], residual[fit_rows])
        scores = np.max(
            [(residual[cal_rows] - e["model"].predict(X[cal_rows])) * e["sign"] for e in model_qr.values()], axis=0
        )
        m = len(cal_rows)
        return model_qr, float(np.quantile(scores, max(0, min(1, (1 - alpha) * (m + 1) / m))))

    @staticmethod
    def predict_interval_regressor(model_qr, X):
        return [entry["model"].predict(X) for entry in model_qr.values()]

    @staticmethod
    def _run_classifier(y, prediction, alpha=0.1):
        return float(np.quantile(np.abs(np.ravel(y) - prediction), 1 - alpha))

    @staticmethod
    def predict_interval_classifier(quantile, prediction):
        distances = np.column_stack([np.abs(0 - prediction), np.abs(1 - prediction)])
        return [set(np.flatnonzero(row <= quantile).tolist()) for row in distances]


@pytest.fixture
def reliability(monkeypatch):
    """Puts the stand-in where the contract imports the reliability test from."""
    module = types.ModuleType("vantor.testsuite.diagnose.reliability")
    module.ReliabilityTest = _ReliabilityStandIn
    monkeypatch.setitem(sys.modules, "vantor.testsuite.diagnose.reliability", module)
    return _ReliabilityStandIn
