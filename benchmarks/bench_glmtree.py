"""GLM trees beside LightGBM's linear trees, and the compiled split scan beside its NumPy form.

Ours and LightGBM (`linear_tree=True`) on the same 80/20 splits, both at THREADS threads
(OMP_NUM_THREADS, default 2), median fit time of REPEATS runs and the test score:

- one tree, `VtGLMTreeRegressor(max_depth=3, min_samples_leaf=50)` beside one LightGBM tree of
  the same shape (depth 3, 8 leaves, 50 rows per leaf, learning rate 1), on diabetes and
  BikeSharing: target at most 2x its time;
- `VtGLMTreeClassifier()` beside `LGBMClassifier(linear_tree=True)`, both with their defaults, on
  breast cancer: at most 3x (test ROC AUC printed beside);
- `VtGLMTreeBoostRegressor()` beside `LGBMRegressor(linear_tree=True)`, defaults, on diabetes and
  BikeSharing: at most 1.5x, test R² within 0.02 of LightGBM's;
- the compiled scan of one node (10 features, grid 20) beside the same search in NumPy (the
  regressor's incremental scorer run the Python way): at least 20x.

Run: python benchmarks/bench_glmtree.py   (GLMT_BENCH_FULL=1 for five repeats and a 1e5-row scan)
"""

import os

# Before NumPy loads: its BLAS sizes its thread pool once, from this variable.
THREADS = int(os.environ.setdefault("OMP_NUM_THREADS", "2"))

import numpy as np  # noqa: E402
from lightgbm import LGBMClassifier, LGBMRegressor  # noqa: E402
from sklearn.metrics import r2_score, roc_auc_score  # noqa: E402

from vantor import _native  # noqa: E402
from vantor.models.glmtree.glmtree import VtGLMTreeClassifier, VtGLMTreeRegressor  # noqa: E402
from vantor.models.glmtree.glmtreeboost import VtGLMTreeBoostRegressor  # noqa: E402

from _model_data import REGRESSION, breast_cancer, median_time, regression  # noqa: E402

FULL = os.environ.get("GLMT_BENCH_FULL") == "1"
REPEATS = 5 if FULL else 3
SCAN_ROWS = 100000 if FULL else 20000


def _compare(label, ours, peer, split, time_target, score="R2", gap_target=None):
    X, Xt, y, yt = split
    t_ours, m_ours = median_time(lambda: ours.fit(X, y), REPEATS)
    t_peer, m_peer = median_time(lambda: peer.fit(X, y), REPEATS)
    if score == "R2":
        s_ours, s_peer = r2_score(yt, m_ours.predict(Xt)), r2_score(yt, m_peer.predict(Xt))
    else:
        s_ours = roc_auc_score(yt, m_ours.predict_proba(Xt)[:, 1])
        s_peer = roc_auc_score(yt, m_peer.predict_proba(Xt)[:, 1])
    ratio = t_ours / t_peer
    print(f"{label}")
    print(f"  ours {t_ours:8.3f} s  {score} {s_ours:.4f}   LightGBM {t_peer:8.3f} s  {score} {s_peer:.4f}")
    line = f"  time ratio ours/LightGBM {ratio:6.2f}x (target <= {time_target}x: {_met(ratio <= time_target)})"
    if gap_target is not None:
        gap = s_peer - s_ours
        line += f"   {score} gap {gap:+.4f} (target <= {gap_target}: {_met(gap <= gap_target)})"
    print(line)


def _met(ok):
    return "met" if ok else "missed"


def _one_tree(name):
    _compare(f"one tree of depth 3, leaves of 50, {name}",
             VtGLMTreeRegressor(max_depth=3, min_samples_leaf=50),
             LGBMRegressor(linear_tree=True, n_estimators=1, max_depth=3, num_leaves=8, min_child_samples=50,
                           learning_rate=1.0, verbose=-1, n_jobs=THREADS),
             regression(name), 2)


def _classifier():
    _compare("VtGLMTreeClassifier() vs LGBMClassifier(linear_tree=True), breast cancer", VtGLMTreeClassifier(),
             LGBMClassifier(linear_tree=True, verbose=-1, n_jobs=THREADS), breast_cancer(), 3, score="ROC AUC")


def _boosted(name):
    _compare(f"VtGLMTreeBoostRegressor() vs LGBMRegressor(linear_tree=True), {name}", VtGLMTreeBoostRegressor(),
             LGBMRegressor(linear_tree=True, verbose=-1, n_jobs=THREADS), regression(name), 1.5, gap_target=0.02)


class _NumPySearch(VtGLMTreeRegressor):
    """The same regressor searched without the compiled scan."""

    def _split_kernel_applies(self):
        return False


def _scan(n_rows):
    rng = np.random.default_rng(1)
    node_x = rng.normal(size=(n_rows, 10))
    node_y = node_x @ rng.normal(size=10) + np.sin(2 * node_x[:, 0]) + 0.1 * rng.normal(size=n_rows)
    node_sw = np.ones(n_rows)
    features = np.arange(10, dtype=np.int64)
    t_native, rows = median_time(lambda: _native.glm_split_scan(node_x, node_y, node_sw, features, 20, 50), 1)
    reference = _NumPySearch(min_samples_leaf=50)
    t_numpy, ref_rows = median_time(lambda: np.vstack([reference._evaluate_split(node_x, node_y, node_sw, 20, f)
                                                       for f in features]), 1)
    same = np.array_equal(rows[:, [0, 1, 5]], ref_rows[:, [0, 1, 5]])
    worst = np.max(np.abs(rows[:, 2:5] - ref_rows[:, 2:5]) / np.abs(ref_rows[:, 2:5]))
    print(f"split scan of one {n_rows}-row node (10 features, grid 20, {THREADS} threads)")
    print(f"  compiled {t_native * 1e3:8.1f} ms   NumPy {t_numpy * 1e3:8.1f} ms   speed-up "
          f"{t_numpy / t_native:6.1f}x (target >= 20x: {_met(t_numpy / t_native >= 20)})   same splits {same}, "
          f"impurities within {worst:.1e}")


def main():
    print(f"{THREADS} threads on both sides, median of {REPEATS} fits")
    for name in REGRESSION:
        _one_tree(name)
    _classifier()
    for name in REGRESSION:
        _boosted(name)
    _scan(SCAN_ROWS)


if __name__ == "__main__":
    main()
