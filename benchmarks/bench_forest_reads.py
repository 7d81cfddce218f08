"""A large forest's read on the threads its work is worth.

LightGBM's wrapper gives each read its threads by the read's work, rows times trees times the
depth of a path: a 5,000-row `predict_proba` of 1,000 trees of depth 8 (255 leaves) on 20,000
training rows of 10 columns, read inside a bound of one thread and of two in turns. Target:
two threads at most 0.6x one thread's time, with the same predictions to the bit.

Pin the process to two quiet processors to compare the counts (taskset -c 0,1). The row's floor is
LightGBM's own read of the same rows at one and two threads on the same processors: on busy ones
the library's second thread gains no more than ours.

Run: PYTHONPATH=src python benchmarks/bench_forest_reads.py
"""

import time

import numpy as np

from _report import report, sized
from vantor.models import VtLGBMClassifier
from vantor.utils.threads import bounded_threads

REPEATS = sized(3, 5)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 10))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=len(X)) > 0).astype(int)
    model = VtLGBMClassifier(n_estimators=1_000, num_leaves=255, max_depth=8, min_child_samples=5,
                             random_state=0, verbose=-1).fit(X, y)
    rows = X[:5_000]
    times, reads = {1: [], 2: []}, {}
    for _ in range(REPEATS):
        for threads in (1, 2):
            with bounded_threads(threads):
                start = time.perf_counter()
                reads[threads] = model.predict_proba(rows)
                times[threads].append(time.perf_counter() - start)
    one, two = min(times[1]), min(times[2])
    same = np.array_equal(reads[1], reads[2])
    # The floor: LightGBM's own read of the same rows at one and two threads, on the same processors.
    booster, raw = model.booster_, {1: [], 2: []}
    for _ in range(REPEATS):
        for threads in (1, 2):
            start = time.perf_counter()
            booster.predict(rows, num_threads=threads)
            raw[threads].append(time.perf_counter() - start)
    floor = min(raw[2]) / min(raw[1])
    print(f"5,000 rows of {model.booster_.num_trees()} trees: one thread {one:.3f} s, two {two:.3f} s, "
          f"the same predictions: {same}; LightGBM's own read: one {min(raw[1]):.3f} s, two {min(raw[2]):.3f} s")
    report("LightGBM 5,000-row read of 1,000 trees, two threads / one", two / one, 0.6,
           detail=f"one {one * 1e3:.0f} ms, two {two * 1e3:.0f} ms; floor {floor:.2f}: LightGBM's own read of the "
                  f"rows at one and two threads ({min(raw[1]) * 1e3:.0f} and {min(raw[2]) * 1e3:.0f} ms), which "
                  "a busy processor holds back as it does ours", floor=floor)
    report("the same predictions at one and two threads", float(same), 1.0, at_least=True)


if __name__ == "__main__":
    main()
