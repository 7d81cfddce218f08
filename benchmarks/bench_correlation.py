"""calculate_corr of 50 numerical features x 1e5 rows beside DataFrame.corr.

Targets: at most 1x for "pearson" and "spearman", 1.2x for "kendall" (on 1e4 rows, as Kendall's
tau is quadratic in the rows for both).

Run: PYTHONPATH=src python benchmarks/bench_correlation.py
"""

import time

import numpy as np
import pandas as pd

from _report import report
from vantor.data.utils.correlation import calculate_corr


def _best(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(0)
    names = [f"x{i}" for i in range(50)]
    for method, rows, target in (("pearson", 100_000, 1.0), ("spearman", 100_000, 1.0), ("kendall", 10_000, 1.2)):
        frame = pd.DataFrame(rng.normal(size=(rows, 50)), columns=names)
        data = frame.to_numpy()
        ours = _best(lambda: calculate_corr(data, names, names, ["numerical"] * 50, method), 1 if method == "kendall" else 3)
        peer = _best(lambda: frame.corr(method=method), 1 if method == "kendall" else 3)
        print(f"{method:>8} ({rows} rows): ours {ours:.3f} s, DataFrame.corr {peer:.3f} s, "
              f"ratio {ours / peer:.2f}x")
        report(f"calculate_corr {method}, {rows} rows / DataFrame.corr", ours / peer, target,
               detail=f"ours {ours:.3f} s, peer {peer:.3f} s")


if __name__ == "__main__":
    main()
