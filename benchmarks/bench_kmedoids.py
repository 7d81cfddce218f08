"""k-medoids ("pam") on one 2,000 x 2,000 distance matrix, k = 10, beside kmedoids.fasterpam.

Both run on the same number of threads (THREADS, default 2). Ours is BUILD followed by the
best swap of every pass; FasterPAM swaps eagerly from a random start. Prints the best time of
REPEATS runs taken in turns, the ratio ours/peer and both losses (total distance to the nearest medoid).

Run: THREADS=2 python benchmarks/bench_kmedoids.py
"""

import os
import time

import numpy as np
from sklearn.metrics import pairwise_distances

THREADS = int(os.environ.get("THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import kmedoids  # noqa: E402

from vantor.testsuite.utils.kmedoids import KMedoids  # noqa: E402

M, K, REPEATS = 2000, 10, 15


def _best_times(*fns):
    """Best time of each function over REPEATS rounds, the functions taking turns."""
    times = [[] for _ in fns]
    results = [None] * len(fns)
    for _ in range(REPEATS):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            results[i] = fn()
            times[i].append(time.perf_counter() - start)
    return [min(t) for t in times], results


def main():
    rng = np.random.default_rng(0)
    centres = rng.normal(scale=6.0, size=(K, 5))
    X = centres[rng.integers(0, K, M)] + rng.normal(size=(M, 5))
    D = pairwise_distances(X)

    (ours_t, peer_t), (ours, peer) = _best_times(
        lambda: KMedoids(n_clusters=K, method="pam", metric="precomputed", random_state=0).fit(D),
        lambda: kmedoids.fasterpam(D, K, random_state=0, n_cpu=THREADS),
    )
    ours_loss = D[:, ours.medoid_indices_].min(axis=1).sum()
    print(f"k-medoids, {M} x {M} distances, k = {K}, {THREADS} threads, best of {REPEATS}")
    print(f"{'vantor KMedoids(pam)':26}{ours_t * 1000:10.1f} ms   loss {ours_loss:.4f}")
    print(f"{'kmedoids.fasterpam':26}{peer_t * 1000:10.1f} ms   loss {float(peer.loss):.4f}")
    print(f"time ratio vantor/fasterpam: {ours_t / peer_t:.2f}")


if __name__ == "__main__":
    main()
