"""Exact local explanations of a DirectRS refit beside SHAP's TreeExplainer on the same ensemble.

XGBoost, 100 trees of depth 4, 10 features; 1e4 rows explained. Prints both times, their ratio
and both additivity errors: ours against ``predict``, SHAP's ``expected_value`` plus values
against the margin.

Run: PYTHONPATH=src python benchmarks/bench_directrs_explain.py
"""

import time

import numpy as np
import shap
import xgboost as xgb

from _report import report
from vantor.models.directrs.core import DirectRSCore

N_ROWS = 10_000
N_FEATURES = 10


def _best(func, repeats=3):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + X[:, 3] + 0.1 * rng.normal(size=N_ROWS)
    model = xgb.XGBRegressor(n_estimators=100, max_depth=4, n_jobs=2).fit(X, y)
    core = DirectRSCore(model).fit(X[:3000], y[:3000])
    core.explain_local(X[:10])  # leaf slopes are computed once per fit
    ours_time, ours = _best(lambda: core.explain_local(X))
    explainer = shap.TreeExplainer(model)
    peer_time, values = _best(lambda: explainer.shap_values(X))
    ours_error = np.abs(ours["intercept"] + ours["contributions"].sum(1) - core.predict(X)).max()
    margin = model.predict(X, output_margin=True)
    peer_error = np.abs(explainer.expected_value + values.sum(1) - margin).max()
    print(f"explain_local          : {ours_time * 1e3:9.1f} ms  additivity error {ours_error:.2e}")
    print(f"TreeExplainer.shap_values: {peer_time * 1e3:7.1f} ms  additivity error {peer_error:.2e}")
    print(f"ratio ours / SHAP      : {ours_time / peer_time:.3f} (target <= 1)")
    report("DirectRS explain_local / shap TreeExplainer", ours_time / peer_time, 1.0)


if __name__ == "__main__":
    main()
