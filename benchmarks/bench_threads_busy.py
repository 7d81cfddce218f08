"""Fits at the toolkit's default thread settings, on a quiet machine and beside a busy load.

The benchmark pins itself to `VANTOR_BENCH_CPUS` processors of its affinity (4 by default)
and times, in fresh processes on those processors, an XGBoost fit (2,000 rows, and 100,000 rows,
200,000 in a full run), a LightGBM fit, a scikit-learn histogram booster on 50 rows, a GAMI-Net
fit, the small BLAS-bound fits (`VtLogisticRegression` on 5,000 rows, the DirectRS classifier and
regressor on 2,000 over a fitted XGBoost base) and one step of the road (a test suite's accuracy
table and permutation importance of an XGBoost classifier), and 5 reads (20 in a full run) of
5,000 rows by a fitted LightGBM model:

- "1 thread": `VANTOR_NUM_THREADS=1`, `OMP_NUM_THREADS=1` and `n_jobs=1`;
- "default": nothing set, as a user runs it (the wrappers and GAMI-Net then take the threads
  the size of X is worth, at most the 4 processors);
- "runtime's wait": the default, with OpenMP left to wait as its runtime does when nobody
  chooses (`GOMP_SPINCOUNT=300000`, libgomp's own spin count): the toolkit before it chose how
  OpenMP threads wait.

The "1 thread" and "default" runs go once more in processes that import xgboost, scikit-learn
and torch before the toolkit, whose OpenMP runtimes then wait as they do by default: the road
step alone, which alone a target reads in that order (every fit in a full run).

Each runs once quiet and once beside one busy process per pinned processor, which the
benchmark starts and stops itself (the runtime's wait beside the load, which no target reads and
whose fits mostly run to their bound, only with VANTOR_BENCH_FULL=1); every busy process also
ends on its own after `BUSY_SECONDS` or when the benchmark is gone. A fit whose runs pass
`LIMIT` seconds is not run again, and one not done within `FIT_SECONDS` is stopped and shows
that time, a bound from below (the next fits go on in a fresh process). Each fit runs once
untimed first: the first fit of a kind in a process also imports what it needs, which beside the
load took seconds.

Targets: busy, the default takes at most twice the 1-thread time; quiet, the default is at
most 10 % slower than the runtime's wait, and faster than 1 thread where the work splits (the
large XGBoost fit). The road step at the default, in either import order, takes at most the
1-thread time quiet and at most 1.2 times it beside the load.

Run: PYTHONPATH=src python benchmarks/bench_threads_busy.py   (VANTOR_BENCH_FULL=1 for more runs
of each fit, longer bounds and the runtime's wait beside the load)
"""

import contextlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

from _report import FULL, report, sized

CPUS = int(os.environ.get("VANTOR_BENCH_CPUS", "4"))
REPEATS = sized(3, 9)  # beside a load single runs vary twofold: the median of several
LIMIT = sized(5.0, 120.0)
FIT_SECONDS = sized(12.0, 600.0)  # all the runs of a fit; above LIMIT plus one run
BUSY_SECONDS = sized(300.0, 3600.0)

FITS = textwrap.dedent(
    """
    import json, sys, time
    if sys.argv[4] == "libraries first":  # their OpenMP runtimes load before the toolkit's wait
        import xgboost, sklearn.ensemble, torch
    import numpy as np
    import vantor
    from vantor.models import VtLGBMRegressor, VtSKLearnRegressor, VtXGBClassifier, VtXGBRegressor
    from vantor.models.directrs.api import VtDirectRSClassifier, VtDirectRSRegressor
    from vantor.models.wrappers.builtin.linear_model import VtLogisticRegression
    from vantor.models.gaminet.api import VtGAMINetRegressor
    from sklearn.ensemble import HistGradientBoostingRegressor

    jobs = {"1": 1}.get(sys.argv[1])
    repeats = int(sys.argv[2])
    large_rows, reads = int(sys.argv[5]), int(sys.argv[6])
    rng = np.random.default_rng(0)

    def rows(n, p=10):
        X = rng.normal(size=(n, p))
        return X, X[:, 0] + X[:, 1] * X[:, 2] + rng.normal(size=n)

    small, large, tiny = rows(2000), rows(large_rows), rows(50)
    logistic = rows(5000)
    logistic = (logistic[0], (logistic[1] > 0).astype(int))

    bases = {}

    def directrs(kind):
        # Its base model is fitted once, at the untimed first call: the fit timed is DirectRS's own.
        X, y = small if kind == "regressor" else (small[0], (small[1] > 0).astype(int))
        if kind not in bases:
            booster = VtXGBRegressor if kind == "regressor" else VtXGBClassifier
            bases[kind] = booster(n_estimators=50, max_depth=3, n_jobs=jobs).fit(X, y)
        (VtDirectRSRegressor if kind == "regressor" else VtDirectRSClassifier)(bases[kind]).fit(X, y)

    def road():
        import pandas as pd
        X, y = rows(5000, 6)
        frame = pd.DataFrame(X, columns=[f"x{i}" for i in range(6)]).assign(y=(y > 0).astype(int))
        ds = vantor.DataSet(name="road")
        ds.load_dataframe(frame)
        ds.set_target("y")
        ds.set_random_split(random_state=0)
        Xt, yt, _ = ds.get_X_y_data("train")
        model = VtXGBClassifier(max_depth=2, n_estimators=100, n_jobs=jobs).fit(Xt, yt.ravel())
        ts = vantor.TestSuite(ds, model)
        ts.diagnose_accuracy_table()
        ts.explain_pfi()

    fitted = {}

    def lightgbm_reads():
        # The model is fitted at the untimed first call: what is timed is the reads of 5,000 rows.
        if "model" not in fitted:
            fitted["model"] = VtLGBMRegressor(n_estimators=200, n_jobs=jobs, verbose=-1).fit(*small)
        for _ in range(reads):
            fitted["model"].predict(logistic[0])

    WORK = {
        "XGBoost 200 trees, 2,000 rows": lambda: VtXGBRegressor(n_estimators=200, max_depth=4, n_jobs=jobs).fit(*small),
        f"XGBoost 50 trees, {large_rows:,} rows": lambda: VtXGBRegressor(n_estimators=50, max_depth=6, n_jobs=jobs).fit(*large),
        "LightGBM 200 trees, 2,000 rows": lambda: VtLGBMRegressor(n_estimators=200, n_jobs=jobs, verbose=-1).fit(*small),
        f"LightGBM {reads} reads of 5,000 rows": lightgbm_reads,
        "HistGradientBoosting, 50 rows": lambda: VtSKLearnRegressor(HistGradientBoostingRegressor(max_iter=100)).fit(*tiny),
        "GAMI-Net, 2,000 rows": lambda: VtGAMINetRegressor(max_epochs=(10, 5, 5), n_jobs=jobs or 10).fit(*small),
        "road step (accuracy, PFI)": road,
        "VtLogisticRegression, 5,000 rows": lambda: VtLogisticRegression().fit(*logistic),
        "DirectRS classifier, 2,000 rows": lambda: directrs("classifier"),
        "DirectRS regressor, 2,000 rows": lambda: directrs("regressor"),
    }
    limit = float(sys.argv[3])
    print("ready", flush=True)
    for name in sys.argv[7:]:
        work = WORK[name]
        work()  # the first fit of a kind also imports and builds what it needs: not timed
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            work()
            times.append(time.perf_counter() - start)
            if sum(times) > limit:  # a fit this slow says enough once
                break
        print(json.dumps([name, sorted(times)[len(times) // 2]]), flush=True)
    """
)
# Rows of the large XGBoost fit, and reads of the fitted LightGBM model. The large fit's rows are
# worth every thread of four (at 50,000 rows its default ran no faster than one thread on two
# loaded cores).
LARGE_ROWS = sized(100_000, 200_000)
READS = sized(5, 20)
LARGE = f"XGBoost 50 trees, {LARGE_ROWS:,} rows"
ROAD = "road step (accuracy, PFI)"
WORKS = ("XGBoost 200 trees, 2,000 rows", LARGE, "LightGBM 200 trees, 2,000 rows",
         f"LightGBM {READS} reads of 5,000 rows",
         "HistGradientBoosting, 50 rows", "GAMI-Net, 2,000 rows", ROAD,
         "VtLogisticRegression, 5,000 rows", "DirectRS classifier, 2,000 rows", "DirectRS regressor, 2,000 rows")
SPLITS = (LARGE,)
# The package imported first, as the README asks; or xgboost, scikit-learn and torch before it.
ORDERS = ("package first", "libraries first")
# The fits timed in each order: every fit with the package first; with the libraries first the
# road step alone, which alone a target reads in that order (every fit in a full run, printed).
TIMED = {ORDERS[0]: WORKS, ORDERS[1]: sized((ROAD,), WORKS)}

# A busy process: spins until its time is up or the benchmark that started it is gone.
BUSY = textwrap.dedent(
    """
    import os, sys, time
    parent, end = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end and os.getppid() == parent:
        for _ in range(200000):
            pass
    """
)

MODES = {
    "1 thread": {"VANTOR_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
    "default": {},
    "runtime's wait": {"GOMP_SPINCOUNT": "300000"},
}
# Variables a user may have set that would change what "default" means.
CHOSEN = ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME",
          "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


class Busy:
    """One spinning process per pinned processor while the block runs."""

    def __enter__(self):
        self.procs = []
        try:
            # The processors pinned, which are fewer than CPUS where fewer are allowed.
            for _ in range(len(os.sched_getaffinity(0))):
                self.procs.append(subprocess.Popen([sys.executable, "-c", BUSY, str(os.getpid()), str(BUSY_SECONDS)]))
        except BaseException:
            self.__exit__()
            raise
        time.sleep(0.5)
        return self

    def __exit__(self, *exc_info):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()


def _fits(mode, order):
    """{fit: median seconds} of every fit in `mode`, in processes of their own that import the
    toolkit in `order`."""
    env = {name: value for name, value in os.environ.items() if name not in CHOSEN}
    env.update(MODES[mode])
    times, left = {}, list(TIMED[order])
    while left:
        with tempfile.TemporaryFile("w+") as errors:
            child = subprocess.Popen([sys.executable, "-c", FITS, "1" if mode == "1 thread" else "-", str(REPEATS),
                                      str(LIMIT), order, str(LARGE_ROWS), str(READS), *left], stdout=subprocess.PIPE, stderr=errors, text=True, env=env)
            try:
                child.stdout.readline()  # imported: the bound is each fit's own
                for work in list(left):
                    timer = threading.Timer(FIT_SECONDS, child.kill)
                    timer.start()
                    line = child.stdout.readline()
                    timer.cancel()
                    left.remove(work)
                    if not line:  # stopped: this fit takes longer than the bound
                        times[work] = FIT_SECONDS
                        break
                    times[work] = json.loads(line)[1]
            finally:
                child.kill()
                child.wait()
            if child.returncode not in (0, -signal.SIGKILL):
                errors.seek(0)
                raise RuntimeError(errors.read()[-3000:])
    return times


def main():
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[-CPUS:])  # the fits and the busy load share these processors
    print(f"pinned to processors {allowed[-CPUS:]}, load average {os.getloadavg()[0]:.1f}", flush=True)
    times = {}
    for load in ("quiet", "busy"):
        with Busy() if load == "busy" else contextlib.nullcontext():
            for mode in MODES:
                if load == "busy" and mode == "runtime's wait" and not FULL:
                    continue
                for work, seconds in _fits(mode, ORDERS[0]).items():
                    times[load, work, mode] = seconds
                    print(f"{load:5s}  {work:32s}  {mode:15s}  {seconds:8.3f} s", flush=True)
                if mode == "runtime's wait":
                    continue
                # the libraries imported first: their OpenMP runtimes wait as they do by default
                for work, seconds in _fits(mode, ORDERS[1]).items():
                    times[load, work, mode, ORDERS[1]] = seconds
                    print(f"{load:5s}  {work:32s}  {mode:15s}  {seconds:8.3f} s  ({ORDERS[1]})", flush=True)
    for work in WORKS:
        one, default, wait = (times.get(("busy", work, mode)) for mode in MODES)
        waited = f"{wait:.3f} s" if wait is not None else "not run (full run only)"
        report(f"{work}, busy: default / 1 thread", default / one, 2.0,
               detail=f"default {default:.3f} s, 1 thread {one:.3f} s, runtime's wait {waited}")
        one, default, wait = (times["quiet", work, mode] for mode in MODES)
        report(f"{work}, quiet: default / runtime's wait", default / wait, 1.1,
               detail=f"default {default:.3f} s, runtime's wait {wait:.3f} s, 1 thread {one:.3f} s")
        if work in SPLITS:
            report(f"{work}, quiet: default / 1 thread", default / one, 1.0)
    for order in ORDERS:
        for load, target in (("quiet", 1.0), ("busy", 1.2)):
            key = () if order == ORDERS[0] else (order,)
            one, default = (times[(load, ROAD, mode, *key)] for mode in ("1 thread", "default"))
            report(f"{ROAD} ({order}), {load}: default / 1 thread", default / one, target,
                   detail=f"default {default:.3f} s, 1 thread {one:.3f} s")


if __name__ == "__main__":
    main()
