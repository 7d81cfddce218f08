"""A large forest's read on the threads its work is worth.

LightGBM's wrapper gives each read its threads by the read's work, rows times trees times the
depth of a path: a 5,000-row `predict_proba` of 1,000 trees of depth 8 (255 leaves) on 20,000
training rows of 10 columns, read inside a bound of one thread and of two in turns. Target:
two threads at most 0.6x one thread's time, with the same predictions to the bit.

Pin the process to two quiet processors to compare the counts (taskset -c 0,1). The row's floor is
LightGBM's own read of the same rows at one and two threads on the same processors, timed in turn
with ours, each ratio the median over the passes: on busy processors the library's second thread
gains no more than ours.

Run: PYTHONPATH=src python benchmarks/bench_forest_reads.py
"""

import time

import numpy as np

from _report import report, sized
from vantor.models import VtLGBMClassifier
from vantor.utils.threads import bounded_threads

# Passes of the four reads (ours and LightGBM's, at one thread and at two): the medians of five
# hold both ratios as those of seven did, within a hundredth of each other.
REPEATS = sized(5, 9)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20_000, 10))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=len(X)) > 0).astype(int)
    model = VtLGBMClassifier(n_estimators=1_000, num_leaves=255, max_depth=8, min_child_samples=5,
                             random_state=0, verbose=-1).fit(X, y)
    rows = X[:5_000]
    # Our reads and LightGBM's own, at one thread and at two, in turn within each pass, so that a
    # busy moment of the shared processors falls on every side of both ratios; each ratio is the
    # median over the passes of that pass's two-thread time over its one-thread time.
    booster, reads = model.booster_, {}
    times = {(side, threads): [] for side in ("ours", "lightgbm") for threads in (1, 2)}
    for _ in range(REPEATS):
        for side, threads in times:
            start = time.perf_counter()
            if side == "ours":
                with bounded_threads(threads):
                    reads[threads] = model.predict_proba(rows)
            else:
                booster.predict(rows, num_threads=threads)
            times[side, threads].append(time.perf_counter() - start)
    same = np.array_equal(reads[1], reads[2])
    median = {key: float(np.median(spent)) for key, spent in times.items()}
    ratio, floor = (float(np.median(np.divide(times[side, 2], times[side, 1]))) for side in ("ours", "lightgbm"))
    one, two = median["ours", 1], median["ours", 2]
    print(f"5,000 rows of {booster.num_trees()} trees, medians of {REPEATS} passes: one thread {one:.3f} s, two "
          f"{two:.3f} s, the same predictions: {same}; LightGBM's own read: one {median['lightgbm', 1]:.3f} s, "
          f"two {median['lightgbm', 2]:.3f} s")
    report("LightGBM 5,000-row read of 1,000 trees, two threads / one", ratio, 0.6,
           detail=f"one {one * 1e3:.0f} ms, two {two * 1e3:.0f} ms; floor {floor:.2f}: LightGBM's own read of the "
                  f"rows at one and two threads ({median['lightgbm', 1] * 1e3:.0f} and "
                  f"{median['lightgbm', 2] * 1e3:.0f} ms), in turn with ours, which a busy processor holds back as "
                  "it does ours", floor=floor)
    report("the same predictions at one and two threads", float(same), 1.0, at_least=True)


if __name__ == "__main__":
    main()
