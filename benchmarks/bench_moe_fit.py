"""Fitting the mixture of experts, beside the one boosted model a user would fit instead.

2e4 x 10 simulated rows whose response follows one of five regimes; ``VtMoERegressor`` with five
clusters and 100-tree XGBoost experts beside one 100-tree ``XGBRegressor``: fit times and test
R2 printed. Each expert is fitted on all rows, so the budget is one full fit per cluster plus
the depth-1 gates: target fit time at most 1.5 x five single fits. The two are fitted in turn,
REPEATS times, and the medians compared. The row's floor is the libraries' own calls inside the
timed mixture fits (their median), timed there: XGBoost's fits (the experts' and the gates' folds) and
predictions (the calibration's and the gates' weights), the KMeans fit of the clusters and
scikit-learn's calibration of the gates (less the package's wrapper inside it); their
thread-seconds over the threads the mixture has, as the clusters fit side by side.

Run: PYTHONPATH=src OMP_NUM_THREADS=2 python benchmarks/bench_moe_fit.py
     (BENCH_SCALE=0.1 runs on a tenth of the rows)
"""

import os
import threading
import time
from contextlib import contextmanager
from types import SimpleNamespace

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


@contextmanager
def library_calls():
    """Within the block, `fit(mixture, X, y)` of the record yielded fits `mixture` and notes the
    seconds of the libraries' own work inside that fit in `seconds` (one entry a fit), and the
    counts of XGBoost's fits and predictions in `counts`. The libraries' own work is:
    XGBoost's fits (the experts' and the gates': each cluster's calibrated gate fits one depth-1
    model a fold) and its predictions (the calibration's on the held-out folds, the gates'
    weights of the rows), scikit-learn's KMeans fit and prediction that make the clusters, its
    calibration's fits and predictions of the gates (the folds, the sigmoid fits) less the time
    they spend in the package's own wrapper of the depth-1 models (its fit, reads and settings).

    Time is given to the innermost of those calls a thread is in: a call of the package's
    wrapper inside the calibration counts as the package's, an XGBoost call inside it as the
    library's again. The clusters fit side by side, so a call on one of the mixture's worker
    threads counts its thread-seconds (its wall time times the threads it ran on: an XGBoost
    fit's `n_jobs`, held to its thread's bound, any other call its thread's bound) over the
    threads the mixture has: the time those calls take on them packed without a gap. A call on
    the fit's own thread, which nothing runs beside, counts its wall time.
    """
    import sklearn.calibration
    import xgboost
    import xgboost.sklearn
    from sklearn.cluster import KMeans

    from vantor.models.wrappers.builtin.xgboost import VtXGBClassifier
    from vantor.utils.threads import thread_count

    total = thread_count()
    spent, counts, local = [0.0], {"fit": 0, "predict": 0}, threading.local()
    record = SimpleNamespace(seconds=[], counts=counts, inside=False)
    lock, caller = threading.Lock(), threading.get_ident()
    places = [(xgboost.sklearn.XGBModel, "fit", "fit"), (xgboost.sklearn.XGBClassifier, "fit", "fit"),
              (xgboost.Booster, "inplace_predict", "predict"), (xgboost.Booster, "predict", "predict"),
              (KMeans, "fit", "library"), (KMeans, "predict", "library"),
              (sklearn.calibration.CalibratedClassifierCV, "fit", "library"),
              (sklearn.calibration.CalibratedClassifierCV, "predict_proba", "library")]
    places += [(VtXGBClassifier, name, "ours") for name in ("fit", "decision_function", "predict_proba",
                                                             "get_params", "set_params")]
    # each patched where it is defined (KMeans's predict is its base class's)
    places = [(next(c for c in cls.__mro__ if name in vars(c)), name, kind) for cls, name, kind in places]
    places = list(dict.fromkeys(places))
    originals = [vars(cls)[name] for cls, name, _ in places]

    def credit(now):
        # the time since the thread's last mark to the innermost call it is in
        stack = local.stack
        if stack and stack[-1][0] != "ours":
            with lock:
                spent[0] += (now - local.mark) * stack[-1][1]
        local.mark = now

    def counted(call, kind):
        def run(self, *args, **kwargs):
            stack = local.__dict__.setdefault("stack", [])
            # only inside the record's fits; XGBClassifier.fit calls XGBModel.fit
            if not record.inside or stack and stack[-1][0] == kind == "fit":
                return call(self, *args, **kwargs)
            if threading.get_ident() == caller:
                threads = total
            elif kind == "fit":
                own = self.n_jobs if self.n_jobs and self.n_jobs > 0 else thread_count()
                threads = min(own, thread_count())
            else:
                threads = thread_count()
            credit(time.perf_counter())
            stack.append((kind, threads))
            if kind in counts:
                with lock:
                    counts[kind] += 1
            try:
                return call(self, *args, **kwargs)
            finally:
                credit(time.perf_counter())
                stack.pop()
        return run

    def fit(mixture, X, y):
        spent[0] = 0.0
        counts.update(fit=0, predict=0)
        record.inside = True
        try:
            mixture.fit(X, y)
        finally:
            record.inside = False
        record.seconds.append(spent[0] / total)

    record.fit = fit
    try:
        for (cls, name, kind), call in zip(places, originals):
            setattr(cls, name, counted(call, kind))
        yield record
    finally:
        for (cls, name, _), call in zip(places, originals):
            setattr(cls, name, call)


def main():
    X, y = _data(N_ROWS)
    X_test, y_test = _data(max(N_ROWS // 4, 1000), seed=1)
    _timed(lambda: XGBRegressor(n_estimators=10).fit(X[:500], y[:500]))  # warm the library up

    single = XGBRegressor(n_estimators=N_TREES, random_state=0)
    mixture = VtMoERegressor(n_clusters=N_CLUSTERS, n_estimators=N_TREES, random_state=0)
    # The libraries' own work is timed inside the timed mixture fits themselves (the counting
    # adds a few microseconds a call to them): the floor's median beside the fits' median.
    with library_calls() as inside_fits:
        t_moe, t_single = paired_median_times(lambda: inside_fits.fit(mixture, X, y), lambda: single.fit(X, y),
                                              REPEATS)
    inside = float(np.median(inside_fits.seconds))
    fits, predictions = inside_fits.counts["fit"], inside_fits.counts["predict"]
    r2_single = r2_score(y_test, single.predict(X_test))
    r2_moe = r2_score(y_test, mixture.predict(X_test))
    budget = 1.5 * N_CLUSTERS * t_single
    print(f"fit {N_ROWS} x {N_FEATURES}, {N_CLUSTERS} clusters, {N_TREES}-tree XGBoost experts")
    print(f"  VtMoERegressor        {t_moe:8.2f} s   test R2 {r2_moe:.4f}")
    print(f"  one XGBRegressor      {t_single:8.2f} s   test R2 {r2_single:.4f}")
    print(f"  ratio to {N_CLUSTERS} single fits {t_moe / (N_CLUSTERS * t_single):8.2f} x   (target <= 1.5; "
          f"budget {budget:.2f} s)")
    floor = inside / (N_CLUSTERS * t_single)
    print(f"  the libraries' own calls inside  {inside:8.2f} s   ({fits} XGBoost fits: experts and calibrated gates; "
          f"{predictions} XGBoost predictions; KMeans; the calibration's own work)")
    report(f"VtMoERegressor fit / {N_CLUSTERS} single XGBoost fits", t_moe / (N_CLUSTERS * t_single), 1.5,
           detail=f"mixture {t_moe:.2f} s, single {t_single:.2f} s; floor {floor:.2f}: the libraries' own calls "
                  f"inside one mixture fit, {inside:.2f} s packed on its threads (XGBoost's {fits} fits, of its "
                  f"{N_CLUSTERS} experts and the depth-1 models of their calibrated gates, one a fold; its "
                  f"{predictions} predictions, of the calibration's held-out folds and the gates' weights; "
                  "scikit-learn's KMeans fit and prediction of the clusters; its calibration's own fits and "
                  "predictions of the gates, less the package's wrapper inside them)", floor=floor)

if __name__ == "__main__":
    main()
