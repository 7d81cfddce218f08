"""Forest kernels and k-medoids beside the library calls they replace.

- k-medoids ("pam") on one 2,000 x 2,000 distance matrix, k = 10, beside
  ``kmedoids.fasterpam``: ours is BUILD and the best swap of every pass, FasterPAM swaps
  eagerly from a random start; both losses (total distance to the nearest medoid) printed.
- Leaf Hamming distances of 20,000 x 2,000 rows of 100 trees beside
  ``sklearn.metrics.pairwise_distances(metric="hamming")``.
- Gain sums along the paths of 100,000 held-out rows in 300 trees beside adding
  ``tree.decision_path(X) @ gain`` tree by tree.

Both sides use THREADS threads (default 2) where they can; prints the best time of REPEATS
runs taken in turns and the ratio ours/peer. Targets: k-medoids at most 1x, the two kernels at most
0.1x.

Run: THREADS=2 python benchmarks/bench_forest_kernels.py
"""

import os
import time

import numpy as np

THREADS = int(os.environ.get("THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import kmedoids  # noqa: E402
from sklearn.ensemble import RandomForestRegressor  # noqa: E402
from sklearn.metrics import pairwise_distances  # noqa: E402

from _report import report, sized  # noqa: E402
from vantor.testsuite.utils.amif.rf_mi import _forest_path_sums, _node_gains  # noqa: E402
from vantor.testsuite.utils.forest_distance import leaf_hamming_distances  # noqa: E402
from vantor.testsuite.utils.kmedoids import KMedoids  # noqa: E402

REPEATS = sized(3, 5)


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


def _report(title, names, times, target):
    print(title)
    for name, t in zip(names, times):
        print(f"  {name:44}{t * 1000:10.1f} ms")
    print(f"  time ratio ours/peer: {times[0] / times[1]:.3f}")
    report(f"{title} / {names[1]}", times[0] / times[1], target,
           detail=f"ours {times[0] * 1000:.1f} ms, peer {times[1] * 1000:.1f} ms")


def bench_kmedoids(rng):
    m, k = 2000, 10
    centres = rng.normal(scale=6.0, size=(k, 5))
    D = pairwise_distances(centres[rng.integers(0, k, m)] + rng.normal(size=(m, 5)))
    times, (ours, peer) = _best_times(
        lambda: KMedoids(n_clusters=k, method="pam", metric="precomputed", random_state=0).fit(D),
        lambda: kmedoids.fasterpam(D, k, random_state=0, n_cpu=THREADS),
    )
    _report(f"k-medoids, {m} x {m} distances, k = {k}",
            ["vantor KMedoids(pam)", "kmedoids.fasterpam"], times, 1.0)
    print(f"  loss vantor {D[:, ours.medoid_indices_].min(axis=1).sum():.4f}, fasterpam {float(peer.loss):.4f}")


def bench_hamming(rng):
    leaves = rng.integers(0, 60, size=(20000, 100))
    reference = leaves[rng.choice(20000, 2000, replace=False)]
    times, (ours, peer) = _best_times(
        lambda: leaf_hamming_distances(leaves, reference),
        lambda: pairwise_distances(leaves, reference, metric="hamming", n_jobs=THREADS),
    )
    assert np.array_equal(ours, peer)
    _report("leaf Hamming distances, 20000 x 2000 rows, 100 trees",
            ["vantor leaf_hamming_distances", "pairwise_distances(metric='hamming')"], times, 0.1)


def bench_path_sums(rng):
    X = rng.normal(size=(105000, 8))
    y = X[:, 0] + np.sin(X[:, 1]) + rng.normal(scale=0.3, size=len(X))
    train, held = X[:5000], X[5000:]
    forest = RandomForestRegressor(n_estimators=300, min_samples_leaf=10, random_state=0,
                                   n_jobs=THREADS).fit(train, y[:5000])
    gains = [_node_gains(t)[0] for t in forest.estimators_]

    def peer():
        total = np.zeros(len(held))
        for tree, gain in zip(forest.estimators_, gains):
            total += tree.decision_path(held) @ gain
        return total

    times, (ours, theirs) = _best_times(lambda: _forest_path_sums(forest.estimators_, gains, held), peer)
    assert np.array_equal(ours, theirs)
    _report("path gain sums, 100000 held-out rows, 300 trees",
            ["vantor path sums", "decision_path(X) @ gain, tree by tree"], times, 0.1)


def main():
    rng = np.random.default_rng(0)
    print(f"{THREADS} threads, best of {REPEATS}")
    bench_kmedoids(rng)
    bench_hamming(rng)
    bench_path_sums(rng)


if __name__ == "__main__":
    main()
