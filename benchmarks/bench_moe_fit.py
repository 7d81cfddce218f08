"""Fitting the mixture of experts, beside the one boosted model a user would fit instead.

2e4 x 10 simulated rows whose response follows one of five regimes; ``VtMoERegressor`` with five
clusters and 100-tree XGBoost experts beside one 100-tree ``XGBRegressor``: fit times and test
R2 printed. Each expert is fitted on all rows, so the budget is one full fit per cluster plus
the depth-1 gates: target fit time at most 1.5 x five single fits. The two are fitted in turn,
REPEATS times, and the medians compared. The row's floor is XGBoost's own fits inside one more
mixture fit (the experts' and the gates' folds), timed there: their thread-seconds over the
threads the mixture has, as the clusters fit side by side.

Run: PYTHONPATH=src OMP_NUM_THREADS=2 python benchmarks/bench_moe_fit.py
     (BENCH_SCALE=0.1 runs on a tenth of the rows)
"""

import os
import threading
import time

import numpy as np
from sklearn.metrics import r2_score
from xgboost import XGBRegressor

from _report import paired_median_times, report
from vantor.models import VtMoERegressor

SCALE = float(os.environ.get("BENCH_SCALE", "1"))
N_ROWS, N_FEATURES, N_CLUSTERS, N_TREES = int(20_000 * SCALE), 10, 5, 100
REPEATS = 3


def _data(n, seed=0):
    """Five regimes set by the first two columns, each with a response of its own."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, N_FEATURES))
    regime = np.digitize(X[:, 0] + 0.5 * X[:, 1], [-1.0, -0.3, 0.3, 1.0])
    responses = np.stack([
        2 * X[:, 2], -1.5 * X[:, 3] + X[:, 4], np.sin(2 * X[:, 5]), X[:, 6] * X[:, 7], 3 + np.abs(X[:, 8]),
    ], axis=1)
    y = responses[np.arange(n), regime] + rng.normal(scale=0.1, size=n)
    return X, y


def _timed(func):
    start = time.perf_counter()
    result = func()
    return time.perf_counter() - start, result


def xgboost_fits(mixture, X, y):
    """(seconds, count) of XGBoost's own fits inside one fit of `mixture`: the experts' and the
    gates' (each cluster's calibrated gate fits one depth-1 model a fold).

    The clusters fit side by side, so the seconds are the fits' thread-seconds (each fit's wall
    time times the threads it ran on: its `n_jobs`, held to its thread's bound) over the threads
    the mixture has: the time those fits take on them packed without a gap.
    """
    import xgboost.sklearn

    from vantor.utils.threads import thread_count

    spent, count, depth = [0.0], [0], threading.local()
    lock = threading.Lock()
    classes = [xgboost.sklearn.XGBModel, xgboost.sklearn.XGBClassifier]
    originals = [cls.__dict__["fit"] for cls in classes]

    def counted(fit):
        def run(self, *args, **kwargs):
            if getattr(depth, "inside", False):  # XGBClassifier.fit calls XGBModel.fit
                return fit(self, *args, **kwargs)
            own = self.n_jobs if self.n_jobs and self.n_jobs > 0 else thread_count()
            threads = min(own, thread_count())
            depth.inside = True
            start = time.perf_counter()
            try:
                return fit(self, *args, **kwargs)
            finally:
                depth.inside = False
                with lock:
                    spent[0] += (time.perf_counter() - start) * threads
                    count[0] += 1
        return run

    try:
        for cls, fit in zip(classes, originals):
            cls.fit = counted(fit)
        mixture.fit(X, y)
    finally:
        for cls, fit in zip(classes, originals):
            cls.fit = fit
    return spent[0] / thread_count(), count[0]


def main():
    X, y = _data(N_ROWS)
    X_test, y_test = _data(max(N_ROWS // 4, 1000), seed=1)
    _timed(lambda: XGBRegressor(n_estimators=10).fit(X[:500], y[:500]))  # warm the library up

    single = XGBRegressor(n_estimators=N_TREES, random_state=0)
    mixture = VtMoERegressor(n_clusters=N_CLUSTERS, n_estimators=N_TREES, random_state=0)
    t_moe, t_single = paired_median_times(lambda: mixture.fit(X, y), lambda: single.fit(X, y), REPEATS)
    r2_single = r2_score(y_test, single.predict(X_test))
    r2_moe = r2_score(y_test, mixture.predict(X_test))
    budget = 1.5 * N_CLUSTERS * t_single
    print(f"fit {N_ROWS} x {N_FEATURES}, {N_CLUSTERS} clusters, {N_TREES}-tree XGBoost experts")
    print(f"  VtMoERegressor        {t_moe:8.2f} s   test R2 {r2_moe:.4f}")
    print(f"  one XGBRegressor      {t_single:8.2f} s   test R2 {r2_single:.4f}")
    print(f"  ratio to {N_CLUSTERS} single fits {t_moe / (N_CLUSTERS * t_single):8.2f} x   (target <= 1.5; "
          f"budget {budget:.2f} s)")
    inside, fits = xgboost_fits(mixture, X, y)
    floor = inside / (N_CLUSTERS * t_single)
    print(f"  XGBoost's own fits inside  {inside:8.2f} s   ({fits} fits: experts and calibrated gates)")
    report(f"VtMoERegressor fit / {N_CLUSTERS} single XGBoost fits", t_moe / (N_CLUSTERS * t_single), 1.5,
           detail=f"mixture {t_moe:.2f} s, single {t_single:.2f} s; floor {floor:.2f}: XGBoost's own {fits} fits "
                  f"inside one mixture fit, {inside:.2f} s packed on its threads (its {N_CLUSTERS} experts and the "
                  "depth-1 models of their calibrated gates, one a fold)", floor=floor)


if __name__ == "__main__":
    main()
