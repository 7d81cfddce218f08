"""How every benchmark reports its ratios, and the table that ends a run of them.

A benchmark calls `report(...)` once for each ratio it measures: the line printed shows the
ratio beside its target, met or missed. When the environment names a results file
(`VANTOR_BENCH_RESULTS`, set by `make bench`), the row is also appended to it as one JSON line,
and `python benchmarks/_report.py FILE` prints the table of every row collected there.

`CallClock` adds up the time a run spends inside chosen functions (a share of the run's time).

`make bench` also writes each script's wall time to a second file (`script seconds` a line);
`python benchmarks/_report.py FILE TIMES` prints, after the table, the slowest scripts with
their times and the run's total, where a run's time goes.

`sized(default, full)` picks a benchmark's size: the default run is kept short enough for the
whole set to finish in half an hour on two cores; `VANTOR_BENCH_FULL=1` (`make bench FULL=1`)
runs the full sizes.
"""

import functools
import importlib
import json
import os
import sys
import time

FULL = os.environ.get("VANTOR_BENCH_FULL", "") not in ("", "0")


def sized(default, full):
    """`full` in a full run, else `default`."""
    return full if FULL else default


def median_time(fn, repeats=3):
    """The median wall time of `repeats` calls of `fn`, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def paired_median_times(ours, peer, repeats=5, prepare=None):
    """The median wall times of `ours` and `peer`, called in turn `repeats` times each.

    Alternating the two puts a change of the machine's load on both sides of the ratio.
    `prepare`, when given, is called before each timed call, outside its time.
    """
    times = ([], [])
    for _ in range(repeats):
        for fn, bucket in zip((ours, peer), times):
            if prepare is not None:
                prepare()
            start = time.perf_counter()
            fn()
            bucket.append(time.perf_counter() - start)
    return tuple(sorted(bucket)[len(bucket) // 2] for bucket in times)


class CallClock:
    """Adds up the wall time spent inside the functions it wraps, counting nested calls once."""

    def __init__(self):
        self.seconds = 0.0
        self._depth = 0

    def wrap(self, function):
        @functools.wraps(function)
        def timed(*args, **kwargs):
            if self._depth:
                return function(*args, **kwargs)
            self._depth = 1
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self._depth = 0

        return timed

    def install_on(self, places):
        """Time the functions named in `places` (module name -> function names) where those
        modules hold them."""
        for module, names in places.items():
            module = importlib.import_module(module)
            for name in names:
                setattr(module, name, self.wrap(getattr(module, name)))


def report(name, ratio, target, at_least=False, detail=""):
    """Print one measured ratio beside its target and record it for the run's table.

    Parameters
    ----------
    name : str
        What was measured, e.g. "drift PSI per column / NumPy histogram".
    ratio : float
        Ours against the peer (ours / peer for times, unless the benchmark says otherwise).
    target : float or None
        The bound the ratio must keep; None prints the ratio for scale only.
    at_least : bool
        The ratio must reach the target (a speed-up, a share) instead of staying below it.
    detail : str
        The times or values behind the ratio, printed after it.

    Returns
    -------
    bool or None
        Whether the target is met (None without a target).
    """
    # A NumPy ratio compares to a NumPy bool, which JSON does not take.
    met = None if target is None else bool(ratio >= target if at_least else ratio <= target)
    bound = "for scale" if target is None else f"target {'>=' if at_least else '<='} {target:g}"
    verdict = "" if met is None else ("  met" if met else "  MISSED")
    print(f"{name}: ratio {ratio:.3g} ({bound}){verdict}" + (f"  [{detail}]" if detail else ""), flush=True)
    path = os.environ.get("VANTOR_BENCH_RESULTS")
    if path:
        row = {"script": os.path.basename(sys.argv[0]), "name": name, "ratio": float(ratio),
               "target": target, "at_least": at_least, "met": met}
        with open(path, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(row) + "\n")
    return met


def table(path):
    """The rows recorded in `path` as one text table, scripts in run order, with a tally."""
    rows = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as handle:
            rows = [json.loads(line) for line in handle if line.strip()]
    width = max([len(f"{r['script']}: {r['name']}") for r in rows] + [10])
    lines = [f"{'benchmark':<{width}}  {'ratio':>8}  {'target':>9}  result", "-" * (width + 32)]
    for r in rows:
        target = "" if r["target"] is None else f"{'>=' if r['at_least'] else '<='} {r['target']:g}"
        result = {True: "met", False: "MISSED", None: ""}[r["met"]]
        lines.append(f"{r['script'] + ': ' + r['name']:<{width}}  {r['ratio']:>8.3g}  {target:>9}  {result}")
    met = sum(r["met"] is True for r in rows)
    missed = sum(r["met"] is False for r in rows)
    lines.append(f"{len(rows)} ratios: {met} met, {missed} missed, {len(rows) - met - missed} for scale")
    return "\n".join(lines)


def slowest(path, count=10):
    """The `count` slowest scripts of the timings in `path` with their seconds, and the total."""
    timings = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as handle:
            for line in handle:
                script, _, seconds = line.strip().rpartition(" ")
                if script:
                    timings.append((float(seconds), script))
    timings.sort(reverse=True)
    total = sum(seconds for seconds, _ in timings)
    lines = [f"slowest {min(count, len(timings))} of {len(timings)} benchmarks (total {total / 60:.1f} min):"]
    lines += [f"  {seconds:8.0f} s  {script}" for seconds, script in timings[:count]]
    return "\n".join(lines)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: python benchmarks/_report.py RESULTS_FILE [TIMES_FILE]")
    print(table(sys.argv[1]))
    if len(sys.argv) == 3:
        print()
        print(slowest(sys.argv[2]))
