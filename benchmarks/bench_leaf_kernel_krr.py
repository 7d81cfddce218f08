"""Fit and "krr" prediction of the leaf-kernel regressor beside scikit-learn's kernel ridge on the
same count kernel Z Z^T (its build included): 5,000 rows, 100 trees of depth 4.

The engine solves an L x L system (L leaves) where the peer solves an n x n one; target: at most
the peer's time, with the largest prediction difference printed.

Run: PYTHONPATH=src python benchmarks/bench_leaf_kernel_krr.py
"""

import time

import numpy as np
import xgboost as xgb
from sklearn.kernel_ridge import KernelRidge

from _report import report
from vantor.models.kernel_xgb.core import LeafKernelCore, _build_sparse_leaf_indicator

N, TREES, DEPTH = 5000, 100, 4


def main():
    rng = np.random.RandomState(0)
    X = rng.normal(size=(N, 8))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=N)
    Xq = rng.normal(size=(1000, 8))
    model = xgb.XGBRegressor(n_estimators=TREES, max_depth=DEPTH, n_jobs=2, random_state=0).fit(X, y)

    start = time.perf_counter()
    core = LeafKernelCore(model, ridge_lambda=1.0).fit(X, y)
    ours = core.predict(Xq, head="krr")
    t_ours = time.perf_counter() - start

    start = time.perf_counter()
    Z = _build_sparse_leaf_indicator(core._leaf_ids(X), core._leaf_to_col, core._total_cols).astype(float)
    Zq = _build_sparse_leaf_indicator(core._leaf_ids(Xq), core._leaf_to_col, core._total_cols).astype(float)
    peer = KernelRidge(alpha=1.0, kernel="precomputed").fit((Z @ Z.T).toarray(), y)
    theirs = peer.predict((Zq @ Z.T).toarray())
    t_peer = time.perf_counter() - start

    print(f"leaf columns L = {core._total_cols}")
    print(f"ours (fit + krr): {t_ours:.3f} s   KernelRidge on Z Z^T: {t_peer:.3f} s   "
          f"ratio ours/peer = {t_ours / t_peer:.2f} (target <= 1)")
    report("leaf kernel fit + KRR / KernelRidge on Z Z^T", t_ours / t_peer, 1.0)
    print(f"largest difference: {np.abs(ours - theirs).max():.3e}")


if __name__ == "__main__":
    main()
