"""GLM trees beside LightGBM's linear trees, and the compiled split scan beside its NumPy form.

On 1e5 x 20 piecewise-linear rows (80 % to fit, 20 % to score), fit time and test R²:

- `VtGLMTreeRegressor(max_depth=3)` beside `LGBMRegressor(linear_tree=True, n_estimators=1,
  max_depth=3, num_leaves=8, learning_rate=1.0)`: target at most 10x its time (every candidate
  split is scored with fitted linear sides; LightGBM scores constant-leaf histograms), R² within
  0.02;
- `VtGLMTreeBoostRegressor()` beside `LGBMRegressor(linear_tree=True)`: at most 20x, R² within
  0.02;
- the compiled scan of one 1e5-row node (10 features, grid 20) beside the same search in NumPy
  (the regressor's incremental scorer run the Python way): at least 20x.

Run: python benchmarks/bench_glmtree.py   (GLMT_BENCH_ROWS=20000 for a quick run)
"""

import os
import time

import numpy as np
from lightgbm import LGBMRegressor
from sklearn.metrics import r2_score

from vantor import _native
from vantor.models.glmtree.glmtree import VtGLMTreeRegressor
from vantor.models.glmtree.glmtreeboost import VtGLMTreeBoostRegressor

N_ROWS = int(os.environ.get("GLMT_BENCH_ROWS", "100000"))
N_FEATURES = 20
THREADS = int(os.environ.get("OMP_NUM_THREADS", "0")) or (os.cpu_count() or 1)


def _data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, N_FEATURES))
    y = (X[:, :6] @ np.array([1.0, -0.5, 0.8, 0.3, -0.2, 0.6])
         + np.where(X[:, 0] > 0.1, 2.0 * X[:, 1], -X[:, 1])
         + np.where(X[:, 2] > -0.3, 1.5 * X[:, 3], 0.5 * X[:, 4])
         + 0.1 * rng.normal(size=n))
    cut = int(0.8 * n)
    return X[:cut], y[:cut], X[cut:], y[cut:]


def _timed(func):
    start = time.perf_counter()
    result = func()
    return time.perf_counter() - start, result


class _NumPySearch(VtGLMTreeRegressor):
    """The same regressor searched without the compiled scan."""

    def _split_kernel_applies(self):
        return False


def _compare(label, ours, peer, data, time_target):
    X, y, Xt, yt = data
    t_ours, m_ours = _timed(lambda: ours.fit(X, y))
    t_peer, m_peer = _timed(lambda: peer.fit(X, y))
    r2_ours, r2_peer = r2_score(yt, m_ours.predict(Xt)), r2_score(yt, m_peer.predict(Xt))
    print(f"{label}")
    print(f"  ours {t_ours:8.2f} s  R² {r2_ours:.4f}   LightGBM {t_peer:8.2f} s  R² {r2_peer:.4f}")
    print(f"  time ratio ours/LightGBM {t_ours / t_peer:6.1f}x (target <= {time_target})   "
          f"R² gap {r2_peer - r2_ours:+.4f} (target <= 0.02)")


def _scan(n_rows):
    rng = np.random.default_rng(1)
    node_x = rng.normal(size=(n_rows, 10))
    node_y = node_x @ rng.normal(size=10) + np.sin(2 * node_x[:, 0]) + 0.1 * rng.normal(size=n_rows)
    node_sw = np.ones(n_rows)
    features = np.arange(10, dtype=np.int64)
    t_native, rows = _timed(lambda: _native.glm_split_scan(node_x, node_y, node_sw, features, 20, 50))
    reference = _NumPySearch(min_samples_leaf=50)
    t_numpy, ref_rows = _timed(lambda: np.vstack([reference._evaluate_split(node_x, node_y, node_sw, 20, f)
                                                  for f in features]))
    same = np.array_equal(rows[:, [0, 1, 5]], ref_rows[:, [0, 1, 5]])
    worst = np.max(np.abs(rows[:, 2:5] - ref_rows[:, 2:5]) / np.abs(ref_rows[:, 2:5]))
    print(f"split scan of one {n_rows}-row node (10 features, grid 20, {THREADS} threads)")
    print(f"  compiled {t_native * 1e3:8.1f} ms   NumPy {t_numpy * 1e3:8.1f} ms   speed-up "
          f"{t_numpy / t_native:6.1f}x (target >= 20)   same splits {same}, impurities within {worst:.1e}")


def main():
    data = _data(N_ROWS)
    print(f"{N_ROWS} rows x {N_FEATURES} features, piecewise linear")
    _compare("VtGLMTreeRegressor(max_depth=3) vs LGBMRegressor(linear_tree=True, one tree of depth 3)",
             VtGLMTreeRegressor(max_depth=3),
             LGBMRegressor(linear_tree=True, n_estimators=1, max_depth=3, num_leaves=8, learning_rate=1.0,
                           verbose=-1, n_jobs=THREADS),
             data, 10)
    _compare("VtGLMTreeBoostRegressor() vs LGBMRegressor(linear_tree=True)",
             VtGLMTreeBoostRegressor(), LGBMRegressor(linear_tree=True, verbose=-1, n_jobs=THREADS), data, 20)
    _scan(N_ROWS)


if __name__ == "__main__":
    main()
