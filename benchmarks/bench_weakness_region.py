"""The weak-region search, one thread, and the share of it its information score's forests take.

scikit-learn's breast cancer set (569 x 30; and 20,000 x 10 simulated rows with FULL=1), split
80/20, a histogram gradient-boosting classifier of scikit-learn fitted on the training rows.
Ours: `diagnose_weakness_region()` with its defaults on a new suite each time (its predictions
made anew), on one thread. Printed for scale, beside the time spent in the random-forest fits of
the information score (`testsuite/utils/amif/rf_mi.py`), the search's floor: no target is set.
The suites users would pick instead are toolkits of this kind, which the benchmarks neither
install nor run.

Second, the information score alone on 10,000 x 3 rows (the shape of ISLR's `Default`, where
it took most of the search), 200 unlimited trees per fold as the search sets them (50 in the
default run, trees of the same size; FULL=1 fits 200): at the setting 2 beside one thread, its
folds' forests fitted side by side. Its floor is scikit-learn's tree builder (about three
quarters of the one-thread time); the rest is the library's own checks and copies per tree
(about 1.7 ms a tree), which hold the interpreter's lock and so do not split across the threads.

Third, the geometry scorer alone (the adversarial forest and its scores) on the 8,000 training
rows of that shape at the setting 2 beside one thread: at most 0.6x, the same scores. Its forests
take the setting's threads, and so do the walks of its rows down their trees (its out-of-bag
score, leaf tables and scores read the leaves of one walk). Its floor is scikit-learn's forest
fit, timed inside the same calls: that fit as it runs on two threads (its trees' set-up and its
workers' turns at the interpreter do not split), the rest of the call halved. Pin the process
to two quiet processors to compare the counts (taskset -c 0,1).

Run: PYTHONPATH=src python benchmarks/bench_weakness_region.py
"""

import atexit
import os
import shutil
import statistics
import tempfile
import time

# One thread, the time of its work alone.
os.environ["VANTOR_NUM_THREADS"] = "1"
if "MLFLOW_HOME" not in os.environ:
    # A store of the run's own, removed when it ends.
    os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="bench-weakness-region-")
    atexit.register(shutil.rmtree, os.environ["MLFLOW_HOME"], ignore_errors=True)

from sklearn.datasets import make_classification  # noqa: E402
from sklearn.ensemble import HistGradientBoostingClassifier  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from _model_data import breast_cancer, split_data_set  # noqa: E402
import numpy as np  # noqa: E402

from _report import CallClock, median_time, paired_median_times, report, sized  # noqa: E402

# Printed for scale only: the default run times the search once.
REPEATS = sized(1, 3)
# Trees per fold of the information score timed alone: the search's 200 in a full run.
MI_TREES = sized(50, 200)


def simulated():
    X, y = make_classification(n_samples=20_000, n_features=10, n_informative=6, random_state=0)
    return train_test_split(X, y, test_size=0.2, random_state=0, stratify=y)


SETS = {"breast cancer": breast_cancer}
if sized(False, True):
    SETS["20,000 x 10"] = simulated


def timed(X_train, X_test, y_train, y_test):
    """The search's median time and the median time of it spent in the information score's forests."""
    import vantor
    from vantor.models import VtSKLearnClassifier
    from vantor.testsuite.utils.amif import rf_mi

    ds = split_data_set(X_train, X_test, y_train, y_test, "weak")
    model = VtSKLearnClassifier(HistGradientBoostingClassifier(random_state=0), name="hgb")
    model.fit(*ds.get_X_y_data("train")[:2])
    forests = CallClock()
    rf_mi._RFMIBase.fit_scores = forests.wrap(rf_mi._RFMIBase.fit_scores)
    wholes, shares = [], []
    with threadpool_limits(1):
        for _ in range(REPEATS):
            forests.seconds = 0.0
            start = time.perf_counter()
            vantor.TestSuite(ds, model).diagnose_weakness_region()
            wholes.append(time.perf_counter() - start)
            shares.append(forests.seconds)
    return statistics.median(wholes), statistics.median(shares)


def forests_on_two_threads():
    """Median seconds of the information score at the setting 1 and 2, and whether they agree."""
    from vantor.testsuite.utils.amif.rf_mi import RFMIClassifier

    X, y = _default_like()
    seen = {}

    def at(threads):
        def run():
            os.environ["VANTOR_NUM_THREADS"] = str(threads)
            seen[threads] = RFMIClassifier(n_estimators=MI_TREES, min_samples_leaf=10).fit_scores(X, y)
        return run

    try:
        two, one = paired_median_times(at(2), at(1), repeats=sized(1, 3))
    finally:
        os.environ["VANTOR_NUM_THREADS"] = "1"
    same = all(np.array_equal(a, b) for a, b in zip(seen[1], seen[2]))
    return two, one, same


def forests_alone():
    """Median seconds of scikit-learn's forests alone on the information score's five folds (the
    same forests, one thread): the score's floor."""
    from sklearn.model_selection import StratifiedKFold

    from sklearn.ensemble import RandomForestClassifier
    from vantor.testsuite.utils.amif.rf_mi import RFMIClassifier

    X, y = _default_like()
    folds = list(StratifiedKFold(5, shuffle=True, random_state=0).split(X, y))

    def fit():
        for train, _ in folds:
            RandomForestClassifier(n_estimators=MI_TREES, min_samples_leaf=10, criterion=RFMIClassifier._criterion,
                                   random_state=0, n_jobs=1).fit(X[train], y[train])

    return median_time(fit, repeats=sized(1, 3))


def _default_like():
    """10,000 x 3 rows of the shape of ISLR's `Default` (student, balance, income) and their label."""
    rng = np.random.default_rng(0)
    X = np.column_stack([rng.integers(0, 2, 10_000), rng.gamma(2.0, 400.0, 10_000), rng.normal(33_000, 13_000, 10_000)])
    return X, (X[:, 1] / 2_500 + rng.normal(size=10_000) > 1.6).astype(int)


def geometry_on_two_threads():
    """Median seconds of the geometry scorer (the adversarial forest's fit and its scores of the
    rows) on the 8,000 training rows of the `Default` shape at the setting 2 and 1, the median
    seconds of scikit-learn's forest fits inside those calls at each, and whether the rounds and
    scores agree."""
    import pandas as pd
    from sklearn.ensemble import RandomForestClassifier

    from vantor.testsuite.utils.amif.arf_scorer import ARFScorer

    X, _ = _default_like()
    frame = pd.DataFrame(X[:8_000], columns=["student", "balance", "income"])
    seen, fits = {}, {1: [], 2: []}
    forests = CallClock()

    def at(threads):
        def run():
            os.environ["VANTOR_NUM_THREADS"] = str(threads)
            forests.seconds = 0.0
            scorer = ARFScorer().fit(frame)
            seen[threads] = (scorer.model_.acc, scorer.score_dataframe(frame))
            fits[threads].append(forests.seconds)
        return run

    fit = RandomForestClassifier.fit
    RandomForestClassifier.fit = forests.wrap(fit)
    try:
        two, one = paired_median_times(at(2), at(1), repeats=sized(3, 5))
    finally:
        RandomForestClassifier.fit = fit
        os.environ["VANTOR_NUM_THREADS"] = "1"
    same = seen[1][0] == seen[2][0] and np.array_equal(seen[1][1], seen[2][1])
    return two, one, same, statistics.median(fits[2]), statistics.median(fits[1])


def main():
    two, one, same, fit_two, fit_one = geometry_on_two_threads()
    floor = (fit_two + (one - fit_one) / 2) / one
    report("geometry scorer, 8,000 x 3: two threads / one", two / one, 0.6,
           detail=f"two {two:.2f} s, one {one:.2f} s, same scores {same}; floor {floor:.2f}: scikit-learn's forest "
                  f"fit, {fit_two:.2f} s on two threads and {fit_one:.2f} s on one, the rest halved", floor=floor)
    two, one, same = forests_on_two_threads()
    floor = forests_alone()
    report(f"information score, 10,000 x 3, 5 x {MI_TREES} trees: two threads / one", two / one, 0.75,
           detail=f"two {two:.2f} s, one {one:.2f} s, same scores {same}; floor: the tree builder")
    report("information score, one thread / its floor, scikit-learn's five forests alone", one / floor, None,
           detail=f"score {one:.2f} s, the forests' fits {floor:.2f} s (scikit-learn's builder); the peer, "
                  "Deepchecks' weak segments, is not run here")
    for name, split in SETS.items():
        whole, forests = timed(*split())
        report(f"weak-region search, {name}: share in the information score's forests", forests / whole, None,
               detail=f"whole {whole:.2f} s, forests {forests:.2f} s, one thread")


if __name__ == "__main__":
    main()
