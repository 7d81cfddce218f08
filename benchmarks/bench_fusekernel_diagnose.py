"""Spectral diagnosis of 50,000 rows (1,024 landmarks, 5 clusters) of a fitted two-channel
fused-kernel model, beside the peer pipeline ``Nystroem(n_components=1024)`` followed by
``KMeans(n_clusters=5, n_init=10)`` on the same rows. Target: at most 2x the peer's time (each
of our rows costs a forest pass and a co-membership row besides the same-sized eigenproblem).

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_diagnose.py
"""

import time

import numpy as np
import torch
from sklearn.cluster import KMeans
from sklearn.kernel_approximation import Nystroem

from _report import report, sized
from vantor.models.fusekernel._impl.diagnostics import spectral_diagnose
from vantor.models.fusekernel._impl.model import FuseKernelModel

N = sized(10_000, 50_000)


def main():
    torch.set_num_threads(2)
    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, (N, 5))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.1 * rng.normal(size=N)
    # The fit searches only the point its default grid (six mixture weights, five bandwidths,
    # six ridges) picks on these rows: the same model, fitted in a fifth of the time.
    m = FuseKernelModel(gbdt_params={"n_estimators": 100, "max_depth": 4, "random_state": 0},
                        support_cap=2000, alpha_grid=(0.0,), beta_mult_grid=(0.5,),
                        lam_grid=(0.003,)).fit(X[:5000], y[:5000])
    t0 = time.perf_counter()
    r = spectral_diagnose(m, X, y, n_clusters=5, n_landmarks=1024)
    ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    Z = Nystroem(n_components=1024, random_state=0).fit_transform(X)
    KMeans(n_clusters=5, n_init=10, random_state=0).fit(Z)
    peer = time.perf_counter() - t0
    print(f"spectral_diagnose {N} rows: {ours:.2f} s; Nystroem+KMeans: {peer:.2f} s; "
          f"ratio {ours / peer:.2f}x (target <= 2x)")
    report("spectral_diagnose / Nystroem + KMeans", ours / peer, 2.0)
    print(r.summary())


if __name__ == "__main__":
    main()
