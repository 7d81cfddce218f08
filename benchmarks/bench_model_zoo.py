"""`ModelZoo.train_all` of the three boosting regressor wrappers against fitting the library
estimators directly and scoring MSE, MAE and R2 with scikit-learn on both splits.

200,000 x 20 rows (50,000 in the default run), 200 trees each. The ratio shows what the zoo's bookkeeping costs over the
bare libraries: the zoo reads both splits from the data set for every model, predicts each split
once for all its metrics as the direct path does, and after each fit predicts its first 256
training rows to check the fit predicts numbers; the breakdown prints the reads and one
prediction of both splits. The direct path and the zoo run in turn, three times each; the ratio
is of their medians.

The record of what a model was fitted on (made by every fit: its inputs' digests, its training
rows, its settings; completed by the zoo) and the checks that a model is what it was fitted on
(the settings check at each prediction, the state its logged scores hold for) are timed inside
`train_all`: at most 5 % of it.

Run: PYTHONPATH=src python benchmarks/bench_model_zoo.py
"""

import os
import time

import numpy as np
import pandas as pd

from _report import scratch_folder  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", scratch_folder("vantor-bench-mlflow-"))

from catboost import CatBoostRegressor  # noqa: E402
from lightgbm import LGBMRegressor  # noqa: E402
from sklearn import metrics  # noqa: E402
from xgboost import XGBRegressor  # noqa: E402

from _report import CallClock, report, sized  # noqa: E402
from vantor.data.base import DataSetBase  # noqa: E402
from vantor.models import LocalModelZoo, VtCatBoostRegressor, VtLGBMRegressor, VtXGBRegressor  # noqa: E402

# The zoo's extra reads and predictions grow with the rows as the fits do: the default run keeps
# a quarter of them.
N_ROWS, N_FEATURES, N_TREES, THREADS = sized(50_000, 200_000), 20, 200, 2
SETTINGS = {
    "xgb": (XGBRegressor, VtXGBRegressor, {"n_estimators": N_TREES, "max_depth": 2, "n_jobs": THREADS}),
    "lgbm": (LGBMRegressor, VtLGBMRegressor, {"n_estimators": N_TREES, "max_depth": 2, "n_jobs": THREADS,
                                              "verbose": -1}),
    "cat": (CatBoostRegressor, VtCatBoostRegressor, {"iterations": N_TREES, "depth": 2, "thread_count": THREADS,
                                                    "verbose": 0, "allow_writing_files": False}),
}


def _dataset():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(N_FEATURES)])
    frame["y"] = X[:, 0] * 2 + np.sin(X[:, 1]) + X[:, 2] * X[:, 3] + rng.normal(scale=0.3, size=N_ROWS)
    ds = DataSetBase(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


def _direct(ds):
    # A user reads the two splits once and predicts each split once per model.
    start = time.perf_counter()
    splits = {split: ds.get_X_y_data(split) for split in ("train", "test")}
    for library, _, params in SETTINGS.values():
        model = library(**params).fit(splits["train"][0], splits["train"][1])
        for X, y, _ in splits.values():
            prediction = model.predict(X)
            for metric in (metrics.mean_squared_error, metrics.mean_absolute_error, metrics.r2_score):
                metric(y, prediction)
    return time.perf_counter() - start


# Where the zoo's checks of what a model was fitted on are called from: module -> names.
CHECKS = {"vantor.models.local_model_zoo": ("record_fit", "scored_state"),
          "vantor.models.base": ("check_settings_unchanged", "note_fit")}
CHECK_CLOCK = CallClock()


def _zoo(ds):
    zoo = LocalModelZoo(ds, experiment_name="bench-zoo")
    for name, (_, wrapper, params) in SETTINGS.items():
        zoo.add_model(wrapper(name=name, **params))
    CHECK_CLOCK.seconds = 0.0
    start = time.perf_counter()
    zoo.train_all(silent=True)
    return time.perf_counter() - start, CHECK_CLOCK.seconds


def _overheads(ds):
    start = time.perf_counter()
    X = ds.get_X_y_data("train")[0]
    ds.get_X_y_data("test")
    reads = time.perf_counter() - start
    predictions = 0.0
    for library, _, params in SETTINGS.values():
        model = library(**params).fit(X[:20_000], ds.get_X_y_data("train")[1][:20_000])
        start = time.perf_counter()
        model.predict(X)
        predictions += (time.perf_counter() - start) * 1.25  # train rows plus a quarter for test
    return reads, predictions


def main():
    ds = _dataset()
    reads, predictions = _overheads(ds)
    CHECK_CLOCK.install_on(CHECKS)
    # The two paths in turn, three times each (medians): a change of the machine's load, which
    # the libraries' thread barriers feel at once, falls on both sides of the ratio.
    runs = {"direct": [], "zoo": []}
    for _ in range(3):
        runs["direct"].append(_direct(ds))
        runs["zoo"].append(_zoo(ds))
    direct = float(np.median(runs["direct"]))
    ours, checks = sorted(runs["zoo"])[1]
    print(f"train_all of 3 boosting wrappers, {N_ROWS} x {N_FEATURES}, {N_TREES} trees each")
    print(f"  direct fit + sklearn metrics: {direct:.2f} s")
    print(f"  ModelZoo.train_all:           {ours:.2f} s")
    print(f"  ratio (ours / direct): {ours / direct:.3f}  (target <= 1.1)")
    report("ModelZoo.train_all / direct fits and metrics", ours / direct, 1.1)
    report("ModelZoo.train_all: fitted-on checks / whole", checks / ours, 0.05,
           detail=f"checks {checks * 1e3:.1f} ms of {ours:.2f} s")
    print(f"  of which: split reads per model {reads:.2f} s, one prediction of both splits by all "
          f"three models {predictions:.2f} s (the zoo, as the direct path, predicts each split once per model)")


if __name__ == "__main__":
    main()
