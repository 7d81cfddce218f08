"""Linear-leaf unwrapping: the leaf-table kernel and a LightGBM linear-tree fit with its floors.

- The leaf-table accumulation (256 x 256 cells, 5,000 leaves, three channels) beside its NumPy
  reference, one slice addition per leaf.
- ``InterpretLGBMLinear.fit`` with purification of a 200-tree depth-2 linear-leaf LightGBM over
  20 features on 100,000 rows, then ``_predict_raw_effects`` on those rows. No library
  decomposes linear leaves, so beside them stand their floors: the same RidgeCV fits alone and
  ``booster_.predict`` on the rows. The fit, its RidgeCV fits alone and those fits with
  scikit-learn's input checks skipped, as the fit runs them (the floor's, beside the model's
  dump), are timed in turn, seven times each (medians).

Targets: the fit at most 1.3x its RidgeCV fits, the raw effects at most 2x the prediction, the
leaf-table kernel at least 10x faster.

Run: THREADS=2 python benchmarks/bench_tree_linear.py
"""

import os
import time

import numpy as np

THREADS = int(os.environ.get("THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import sklearn  # noqa: E402
from lightgbm import LGBMRegressor  # noqa: E402
from sklearn.linear_model import RidgeCV  # noqa: E402

from _report import medians_in_turn, report  # noqa: E402
from vantor import _native  # noqa: E402
from vantor.testsuite.interpret.fanova.tree_linear import base  # noqa: E402
from vantor.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear  # noqa: E402


def _best(fn, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def bench_leaf_table():
    rng = np.random.default_rng(0)
    n, bins, channels = 5000, (256, 256), 3
    a = rng.integers(0, 257, size=(n, 2))
    b = rng.integers(0, 257, size=(n, 2))
    starts, stops = np.minimum(a, b), np.maximum(a, b)
    values = rng.normal(size=(n, channels))

    def reference():
        table = np.zeros(bins + (channels,))
        for start, stop, value in zip(starts, stops, values):
            table[start[0]:stop[0], start[1]:stop[1]] += value
        return table

    def ours():
        table = np.zeros(bins + (channels,))
        _native.leaf_table_add(table, starts, stops, values, THREADS)
        return table

    ours_t, ours_table = _best(ours)
    ref_t, ref_table = _best(reference)
    assert np.array_equal(ours_table, ref_table)
    print(f"leaf table, 256 x 256 cells, {n} leaves, {channels} channels, {THREADS} threads")
    print(f"  kernel {ours_t * 1000:8.1f} ms   NumPy slices {ref_t * 1000:8.1f} ms   speed-up {ref_t / ours_t:.1f}x")
    report("leaf-table kernel, speed-up over NumPy slices", ref_t / ours_t, 10.0, at_least=True,
           detail=f"kernel {ours_t * 1000:.1f} ms, NumPy {ref_t * 1000:.1f} ms")


def bench_lightgbm_fit():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(100000, 20))
    y = X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + X[:, 3] + rng.normal(scale=0.1, size=len(X))
    model = LGBMRegressor(linear_tree=True, max_depth=2, num_leaves=4, n_estimators=200, n_jobs=THREADS,
                          verbose=-1).fit(X, y)
    names, types = [f"x{j}" for j in range(20)], ["numerical"] * 20

    # Count the ridge fits and time them alone by recording their inputs.
    recorded = []
    real_ridge = base.RidgeCV

    class _Recording(real_ridge):
        def fit(self, design, response):
            recorded.append((design, response))
            return super().fit(design, response)

    base.RidgeCV = _Recording
    try:
        ex = InterpretLGBMLinear(model, names, types, sample_size=1000)
        ex.fit(X)
    finally:
        base.RidgeCV = real_ridge
    def unchecked_ridges():
        # The ridge fits as the fit runs them: scikit-learn's checks of their parameters and of
        # finiteness skipped on the finite arrays it made itself, the same arithmetic.
        with sklearn.config_context(skip_parameter_validation=True, assume_finite=True):
            return [RidgeCV().fit(d, r) for d, r in recorded]

    # Fits of a tenth of a second each: the fit, its ridge fits alone and those fits unchecked
    # (the floor's) are timed in turn, so that a change of the machine's load falls on all sides.
    fit_t, ridge_t, unchecked_t = medians_in_turn(
        [lambda: InterpretLGBMLinear(model, names, types, sample_size=1000).fit(X),
         lambda: [RidgeCV().fit(d, r) for d, r in recorded], unchecked_ridges], repeats=7)
    # The library's own part of the fit: its model dump, taken once a fit.
    dump_t = float(np.median([_best(model.booster_.dump_model, repeats=1)[0] for _ in range(7)]))
    raw_t, raw = _best(lambda: ex._predict_raw_effects(X))
    predict_t, predicted = _best(lambda: model.booster_.predict(X))
    print("InterpretLGBMLinear, 200 depth-2 trees, 20 features, 100000 rows")
    print(f"  fit with purification {fit_t:.2f} s; floor: its {len(recorded)} RidgeCV fits alone {ridge_t:.2f} s;"
          f" ratio {fit_t / ridge_t:.2f}")
    print(f"  _predict_raw_effects {raw_t:.2f} s; floor: booster_.predict {predict_t:.2f} s;"
          f" ratio {raw_t / predict_t:.2f}")
    print(f"  max |raw effects - predict| {np.abs(raw - predicted).max():.2e}")
    report("InterpretLGBMLinear.fit / its RidgeCV fits alone", fit_t / ridge_t, 1.3,
           detail=f"fit {fit_t * 1000:.0f} ms, {len(recorded)} RidgeCV fits {ridge_t * 1000:.0f} ms, floor: those with "
                  f"scikit-learn's input checks skipped {unchecked_t * 1000:.0f} ms and LightGBM's dump_model "
                  f"{dump_t * 1000:.1f} ms", floor=(unchecked_t + dump_t) / ridge_t)
    report("_predict_raw_effects / booster_.predict", raw_t / predict_t, 2.0,
           detail=f"{raw_t:.2f} s, predict {predict_t:.2f} s")

if __name__ == "__main__":
    bench_leaf_table()
    bench_lightgbm_fit()
