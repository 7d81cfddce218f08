"""The safe scorers against calling scikit-learn's metrics directly, on 1e6 rows.

The safe form converts both inputs to floating point and catches failures; the ratio
shows what that costs per call.

The ratios are printed for scale: no bound was set for them.

Run: PYTHONPATH=src python benchmarks/bench_safe_scorers.py
"""

import time

import numpy as np
from sklearn import metrics

from _report import report, sized
from vantor.testsuite.utils import metric_utils as mu

N_ROWS = sized(200_000, 1_000_000)
REPEATS = 5


def _best(func):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, N_ROWS)
    score = rng.uniform(0.001, 0.999, N_ROWS)
    label = (score > 0.5).astype(int)
    target = rng.normal(size=N_ROWS)
    guess = target + rng.normal(scale=0.1, size=N_ROWS)
    cases = [
        ("MSE", mu.safe_mean_squared_error, metrics.mean_squared_error, target, guess),
        ("R2", mu.safe_r2_score, metrics.r2_score, target, guess),
        ("AUC", mu.safe_roc_auc_score, metrics.roc_auc_score, y, score),
        ("LogLoss", mu.safe_log_loss, metrics.log_loss, y, score),
        ("Brier", mu.safe_brier_score_loss, metrics.brier_score_loss, y, score),
        ("ACC", mu.safe_accuracy_score, metrics.accuracy_score, y, label),
        ("F1", mu.safe_f1_score, metrics.f1_score, y, label),
    ]
    print(f"{'metric':<8} {'ours s':>9} {'sklearn s':>10} {'ratio':>6}")
    for name, ours, theirs, truth, prediction in cases:
        ours_time = _best(lambda: ours(y=truth, prediction=prediction))
        theirs_time = _best(lambda: theirs(truth, prediction))
        print(f"{name:<8} {ours_time:9.4f} {theirs_time:10.4f} {ours_time / theirs_time:6.2f}")
        # The issue that built the scorers asked for the cost per call, with no bound.
        report(f"safe {name} / sklearn.metrics", ours_time / theirs_time, None,
               detail=f"ours {ours_time:.4f} s, sklearn {theirs_time:.4f} s")


if __name__ == "__main__":
    main()
