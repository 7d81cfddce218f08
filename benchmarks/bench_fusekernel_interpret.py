"""Functional-ANOVA export of the public fused-kernel regressor, `interpret(ds)` on the eight
California-housing features, beside scikit-learn's `partial_dependence(model, X_ref, [j],
grid_resolution=30, method="brute")` for the eight main effects on the same 1,000 reference rows
(300 by default: each effect costs minutes at full size on two cores).
Target: at most the peer's time; rows per second of both printed.

Run: PYTHONPATH=src python benchmarks/bench_fusekernel_interpret.py
"""

import time

import numpy as np
from sklearn.inspection import partial_dependence

from _report import report, sized
from vantor.data.local_dataset import LocalDataSet
from vantor.data.utils.loading import load_builtin_data
from vantor.models.fusekernel.api import VtFuseKernelRegressor


REFERENCE_ROWS = sized(300, 1000)


def _best(fn, reps=sized(1, 2)):
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return min(out)


def main():
    frame = load_builtin_data("CaliforniaHousing")
    ds = LocalDataSet(name="housing")
    ds.load_dataframe(frame)
    ds.set_target(frame.columns[-1])
    ds.set_task_type("Regression")
    # The training rows are the reference.
    ds.set_random_split(test_ratio=1 - REFERENCE_ROWS / len(frame), random_state=0)
    X_ref, y, _ = ds.get_X_y_data("train")
    X_ref = np.asarray(X_ref, dtype=np.float64)
    model = VtFuseKernelRegressor().fit(X_ref, y)

    ours = _best(lambda: model.interpret(ds))
    peer = _best(lambda: [partial_dependence(model, X_ref, [j], grid_resolution=30, method="brute")
                          for j in range(X_ref.shape[1])])
    n = len(X_ref)
    print(f"interpret (8 main effects + stored pairs) on {n} rows: {ours:.2f} s "
          f"({n / ours:,.0f} rows/s); partial_dependence x8: {peer:.2f} s ({n / peer:,.0f} rows/s); "
          f"ratio {ours / peer:.2f}x (target <= 1x)")
    report("fused kernel interpret / partial_dependence x8", ours / peer, 1.0)


if __name__ == "__main__":
    main()
