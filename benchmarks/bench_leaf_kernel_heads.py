"""The leaf-kernel heads on 20,000 rows (10,000 by default), 2,000 queries (1,000 by default) and 200 trees of depth 6.

- every head's test error beside XGBoost's own;
- "exact_gbdt" against ``XGBRegressor.predict`` (target: at most 2x);
- the compiled neighbour search against the dense NumPy path (per-tree comparison of the full
  query-by-training matrix, then a stable sort; target: at least 10x), peak memory of both.

Run: PYTHONPATH=src python benchmarks/bench_leaf_kernel_heads.py
"""

import os
import threading
import time

import numpy as np
import xgboost as xgb

from _report import report, sized
from vantor.models.kernel_xgb.core import _VALID_HEADS, LeafKernelCore, _topk_per_row

N, QUERIES, TREES, DEPTH = sized(10000, 20000), sized(1000, 2000), 200, 6


def _rss():
    with open("/proc/self/statm") as stream:
        return int(stream.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _timed(func):
    """Seconds, peak growth of the resident size over the call (bytes, sampled) and the result."""
    base, peak, done = _rss(), [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], _rss() - base)
            time.sleep(0.002)

    watcher = threading.Thread(target=sample)
    watcher.start()
    start = time.perf_counter()
    try:
        result = func()
    finally:
        elapsed = time.perf_counter() - start
        done.set()
        watcher.join()
    return elapsed, max(peak[0], _rss() - base), result


def main():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(N + QUERIES + 2000, 10))
    y = np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=len(X))
    Xt, yt = X[:N], y[:N]
    Xq, yq = X[N:N + QUERIES], y[N:N + QUERIES]
    Xv, yv = X[N + QUERIES:], y[N + QUERIES:]
    model = xgb.XGBRegressor(n_estimators=TREES, max_depth=DEPTH, learning_rate=0.1, n_jobs=2,
                             random_state=0).fit(Xt, yt)
    core = LeafKernelCore(model, n_clusters=8).fit(Xt, yt, X_val=Xv, y_val=yv)

    print(f"XGBoost test MSE: {np.mean((model.predict(Xq) - yq) ** 2):.4f}")
    for head in _VALID_HEADS:
        print(f"  {head:<13s} test MSE: {np.mean((core.predict(Xq, head=head) - yq) ** 2):.4f}")

    # a call takes about 2 ms: the least of 15 each, taken in turn, is steady beside a busy load
    pairs = [(_timed(lambda: model.predict(Xq))[0], _timed(lambda: core.predict(Xq))[0]) for _ in range(15)]
    t_xgb, t_exact = (min(times) for times in zip(*pairs))
    print(f"exact_gbdt {t_exact:.3f} s vs XGBRegressor.predict {t_xgb:.3f} s: ratio {t_exact / t_xgb:.2f} "
          f"(target <= 2)")
    report("exact_gbdt predict / XGBRegressor.predict", t_exact / t_xgb, 2.0)

    leaves = core._leaf_ids(Xq)
    t_native, m_native, (idx, counts) = _timed(lambda: core._neighbours(leaves, core._leaf_idx_train, 200))

    def dense():
        full = np.zeros((QUERIES, N))
        for t in range(leaves.shape[1]):
            full += leaves[:, t][:, None] == core._leaf_idx_train[:, t][None, :]
        return _topk_per_row(full, 200)

    t_dense, m_dense, (ref_idx, ref_counts) = _timed(dense)
    assert np.array_equal(idx, ref_idx) and np.array_equal(counts, ref_counts)
    print(f"neighbour search: native {t_native:.3f} s (peak {m_native / 2**20:.1f} MiB), dense NumPy "
          f"{t_dense:.3f} s (peak {m_dense / 2**20:.1f} MiB): speed-up {t_dense / t_native:.1f}x (target >= 10)")
    report("neighbour search, speed-up over dense NumPy", t_dense / t_native, 10.0, at_least=True,
           detail=f"native {t_native:.3f} s, dense {t_dense:.3f} s")


if __name__ == "__main__":
    main()
