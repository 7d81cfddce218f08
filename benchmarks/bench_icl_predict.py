"""Mixture-of-experts prediction beside the peers a user would reach for.

"point_expert" on 2e4 training rows and 1e4 queries beside ``KNeighborsRegressor`` with the same
softmax weights on X·S' (equal predictions, target at most the peer's time); the default
"hierarchical" variant's prediction time beside the DirectRS model's own ``predict``.

Run: PYTHONPATH=src python benchmarks/bench_icl_predict.py
"""

import time

import numpy as np
import xgboost as xgb
from sklearn.neighbors import KNeighborsRegressor

from _report import report
from vantor.models.directrs.core import DirectRSCore
from vantor.models.directrs.icl_moe import ICLMoECore

N_TRAIN, N_QUERIES, D, K = 20_000, 10_000, 10, 50


def _best(func, repeats=3):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_TRAIN + N_QUERIES, D))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.1 * rng.normal(size=len(X))
    Xt, yt, Xq = X[:N_TRAIN], y[:N_TRAIN], X[N_TRAIN:]
    model = xgb.XGBRegressor(n_estimators=50, max_depth=3, n_jobs=2).fit(Xt, yt)
    core = DirectRSCore(model).fit(Xt[:5000], yt[:5000])
    point = ICLMoECore(core, variant="point_expert", k=K).fit(Xt, yt)
    ours, pred = _best(lambda: point.predict(Xq))
    tau = point.tau

    def softmax(dists):
        logits = -(dists ** 2) / tau
        logits -= logits.max(axis=1, keepdims=True)
        return np.exp(logits)

    peer_model = KNeighborsRegressor(n_neighbors=K, weights=softmax, algorithm="kd_tree").fit(
        Xt @ core.S_prime.T, yt)
    peer, peer_pred = _best(lambda: peer_model.predict(Xq @ core.S_prime.T))
    print(f"point_expert predict   : {ours * 1e3:8.1f} ms")
    print(f"KNeighborsRegressor    : {peer * 1e3:8.1f} ms  ratio {ours / peer:.3f} (target <= 1)"
          f"  max diff {np.abs(pred - peer_pred).max():.1e}")
    report("point_expert predict / KNeighborsRegressor", ours / peer, 1.0)
    hierarchical = ICLMoECore(core, k=K).fit(Xt, yt)
    hier, _ = _best(lambda: hierarchical.predict(Xq))
    own, _ = _best(lambda: core.predict(Xq))
    print(f"hierarchical predict   : {hier * 1e3:8.1f} ms  DirectRS predict {own * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
