"""The one thread setting of the package's parallel work.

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
- `bounded_threads()` bounds, for the length of a call of ours, the OpenMP and BLAS pools that
  scikit-learn, SciPy and NumPy run on (through threadpoolctl), PyTorch's intra-op threads and
  the compiled core's, and gives every pool back its own count afterwards: the caller's pools
  stay as they were. Every test run is inside it, and so is every public method of a model that
  fits or reads rows (`bounds_threads`, through the mark `vantor.models.base.thread_bound` that
  each such method carries).

The boosting libraries' own `n_jobs` are left to the caller.
"""

import functools
import os
import sys
import threading
import warnings
from contextlib import contextmanager


# The limits of the `bounded_threads` blocks the calling thread is in, innermost last.
_inside = threading.local()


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
    return max(1, min(thread_count(), int(work // max(1, per_thread))))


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


# The pools of the libraries loaded so far, listed again once more modules are loaded: the
# shared libraries that bring a pool (NumPy's and SciPy's BLAS, the OpenMP runtimes of
# scikit-learn, PyTorch and the boosting libraries) load with the module that links them, and
# listing them takes milliseconds. Pairs (number of modules when listed, controllers).
_listed_pools = (None, [])


def _unbounded(what, error):
    """Warn that a pool runs unbounded, naming the library and the error (once per place)."""
    warnings.warn(f"{what} runs with its own thread count, unbounded: {type(error).__name__}: {error}",
                  RuntimeWarning, stacklevel=3)


def _loaded_pools():
    global _listed_pools
    if _listed_pools[0] != len(sys.modules):
        try:
            from threadpoolctl import ThreadpoolController

            pools = ThreadpoolController().lib_controllers
        except Exception as error:  # no threadpoolctl, or a library it cannot read
            _unbounded("threadpoolctl could not list the BLAS and OpenMP pools: every such pool", error)
            pools = []
        _listed_pools = (len(sys.modules), pools)
    return _listed_pools[1]


def _process_wide(pool):
    """Whether `pool` is one pool for the whole process, whichever thread sets its width (a
    pthreads OpenBLAS), rather than a width each thread holds (OpenMP's)."""
    return getattr(pool, "internal_api", None) == "openblas" and getattr(pool, "threading_layer", None) != "openmp"


def _set_shared_width(pool, width):
    # threadpoolctl lets one Python thread alone set a process-wide OpenBLAS width (the first to
    # set it, while it lives) and ignores the others without a word: a bound opened on a second
    # thread would leave the pool wide. Every change of ours goes through the lock below, so the
    # control is taken for the change and given up after, for the caller's own limits to take.
    clear = getattr(type(pool), "clear_controlling_thread", None)
    if clear is not None:
        clear(force=True)
    try:
        pool.set_num_threads(width)
    finally:
        if clear is not None:
            clear(force=True)


# The bounds open on any thread over each process-wide pool, by the pool's library file:
# (its width before the first of them, their limits). The pool is as narrow as the narrowest
# and gets its width back when the last one ends.
_shared_lock = threading.Lock()
_shared_bounds = {}


def _bound_shared(pool, limit):
    key = pool.filepath
    with _shared_lock:
        width = pool.num_threads
        before, limits = _shared_bounds.setdefault(key, (width, []))
        limits.append(limit)
        try:
            if width > min(limits):
                _set_shared_width(pool, min(limits))
        except Exception:  # a pool that cannot be driven: this block leaves no limit behind
            limits.remove(limit)
            if not limits:
                del _shared_bounds[key]
            raise

    def release():
        with _shared_lock:
            limits.remove(limit)
            target = min([before, *limits])
            if not limits:
                del _shared_bounds[key]
            if pool.num_threads != target:
                _set_shared_width(pool, target)

    return release


def _narrow(pools, limit):
    """Narrow the pools wider than `limit`; the calls that restore them, in order."""
    restore = []
    for pool in pools:
        try:
            if _process_wide(pool):
                restore.append(_bound_shared(pool, limit))
                continue
            width = pool.num_threads
            if width > limit:
                pool.set_num_threads(limit)
                restore.append(functools.partial(pool.set_num_threads, width))
        except Exception as error:  # a pool that cannot be driven runs as it is, said so
            _unbounded(f"the {getattr(pool, 'internal_api', 'thread')} pool of {getattr(pool, 'filepath', pool)}"
                       " (through threadpoolctl)", error)
    return restore


@contextmanager
def bounded_threads(limit=None):
    """Run the block with every loaded OpenMP, BLAS and PyTorch pool at most `limit` threads wide.

    `limit` defaults to `thread_count()`, and a block inside another is never wider than the
    outer one. A pool already narrower keeps its width; each pool gets its own width back when
    the block ends, however it ends, and so does PyTorch's count when the block changed it.
    Inside, `thread_count()` is `limit`: the compiled kernels the package calls run that many
    threads. (OpenMP's width and this limit are the calling thread's own.)
    """
    outer = getattr(_inside, "limits", None)
    limit = thread_count() if limit is None else max(1, int(limit))
    if outer:
        limit = min(limit, outer[-1])
    # PyTorch's count is read first: on OpenMP it is the width of an OpenMP pool narrowed below.
    torch = sys.modules.get("torch")
    torch_width = None if torch is None else torch.get_num_threads()
    restore = _narrow(_loaded_pools(), limit)
    if torch_width is not None and torch_width > limit:
        torch.set_num_threads(limit)
    limits = _inside.__dict__.setdefault("limits", [])
    limits.append(limit)
    try:
        yield limit
    finally:
        limits.pop()
        for undo in reversed(restore):
            undo()
        # Narrowed here, PyTorch's count is set back even when it reads as the caller's: it reads
        # the calling thread's OpenMP width, restored above, while the count that PyTorch gives
        # the threads it starts later is its own.
        if torch_width is not None and (torch_width > limit or torch.get_num_threads() != torch_width):
            torch.set_num_threads(torch_width)


def torch_on_one_thread(method):
    """`method` (a fit) run with PyTorch on one thread, its count given back after.

    PyTorch splits its sums and products across its threads in an order that depends on their
    number, and a network's training carries the rounding on from step to step: a ReLU-DNN
    fitted on 5,000 rows of 85 columns moved by 1e-6 between one and four threads, a fused
    kernel's fit by 1e-3 on 2,000 rows. On one thread, a fit gives the same model whatever the
    thread setting; the compiled core's kernels, whose results do not depend on their threads,
    keep theirs.
    """

    @functools.wraps(method)
    def on_one_thread(*args, **kwargs):
        torch = sys.modules.get("torch")
        width = None if torch is None else torch.get_num_threads()
        if width is None or width == 1:
            return method(*args, **kwargs)
        torch.set_num_threads(1)
        try:
            return method(*args, **kwargs)
        finally:
            torch.set_num_threads(width)

    return on_one_thread


def side_by_side(calls, workers, pool=None):
    """The results of `calls` (callables taking nothing), in their order, from up to `workers`
    threads at a time (the threads of `pool`, a `ThreadPoolExecutor`, when given).

    Each call runs inside `bounded_threads` of its share of the calling thread's count
    (`thread_count() // workers`, at least one): a thread started for it is bounded as its
    caller is, OpenMP's width (which each thread holds) and the compiled kernels' count alike.
    Once a call raises, the calls not yet started are skipped and the ones running are waited
    for; then the first failure is raised as it was. So no thread
    of the calls is left running once the error reaches the caller: a process that ended while
    one ran a library's threads could abort.
    """
    calls = list(calls)
    workers = max(1, min(int(workers), len(calls)))
    if workers == 1 and pool is None:
        return [call() for call in calls]
    share = max(1, thread_count() // workers)
    failed, first = threading.Event(), []

    def run(call):
        if failed.is_set():
            return None
        try:
            with bounded_threads(share):
                return call()
        except BaseException as error:
            with _shared_lock:
                first.append(error)
            failed.set()
            raise

    from concurrent.futures import ThreadPoolExecutor, wait

    own = pool is None
    pool = ThreadPoolExecutor(workers) if own else pool
    try:
        futures = [pool.submit(run, call) for call in calls]
        wait(futures)
    except BaseException:  # interrupted while waiting: the calls not started are skipped
        failed.set()
        raise
    finally:
        if own:
            pool.shutdown(wait=True)
    if first:
        raise first[0]
    return [future.result() for future in futures]


# Rows of a read (a prediction, ...) per thread it is worth. A read splits its rows among its
# threads, each of which the read wakes and waits for; a read of a few thousand rows (a
# permutation importance's many calls on its sample, a test on 5,000 rows) ran slower on
# several threads than on one, quiet or beside a busy load.
READ_ROWS_PER_THREAD = 20_000
# Reads below this many rows skip the bound when their thread is inside none: the bound would
# cost a prediction of one row a tenth of its time. Inside a bound (a test run, a fit) every
# read is held to the threads its rows are worth.
SMALL_READ_ROWS = 1024


def _row_count(rows):
    try:
        return len(rows)
    except TypeError:  # no length: not rows the bound could size
        return None


def _cells(X):
    shape = getattr(X, "shape", None)
    if shape is None:
        try:
            shape = (len(X), len(X[0]))
        except (TypeError, IndexError, KeyError):
            return None
    return shape[0] * (shape[1] if len(shape) > 1 else 1)


@contextmanager
def sized_threads(X, per_thread):
    """A block on the threads that work on `X` is worth: one per `per_thread` cells (rows times
    columns), at most `thread_count()` (`work_threads`). For fits the package makes itself,
    inside its tests, of the libraries the wrappers size the same way."""
    cells = _cells(X)
    with bounded_threads(thread_count() if cells is None else openmp_work_threads(cells, per_thread)) as limit:
        yield limit


def bounds_threads(method, rows_at=None):
    """`method` run inside `bounded_threads()`; a fit whatever it is given, unless its thread is
    inside a bound already (a test run, or another bounded method that calls it).

    `rows_at`, (position, name) of the argument that holds the rows of a method that reads
    them, sizes the bound of a read: one thread per `READ_ROWS_PER_THREAD` rows, inside a bound
    or not (outside, a read of fewer than `SMALL_READ_ROWS` rows runs as it is).
    """
    if getattr(method, "bounds_threads", False):
        return method

    @functools.wraps(method)
    def bounded(*args, **kwargs):
        inside = bool(getattr(_inside, "limits", None))
        if rows_at is None:
            if inside:
                return method(*args, **kwargs)
            with bounded_threads():
                return method(*args, **kwargs)
        position, name = rows_at
        count = _row_count(args[position] if len(args) > position else kwargs.get(name))
        if count is None:
            if inside:
                return method(*args, **kwargs)
            with bounded_threads():
                return method(*args, **kwargs)
        if not inside and count < SMALL_READ_ROWS:
            return method(*args, **kwargs)
        with bounded_threads(work_threads(count, READ_ROWS_PER_THREAD)):
            return method(*args, **kwargs)

    bounded.bounds_threads = True
    return bounded
