"""Fitting the screening's binning preprocessor on a 1e6 x 50 float table.

Ours: ``EBMPreprocessor(max_bins=32).fit`` (quantile cuts by the native engine, bin weights, a
uniform weight histogram, bounds and counts per feature). Beside it scikit-learn's
``KBinsDiscretizer(n_bins=32, strategy="quantile").fit`` on the same table. Target: at most 1.5x.

Run: PYTHONPATH=src python benchmarks/bench_screening_binning.py
"""

import time

import numpy as np
from sklearn.preprocessing import KBinsDiscretizer

from _report import report, sized
from vantor.models.gaminet.interaction_screening._preprocessor import EBMPreprocessor

N_ROWS = sized(200_000, 1_000_000)
N_FEATURES = 50


def _best(fit, repeats=2):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fit()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    X = np.random.default_rng(0).normal(size=(N_ROWS, N_FEATURES))
    y = X[:, 0]
    ours = _best(lambda: EBMPreprocessor(max_bins=32).fit(X, y))
    peer = _best(lambda: KBinsDiscretizer(n_bins=32, strategy="quantile", quantile_method="averaged_inverted_cdf",
                                          subsample=None).fit(X))
    print(f"EBMPreprocessor(max_bins=32).fit  {ours * 1000:8.0f} ms")
    print(f"KBinsDiscretizer quantile fit     {peer * 1000:8.0f} ms")
    print(f"ratio {ours / peer:.2f}x (target <= 1.5x)")
    report("EBMPreprocessor fit / KBinsDiscretizer quantile fit", ours / peer, 1.5)


if __name__ == "__main__":
    main()
