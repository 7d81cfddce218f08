"""Support-scored selection of the fused-kernel general path on a 2000-row linear kernel X X^T
over the 25-value ridge grid, beside scikit-learn's eigen-mode RidgeCV on X.

- exact leave-one-out (`_select_oof` with one channel): the mean squared leave-one-out error per
  ridge is asserted equal to RidgeCV's stored per-row errors (1e-8 relative); target: at most
  the peer's time (one eigendecomposition each);
- the GCV sweep (`_select_gcv_sure`, "gcv") timed beside the same RidgeCV fit;
- the three timed in turn, best of three each.

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_select.py
"""

import time

import numpy as np
import torch
from bench_fusekernel_comemb import _best  # the same best-of-n timer
from sklearn.linear_model import RidgeCV

from _report import report
from vantor.models.fusekernel._impl.general import G, _loo_sweep, _select_gcv_sure, _select_oof

N, P = 2000, 2500   # more features than rows: RidgeCV decomposes the n x n Gram too


def main():
    torch.set_num_threads(2)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, P)) / np.sqrt(P)
    y = X @ rng.normal(size=P) + 0.3 * rng.normal(size=N)
    K = torch.as_tensor(X @ X.T)
    yt = torch.as_tensor(y)

    peer = RidgeCV(alphas=G, fit_intercept=False, gcv_mode="eigen", store_cv_results=True)
    # The three are timed in turn, best of three each, so a busy moment of the machine falls on
    # every side rather than on one.
    times, results = ([], [], []), [None, None, None]
    calls = (lambda: _select_oof([K], yt, G, 60, "cpu"), lambda: _select_gcv_sure([K], yt, G, "gcv", None, 60),
             lambda: peer.fit(X, y))
    for _ in range(3):
        for k, call in enumerate(calls):
            elapsed, results[k] = _best(call, 1)
            times[k].append(elapsed)
    t_oof, t_gcv, t_peer = (min(side) for side in times)
    w, lam = results[0]

    theta, V = torch.linalg.eigh(K)
    theta = theta.clamp_min(0.0)
    ours = np.array([_loo_sweep(theta, V, V.T @ yt, yt, N, (g,))[0] for g in G])
    theirs = peer.cv_results_.mean(axis=0)
    assert np.allclose(ours, theirs, rtol=1e-8, atol=0), np.max(np.abs(ours / theirs - 1))
    print(f"leave-one-out errors per ridge agree (max relative gap "
          f"{np.max(np.abs(ours / theirs - 1)):.1e}); ours picks {lam:.4g}, RidgeCV "
          f"{peer.alpha_:.4g}")
    print(f"_select_oof {t_oof:.3f} s, GCV sweep {t_gcv:.3f} s, RidgeCV(eigen) {t_peer:.3f} s; "
          f"ratios {t_peer / t_oof:.2f}x and {t_peer / t_gcv:.2f}x (target >= 1)")
    report("_select_oof, speed-up over RidgeCV(eigen)", t_peer / t_oof, 1.0, at_least=True)
    report("GCV sweep, speed-up over RidgeCV(eigen)", t_peer / t_gcv, 1.0, at_least=True)


if __name__ == "__main__":
    main()
