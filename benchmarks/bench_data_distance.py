"""`get_data_distance` on 50 features by 1e5 rows against a loop of SciPy's two-sample tests.

The peer loop scores each column with `scipy.stats.ks_2samp` or
`scipy.stats.wasserstein_distance` and nothing else; ours also drops missing values and ranks
the pooled values ("scores" row: the per-feature distances alone), then sorts the scores and
builds the summary and the 50 density charts ("report" row: the whole call).

The ratios are printed for scale: no bound was set for them.

Run: PYTHONPATH=src python benchmarks/bench_data_distance.py
"""

import time

import numpy as np
from scipy import stats

from _report import report, sized
from vantor.testsuite.utils.distance_utils import _calculate_distance_metric, get_data_distance

N_ROWS = sized(20_000, 100_000)
N_FEATURES = 50


def _timed(func):
    start = time.perf_counter()
    func()
    return time.perf_counter() - start


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES)).round(3)
    Y = (rng.normal(size=(N_ROWS, N_FEATURES)) + np.linspace(0, 0.5, N_FEATURES)).round(3)
    peers = {
        "KS": lambda: [stats.ks_2samp(X[:, i], Y[:, i]) for i in range(N_FEATURES)],
        "WD1": lambda: [stats.wasserstein_distance(X[:, i], Y[:, i]) for i in range(N_FEATURES)],
    }
    print(f"{N_FEATURES} features x {N_ROWS} rows per sample")
    print(f"{'metric':<6} {'part':<7} {'ours s':>8} {'scipy s':>8} {'ratio':>6}")
    for metric, peer in peers.items():
        theirs = _timed(peer)
        scores = _timed(lambda: [_calculate_distance_metric(X[:, i], Y[:, i], metric) for i in range(N_FEATURES)])
        whole = _timed(lambda: get_data_distance(X, Y, distance_metric=metric))
        for part, ours in (("scores", scores), ("report", whole)):
            print(f"{metric:<6} {part:<7} {ours:8.3f} {theirs:8.3f} {ours / theirs:6.2f}")
            # The issue that built it asked for the ratios, with no bound: ours ranks the pooled
            # values and (in the report) builds 50 charts that the peer loop does not.
            report(f"get_data_distance {metric} {part} / SciPy loop", ours / theirs, None,
                   detail=f"ours {ours:.3f} s, SciPy {theirs:.3f} s")


if __name__ == "__main__":
    main()
