"""Three fitted models compared on a 1e5-row x 20-feature split, beside what a user does without the
comparison: the single-model test run model after model.

- ``compare_robustness()`` against a loop of ``RobustnessTest.run()`` (target: at most 1.05 x; the
  comparison adds a join and one chart);
- ``compare_slicing_accuracy(method="auto-xgb1")`` against a loop of ``SlicingAccuracy.run`` with
  "auto-xgb1" on the same feature (target: at most 0.6 x; the comparison bins once);
- ``compare_residual_cluster()`` against a loop of ``ResidualClusterTest.run()`` (target: at most
  0.6 x; the comparison clusters once), on the split's first 4,000 test rows in the default run
  (all of them in a full run).

Both sides of the first two are called once before they are timed (the process's first chart, its
first binning model), then timed in turn, the median of five (robustness) or three (slicing); the
residual-cluster comparison is timed once a side.

Run: PYTHONPATH=src python benchmarks/bench_compare_models.py
     BENCH_ROWS=20000 BENCH_TREES=200 ... for a quick check at a reduced size.
"""

import os

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import Ridge
from sklearn.tree import DecisionTreeRegressor

from _report import paired_median_times, report, sized
from vantor.data.base import DataSetBase
from vantor.models import VtSKLearnRegressor
from vantor.testsuite.compare.base import Comparer
from vantor.testsuite.diagnose.residual_cluster import ResidualClusterTest
from vantor.testsuite.diagnose.robustness import RobustnessTest
from vantor.testsuite.diagnose.slicing_accuracy import SlicingAccuracy

N_ROWS = int(os.environ.get("BENCH_ROWS", sized(8_000, 100_000)))
N_TRAIN = 20_000
N_FEATURES = 20
# Trees of the "auto-xgb1" binning model; the tests' default is 1000.
N_TREES = int(os.environ.get("BENCH_TREES", sized(100, 1000)))
# Test rows the residual clustering runs on. Either side is the clustering's boosted trajectories
# of the rows, once in the comparison and once per model in the loop: a ratio near a third at any
# size (0.34 on 8,000 and on 4,000 rows), where the whole split's four clusterings took most of
# the default run's time.
N_CLUSTER_ROWS = min(N_ROWS, sized(4_000, N_ROWS))


def _data():
    rng = np.random.default_rng(0)
    names = [f"x{i}" for i in range(N_FEATURES)]
    frame = pd.DataFrame(rng.normal(size=(N_TRAIN + N_ROWS, N_FEATURES)), columns=names)
    frame["y"] = (np.sin(2 * frame.x0) + frame.x1 * frame.x2 + 0.5 * frame.x3
                  + rng.normal(scale=0.3 + 0.3 * np.abs(frame.x4)))
    ds, clustered = (_split(frame, test_rows) for test_rows in (N_ROWS, N_CLUSTER_ROWS))
    X, y, _ = ds.get_X_y_data("train")
    models = [
        VtSKLearnRegressor(Ridge(), name="ridge"),
        VtSKLearnRegressor(DecisionTreeRegressor(max_depth=8, random_state=0), name="tree"),
        VtSKLearnRegressor(HistGradientBoostingRegressor(max_iter=50, random_state=0), name="hgb"),
    ]
    return ds, clustered, [model.fit(X, y.ravel()) for model in models]


def _split(frame, test_rows):
    """The data set of `frame`, its first `N_TRAIN` rows the training split and the `test_rows`
    after them the test split."""
    ds = DataSetBase(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_train_idx(np.arange(N_TRAIN))
    ds.set_test_idx(np.arange(N_TRAIN, N_TRAIN + test_rows))
    return ds


def main():
    ds, clustered, models = _data()
    slicing = dict(dataset="test", method="auto-xgb1", n_estimators=N_TREES)
    cases = [
        # A call of either side is a third of a second at the default size, its target 5 %: the
        # median of five in turn, where that of three moved by a tenth with the machine's load.
        ("compare_robustness", 1.05, 5,
         lambda: Comparer(ds, models).compare_robustness(),
         lambda: [RobustnessTest(ds, m).run() for m in models]),
        ("compare_slicing_accuracy", 0.6, 3,
         lambda: Comparer(ds, models).compare_slicing_accuracy("x0", **slicing),
         lambda: [SlicingAccuracy(ds, m).run(features="x0", **slicing) for m in models]),
        ("compare_residual_cluster", 0.6, 1,
         lambda: Comparer(clustered, models).compare_residual_cluster(),
         lambda: [ResidualClusterTest(clustered, m).run() for m in models]),
    ]
    print(f"{N_ROWS} rows x {N_FEATURES} features, {len(models)} models")
    for label, target, repeats, ours, loop in cases:
        if repeats > 1:
            ours(), loop()
        ours_time, loop_time = paired_median_times(ours, loop, repeats=repeats)
        ratio = ours_time / loop_time
        print(f"{label:26s} comparison {ours_time:8.2f} s   loop {loop_time:8.2f} s   ratio {ratio:5.2f}"
              f"   (target <= {target:.2f}: {'met' if ratio <= target else 'NOT met'})")
        rows = f"; {N_CLUSTER_ROWS} test rows" if label == "compare_residual_cluster" else ""
        report(f"{label} comparison / loop of single tests", ratio, target,
               detail=f"comparison {ours_time:.3f} s, loop {loop_time:.3f} s{rows}")


if __name__ == "__main__":
    main()
