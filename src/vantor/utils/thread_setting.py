"""The one thread setting of the package's parallel work: what a user sets and reads.

`VANTOR_NUM_THREADS` when it holds a positive whole number, else `OMP_NUM_THREADS`, else the
number of processors this process may run on (its CPU affinity: a container's or `taskset`'s
share, not every core of the machine), at most what its cgroup's CPU quota allows (a
container's `--cpus`).

- `thread_count()` is the setting, narrowed to the limit of the `bounded_threads` block the
  calling thread is in. The package hands it (or a model's `model_threads`) to every compiled
  kernel it calls: the compiled core runs as many threads as its caller gives it, from one pool
  of sleeping workers started once per process, and reads no variable at a call.
- `model_threads(n_jobs)` is the thread count of a model the package builds and trains itself
  (GAMI-Net, ReLU-DNN, ...): its own `n_jobs`, at most `thread_count()`.
- `work_threads`, `fit_threads` and `openmp_work_threads` size a piece of work by what it is
  worth, within the setting.

The control of the libraries' pools (`bounded_threads`, `side_by_side`, ...) is
`vantor.utils.thread_pools`, which reads the setting here; nothing here uses it. Both are
importable from `vantor.utils.threads`.
"""

import functools
import os
import sys
import threading


# The limits of the `bounded_threads` blocks the calling thread is in, innermost last: opened
# and closed by `vantor.utils.thread_pools`, read by `thread_count()`.
_inside = threading.local()


def bound_limits():
    """The calling thread's list of the limits of the bounds it is in, innermost last (the list
    itself, for the bounds to push and pop)."""
    return _inside.__dict__.setdefault("limits", [])


def inside_a_bound():
    """Whether the calling thread is inside a `bounded_threads` block."""
    return bool(getattr(_inside, "limits", None))


def _positive_whole_number(text):
    try:
        value = int(text)
    except (TypeError, ValueError):
        return None
    return value if value > 0 else None


# Where the process's cgroups are listed and mounted.
_CGROUPS = "/proc/self/cgroup"
_CGROUP_ROOT = "/sys/fs/cgroup"


def _quota_in(folder, v2):
    """The processors that the CPU quota of one cgroup folder allows, or None."""
    try:
        if v2:
            with open(os.path.join(folder, "cpu.max")) as handle:
                quota, period = handle.read().split()[:2]
        else:
            with open(os.path.join(folder, "cpu.cfs_quota_us")) as handle, \
                    open(os.path.join(folder, "cpu.cfs_period_us")) as period_handle:
                quota, period = handle.read().strip(), period_handle.read().strip()
        quota, period = int(quota), int(period)
    except (OSError, ValueError):  # no such file, or "max" / -1: no quota
        return None
    return max(1, -(-quota // period)) if quota > 0 and period > 0 else None


@functools.lru_cache(maxsize=1)
def cpu_quota():
    """The processors the CPU quota of this process's cgroup and of those above it allows (a
    container's `--cpus`), rounded up; None where there is none (read once per process)."""
    try:
        with open(_CGROUPS) as handle:
            lines = handle.read().splitlines()
    except OSError:
        return None
    found = []
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            bases = [(_CGROUP_ROOT, True), (os.path.join(_CGROUP_ROOT, "unified"), True)]
        elif "cpu" in controllers.split(","):
            bases = [(os.path.join(_CGROUP_ROOT, controllers), False), (os.path.join(_CGROUP_ROOT, "cpu"), False)]
        else:
            continue
        for base, v2 in bases:
            folder = os.path.normpath(base + path)
            while folder.startswith(base):
                found.append(_quota_in(folder, v2))
                if folder == base:
                    break
                folder = os.path.dirname(folder)
    found = [count for count in found if count is not None]
    return min(found) if found else None


def _setting():
    for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"):
        value = _positive_whole_number(os.environ.get(name))
        if value is not None:
            return value
    try:
        allowed = max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # no affinity on this platform
        allowed = os.cpu_count() or 1
    quota = cpu_quota()
    return allowed if quota is None else min(allowed, quota)


def thread_count():
    """The number of threads the package's own work uses: the limit of the `bounded_threads`
    block the calling thread is in, else the setting."""
    limits = getattr(_inside, "limits", None)
    return limits[-1] if limits else _setting()


def setting_chosen():
    """Whether the caller chose the setting (`VANTOR_NUM_THREADS` or `OMP_NUM_THREADS`)."""
    return any(_positive_whole_number(os.environ.get(name)) is not None
               for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"))


def work_threads(work, per_thread):
    """The threads for `work` units of which each thread should have at least `per_thread`:
    one per `per_thread` units, at least one, at most `thread_count()`.

    A thread that waits for its partners costs a wake-up at every step the work splits into, and
    a wake-up beside a busy load costs milliseconds: below a size, fewer threads are faster, on
    a quiet machine and more so on a busy one. A setting the caller chose is the most it gives,
    as the one the process found is.
    """
    wanted = int(work // max(1, per_thread))
    # Work for one thread takes one whatever the setting, which is not read (a read of a few rows
    # asks at every call).
    return 1 if wanted <= 1 else min(thread_count(), wanted)


def fit_threads(work, per_thread):
    """`work_threads` of a fit a model wrapper sizes itself, except that a setting the caller
    chose (`VANTOR_NUM_THREADS`, `OMP_NUM_THREADS`) is taken as it is."""
    return thread_count() if setting_chosen() else work_threads(work, per_thread)


# The settings by which a caller chooses how OpenMP threads wait.
WAIT_SETTINGS = ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "KMP_BLOCKTIME")
# The shared libraries of the OpenMP runtimes: GNU's, LLVM's and Intel's.
_OPENMP_RUNTIMES = ("libgomp", "libomp", "libiomp")
# Whether an OpenMP runtime was loaded before the package, its wait left to it: it spins at
# every barrier whatever the package sets later (a runtime reads the wait as it loads).
_spinning_runtime = False


def openmp_runtime_loaded():
    """Whether an OpenMP runtime is loaded in the process (by the libraries mapped into it;
    where those cannot be read, by the modules that bring one)."""
    try:
        with open("/proc/self/maps") as handle:
            return any(name in line for line in handle for name in _OPENMP_RUNTIMES)
    except OSError:
        return any(name in sys.modules for name in ("xgboost", "lightgbm", "catboost", "sklearn", "torch"))


def note_runtimes_before_the_package():
    """Record, as the package loads and before it sets the wait, whether an OpenMP runtime that
    spins as it waits is loaded already (`openmp_work_threads`)."""
    global _spinning_runtime
    _spinning_runtime = not any(name in os.environ for name in WAIT_SETTINGS) and openmp_runtime_loaded()


def openmp_work_threads(work, per_thread):
    """`work_threads` of work on an OpenMP library's threads (a booster's fit).

    Where a runtime loaded before the package spins as it waits and the caller chose no thread
    setting, one: a thread that never waits for a partner never spins, while threads spinning
    at every barrier beside a busy load took several times one thread's time.
    """
    if _spinning_runtime and not setting_chosen():
        return 1
    return fit_threads(work, per_thread)


def model_threads(n_jobs=None):
    """The threads of a model of the package asking for `n_jobs`: at most `thread_count()`.

    None, zero or a negative `n_jobs` ("as many as allowed", as -1 means to joblib) gives the
    setting itself.
    """
    limit = thread_count()
    try:
        n_jobs = int(n_jobs)
    except (TypeError, ValueError):
        return limit
    return limit if n_jobs <= 0 else min(n_jobs, limit)
