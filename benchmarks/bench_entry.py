"""What a user waits for before any work: the package import, the entry constructors, the demo.

- `import vantor` beside `import torch` (which the package entry imports), each in a fresh
  interpreter, median of 2 (5 in a full run; so are the quick start's runs below): target at
  most torch's time plus 1 s;
- `vantor.DataSet()`, `vantor.ModelZoo(ds)` and `vantor.TestSuite(ds)` on a fresh tracking
  store beside `DataSet.load("TaiwanCredit")` itself, their modules already loaded (that time
  is printed), one process (the median of 5 in a full run): target at most 1x (an object that
  never touches the registry pays nothing);
- `examples/quickstart.py` (what `make demo` runs) after one warm-up run has made the store:
  target under 8 s (the figure is meant for 2 cores: run pinned, e.g. `taskset -c 0,1`);
- the same on an empty store (a new home each run), the empty-store template already in the
  cache: target at most 5 s; the run that first makes the template is printed beside it, and
  one more run splits the time between imports (Python's own import timing, summed over the
  imports the quick start makes, the package's and MLflow's on the first registration alike)
  and everything else: the store's making, the data set, the fit, the results and the charts
  (these two runs, printed for scale, in a full run only). Its floor is a fresh interpreter that
  imports only the modules of other packages that a quick start on an empty store loaded, in the
  order it loaded them (median of as many runs).

Run: PYTHONPATH=src python benchmarks/bench_entry.py   (VANTOR_BENCH_FULL=1 for five runs of each)
"""

import os
import statistics
import subprocess
import sys
import time

from _report import scratch_folder, FULL, report, sized

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Every run is a fresh interpreter of seconds: the default run keeps to few of them.
REPEATS = sized(2, 5)


def _process_time(args, env, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run([sys.executable, *args], env=env, check=True, capture_output=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def _empty_store_demo(home, env):
    """Median seconds of the quick start in a new home each run, and (in a full run, else None)
    of the run that also makes the cache's empty-store template."""
    runs = iter(range(1000))

    def demo():
        run = next(runs)
        return [os.path.join(ROOT, "examples", "quickstart.py"), os.path.join(home, f"demo{run}")], {
            **env, "MLFLOW_HOME": os.path.join(home, f"empty{run}")}

    cold_s = None
    if FULL:
        cold_args, cold_env = demo()
        cold_env["VANTOR_CACHE_DIR"] = os.path.join(home, "cold-cache")
        cold_s = _process_time(cold_args, cold_env, repeats=1)
    times = []
    for _ in range(REPEATS):
        args, run_env = demo()
        times.append(_process_time(args, run_env, repeats=1))
    return statistics.median(times), cold_s


def _import_seconds(trace):
    """Seconds spent importing, from the ``-X importtime`` lines: the outermost imports' totals."""
    total_us = 0
    for line in trace.splitlines():
        if not line.startswith("import time:"):
            continue
        _, cumulative, name = line[len("import time:"):].split("|")
        if not name.startswith("  ") and cumulative.strip().isdigit():
            total_us += int(cumulative)
    return total_us / 1e6


def _empty_store_split(home, env):
    """(whole seconds, import seconds) of one quick start on an empty store."""
    args = ["-X", "importtime", os.path.join(ROOT, "examples", "quickstart.py"), os.path.join(home, "demo-split")]
    run_env = {**env, "MLFLOW_HOME": os.path.join(home, "empty-split")}
    start = time.perf_counter()
    done = subprocess.run([sys.executable, *args], env=run_env, check=True, capture_output=True, text=True)
    return time.perf_counter() - start, _import_seconds(done.stderr)


# Runs the quick start as a script, then prints the modules of other packages it loaded, in the
# order their imports began.
_LIBRARY_MODULES = (
    "import json, runpy, sys\n"
    "out = sys.argv.pop(1)\n"
    "sys.argv.pop(0)\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
    "own = ('vantor', 'lumeplot', '__main__', '__mp_main__')\n"
    "json.dump([n for n in sys.modules if n.split('.')[0] not in own], open(out, 'w'))\n"
)
# Imports those modules, in that order, and nothing else, with what the package grants its own
# imports: the cyclic collector paused meanwhile, MLflow's telemetry off, and an exit that skips the
# last collections (`atexit.register(gc.freeze)`).
_IMPORT_LIBRARIES = (
    "import atexit, gc, importlib, json, os, sys\n"
    "os.environ.setdefault('MLFLOW_DISABLE_TELEMETRY', 'true')\n"
    "atexit.register(gc.freeze)\n"
    "gc.disable()\n"
    "for name in json.load(open(sys.argv[1])):\n"
    "    try:\n"
    "        importlib.import_module(name)\n"
    "    except Exception:\n"
    "        pass\n"
    "gc.enable()\n"
)


def _library_imports(home, env):
    """Median seconds of a fresh interpreter that imports only the other packages' modules the
    quick start on an empty store loads (PyTorch, MLflow, scikit-learn, SciPy, XGBoost, pandas and
    theirs): what the quick start cannot take less than."""
    listing = os.path.join(home, "library-modules.json")
    args = ["-c", _LIBRARY_MODULES, listing, os.path.join(ROOT, "examples", "quickstart.py"),
            os.path.join(home, "demo-modules")]
    subprocess.run([sys.executable, *args], env={**env, "MLFLOW_HOME": os.path.join(home, "empty-modules")},
                   check=True, capture_output=True)
    return _process_time(["-c", _IMPORT_LIBRARIES, listing], env)


def main():
    home = scratch_folder("bench-entry-")
    # The template cache of the run's own, so the user's cache is neither read nor written.
    env = {**os.environ, "MLFLOW_HOME": os.path.join(home, "store"), "VANTOR_CACHE_DIR": os.path.join(home, "cache")}
    torch_s = _process_time(["-c", "import torch"], env)
    vantor_s = _process_time(["-c", "import vantor"], env)
    report("import vantor, seconds over import torch", vantor_s - torch_s, 1.0,
           detail=f"vantor {vantor_s:.2f} s, torch {torch_s:.2f} s")

    # The class is looked up first (its modules load then); the constructors are timed alone.
    code = (
        "import time, vantor\n"
        "t = time.perf_counter(); classes = vantor.DataSet, vantor.ModelZoo, vantor.TestSuite\n"
        "imports = time.perf_counter() - t\n"
        "t = time.perf_counter(); ds = vantor.DataSet(); a = time.perf_counter() - t\n"
        "t = time.perf_counter(); ds.load('TaiwanCredit'); b = time.perf_counter() - t\n"
        "t = time.perf_counter(); vantor.ModelZoo(ds); vantor.TestSuite(ds); c = time.perf_counter() - t\n"
        "print(imports, a, b, c)\n"
    )
    rows = []
    for _ in range(sized(1, REPEATS)):
        out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
        rows.append([float(v) for v in out.stdout.split()[-4:]])
    imports, construct, load, others = (statistics.median(column) for column in zip(*rows))
    report("vantor.DataSet() / DataSet.load('TaiwanCredit')", construct / load, 1.0,
           detail=f"DataSet() {construct:.4f} s, load {load:.3f} s; the three classes' modules load in {imports:.2f} s")
    report("vantor.ModelZoo(ds) + vantor.TestSuite(ds) / DataSet.load('TaiwanCredit')", others / load, 1.0,
           detail=f"{others:.4f} s")

    demo = [os.path.join(ROOT, "examples", "quickstart.py"), os.path.join(home, "demo")]
    _process_time(demo, env, repeats=1)
    demo_s = _process_time(demo, env)
    report("make demo after set-up, seconds", demo_s, 8.0, detail=f"{os.cpu_count()} processors visible")
    empty_s, cold_s = _empty_store_demo(home, env)
    cold = f"{cold_s:.2f} s" if cold_s is not None else "not run (full run only)"
    libraries_s = _library_imports(home, env)
    report("quick start on an empty store, seconds", empty_s, 5.0,
           detail=f"{len(os.sched_getaffinity(0))} processors usable; with the template made first {cold}; "
                  f"floor {libraries_s:.2f} s: a fresh interpreter importing only the other packages' modules "
                  f"the quick start loads (PyTorch, MLflow, scikit-learn, SciPy, XGBoost, pandas and theirs)",
           floor=libraries_s)
    if not FULL:
        return
    whole_s, imports_s = _empty_store_split(home, env)
    print(f"quick start on an empty store, one run: {whole_s:.2f} s, of which imports {imports_s:.2f} s "
          f"and the rest {whole_s - imports_s:.2f} s (interpreter start, store, data set, fit, results, charts)")


if __name__ == "__main__":
    main()
