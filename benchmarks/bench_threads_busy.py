"""Fits at the toolkit's default thread settings, on a quiet machine and beside a busy load.

The benchmark pins itself to `VANTOR_BENCH_CPUS` processors of its affinity (4 by default)
and times, in processes of their own on those processors, an XGBoost fit (2,000 rows, and 100,000 rows,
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

Each mode runs in a process of its own, and the modes take turns: a fit runs once in each mode,
then again in each, the mode first in a round changing from round to round (3 rounds, more for a
fit of milliseconds), so a change of the machine's load falls on both sides of a ratio. A
ratio is the median, over the rounds, of the round's two times; the times printed are each
mode's median. The quiet rows also state the share of the pinned processors that other
processes held while they ran (from /proc/stat, less the benchmark's own processes' time) and
the machine's load average as they ended: on a shared machine "quiet" is only as quiet as that
(with the pinned processors left to the benchmark, the times of a fit still moved by half
between rounds while the rest of the machine was loaded).

All of it runs once quiet and once beside one busy process per pinned processor, which the
benchmark starts and stops itself (the runtime's wait beside the load, which no target reads and
whose fits mostly run to their bound, only with VANTOR_BENCH_FULL=1); every busy process also
ends on its own after `BUSY_SECONDS` or when the benchmark is gone. A fit whose runs in a mode
pass `LIMIT` seconds is not run again, and one not done within `FIT_SECONDS` in a mode (its
untimed first run and its timed ones) is stopped and shows that time, a bound from below (the
process of that mode starts anew for the next fit). Each fit runs once untimed first in each
process: the first fit of a kind in a process also imports what it needs, which beside the load
took seconds. A mode's process serves both loads (the quiet fits first, the same process's
beside the load after), so the imports and first fits are made quiet.

Targets: busy, the default takes at most twice the 1-thread time; quiet, the default is at
most 10 % slower than the runtime's wait, and faster than 1 thread where the work splits (the
large XGBoost fit). The road step at the default, in either import order, takes at most the
1-thread time quiet and at most 1.2 times it beside the load. Its rows' floor is the 1-thread
time with the only work the default adds to it: the seconds its thread bounds spend narrowing
pools wider than their limit and giving them their width back, timed inside each step in every
mode (the width changes of the toolkit's pools and of PyTorch's count).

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
from statistics import median

from _report import FULL, report, sized

CPUS = int(os.environ.get("VANTOR_BENCH_CPUS", "4"))
REPEATS = sized(3, 9)  # rounds of each fit: beside a load single runs vary twofold
MORE_REPEATS, ROUND_SECONDS = sized(15, 31), 1.0  # more rounds of a fit while they are this short
LIMIT = sized(5.0, 120.0)
FIT_SECONDS = sized(12.0, 600.0)  # all the runs of a fit; above LIMIT plus one run
BUSY_SECONDS = sized(300.0, 3600.0)

FITS = textwrap.dedent(
    """
    import json, sys, time
    if sys.argv[2] == "libraries first":  # their OpenMP runtimes load before the toolkit's wait
        import xgboost, sklearn.ensemble, torch
    import numpy as np
    import vantor
    from vantor.models import VtLGBMRegressor, VtSKLearnRegressor, VtXGBClassifier, VtXGBRegressor
    from vantor.models.directrs.api import VtDirectRSClassifier, VtDirectRSRegressor
    from vantor.models.wrappers.builtin.linear_model import VtLogisticRegression
    from vantor.models.gaminet.api import VtGAMINetRegressor
    from sklearn.ensemble import HistGradientBoostingRegressor

    jobs = {"1": 1}.get(sys.argv[1])
    large_rows, reads = int(sys.argv[3]), int(sys.argv[4])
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
    # The seconds the toolkit's thread bounds spend changing pool widths (a pool narrowed, then
    # given its width back), added up in every mode: what the default does beside one thread's
    # work, where its pools are wider than a bound's limit.
    from vantor.utils import thread_pools
    bounds = [0.0]

    def timed_change(change):
        def timed(*args):
            start = time.perf_counter()
            try:
                return change(*args)
            finally:
                bounds[0] += time.perf_counter() - start
        timed.timed = True
        return timed

    thread_pools._Pool.set_num_threads = timed_change(thread_pools._Pool.set_num_threads)
    print("ready", flush=True)
    warmed = set()
    for line in sys.stdin:  # "NAME": one timed run of that fit, its first run untimed before it
        name = line.rstrip("\\n")
        work = WORK[name]
        if name not in warmed:  # the first fit of a kind also imports and builds what it needs
            work()
            warmed.add(name)
        torch = sys.modules.get("torch")  # a bound sets PyTorch's count too, once it is loaded
        if torch is not None and not getattr(torch.set_num_threads, "timed", False):
            torch.set_num_threads = timed_change(torch.set_num_threads)
        bounds[0] = 0.0
        start = time.perf_counter()
        work()
        print(json.dumps([time.perf_counter() - start, bounds[0]]), flush=True)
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
WAIT = "runtime's wait"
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


class _Fitter:
    """A process of one mode that imports the toolkit in one order and times a fit once per call;
    started again after a fit that passed its bound."""

    def __init__(self, mode, order):
        self.mode, self.order, self.proc, self.spent = mode, order, None, {}
        self.bounds = 0.0  # seconds the last run's thread bounds spent changing pool widths
        self.env = {name: value for name, value in os.environ.items() if name not in CHOSEN}
        self.env.update(MODES[mode])
        self.cpu = 0  # clock ticks of the processes ended so far

    def start(self):
        self.errors = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([sys.executable, "-c", FITS, "1" if self.mode == "1 thread" else "-", self.order,
                                      str(LARGE_ROWS), str(READS)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errors, text=True, env=self.env)
        self.ready = False

    def _wait_ready(self):
        if not self.ready:
            self.proc.stdout.readline()  # imported: the bound is each fit's own
            self.ready = True

    def run(self, work):
        """Seconds of one run of `work`, or None once its runs (with the untimed first) passed
        `FIT_SECONDS`: then the process is stopped and `work` not run again in this mode. The
        seconds its thread bounds spent changing pool widths are left in `bounds`."""
        if self.spent.get(work, 0.0) >= FIT_SECONDS:
            return None
        if self.proc is None:
            self.start()
        self._wait_ready()
        start = time.perf_counter()
        timer = threading.Timer(FIT_SECONDS - self.spent.get(work, 0.0), self.proc.kill)
        timer.start()
        try:
            self.proc.stdin.write(work + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except BrokenPipeError:
            line = ""
        finally:
            timer.cancel()
        self.spent[work] = self.spent.get(work, 0.0) + time.perf_counter() - start
        if not line:
            self.spent[work] = FIT_SECONDS
            self.stop()
            return None
        if self.proc.poll() is not None:  # stopped by the bound just as the run ended: start anew
            self.stop()
        seconds, self.bounds = json.loads(line)
        return seconds

    def ticks(self):
        """CPU clock ticks of this mode's processes, the one running included."""
        return self.cpu + (_process_ticks(self.proc.pid) if self.proc is not None else 0)

    def stop(self):
        if self.proc is None:
            return
        self.cpu += _process_ticks(self.proc.pid)
        self.proc.kill()
        self.proc.wait()
        if self.proc.returncode not in (0, -signal.SIGKILL):
            self.errors.seek(0)
            raise RuntimeError(self.errors.read()[-3000:])
        self.errors.close()
        self.proc = None


def _process_ticks(pid):
    """User and system clock ticks of a process, all its threads (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    return int(fields[11]) + int(fields[12])


def _busy_ticks(cpus):
    """Busy clock ticks of the processors `cpus` since boot (all but idle and I/O wait); None
    where /proc/stat cannot be read."""
    try:
        with open("/proc/stat") as handle:
            lines = handle.read().splitlines()
    except OSError:
        return None
    total = 0
    for line in lines:
        name, *values = line.split()
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
            values = [int(value) for value in values[:8]]
            total += sum(values) - values[3] - values[4]
    return total


class _OthersShare:
    """The share of the pinned processors that processes other than the benchmark's held since
    the meter started: their busy clock ticks (/proc/stat) less the benchmark's own (this
    process's and its fits')."""

    def __init__(self, fitters):
        self.cpus, self.fitters = os.sched_getaffinity(0), fitters
        self.start = self._ticks()

    def _ticks(self):
        ours = sum(fitter.ticks() for fitter in self.fitters) + round(sum(os.times()[:2]) * os.sysconf("SC_CLK_TCK"))
        return _busy_ticks(self.cpus), ours, time.monotonic()

    def share(self):
        """The share so far, None where /proc/stat cannot be read."""
        (busy, ours, start), (busy_now, ours_now, now) = self.start, self._ticks()
        if busy is None or busy_now is None or now <= start:
            return None
        elapsed = (now - start) * os.sysconf("SC_CLK_TCK") * len(self.cpus)
        return max(0.0, (busy_now - busy - (ours_now - ours)) / elapsed)


def _rounds(fitters, work):
    """{mode: [seconds of each round]} of `work`, its modes taking turns, and {mode: [seconds
    its thread bounds spent changing pool widths in each round]}."""
    times = {fitter.mode: [] for fitter in fitters}
    bounds = {fitter.mode: [] for fitter in fitters}
    spent, rounds = 0.0, 0
    while rounds < REPEATS or (rounds < MORE_REPEATS and spent < ROUND_SECONDS):
        turn = fitters[rounds % len(fitters):] + fitters[:rounds % len(fitters)]
        for fitter in turn:
            seconds = fitter.run(work)
            times[fitter.mode].append(FIT_SECONDS if seconds is None else seconds)
            bounds[fitter.mode].append(0.0 if seconds is None else fitter.bounds)
            spent = max(spent, sum(times[fitter.mode]))
        rounds += 1
        if spent > LIMIT or any(fitter.spent[work] >= FIT_SECONDS for fitter in fitters):
            break  # a fit this slow says enough in a round or two
    return times, bounds


def _fits(fitters, load):
    """{fit: {mode: [seconds of each round]}} of every fit of the order of `fitters` (one
    `_Fitter` per mode, of one order), and {fit: (share of the pinned processors other processes
    held while it ran, the machine's load average as it ended)}, quiet (Nones beside the load,
    and a share that cannot be read), and {fit: {mode: [seconds its thread bounds spent changing
    pool widths in each round]}}.

    A fit runs in the modes in turn, the mode first in each round changing from round to round,
    so a change of the machine's load falls on every side of a ratio alike. A fit's rounds go on
    to `REPEATS`, and to `MORE_REPEATS` while the runs of each mode add up to less than
    `ROUND_SECONDS` (a fit of milliseconds is timed in many rounds); no more once they pass
    `LIMIT`. Each fit's bound (`FIT_SECONDS`) starts anew here.
    """
    order = fitters[0].order
    times, shares, bounds = {}, {}, {}
    for fitter in fitters:
        fitter.spent = {}
        if fitter.proc is None:  # the processes import side by side
            fitter.start()
    for work in TIMED[order]:
        meter = _OthersShare(fitters)
        times[work], bounds[work] = _rounds(fitters, work)
        shares[work] = (meter.share(), os.getloadavg()[0]) if load == "quiet" else (None, None)
        held = "" if shares[work][0] is None else f", others held {shares[work][0]:.0%}"
        for mode, seconds in times[work].items():
            print(f"{load:5s}  {work:32s}  {mode:15s}  {median(seconds):8.3f} s"
                  f"  ({len(seconds)} runs{', ' + order if order != ORDERS[0] else ''}{held})", flush=True)
    return times, shares, bounds


def paired_ratio(runs, mode, other):
    """The median, over the rounds, of a round's time in `mode` over its time in `other` (the two
    run in turn in each round), from `runs` {mode: [seconds of each round]}."""
    return median([a / b for a, b in zip(runs[mode], runs[other])])


def main():
    allowed = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, allowed[-CPUS:])  # the fits and the busy load share these processors
    print(f"pinned to processors {allowed[-CPUS:]}, load average {os.getloadavg()[0]:.1f}", flush=True)
    times, others, bounds = {}, {}, {}
    # Each mode's process of each order serves both loads: started quiet, it has made its
    # imports and first fits before the load starts (a process started beside the load took
    # seconds to import, 15 s of the run on two cores), and its fits run beside the load as they
    # ran quiet. The runtime's wait goes before the load outside a full run.
    fitters = {(order, mode): _Fitter(mode, order) for order in ORDERS for mode in MODES}
    try:
        for load in ("quiet", "busy"):
            with Busy() if load == "busy" else contextlib.nullcontext():
                for order in ORDERS:
                    waits = order == ORDERS[0] and (load == "quiet" or FULL)
                    for mode in MODES:
                        if mode == WAIT and not waits:
                            fitters[order, mode].stop()
                    measured, shares, changes = _fits([fitters[order, mode] for mode in MODES if mode != WAIT or waits],
                                                      load)
                    for work in measured:
                        times[load, order, work], others[load, order, work] = measured[work], shares[work]
                        bounds[load, order, work] = changes[work]
    finally:
        for fitter in fitters.values():
            fitter.stop()

    def state(order, work):
        # A quiet row says how quiet it ran: the share of its processors others held meanwhile,
        # and the load of the whole machine.
        share, load_average = others["quiet", order, work]
        held = "others' use of the pinned processors unknown" if share is None else \
            f"others held {share:.0%} of the pinned processors"
        return f"{held}, machine's load average {load_average:.1f} on {os.cpu_count()} processors"

    def detail(runs, *modes):
        shown = ", ".join(f"{mode} {median(runs[mode]):.3f} s" if mode in runs else f"{mode} not run (full run only)"
                          for mode in modes)
        return f"{shown} ({len(runs['default'])} rounds)"

    first = ORDERS[0]
    for work in WORKS:
        runs = times["busy", first, work]
        report(f"{work}, busy: default / 1 thread", paired_ratio(runs, "default", "1 thread"), 2.0,
               detail=detail(runs, "default", "1 thread", WAIT))
        runs = times["quiet", first, work]
        report(f"{work}, quiet: default / runtime's wait", paired_ratio(runs, "default", WAIT), 1.1,
               detail=f"{detail(runs, 'default', WAIT, '1 thread')}; {state(first, work)}")
        if work in SPLITS:
            report(f"{work}, quiet: default / 1 thread", paired_ratio(runs, "default", "1 thread"), 1.0,
                   detail=f"{detail(runs, 'default', '1 thread')}; {state(first, work)}")
    for order in ORDERS:
        for load, target in (("quiet", 1.0), ("busy", 1.2)):
            runs, changes = times[load, order, ROAD], bounds[load, order, ROAD]
            # Both sides make the same calls at the same widths but for the bounds that hold parts of
            # the step to one thread: at the default they narrow pools wider than that and give them
            # their width back, which one thread's pools never need. Its floor is each round's
            # 1-thread time with that extra work added, over the 1-thread time.
            extra = [d - o for d, o in zip(changes["default"], changes["1 thread"])]
            floor = median([(one + more) / one for one, more in zip(runs["1 thread"], extra)])
            report(f"{ROAD} ({order}), {load}: default / 1 thread", paired_ratio(runs, "default", "1 thread"), target,
                   detail=detail(runs, "default", "1 thread") + (f"; {state(order, ROAD)}" if load == "quiet" else "")
                   + f"; floor {floor:.4g}: the 1-thread time and the default's pool widths narrowed and given back "
                     f"by its thread bounds, {median(extra) * 1e6:.0f} us a step (timed in the step)",
                   floor=floor)


if __name__ == "__main__":
    main()
