"""Hard leaf codes and the co-membership block of the fused-kernel tree channel, beside the
NumPy and SciPy formulation a user would write.

- the (6000, 6000) float32 block over T = 400 trees of random ids (64 per tree) against
  ``((Za @ Zb.T).toarray() / T).astype(np.float32)`` (equality asserted; target 10x), with the
  block's write rate beside a NumPy copy of an array of the same size;
- the codes of 6000 x 400 ids against one ``np.searchsorted`` per tree (target 3x).

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_comemb.py
"""

import time

import numpy as np
import scipy.sparse as sp

from _report import report
from vantor.models.fusekernel._impl.trees import _HardTree, _LeafVocab

N, T, IDS = 6000, 400, 64


def _best(func, repeats):
    times, result = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - start)
    return min(times), result


def _searchsorted_codes(leaves):
    n, t_count = leaves.shape
    vocabs = [np.unique(leaves[:, t]) for t in range(t_count)]
    off = np.concatenate([[0], np.cumsum([len(v) for v in vocabs])])
    cols = np.empty((n, t_count), dtype=np.int64)
    for t, v in enumerate(vocabs):
        pos = np.searchsorted(v, leaves[:, t])
        cols[:, t] = off[t] + pos
    return sp.csr_matrix((np.ones(n * t_count), cols.ravel(), np.arange(0, n * t_count + 1,
                                                                         t_count)),
                         shape=(n, off[-1]))


class _Fixed:
    def __init__(self, leaves):
        self.leaves, self.n_trees = leaves, leaves.shape[1]

    def apply(self, X):
        return self.leaves


def main():
    rng = np.random.default_rng(0)
    leaves = rng.integers(0, IDS, (N, T)).astype(np.int64) * 3 + 11
    vocab = _LeafVocab(leaves)

    t_codes, Z = _best(lambda: vocab.transform(leaves), 5)
    t_ss, Z_ref = _best(lambda: _searchsorted_codes(leaves), 5)
    assert (Z != Z_ref).nnz == 0
    print(f"codes {N}x{T}: ours {t_codes * 1e3:.1f} ms, per-tree searchsorted "
          f"{t_ss * 1e3:.1f} ms, ratio {t_ss / t_codes:.1f}x (target 3x)")
    report("leaf codes, speed-up over per-tree searchsorted", t_ss / t_codes, 3.0, at_least=True)

    hard = _HardTree(_Fixed(leaves), None)
    t_ours, K = _best(lambda: hard.comemb(Z, Z, "cpu").numpy(), 3)
    t_ref, K_ref = _best(lambda: ((Z @ Z.T).toarray() / T).astype(np.float32), 1)
    assert np.array_equal(K, K_ref)
    gb = K.nbytes / 1e9
    src = np.ones_like(K)
    t_copy, _ = _best(lambda: src.copy(), 5)
    print(f"block {N}x{N} over T={T}: ours {t_ours:.3f} s, sparse product {t_ref:.3f} s, "
          f"ratio {t_ref / t_ours:.1f}x (target 10x)")
    report("co-membership block, speed-up over the sparse product", t_ref / t_ours, 10.0, at_least=True)
    print(f"block written at {gb / t_ours:.2f} GB/s; NumPy copy of {gb:.3f} GB at "
          f"{gb / t_copy:.2f} GB/s")


if __name__ == "__main__":
    main()
