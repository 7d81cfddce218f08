"""The compiled per-query ridge of the mixture of experts beside two NumPy ways of solving it.

1e4 queries, k = 50 neighbours, d = 10: against the per-row loop with ``cho_factor`` (target
at least 10x faster) and against batched ``numpy.linalg.solve`` on the stacked systems, gathers
included (target at most its time).

Run: PYTHONPATH=src python benchmarks/bench_icl_local_ridge.py
"""

import time

import numpy as np
from scipy.linalg import cho_factor, cho_solve

from _report import report
from vantor import _native

N_TRAIN, N_QUERIES, K, D = 20_000, 10_000, 50, 10


def _best(func, repeats=3):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - start)
    return min(times), result


def _loop(Z, y, idx, w, penalty):
    out = np.empty((idx.shape[0], Z.shape[1] + 1))
    for i in range(idx.shape[0]):
        Zt = np.hstack([np.ones((idx.shape[1], 1)), Z[idx[i]]])
        A = Zt.T @ (w[i][:, None] * Zt) + np.diag(penalty)
        out[i] = cho_solve(cho_factor(A), Zt.T @ (w[i] * y[idx[i]]))
    return out


def _batched(Z, y, idx, w, penalty):
    Zt = np.concatenate([np.ones(idx.shape + (1,)), Z[idx]], axis=2)
    A = np.einsum("nki,nk,nkj->nij", Zt, w, Zt) + np.diag(penalty)
    b = np.einsum("nki,nk->ni", Zt, w * y[idx])
    return np.linalg.solve(A, b[..., None])[..., 0]


def main():
    rng = np.random.default_rng(0)
    Z = rng.normal(size=(N_TRAIN, D))
    y = rng.normal(size=N_TRAIN)
    idx = rng.integers(0, N_TRAIN, size=(N_QUERIES, K)).astype(np.int64)
    w = rng.random((N_QUERIES, K))
    w /= w.sum(1, keepdims=True)
    penalty = np.ones(D + 1)
    ours, theta = _best(lambda: _native.local_ridge(Z, y, idx, w, penalty))
    loop, theta_loop = _best(lambda: _loop(Z, y, idx, w, penalty), repeats=1)
    batched, theta_batched = _best(lambda: _batched(Z, y, idx, w, penalty))
    print(f"native local_ridge     : {ours * 1e3:8.1f} ms")
    print(f"cho_factor loop        : {loop * 1e3:8.1f} ms  speed-up {loop / ours:6.1f}x (target >= 10)"
          f"  max diff {np.abs(theta - theta_loop).max():.1e}")
    print(f"batched numpy.solve    : {batched * 1e3:8.1f} ms  ratio ours/batched {ours / batched:.3f} (target <= 1)"
          f"  max diff {np.abs(theta - theta_batched).max():.1e}")
    report("local_ridge, speed-up over a cho_factor loop", loop / ours, 10, at_least=True)
    report("local_ridge / batched numpy.solve", ours / batched, 1.0)


if __name__ == "__main__":
    main()
