"""How every benchmark reports its ratios, and the table that ends a run of them.

A benchmark calls `report(...)` once for each ratio it measures: the line printed shows the
ratio beside its target, met or missed. A missed row may carry its floor, the ratio that what
bounds it (a peer's or the library's own call it cannot go under, a required copy) leaves,
measured in the same run: a missed row within a tenth of its floor is marked "floor" (its gap is
that bound), a missed row farther from it stays "MISSED" and prints the floor beside it. When the environment names a results file
(`VANTOR_BENCH_RESULTS`, set by `make bench`), the row is also appended to it as one JSON line,
and `python benchmarks/_report.py FILE` prints the table of every row collected there.

`CallClock` adds up the time a run spends inside chosen functions (a share of the run's time).
`scratch_folder(prefix)` is a temporary folder of the run's (a store, its files), removed as the
run ends.

`make bench` also writes each script's wall time to a second file (`script seconds` a line);
`python benchmarks/_report.py FILE TIMES` prints, after the table, the slowest scripts with
their times and the run's total, where a run's time goes.

`sized(default, full)` picks a benchmark's size: the default run is kept short enough for the
whole set to finish in half an hour on two cores; `VANTOR_BENCH_FULL=1` (`make bench FULL=1`)
runs the full sizes.
"""

import atexit
import functools
import importlib
import json
import os
import shutil
import sys
import tempfile
import time

FULL = os.environ.get("VANTOR_BENCH_FULL", "") not in ("", "0")


def sized(default, full):
    """`full` in a full run, else `default`."""
    return full if FULL else default


def scratch_folder(prefix):
    """A new temporary folder, removed with what it holds as the process ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def median_time(fn, repeats=3):
    """The median wall time of `repeats` calls of `fn`, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2]


def times_in_turn(functions, repeats=5, prepare=None):
    """The wall times of each of `functions`, called one after the other `repeats` times (a list
    of times per function).

    Alternating them puts a change of the machine's load on every side of a ratio. `prepare`,
    when given, is called before each timed call, outside its time.
    """
    times = [[] for _ in functions]
    for _ in range(repeats):
        for fn, bucket in zip(functions, times):
            if prepare is not None:
                prepare()
            start = time.perf_counter()
            fn()
            bucket.append(time.perf_counter() - start)
    return times


def medians_in_turn(functions, repeats=5, prepare=None):
    """The median wall time of each of `functions`, called in turn (`times_in_turn`)."""
    return [sorted(bucket)[len(bucket) // 2] for bucket in times_in_turn(functions, repeats, prepare)]


def paired_median_times(ours, peer, repeats=5, prepare=None):
    """The median wall times of `ours` and `peer`, called in turn `repeats` times each."""
    return tuple(medians_in_turn((ours, peer), repeats, prepare))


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


#: A missed ratio at most this factor beyond its measured floor is at its floor.
FLOOR_SLACK = 1.1


def at_floor(ratio, floor, at_least=False):
    """Whether `ratio` lies within `FLOOR_SLACK` of the `floor` it cannot pass."""
    return ratio * FLOOR_SLACK >= floor if at_least else ratio <= floor * FLOOR_SLACK


def _verdict(met, ratio, floor, at_least):
    if met is None:
        return ""
    if met:
        return "met"
    if floor is not None and at_floor(ratio, floor, at_least):
        return "floor"
    return "MISSED"


def report(name, ratio, target, at_least=False, detail="", floor=None):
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
    floor : float, optional
        The ratio the row cannot pass, measured in the same run (what bounds it named in
        `detail`): a missed ratio within `FLOOR_SLACK` of it is marked "floor".

    Returns
    -------
    bool or None
        Whether the target is met (None without a target).
    """
    # A NumPy ratio compares to a NumPy bool, which JSON does not take.
    met = None if target is None else bool(ratio >= target if at_least else ratio <= target)
    bound = "for scale" if target is None else f"target {'>=' if at_least else '<='} {target:g}"
    verdict = _verdict(met, ratio, floor, at_least)
    if verdict == "floor":
        verdict = f"missed, at its floor {floor:.3g}"
    elif verdict == "MISSED" and floor is not None:
        verdict = f"MISSED (floor {floor:.3g})"
    verdict = f"  {verdict}" if verdict else ""
    print(f"{name}: ratio {ratio:.3g} ({bound}){verdict}" + (f"  [{detail}]" if detail else ""), flush=True)
    path = os.environ.get("VANTOR_BENCH_RESULTS")
    if path:
        row = {"script": os.path.basename(sys.argv[0]), "name": name, "ratio": float(ratio),
               "target": target, "at_least": at_least, "met": met,
               "floor": None if floor is None else float(floor)}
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
    lines = [f"{'benchmark':<{width}}  {'ratio':>8}  {'target':>9}  {'floor':>8}  result", "-" * (width + 42)]
    results = []
    for r in rows:
        target = "" if r["target"] is None else f"{'>=' if r['at_least'] else '<='} {r['target']:g}"
        floor = r.get("floor")
        results.append(_verdict(r["met"], r["ratio"], floor, r["at_least"]))
        floor = "" if floor is None or r["met"] is not False else f"{floor:.3g}"
        lines.append(f"{r['script'] + ': ' + r['name']:<{width}}  {r['ratio']:>8.3g}  {target:>9}  {floor:>8}  "
                     f"{results[-1]}")
    met, floors, missed = (results.count(word) for word in ("met", "floor", "MISSED"))
    lines.append(f"{len(rows)} ratios: {met} met, {floors} missed at their measured floor, {missed} missed, "
                 f"{len(rows) - met - floors - missed} for scale")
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
