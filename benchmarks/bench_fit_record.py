"""What the fit record costs at 1e5 x 20: recording a fit inside the zoo's training, and the first
check of a fresh load of the same rows inside its accuracy table.

100,000 x 20 normal rows, a binary target, split 80/20; a 10-tree XGBoost classifier of depth 2
trained by the model zoo. Targets:

- recording what the model was fitted on (its inputs' digests, its training rows by position
  and by content, its settings) under 2 % of the zoo's training of it;
- the checks that the model is what it was fitted on, at the first accuracy table of a data set
  loaded anew from the same frame (a new identity: its "test" rows are compared with the
  training rows by content), under 10 % of that table; at 1e6 rows too in a full run
  (`VANTOR_BENCH_FULL=1`), the model trained there once;
- the record adds at most 2 bytes a training row to the pickled model, its names and digests
  included.

Measured on a loaded 15-core machine: recording 7.1 ms of a 0.52 s training (1.4 %, where the
NumPy keys took 12.6 ms of 0.61 s), the first check 5.5 ms of a 123 ms table (4.5 %, where it
took 15.3 ms of 126). Pinned to two cores of it (`taskset -c 8,9`), the record adds 154,829 bytes to
the pickled model for 80,000 training rows (1.94 a row), and at 1e6 the first check takes 25.0 ms
of a 566 ms table (4.4 %).

Run: PYTHONPATH=src python benchmarks/bench_fit_record.py   (best of 5 trainings, median of 5 tables;
VANTOR_BENCH_FULL=1: of 9, and the check at 1e6 too)
"""

import atexit
import os
import pickle
import shutil
import statistics
import tempfile
import time

import numpy as np
import pandas as pd

if "MLFLOW_HOME" not in os.environ:
    # A store of the run's own, removed when it ends (the processes it starts inherit it).
    os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="bench-fit-record-")
    atexit.register(shutil.rmtree, os.environ["MLFLOW_HOME"], ignore_errors=True)

import vantor  # noqa: E402
from _report import CallClock, report, sized  # noqa: E402
from vantor.models import LocalModelZoo, VtXGBClassifier  # noqa: E402

N_ROWS, N_FEATURES, REPEATS = 100_000, 20, sized(5, 9)
# The sizes of the first check: the full run adds a data set ten times larger.
CHECKED_ROWS = sized({"1e5": N_ROWS}, {"1e5": N_ROWS, "1e6": 1_000_000})
# What records a fit, and where the checks of what a model was fitted on are called from.
RECORDING = {"vantor.models.base": ("note_fit",), "vantor.models.local_model_zoo": ("record_fit",)}
CHECKS = {"vantor.testsuite.base": ("check_fitted_on_all",), "vantor.testsuite.interpret.base": ("check_fitted_on",),
          "vantor.models.base": ("check_settings_unchanged",)}


def _frame(n_rows=N_ROWS):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n_rows, N_FEATURES))
    frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(N_FEATURES)])
    frame["y"] = (X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=n_rows) > 0).astype(int)
    return frame


def _dataset(frame):
    ds = vantor.DataSet(name="bench-fit-record")
    ds.load_dataframe(frame.copy())
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    return ds


def recording_share(zoo, name, repeats):
    """(seconds spent recording, seconds of the training) of the zoo's training of the model
    `name` whose share is the smallest of `repeats` trainings (the least disturbed by other work)."""
    clock = CallClock()
    clock.install_on(RECORDING)
    shares = []
    for _ in range(repeats):
        clock.seconds = 0.0
        start = time.perf_counter()
        zoo.train(name)
        shares.append((clock.seconds, time.perf_counter() - start))
    return min(shares, key=lambda pair: pair[0] / pair[1])


def record_bytes(model):
    """The bytes the record of what `model` was fitted on adds to the pickled model."""
    bare = pickle.loads(pickle.dumps(model))
    del bare.__dict__["fitted_on_"]
    return len(pickle.dumps(model)) - len(pickle.dumps(bare))


def _trained_zoo(ds):
    zoo = LocalModelZoo(ds, experiment_name="bench-fit-record")
    zoo.add_model(VtXGBClassifier(max_depth=2, n_estimators=10, random_state=0, name="xgb"))
    zoo.train("xgb")  # first-use costs outside the timing
    return zoo


def recording(ds):
    zoo = _trained_zoo(ds)
    recorded, whole = recording_share(zoo, "xgb", REPEATS)
    report("recording the fit / 10-tree zoo training at 1e5 x 20", recorded / whole, 0.02,
           detail=f"recording {recorded * 1e3:.2f} ms of {whole:.4f} s")
    model = zoo.get_model("xgb")
    grown, trained = record_bytes(model), len(ds.train_idx)
    report("pickled record: bytes a training row at 1e5", grown / trained, 2.0,
           detail=f"{grown} bytes for {trained} training rows")
    return model


def first_check(frame, model, size):
    checks = CallClock()
    checks.install_on(CHECKS)
    vantor.TestSuite(_dataset(frame), model).diagnose_accuracy_table()  # first-use costs
    found = []
    for _ in range(REPEATS):
        ds = _dataset(frame)
        ts = vantor.TestSuite(ds, model)
        checks.seconds = 0.0
        start = time.perf_counter()
        ts.diagnose_accuracy_table()
        found.append((checks.seconds, time.perf_counter() - start))
    checked = statistics.median(pair[0] for pair in found)
    whole = statistics.median(pair[1] for pair in found)
    report(f"first fitted-on check of a fresh load / its accuracy table at {size}", checked / whole, 0.10,
           detail=f"checks {checked * 1e3:.2f} ms of {whole:.4f} s")


def main():
    for size, n_rows in CHECKED_ROWS.items():
        frame = _frame(n_rows)
        ds = _dataset(frame)
        model = recording(ds) if n_rows == N_ROWS else _trained_zoo(ds).get_model("xgb")
        first_check(frame, model, size)


if __name__ == "__main__":
    main()
