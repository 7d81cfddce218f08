"""Predictive distribution of the fused-kernel model: `predict_dist` of 20000 rows from a model
with 4000 support rows, beside scikit-learn's
``GaussianProcessRegressor(RBF() + WhiteKernel(), optimizer=None)`` fitted on the same 4000
standardised rows and its ``predict(return_std=True)``. Rows per second printed; target: at
most the peer's time.

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_predict_dist.py
"""

import time

import numpy as np
import torch
from sklearn.gaussian_process import GaussianProcessRegressor
from sklearn.gaussian_process.kernels import RBF, WhiteKernel

from _report import report
from vantor.models.fusekernel._impl.model import FuseKernelModel

N_TRAIN, N_PRED, D = 5000, 20000, 6


def main():
    torch.set_num_threads(2)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_TRAIN + N_PRED, D))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.1 * rng.normal(size=len(X))
    Xtr, ytr, Xp = X[:N_TRAIN], y[:N_TRAIN], X[N_TRAIN:]
    model = FuseKernelModel(gbdt_params={"n_estimators": 100, "max_depth": 4, "random_state": 0},
                            alpha_grid=(0.5,), beta_mult_grid=(1.0,), lam_grid=(0.03,))
    model.fit(Xtr, ytr)
    assert len(model.si) == 4000

    start = time.perf_counter()
    mean, var = model.predict_dist(Xp)
    t_ours = time.perf_counter() - start

    Xs = model.xs.transform(model.Xs_raw)
    ys = ytr[model.si.numpy()]
    gp = GaussianProcessRegressor(RBF(1.0) + WhiteKernel(0.03), optimizer=None).fit(Xs, ys)
    start = time.perf_counter()
    _, sd = gp.predict(model.xs.transform(Xp), return_std=True)
    t_peer = time.perf_counter() - start
    assert np.isfinite(var).all() and np.isfinite(sd).all()
    print(f"predict_dist {N_PRED} rows: ours {t_ours:.2f} s ({N_PRED / t_ours:,.0f} rows/s), "
          f"GaussianProcessRegressor {t_peer:.2f} s ({N_PRED / t_peer:,.0f} rows/s); ratio "
          f"{t_peer / t_ours:.2f}x (target >= 1)")
    report("predict_dist, speed-up over GaussianProcessRegressor", t_peer / t_ours, 1.0, at_least=True)


if __name__ == "__main__":
    main()
