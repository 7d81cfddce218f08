"""The reliability test and the residual-cluster test on 1e5 rows (2e4 in the default run),
beside the peers a user would reach for; two threads on both sides.

- ``ReliabilityTest.run()`` on the "test" split (alpha 0.1; two quantile models fitted on a
  quarter of the rows each) against MAPIE's split method around the same model
  (``SplitConformalRegressor``, prefit, conformalised on the same half; target 1.5x) and
  against MAPIE's conformalised quantile regression with
  ``HistGradientBoostingRegressor(loss="quantile", max_depth=5)`` (three models: lower, upper
  and median) fitted and conformalised on the same halves;
- ``ResidualClusterTest.run(cluster_method="rf")`` on 1e5 rows: total time and peak traced
  memory; its distance step (leaf Hamming distances to the 2,000 reference rows) against
  ``sklearn.metrics.pairwise_distances(metric="hamming")`` on the same leaves, those of the
  test's own forest (of the first 5,000 rows in the default run, where the peer alone would take
  most of the benchmark's time; the row is for scale).

The split row names its floor: scikit-learn's fits and reads of the two quantile models inside
ours, timed there (MAPIE's split method fits nothing).

Run: PYTHONPATH=src python benchmarks/bench_reliability_residual_cluster.py
"""

import time
import tracemalloc

from threadpoolctl import threadpool_limits

import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingRegressor, RandomForestRegressor
from sklearn.linear_model import Ridge
from sklearn.metrics import pairwise_distances
from sklearn.model_selection import train_test_split

from _report import CallClock, report, sized
from vantor.data.base import DataSetBase
from vantor.models import VtSKLearnRegressor
from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.residual_cluster import ResidualClusterTest
from vantor.testsuite.utils.forest_distance import leaf_hamming_distances

N_ROWS = sized(20_000, 100_000)


def _data():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(N_ROWS + 2000, 8)), columns=[f"x{i}" for i in range(8)])
    frame["y"] = np.sin(frame["x0"] * 2) + frame["x1"] * frame["x2"] + rng.normal(scale=0.3 + 0.3 * np.abs(frame["x3"]))
    ds = DataSetBase(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_train_idx(np.arange(2000))
    ds.set_test_idx(np.arange(2000, N_ROWS + 2000))
    X, y, _ = ds.get_X_y_data("train")
    return ds, VtSKLearnRegressor(Ridge(), name="ridge").fit(X, y)


def _timed(func):
    start = time.perf_counter()
    result = func()
    return time.perf_counter() - start, result


def _mapie(ds, model):
    from mapie.regression import ConformalizedQuantileRegressor

    X, y, _ = ds.get_X_y_data("test")
    cal, ev = train_test_split(np.arange(len(y)), test_size=0.5, random_state=0)
    fit_rows, conf_rows = train_test_split(cal, test_size=0.5, random_state=0)
    estimators = [
        HistGradientBoostingRegressor(loss="quantile", quantile=q, max_depth=5, random_state=0).fit(
            X[fit_rows], y[fit_rows])
        for q in (0.05, 0.95, 0.5)
    ]
    cqr = ConformalizedQuantileRegressor(estimator=estimators, confidence_level=0.9, prefit=True)
    cqr.conformalize(X[conf_rows], y[conf_rows])
    return cqr.predict_interval(X[ev], symmetric_correction=True)


def _mapie_split(ds, model):
    from mapie.regression import SplitConformalRegressor

    X, y, _ = ds.get_X_y_data("test")
    cal, ev = train_test_split(np.arange(len(y)), test_size=0.5, random_state=0)
    split = SplitConformalRegressor(estimator=model, confidence_level=0.9, prefit=True)
    split.conformalize(X[cal], y[cal].ravel())
    return split.predict_interval(X[ev])


def main():
    with threadpool_limits(2):
        _main()


def _main():
    ds, model = _data()
    # The floor: scikit-learn's fits and reads of the two quantile models inside ours.
    quantiles = CallClock()
    originals = {name: getattr(HistGradientBoostingRegressor, name) for name in ("fit", "predict")}
    for name, method in originals.items():
        setattr(HistGradientBoostingRegressor, name, quantiles.wrap(method))
    try:
        ours, _ = _timed(lambda: ReliabilityTest(ds, model).run())
    finally:
        for name, method in originals.items():
            setattr(HistGradientBoostingRegressor, name, method)
    split, _ = _timed(lambda: _mapie_split(ds, model))
    report("ReliabilityTest.run (conformal intervals) / MAPIE split", ours / split, 1.5,
           detail=f"ours {ours:.2f} s, MAPIE split {split:.3f} s; floor {quantiles.seconds / split:.1f}: MAPIE fits "
                  f"nothing, ours fits and reads two quantile models, scikit-learn's {quantiles.seconds:.2f} s",
           floor=quantiles.seconds / split)
    cqr, _ = _timed(lambda: _mapie(ds, model))
    report("ReliabilityTest.run / MAPIE conformalised quantile regression", ours / cqr, 1.5,
           detail=f"ours {ours:.2f} s, MAPIE CQR {cqr:.2f} s")

    # The test's forest (of the test rows' absolute residuals) is kept for the distance row.
    forests, fit = [], RandomForestRegressor.fit

    def kept_fit(forest, *args, **kwargs):
        forests.append(forest)
        return fit(forest, *args, **kwargs)

    RandomForestRegressor.fit = kept_fit
    tracemalloc.start()
    try:
        total, _ = _timed(lambda: ResidualClusterTest(ds, model).run(cluster_method="rf"))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        RandomForestRegressor.fit = fit
    print(f"ResidualClusterTest.run(rf) {total:8.2f} s   peak traced memory {peak / 2**20:8.1f} MiB")

    X, _, _ = ds.get_X_y_data("test")
    leaves = forests[0].apply(X)
    ref = leaves[np.random.RandomState(0).choice(len(leaves), 2000, replace=False)]
    leaves = leaves[:sized(5_000, len(leaves))]
    mine, a = _timed(lambda: leaf_hamming_distances(leaves, ref))
    theirs, b = _timed(lambda: pairwise_distances(leaves, ref, metric="hamming"))
    assert np.allclose(a, b)
    report("leaf Hamming distances (n x 2000) / sklearn pairwise_distances", mine / theirs, None,
           detail=f"ours {mine:.2f} s, peer {theirs:.2f} s")


if __name__ == "__main__":
    main()
