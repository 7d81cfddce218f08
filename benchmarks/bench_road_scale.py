"""The main road on a large table: each step beside the arithmetic it cannot do without.

A frame of 20 float columns, a text column and a 0/1 target (1e4 and 1e5 rows in the default
run, which `make bench` runs beside every other benchmark within half an hour on two cores; 1e6
and 1e7 with FULL=1; half train, half test) goes down the road: load, summary,
register, loading the registered set in a new process, a 50-tree XGBoost fit, the drift test
(PSI and KS), and six tests of the suite. Each test is timed against its arithmetic: the
model's predictions it needs (once per split) plus scikit-learn's metrics and curves for that
test, on the same rows; the drift test against ten-bucket NumPy histograms (PSI) or SciPy's
`ks_2samp` (KS) of every column; the new-process load against a new process that imports pandas
and reads the same frame from a Parquet file. The comparisons (10,000 rows, four models,
GAMI-Net among them) are timed against the sum of their models' single tests.

Each size runs in a process of its own, which a full run limits to 10 GB of address space
(the limit a bank's validation server gives such a job, whose OpenMP and OpenBLAS pools are
sized to the threads it runs on); after a small road has made every
import, the growth of its peak resident size over the road's steps (the caller's frame dropped
once loaded, as a caller of a large table does) is divided by the frame's size. The arithmetic
is timed after that, on copies of its own. How each step's time grows from the smaller size to
the larger is printed too (ten times the rows may cost at most twelve times the time).

Targets: accuracy table <= 1.5x its arithmetic, every other test <= 2x; drift PSI <= 3x, KS <= 2x;
the new-process load <= 3x; a comparison <= 1.2x the sum of its models' single tests; peak
memory <= 4x the frame.

The drift test alone, at 1e4, 1e5 and 1e6 rows (1e7 with FULL=1), on one normal float column,
twenty, and four tied integer-coded columns (values 0 to 11, as survey codes are), each with the
0/1 target it compares too: PSI <= 3x ten-bucket NumPy histograms of every column, KS <= 2x
`ks_2samp` of every column, both <= 10x at 1e4 rows.

The notebook-style road at 5e5 rows (1e7 with FULL=1), as a notebook goes down it: the
20-float-column frame and the train arrays the model was fitted on kept by the caller, one
suite for every test and every result it keeps, then the drift test, a registration and the
registered set loaded in a new process beside it. Both processes together run inside a 10 GiB
resident bound (watched, the road stopped when they pass it). The notebook's peak resident
growth (from before the frame was made) <= 4x the frame, the drift test's own peak <= 0.5x the
frame, and at least 1.5 GB of the bound to spare at the two processes' joint peak.

Run: PYTHONPATH=src python benchmarks/bench_road_scale.py   (FULL=1 for 1e6 and 1e7 rows)
"""

import compileall
import gc
import importlib.util
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from _peer_scores import histogram_psi
from _report import FULL as _FULL
from _report import medians_in_turn, paired_median_times, report

# FULL=1 as `make bench FULL=1` sets it, or given to this script alone.
FULL = _FULL or os.environ.get("FULL", "") not in ("", "0")


def sized(default, full):
    return full if FULL else default


SIZES = sized([10_000, 100_000], [1_000_000, 10_000_000])
DRIFT_SIZES = sized([10_000, 100_000, 1_000_000], [10_000, 100_000, 1_000_000, 10_000_000])
# name: (columns, kind of values)
DRIFT_SHAPES = {"one float column": (1, "float"), "twenty float columns": (20, "float"),
                "four tied integer columns": (4, "tied")}
# Below this many rows the drift test's fixed costs count for more: its targets are wider there.
DRIFT_SMALL = 10_000
DRIFT_SMALL_TARGET = 10.0
# The default run's notebook is half a million rows: its rows are memory's, whose ratios hold from
# there on (the drift test's own peak has a part of about 35 MB whatever the rows, 0.16 of a
# frame of 1e6 rows and 0.33 of one of 5e5), and the road at 1e6 took 20 s of the run.
NOTEBOOK_SIZE = sized(500_000, 10_000_000)
NOTEBOOK_PEAK_TARGET = 4.0
NOTEBOOK_DRIFT_TARGET = 0.5
NOTEBOOK_SPARE_TARGET = 1.5 * 2**30
# The smallest frame whose peak memory is held to its target: below it the road's fixed
# allocations outweigh the frame.
MEMORY_FROM = 100_000
# The address space a full run's road may take.
ADDRESS_SPACE = 10 * 2**30
# The resident memory the notebook road and the process loading its registered set may take together.
RESIDENT_BOUND = 10 * 2**30
N_FLOATS = 20
N_COMPARE = 10_000
# A model of the road's tests: its predictions are the arithmetic every test needs.
XGB = {"n_estimators": 50, "max_depth": 4, "learning_rate": 0.3, "random_state": 0}


def frame_of(n_rows, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, N_FLOATS))
    logit = X[:, 0] - 0.8 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + 0.3 * rng.normal(size=n_rows)
    frame = pd.DataFrame(X, columns=[f"f{i}" for i in range(N_FLOATS)])
    frame["segment"] = np.array(["north", "south", "east", "west"])[rng.integers(0, 4, n_rows)]
    frame["target"] = (logit > 0).astype(int)
    return frame


def data_set(frame, name="road", inactive=("segment",), split=True):
    import vantor

    ds = vantor.DataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("target")
    ds.set_task_type("Classification")
    if inactive:
        ds.set_inactive_features(list(inactive))
    if split:
        ds.set_random_split(test_ratio=0.5, random_state=0)
    return ds


def settle():
    """Collect, then move every object left (the imports' and first calls', some 270,000) out of
    the collector's passes: each collection before a timed call then walks only what was made
    since, 2 us where it walked the whole heap in 0.11 s (about 40 s of this script's run on two
    cores). What the timed calls do is the same; the objects stay alive and tracked."""
    gc.collect()
    gc.freeze()


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


# -- the arithmetic of each test: predictions once per split, then scikit-learn -------------------------

def _metrics(y, proba):
    from sklearn.metrics import (accuracy_score, brier_score_loss, confusion_matrix, f1_score, log_loss,
                                 precision_recall_curve, precision_score, recall_score, roc_auc_score, roc_curve)

    label = (proba >= 0.5).astype(float)
    roc_auc_score(y, proba), log_loss(y, proba, labels=[0, 1]), brier_score_loss(y, proba)
    accuracy_score(y, label), f1_score(y, label), precision_score(y, label), recall_score(y, label)
    roc_curve(y, proba), precision_recall_curve(y, proba), confusion_matrix(y, label)


def _segments_auc(y, proba, column, bins=10):
    """The split's AUC (the threshold of weak segments) and that of each of `bins` equal-width segments."""
    from sklearn.metrics import roc_auc_score

    roc_auc_score(y, proba)

    edges = np.linspace(column.min(), column.max(), bins + 1)
    segment = np.clip(np.searchsorted(edges, column, side="right") - 1, 0, bins - 1)
    for s in range(bins):
        rows = segment == s
        if 0 < y[rows].sum() < rows.sum():
            roc_auc_score(y[rows], proba[rows])


def arithmetic(name, booster, splits):
    """The bare work of test `name`: (X, y) per split given, the booster's probabilities computed here."""
    from sklearn.metrics import roc_auc_score
    from sklearn.model_selection import train_test_split

    (X_train, y_train), (X_test, y_test) = splits["train"], splits["test"]
    p_test = booster.predict_proba(X_test)[:, 1]
    if name == "accuracy table":
        p_train = booster.predict_proba(X_train)[:, 1]
        _metrics(y_train, p_train)
        _metrics(y_test, p_test)
    elif name == "slicing accuracy":
        _segments_auc(y_test, p_test, X_test[:, 0])
    elif name == "slicing overfit":
        p_train = booster.predict_proba(X_train)[:, 1]
        _segments_auc(y_train, p_train, X_train[:, 0])
        _segments_auc(y_test, p_test, X_test[:, 0])
    elif name == "robustness":
        rng = np.random.default_rng(0)
        roc_auc_score(y_test, p_test)
        scale = 0.1 * X_test.std(axis=0, ddof=1)
        for _ in range(10):
            # In place: one array of the split's size, not three.
            noisy = rng.normal(size=X_test.shape)
            noisy *= scale
            noisy += X_test
            roc_auc_score(y_test, booster.predict_proba(noisy)[:, 1])
            del noisy
    elif name == "reliability":
        from sklearn.calibration import calibration_curve

        cal, ev = train_test_split(np.arange(len(y_test)), test_size=0.5, random_state=0)
        quantile = np.quantile(np.abs(y_test[cal] - p_test[cal]), 0.9)
        np.abs(y_test[ev] - p_test[ev]) <= quantile
        calibration_curve(y_test[ev], p_test[ev], n_bins=10)
    elif name == "resilience":
        order = np.argsort(-np.abs(y_test - p_test))
        for share in np.linspace(0.1, 1.0, 10):
            rows = order[: max(2, int(share * len(order)))]
            if 0 < y_test[rows].sum() < len(rows):
                roc_auc_score(y_test[rows], p_test[rows])


TESTS = {
    "accuracy table": (lambda ts: ts.diagnose_accuracy_table(), 1.5),
    "slicing accuracy": (lambda ts: ts.diagnose_slicing_accuracy(features="f0"), 2.0),
    "slicing overfit": (lambda ts: ts.diagnose_slicing_overfit(features="f0"), 2.0),
    "robustness": (lambda ts: ts.diagnose_robustness(), 2.0),
    "reliability": (lambda ts: ts.diagnose_reliability(), 2.0),
    "resilience": (lambda ts: ts.diagnose_resilience(), 2.0),
}
DRIFT = {"drift PSI": ("PSI", 3.0, "ten NumPy histograms per column"), "drift KS": ("KS", 2.0, "ks_2samp per column")}
NEW_PROCESS_TARGET = 3.0
# Rounds of the new processes of the load's row (ours, the Parquet read's and its floor's in turn).
NEW_PROCESS_ROUNDS = 3
# A new process that loads the registered set, and the one that reads the same frame from Parquet.
LOAD_CHILD = "import vantor; ds = vantor.DataSet(); ds.load_registered_data('road')"
PARQUET_CHILD = "import sys, pandas as pd; pd.read_parquet(sys.argv[1])"
# The bound of the load: the package's entry loads PyTorch (most of a second) and its data sets
# are pandas frames, so no new process that imports the package and loads a set is faster than
# one importing PyTorch and pandas, with the cyclic collector kept out of the imports and the
# exit as the package keeps it (a plain `import torch` beside it takes about half a second more).
# The file's read is left out of the bound: the package reads its own store, not the Parquet
# file, and faster than pandas reads that (a bound with pandas' read in it was beaten at 10,000
# rows once the package's modules were compiled ahead).
TORCH_PANDAS_CHILD = "import gc; gc.disable(); import torch, pandas; gc.freeze()"


def drift_arithmetic(metric, splits):
    from scipy.stats import ks_2samp

    (X_train, y_train), (X_test, y_test) = splits["train"], splits["test"]
    pairs = [(X_train[:, i], X_test[:, i]) for i in range(X_train.shape[1])] + [(y_train, y_test)]
    for a, b in pairs:
        histogram_psi(a, b) if metric == "PSI" else ks_2samp(a, b)


def drift_reads_and_sorts(ds):
    """What the PSI drift test cannot do without, as NumPy does it: every compared column's rows
    of both splits read from the data set's own frame (`take`), and the samples of a float column
    sorted (its ranks among the pooled values need their order; whole numbers are counted
    instead). The split's row positions are found before, outside the time."""
    frame = ds._frame
    splits = [np.asarray(ds.train_idx, dtype=np.intp), np.asarray(ds.test_idx, dtype=np.intp)]
    columns = [frame[name].to_numpy() for name in [*ds.feature_names, ds.target_feature_name]]

    def run():
        for values in columns:
            for rows in splits:
                sample = values.take(rows)
                if sample.dtype.kind == "f":
                    sample.sort()

    return run


# What bounds each step's row that has a floor, printed beside it.
FLOOR_DETAILS = {
    "new-process load": "a new process importing PyTorch, which the package's entry loads, and pandas, the "
                        "collector paused",
    "drift PSI": "each column's rows of both splits read from the data set's frame and the float ones sorted "
                 "(NumPy's take and sort)",
}


def new_process_seconds(code, *args, aborts=0):
    """Seconds of a new process running `code`; one that aborts (SIGABRT) is run again, up to
    `aborts` times."""
    for attempt in range(aborts + 1):
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-c", code, *args], env=os.environ)
        if done.returncode != -signal.SIGABRT or attempt == aborts:
            done.check_returncode()
            return time.perf_counter() - start
        print(f"a new process aborted (attempt {attempt + 1}): run again", file=sys.stderr, flush=True)


def road(n_rows, repeats=1, measure=None, warm_up=False):
    """Seconds of every step of the road at `n_rows`, the seconds of each step's arithmetic, the
    frame's size, and what `measure` returns, called right after the package's steps (before any
    arithmetic makes copies of its own). With `repeats` > 1 each test and its arithmetic are
    then timed `repeats` times more, called in turn, and their medians kept.

    `warm_up`: the road only makes this process's imports and first calls, its times and memory
    read by nobody: no collection before each step and each timed call (a full pass over a heap of
    every module loaded, 0.2 s each on two cores, 4 s of the road at 2,000 rows), and no new
    process (which warms nothing here)."""
    import vantor
    from vantor.models import VtXGBClassifier

    times, bare, failed = {}, {}, {}
    collect = (lambda: None) if warm_up else gc.collect

    def step(name, run):
        """Time one step from a collected heap (the collector's debt left by the steps before is
        not charged to it); a step that runs out of memory is recorded and the road goes on."""
        collect()
        try:
            times[name], out = timed(run)
            return out
        except (MemoryError, subprocess.CalledProcessError) as error:
            times[name], failed[name] = None, f"{type(error).__name__}: {error}"[:300]
            return None

    frame = frame_of(n_rows)
    size = int(frame.memory_usage(deep=True).sum())
    ds = step("load", lambda: data_set(frame))
    # The caller's frame goes once loaded: the data set holds what the road reads.
    del frame
    step("summary", lambda: ds.summary())
    step("register", lambda: ds.register(override=True))
    if "register" not in failed and not warm_up and FULL:
        # Timed here too where the address-space limit may end the process in the arithmetic
        # below, before the rounds that time it beside its Parquet read: the row then keeps this.
        # Elsewhere the rounds alone time it (a process here would add 1.5 s a size).
        step("new-process load", lambda: new_process_seconds(LOAD_CHILD))
    X_train, y_train, _ = ds.get_X_y_data("train")
    model = step("fit", lambda: VtXGBClassifier(**XGB).fit(X_train, y_train))
    del X_train, y_train
    for name, (metric, _, _) in DRIFT.items():
        step(name, lambda: ds.data_drift_test(distance_metric=metric))
    for name, (run, _) in TESTS.items():
        # A fresh suite each time: a suite keeps the results it computed.
        step(name, lambda: run(vantor.TestSuite(ds, model)))
    measured = None if measure is None else measure(times, failed, size)

    # The arithmetic, on copies of its own: XGBoost itself, beside the wrapper the tests call.
    booster = model.estimator
    splits = {}
    for split in ("train", "test"):
        X, y, _ = ds.get_X_y_data(split)
        splits[split] = (np.asarray(X, dtype=float), np.ravel(y).astype(float))
    del X, y
    for name, (metric, _, _) in DRIFT.items():
        if repeats > 1 and name not in failed:
            # As the tests below: the medians of runs of the test and its arithmetic called in turn,
            # and the PSI's reads and sorts (its floor) between them.
            calls = [lambda: ds.data_drift_test(distance_metric=metric), lambda: drift_arithmetic(metric, splits)]
            if metric == "PSI":
                calls.append(drift_reads_and_sorts(ds))
            times[name], bare[name], *floor = medians_in_turn(calls, repeats, collect)
            if floor:
                bare[name + " floor"] = floor[0]
            continue
        collect()
        try:
            bare[name], _ = timed(lambda: drift_arithmetic(metric, splits))
        except MemoryError as error:
            failed[name + " arithmetic"] = f"{type(error).__name__}: {error}"[:300]
    for name, (run, _) in TESTS.items():
        if name in failed:
            continue
        if repeats > 1:
            # The medians of runs of the test and its arithmetic called in turn, from a collected heap.
            times[name], bare[name] = paired_median_times(lambda: run(vantor.TestSuite(ds, model)),
                                                          lambda: arithmetic(name, booster, splits), repeats,
                                                          prepare=collect)
        else:
            collect()
            try:
                bare[name], _ = timed(lambda: arithmetic(name, booster, splits))
            except MemoryError as error:
                failed[name + " arithmetic"] = f"{type(error).__name__}: {error}"[:300]
    del splits
    with tempfile.TemporaryDirectory(prefix="vantor-bench-parquet-") as folder:
        path = os.path.join(folder, "road.parquet")
        try:
            ds.raw_data.to_parquet(path)
            # pandas' Parquet read on pyarrow 26 aborts at interpreter exit now and then, after its
            # read ("terminate called without an active exception"; 12 of 230 processes on two
            # cores): such a run is run again.
            if not warm_up:
                # The three processes in turn, three rounds of them at every size, so that a busy
                # moment of the machine falls on each side alike; the medians are kept (the
                # package's own from these rounds, any in the road above aside). A process
                # takes a second or more, its time the imports' more than the rows': the seven
                # rounds the tests take at 10,000 rows would add 13 s to the run (the medians of
                # three stayed within a few per cent of those of seven).
                rounds = {"ours": [], "plain": [], "floor": []}
                for _ in range(NEW_PROCESS_ROUNDS):
                    if "new-process load" not in failed:
                        rounds["ours"].append(new_process_seconds(LOAD_CHILD))
                    rounds["plain"].append(new_process_seconds(PARQUET_CHILD, path, aborts=3))
                    # A bound: a new process importing PyTorch and pandas.
                    rounds["floor"].append(new_process_seconds(TORCH_PANDAS_CHILD))
                if rounds["ours"]:
                    times["new-process load"] = statistics.median(rounds["ours"])
                bare["new-process load"] = statistics.median(rounds["plain"])
                bare["new-process load floor"] = statistics.median(rounds["floor"])
        except (MemoryError, subprocess.CalledProcessError) as error:
            failed["new-process load arithmetic"] = f"{type(error).__name__}: {error}"[:300]
    return times, bare, failed, size, measured


# -- one size in a process of its own ---------------------------------------------------------------

def _resident_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _size_child(n_rows, repeats, limit):
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    # The imports and first calls of every step (MLflow's among them) are made on a small road
    # first: the growth measured is the road's own, that grows with the rows.
    road(2000, warm_up=True)
    settle()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak resident size starts again from the current size
    before = _resident_kb("VmRSS")
    def measure(times, failed, size):
        growth = (_resident_kb("VmHWM") - before) * 1024
        # The package's steps are printed at once: the arithmetic after them, on copies of its
        # own, may meet the address-space limit that the road kept within.
        print("steps " + json.dumps({"times": dict(times), "failed": dict(failed), "frame": size, "growth": growth,
                                     "peak_address_space": _resident_kb("VmPeak") * 1024}), flush=True)
        return growth

    times, bare, failed, size, growth = road(n_rows, repeats, measure=measure)
    print(json.dumps({"times": times, "bare": bare, "failed": failed, "frame": size, "growth": growth,
                      "peak_address_space": _resident_kb("VmPeak") * 1024}))


def size_run(n_rows, repeats, limit):
    env = dict(os.environ)
    if limit:
        # As a job of a few threads under an address-space limit is run: the native libraries'
        # pools sized to the threads it uses (each pool thread of OpenBLAS reserves its buffers,
        # used or not), not to the machine's cores.
        from vantor.utils.threads import thread_count

        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            env.setdefault(name, str(thread_count()))
    out = subprocess.run([sys.executable, __file__, "--size", str(n_rows), str(repeats), str(limit)],
                         stdout=subprocess.PIPE, text=True, env=env)
    lines = out.stdout.strip().splitlines()
    if out.returncode == 0:
        return json.loads(lines[-1])
    # The process ended after the package's steps: theirs stand, the arithmetic's are missing.
    steps = [line for line in lines if line.startswith("steps ")]
    if not steps:
        raise RuntimeError(f"the road at {n_rows:,} rows ended with status {out.returncode}")
    row = json.loads(steps[-1][len("steps "):])
    row["bare"] = {}
    row["failed"]["arithmetic"] = f"the process ended with status {out.returncode}"
    return row


# -- the drift test alone: one column, twenty, tied integer codes -----------------------------------

def drift_set(n_rows, columns, kind, seed=0):
    rng = np.random.default_rng(seed)
    if kind == "float":
        values = rng.normal(size=(n_rows, columns))
    else:
        values = rng.integers(0, 12, size=(n_rows, columns))
    frame = pd.DataFrame(values, columns=[f"f{i}" for i in range(columns)])
    frame["target"] = (rng.random(n_rows) < 0.3).astype(int)
    return data_set(frame, name="drift", inactive=())


def _drift_child(sizes):
    """Every shape's drift ratios at each of `sizes` (row counts, smallest first), printed as one
    JSON line a size as each is done. The sizes share one process, its imports and first calls
    made once: each size's sets are dropped and collected before the next's are made."""
    # The imports and first calls made on a small set, then kept out of the collections.
    warm = drift_set(1000, 1, "float")
    for metric, _, _ in DRIFT.values():
        warm.data_drift_test(distance_metric=metric)
    del warm
    settle()
    for n_rows in sizes:
        rows = {}
        repeats = 5 if n_rows <= 100_000 else (3 if n_rows < 10_000_000 else 1)
        for shape, (columns, kind) in DRIFT_SHAPES.items():
            ds = drift_set(n_rows, columns, kind)
            splits = {}
            for split in ("train", "test"):
                X, y, _ = ds.get_X_y_data(split)
                splits[split] = (np.asarray(X, dtype=float), np.ravel(y).astype(float))
            del X, y
            ds.data_drift_test()  # the first call's imports are not the test's
            for name, (metric, _, _) in DRIFT.items():
                # The test and its arithmetic in turn, the PSI's reads and sorts (its floor) between them.
                calls = [lambda: ds.data_drift_test(distance_metric=metric), lambda: drift_arithmetic(metric, splits)]
                if metric == "PSI":
                    calls.append(drift_reads_and_sorts(ds))
                rows[f"{shape}|{name}"] = medians_in_turn(calls, repeats, gc.collect)
            del ds, splits
            gc.collect()
        print(f"size {n_rows} " + json.dumps(rows), flush=True)


# The drift sizes of one process: those below ten million rows share one (each further process
# would import the package and make its first calls again, 1.5 s on two cores); ten million has
# one of its own.
DRIFT_SHARED_BELOW = 10_000_000


def drift_ratios():
    groups = [[n_rows for n_rows in DRIFT_SIZES if n_rows < DRIFT_SHARED_BELOW]]
    groups += [[n_rows] for n_rows in DRIFT_SIZES if n_rows >= DRIFT_SHARED_BELOW]
    for sizes in filter(None, groups):
        out = subprocess.run([sys.executable, __file__, "--drift", *map(str, sizes)], stdout=subprocess.PIPE,
                             text=True)
        done = {}
        for line in out.stdout.splitlines():
            if line.startswith("size "):
                n_rows, row = line[len("size "):].split(" ", 1)
                done[int(n_rows)] = json.loads(row)
        for n_rows in sizes:
            if n_rows not in done:
                report(f"drift alone, {n_rows:,} rows: ended with status {out.returncode}", float("inf"), 0.0)
                continue
            for key, (ours, bare, *floor) in done[n_rows].items():
                shape, name = key.split("|")
                _, target, peer = DRIFT[name]
                target = DRIFT_SMALL_TARGET if n_rows <= DRIFT_SMALL else target
                detail = f"ours {ours * 1e3:.1f} ms, arithmetic {bare * 1e3:.1f} ms"
                if floor:
                    detail += f"; floor {floor[0] / bare:.3g}: {FLOOR_DETAILS[name]}, {floor[0] * 1e3:.2f} ms"
                report(f"{name} alone, {shape}, {n_rows:,} rows / {peer}", ours / bare, target, detail=detail,
                       floor=floor[0] / bare if floor else None)


# -- the notebook-style road: the frame kept, one suite -------------------------------------------------

# A new process loading the registered set, printing its own peak resident size (bytes).
# (Its own high-water mark: `ru_maxrss` keeps the forked parent's across the exec.)
NOTEBOOK_LOAD_CHILD = ("import vantor; ds = vantor.DataSet(); ds.load_registered_data('road'); "
                       "print(next(int(line.split()[1]) * 1024 for line in open('/proc/self/status') "
                       "if line.startswith('VmHWM:')))")


def _notebook_child(n_rows):
    """The road as a notebook goes down it, printed as one JSON line: the process's peak resident
    growth from before the frame is made, each step's own peak growth, and the second process's
    peak resident size."""
    import vantor
    from vantor.models import VtXGBClassifier

    road(2000, warm_up=True)  # every import and first call made
    settle()
    base = _resident_kb("VmRSS")
    steps = {}

    def step(name, run):
        gc.collect()
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        before, cpu = _resident_kb("VmRSS"), time.process_time()
        out = run()
        seconds[name] = time.process_time() - cpu
        steps[name] = (_resident_kb("VmHWM") - before) * 1024
        kept[name] = (_resident_kb("VmRSS") - before) * 1024
        peak[0] = max(peak[0], _resident_kb("VmHWM"))
        print("step " + json.dumps({name: steps[name]}), flush=True)
        return out

    peak, kept, seconds = [base], {}, {}
    frame = step("frame", lambda: frame_of(n_rows))
    size = int(frame.memory_usage(deep=True).sum())
    ds = step("load", lambda: data_set(frame, split=False))
    step("split", lambda: ds.set_random_split(test_ratio=0.5, random_state=0))
    step("summary", lambda: ds.summary())
    # The caller keeps the arrays its model was fitted on, as a notebook's variables do.
    X_train, y_train, _ = ds.get_X_y_data("train")
    model = step("fit", lambda: VtXGBClassifier(**XGB).fit(X_train, y_train))
    ts = vantor.TestSuite(ds, model)
    for name, (run, _) in TESTS.items():
        step(name, lambda: run(ts))
    for name, (metric, _, _) in DRIFT.items():
        step(name, lambda: ds.data_drift_test(distance_metric=metric))
    step("register", lambda: ds.register(override=True))
    loaded = step("new-process load", lambda: subprocess.run([sys.executable, "-c", NOTEBOOK_LOAD_CHILD],
                                                             stdout=subprocess.PIPE, text=True, check=True))
    print(json.dumps({"frame": size, "peak": (peak[0] - base) * 1024, "steps": steps, "kept": kept, "cpu": seconds,
                      "child_peak": int(loaded.stdout.strip().splitlines()[-1]), "held": _resident_kb("VmRSS") * 1024}))


def _tree_resident(pid):
    """The resident bytes of process `pid` and of every process under it."""
    total, stack = 0, [pid]
    while stack:
        current = stack.pop()
        try:
            with open(f"/proc/{current}/status") as status:
                total += next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) * 1024
            with open(f"/proc/{current}/task/{current}/children") as children:
                stack.extend(int(child) for child in children.read().split())
        except (OSError, StopIteration):
            continue  # ended meanwhile
    return total


def watched(command, bound, env):
    """Run `command`, its resident size and its children's summed every 20 ms; the whole group is
    stopped when the sum passes `bound`. Returns (return code, stdout, the largest sum seen)."""
    with tempfile.TemporaryFile(mode="w+") as out:
        process = subprocess.Popen(command, stdout=out, text=True, env=env, start_new_session=True)
        largest = 0
        try:
            while process.poll() is None:
                largest = max(largest, _tree_resident(process.pid))
                if largest > bound:
                    break
                time.sleep(0.02)
        finally:
            # Past the bound, or this process interrupted: the road's group goes with it.
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        out.seek(0)
        return process.returncode, out.read(), largest


def notebook_road():
    bound = RESIDENT_BOUND
    env = dict(os.environ)
    from vantor.utils.threads import thread_count

    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        env.setdefault(name, str(thread_count()))
    code, stdout, largest = watched([sys.executable, __file__, "--notebook", str(NOTEBOOK_SIZE)], bound, env)
    lines = stdout.strip().splitlines()
    label = f"notebook road, {NOTEBOOK_SIZE:,} rows"
    if code != 0:
        done = [line[len("step "):] for line in lines if line.startswith("step ")]
        report(f"{label}: ended with status {code} after {', '.join(done) or 'no step'}, both processes at "
               f"{largest / 2**30:.2f} GiB of {bound / 2**30:.0f} GiB", float("inf"), 0.0)
        return
    row = json.loads(lines[-1])
    frame = row["frame"]
    report(f"{label}: peak / the frame", row["peak"] / frame, NOTEBOOK_PEAK_TARGET,
           detail=f"peak growth {row['peak'] / 2**30:.2f} GB, frame {frame / 2**30:.2f} GB")
    # The results the suite keeps (every test's value, in arrays until it is read) are the caller's to drop.
    results = sum(max(row["kept"][name], 0) for name in TESTS)
    report(f"{label}: peak less the results the suite keeps / the frame", (row["peak"] - results) / frame, None,
           detail=f"results kept {results / 2**30:.2f} GB")
    drift = max(row["steps"][name] for name in DRIFT)
    report(f"{label}: the drift test's peak / the frame", drift / frame, NOTEBOOK_DRIFT_TARGET,
           detail=f"{drift / 2**20:.0f} MB")
    report(f"{label}: spare memory of the {bound / 2**30:.0f} GiB bound, both processes (GB)",
           (bound - largest) / 2**30, NOTEBOOK_SPARE_TARGET / 2**30, at_least=True,
           detail=f"both at most {largest / 2**30:.2f} GiB; the loading process's peak "
                  f"{row['child_peak'] / 2**30:.2f} GiB beside the notebook's {row['held'] / 2**30:.2f} GiB")
    for name, growth in row["steps"].items():
        report(f"notebook road {name}, {NOTEBOOK_SIZE:,} rows: peak growth / the frame", growth / frame, None,
               detail=f"{growth / 2**20:.0f} MB, kept {row['kept'][name] / 2**20:.0f} MB, "
                      f"{row['cpu'][name]:.2f} CPU s")


# -- comparisons: four models on 10,000 rows --------------------------------------------------------

def comparisons():
    import vantor
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    from vantor.models import VtGAMINetClassifier, VtSKLearnClassifier, VtXGBClassifier

    ds = data_set(frame_of(N_COMPARE, seed=1))
    X, y, _ = ds.get_X_y_data("train")
    models = [
        VtXGBClassifier(**XGB, name="xgb").fit(X, y),
        VtSKLearnClassifier(LogisticRegression(max_iter=500), name="logistic").fit(X, y),
        VtSKLearnClassifier(DecisionTreeClassifier(max_depth=6, random_state=0), name="tree").fit(X, y),
        VtGAMINetClassifier(max_epochs=(5, 5, 5), interact_num=5, random_state=0, name="gaminet").fit(X, y),
    ]
    runs = {
        "accuracy": (lambda ts: ts.compare_accuracy_table(), lambda ts: ts.diagnose_accuracy_table()),
        "robustness": (lambda ts: ts.compare_robustness(), lambda ts: ts.diagnose_robustness()),
    }
    for name, (compare, single) in runs.items():
        def whole_run():
            compare(vantor.TestSuite(ds, models=models))

        def single_runs():
            for model in models:
                single(vantor.TestSuite(ds, model))

        # A first call of each outside the time: the comparison timed first paid the first
        # calls of the code both run (0.33 s, then 0.19 s against the single tests' 0.19 s).
        # Then the two in turn, their medians.
        whole_run()
        single_runs()
        settle()
        whole, singles = paired_median_times(whole_run, single_runs, repeats=3, prepare=gc.collect)
        report(f"road compare {name}, {N_COMPARE:,} rows, 4 models / their single tests", whole / singles, 1.2,
               detail=f"ours {whole:.2f} s, single tests {singles:.2f} s")


def main():
    limit = ADDRESS_SPACE if FULL else 0
    if limit:
        print(f"each size runs inside {limit / 2**30:.0f} GB of address space")
    results = {}
    for n_rows in SIZES:
        # Seven runs of each test at 10,000 rows (a run takes milliseconds, and three left a ratio
        # swinging from 5 to 7.5 between runs of the script on two busy cores), three at the larger
        # sizes, one at ten million rows.
        results[n_rows] = row = size_run(n_rows, 7 if n_rows <= 10_000 else (3 if n_rows < 10_000_000 else 1), limit)
        times, bare, failed = row["times"], row["bare"], row["failed"]
        for step, error in failed.items():
            report(f"road {step}, {n_rows:,} rows: {error}", float("inf"), 0.0)
        for step in ("load", "summary", "register", "fit"):
            if step not in failed:
                report(f"road {step}, {n_rows:,} rows (seconds)", times[step], None)
        steps = [("new-process load", NEW_PROCESS_TARGET, "a new process reading its Parquet file")]
        steps += [(name, target, peer) for name, (_, target, peer) in DRIFT.items()]
        steps += [(name, target, "its predictions and metrics") for name, (_, target) in TESTS.items()]
        for name, target, peer in steps:
            if times.get(name) is not None and name in bare:
                detail, floor = f"ours {times[name]:.2f} s, arithmetic {bare[name]:.2f} s", None
                if name + " floor" in bare:
                    floor = bare[name + " floor"] / bare[name]
                    detail += f"; floor {floor:.3g}: {FLOOR_DETAILS[name]}, {bare[name + ' floor']:.4g} s"
                report(f"road {name}, {n_rows:,} rows / {peer}", times[name] / bare[name], target,
                       detail=detail, floor=floor)
        report(f"road peak memory, {n_rows:,} rows / the frame", row["growth"] / row["frame"],
               4.0 if n_rows >= MEMORY_FROM else None,
               detail=f"growth {row['growth'] / 2**20:.0f} MB, frame {row['frame'] / 2**20:.0f} MB, "
                      f"peak address space {row['peak_address_space'] / 2**30:.1f} GB")
    small, large = SIZES
    for step, seconds in results[large]["times"].items():
        before = results[small]["times"].get(step)
        if seconds is not None and before is not None:
            report(f"road {step}: time at {large:,} rows / at {small:,}", seconds / before, 12.0,
                   detail=f"{before:.2f} s -> {seconds:.2f} s")
    drift_ratios()
    notebook_road()
    comparisons()


def cache_bytecode():
    """Write the compiled bytecode of the package's modules beside their sources, where it is
    missing or older than the source, as an install of the package does. A set-up that writes
    none (PYTHONDONTWRITEBYTECODE, as a checkout's environment may set) would otherwise have
    every new process this script starts compile some 90 of the package's modules from source
    (about 0.1 s each time on two cores), which the new processes beside them, importing only
    installed libraries, do not."""
    for package in ("vantor", "lumeplot"):
        for folder in importlib.util.find_spec(package).submodule_search_locations:
            compileall.compile_dir(folder, quiet=1)


if __name__ == "__main__":
    if sys.argv[1:2] not in (["--size"], ["--drift"], ["--notebook"]):
        cache_bytecode()  # once, before the processes of each part are started
    # A store of its own, removed at the end: the road registers the whole frame.
    with tempfile.TemporaryDirectory(prefix="vantor-bench-road-") as store:
        os.environ["MLFLOW_HOME"] = store
        if sys.argv[1:2] == ["--size"]:
            _size_child(*map(int, sys.argv[2:5]))
        elif sys.argv[1:2] == ["--drift"]:
            _drift_child([int(size) for size in sys.argv[2:]])
        elif sys.argv[1:2] == ["--notebook"]:
            _notebook_child(int(sys.argv[2]))
        elif sys.argv[1:2] == ["--only"]:
            # One part alone: "drift" or "notebook".
            {"drift": drift_ratios, "notebook": notebook_road}[sys.argv[2]]()
        else:
            main()
