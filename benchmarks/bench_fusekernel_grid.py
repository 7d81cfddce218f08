"""Two-channel grid search of the fused kernel on precomputed blocks (3000 support rows, 750
query rows; half of each by default), beside scikit-learn's search over the same 30 kernel pairs: each pair searched over
the six ridges by ``GridSearchCV(KernelRidge(kernel="precomputed"), cv=PredefinedSplit(...))``.
Target: at most the peer's time. Both winners are printed.

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_grid.py
"""

import math
import time

import numpy as np
import torch
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV, PredefinedSplit

from _report import report, sized
from vantor.models.fusekernel._impl.config import FuseConfig
from vantor.models.fusekernel._impl.fit import _logit, grid_fit
from vantor.models.fusekernel._impl.kernels import median_log_beta, mix, rbf, sqd

N_S, N_Q = sized((1500, 375), (3000, 750))


def _data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_S + N_Q, 5))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.1 * rng.normal(size=len(X))
    y = (y - y.mean()) / y.std()
    leaves = rng.integers(0, 32, (len(X), 50))
    leaves[:, :25] = (X[:, :1] > rng.normal(size=25)).astype(int) + 2 * (X[:, 1:2] > 0)
    Ktree = np.zeros((len(X), len(X)), dtype=np.float32)
    for t in range(leaves.shape[1]):
        Ktree += leaves[:, None, t] == leaves[None, :, t]
    Ktree /= leaves.shape[1]
    Xt = torch.as_tensor(X, dtype=torch.float32)
    return torch.as_tensor(Ktree), sqd(Xt, Xt), torch.as_tensor(y, dtype=torch.float32)


def main():
    torch.set_num_threads(2)
    Ktree, D, y = _data()
    s, q = slice(0, N_S), slice(N_S, N_S + N_Q)
    cfg = FuseConfig()
    log_beta0 = median_log_beta(D[s, s])

    def build_K(rho, lb):
        K = mix(Ktree, rbf(D, lb), rho)
        return K[s, s], K[q, s]

    y_s, y_q = y[s, None], y[q, None]
    I_ss = torch.eye(N_S)
    start = time.perf_counter()
    ours = grid_fit(build_K, y_s, I_ss, y_q, cfg, log_beta0, True, True, "cpu")
    t_ours = time.perf_counter() - start

    split = PredefinedSplit(np.r_[np.full(N_S, -1), np.zeros(N_Q)])
    y_np = y.numpy().astype(np.float64)
    peer_best = None
    start = time.perf_counter()
    for alpha in cfg.alpha_grid:
        for mult in cfg.beta_mult_grid:
            with torch.no_grad():
                K = mix(Ktree, rbf(D, torch.tensor(log_beta0 + math.log(mult))),
                        torch.tensor(_logit(alpha), dtype=torch.float32))
            # Rows and columns of all rows: the search fits on the support block and scores
            # the query-by-support block.
            search = GridSearchCV(KernelRidge(kernel="precomputed"),
                                  {"alpha": [lam + 1e-06 for lam in cfg.lam_grid]}, cv=split,
                                  scoring="r2", refit=False)
            search.fit(K.numpy().astype(np.float64), y_np)
            score = search.best_score_
            if peer_best is None or score > peer_best[0]:
                peer_best = (score, alpha, mult, search.best_params_["alpha"] - 1e-06)
    t_peer = time.perf_counter() - start
    print(f"grid_fit {t_ours:.2f} s; GridSearchCV(KernelRidge) over the 30 pairs {t_peer:.2f} s; "
          f"ratio {t_peer / t_ours:.2f}x (target >= 1)")
    report("grid_fit, speed-up over GridSearchCV(KernelRidge)", t_peer / t_ours, 1.0, at_least=True)
    print(f"ours: score {ours['score']:.4f}, alpha {ours['alpha']}, lam {ours['lam']}, "
          f"log_beta {ours['log_beta']:.4f}")
    print(f"peer: score {peer_best[0]:.4f}, alpha {peer_best[1]}, lam {peer_best[3]:.4g}, "
          f"log_beta {log_beta0 + math.log(peer_best[2]):.4f}")


if __name__ == "__main__":
    main()
