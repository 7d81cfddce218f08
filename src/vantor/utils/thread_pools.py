"""Control of the thread pools of the libraries the package calls, within the thread setting
(`vantor.utils.thread_setting`, which this module reads and which uses nothing of it).

- `bounded_threads()` bounds, for the length of a call of ours, the OpenMP and BLAS pools that
  scikit-learn, SciPy and NumPy run on (through threadpoolctl), PyTorch's intra-op threads and
  the compiled core's, and gives every pool back its own count afterwards: the caller's pools
  stay as they were. Every test run is inside it, and so is every public method of a model that
  fits or reads rows (`bounds_threads`, through the mark `vantor.models.base.thread_bound` that
  each such method carries).
- `side_by_side(calls, workers)` runs calls on threads of their own, each bounded to its share;
  `steps_side_by_side` runs chains of steps so, each next step queued as the one before ends.
- `torch_on_one_thread` and `sized_threads` hold a fit to one thread, or to what it is worth;
  `read_threads` is the count a read is worth, for a library given it per call.

The boosting libraries' own `n_jobs` are left to the caller.
"""

import functools
import sys
import threading
from contextlib import contextmanager

from vantor.utils.adapters.threadpoolctl_parts import width_calls
from vantor.utils.thread_setting import bound_limits, inside_a_bound, openmp_work_threads, thread_count, work_threads
from vantor.utils.toolkit_warnings import warn_the_user


# The pools of the libraries loaded so far, listed again once more modules are loaded: the
# shared libraries that bring a pool (NumPy's and SciPy's BLAS, the OpenMP runtimes of
# scikit-learn, PyTorch and the boosting libraries) load with the module that links them, and
# listing them takes milliseconds. Pairs (number of modules when listed, controllers).
_listed_pools = (None, [])


def _unbounded(what, error):
    """Warn that a pool runs unbounded, naming the library and the error (once per place)."""
    warn_the_user(f"{what} runs with its own thread count, unbounded: {type(error).__name__}: {error}")


def _loaded_pools():
    global _listed_pools
    if _listed_pools[0] != len(sys.modules):
        try:
            from threadpoolctl import ThreadpoolController

            pools = [_Pool(pool) for pool in ThreadpoolController().lib_controllers]
        except Exception as error:  # no threadpoolctl, or a library it cannot read
            _unbounded("threadpoolctl could not list the BLAS and OpenMP pools: every such pool", error)
            pools = []
        _listed_pools = (len(sys.modules), pools)
    return _listed_pools[1]


def _process_wide(pool):
    """Whether `pool` is one pool for the whole process, whichever thread sets its width (a
    pthreads OpenBLAS), rather than a width each thread holds (OpenMP's)."""
    return getattr(pool, "internal_api", None) == "openblas" and getattr(pool, "threading_layer", None) != "openmp"


class _Pool:
    """A pool threadpoolctl lists, its width read and set through the library's own calls.

    A bound opens and closes on every fit and every read of a test: threadpoolctl looks each
    call up again by name and, for a process-wide OpenBLAS, checks which Python thread may set
    it, which took most of a bound's 60 microseconds. A pool whose calls cannot be looked up
    (another library, a controller of another make) is read and set through threadpoolctl.
    """

    __slots__ = ("controller", "filepath", "internal_api", "shared", "read", "put")

    def __init__(self, controller):
        self.controller = controller
        self.filepath = getattr(controller, "filepath", controller)
        self.internal_api = getattr(controller, "internal_api", "thread")
        self.shared = _process_wide(controller)
        try:
            calls = width_calls(controller)
        except Exception:  # no library handle to look the calls up in: threadpoolctl's own
            calls = None
        self.read, self.put = calls if calls is not None else (None, None)

    @property
    def num_threads(self):
        return self.controller.num_threads if self.read is None else self.read()

    def set_num_threads(self, width):
        if self.put is None:
            if self.shared:
                _set_shared_width(self.controller, width)
            else:
                self.controller.set_num_threads(width)
        else:
            self.put(width)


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
                pool.set_num_threads(min(limits))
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
                pool.set_num_threads(target)

    return release


def _narrow(pools, limit):
    """Narrow the pools wider than `limit`; the calls that restore them, in order."""
    restore = []
    for pool in pools:
        try:
            if pool.shared:
                restore.append(_bound_shared(pool, limit))
                continue
            width = pool.num_threads
            if width > limit:
                pool.set_num_threads(limit)
                restore.append(functools.partial(pool.set_num_threads, width))
        except Exception as error:  # a pool that cannot be driven runs as it is, said so
            _unbounded(f"the {pool.internal_api} pool of {pool.filepath}"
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
    outer = bound_limits()
    limit = thread_count() if limit is None else max(1, int(limit))
    if outer:
        limit = min(limit, outer[-1])
    # PyTorch's count is read first: on OpenMP it is the width of an OpenMP pool narrowed below.
    torch = sys.modules.get("torch")
    torch_width = None if torch is None else torch.get_num_threads()
    restore = _narrow(_loaded_pools(), limit)
    if torch_width is not None and torch_width > limit:
        torch.set_num_threads(limit)
    limits = outer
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
    return steps_side_by_side([[call] for call in calls], workers, pool)


def steps_side_by_side(chains, workers, pool=None, share=None):
    """The results of the last steps of `chains`, in their order, run as `side_by_side` runs its
    calls: each chain a list of steps, the first a callable taking nothing, each next one taking
    the result of the step before.

    A chain's next step is queued as its step ends, behind the steps already waiting: the
    threads take the chains' first steps in order, then each next step as it comes. Work of a
    few long chains so spreads over the threads in steps, where whole chains dealt out
    `workers` at a time leave threads idle while the last ones run. `share`, where given, is the
    threads of each step in place of the calling thread's even share (a caller that holds its
    own thread to fewer meanwhile).
    """
    chains = [list(chain) for chain in chains]
    if not chains:  # nothing would end the wait below
        return []
    workers = max(1, min(int(workers), len(chains)))
    if workers == 1 and pool is None:
        return [functools.reduce(lambda value, step: step(value), chain[1:], chain[0]()) for chain in chains]
    share = max(1, thread_count() // workers if share is None else int(share))
    failed, first = threading.Event(), []
    results, left, all_ended = [None] * len(chains), [len(chains)], threading.Event()
    # No next step is queued before every chain's first step is: a first step that ended while
    # the others were being queued would queue its chain's next step ahead of them.
    queued = threading.Event()

    def ended(error=None):
        with _shared_lock:
            if error is not None:
                first.append(error)
                failed.set()
            left[0] -= 1
            if left[0] == 0:
                all_ended.set()

    def run(k, step, value):
        if failed.is_set():
            return ended()
        try:
            with bounded_threads(share):
                value = chains[k][step]() if step == 0 else chains[k][step](value)
            if step + 1 == len(chains[k]):
                results[k] = value
                return ended()
            queued.wait()
            pool.submit(run, k, step + 1, value)
        except BaseException as error:
            ended(error)

    from concurrent.futures import ThreadPoolExecutor

    own = pool is None
    pool = ThreadPoolExecutor(workers) if own else pool
    try:
        for k in range(len(chains)):
            pool.submit(run, k, 0, None)
        queued.set()
        all_ended.wait()
    except BaseException:  # interrupted while waiting: the steps not started are skipped
        failed.set()
        raise
    finally:
        queued.set()
        if own:
            pool.shutdown(wait=True)
    if first:
        raise first[0]
    return results


# Rows of a read (a prediction, ...) per thread it is worth. A read splits its rows among its
# threads, each of which the read wakes and waits for; a read of a few thousand rows (a
# permutation importance's many calls on its sample, a test on 5,000 rows) ran slower on
# several threads than on one, quiet or beside a busy load.
READ_ROWS_PER_THREAD = 20_000
# Reads below this many rows skip the bound when their thread is inside none: the bound would
# cost a prediction of one row a tenth of its time. Inside a bound (a test run, a fit) every
# read is held to the threads its rows are worth.
SMALL_READ_ROWS = 1024


def read_threads(rows):
    """The threads a read of `rows` (a count, or rows with a length) is worth: one per
    `READ_ROWS_PER_THREAD` rows, at most `thread_count()` as it stands at the read (inside a
    bound, its limit). For a library that takes its read threads per call rather than from
    OpenMP's width (LightGBM), whose reads outside any bound would otherwise run on every core."""
    count = rows if isinstance(rows, int) else _row_count(rows)
    if count is None:
        return thread_count()
    # Fewer rows than two threads' worth take one (`work_threads`) without reading the setting.
    return 1 if count < 2 * READ_ROWS_PER_THREAD else work_threads(count, READ_ROWS_PER_THREAD)


# Steps of a forest's read (rows times trees times the depth of a path) per thread it is worth,
# for a library that splits a read's rows among the threads it is given (LightGBM): about 7 ms of
# a thread's walking down the trees. A read of 100 rows of 100 trees of 31 leaves (5e4 steps) was
# no faster on two threads than on one; 1,000 rows of them took 0.94 of one thread's time on two,
# 5,000 rows 0.59, and 10 rows of 1,000 trees of depth 8 (8e4 steps) already 0.49.
READ_STEPS_PER_THREAD = 250_000


def forest_read_threads(rows, trees, depth):
    """The threads a forest's read of `rows` (a count, or rows with a length) is worth by its
    work, rows times `trees` times `depth` (the length of a path from the root to a leaf): one
    per `READ_STEPS_PER_THREAD` steps, at most `thread_count()` as it stands at the read (inside
    a bound, its limit). A forest read splits its rows among its threads, each row read whole by
    one of them, so the predictions are the same at every count."""
    count = rows if isinstance(rows, int) else _row_count(rows)
    if count is None:
        return thread_count()
    return work_threads(count * max(1, int(trees)) * max(1, int(depth)), READ_STEPS_PER_THREAD)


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


def _read_bound(owner, count):
    """The bound of a read of `count` rows by a method of `owner`: what the owner's
    `_read_threads_worth(count)` gives where it sizes its reads by their work (a forest's, by its
    trees too), else one thread per `READ_ROWS_PER_THREAD` rows."""
    worth = getattr(type(owner), "_read_threads_worth", None)
    return work_threads(count, READ_ROWS_PER_THREAD) if worth is None else worth(owner, count)


@contextmanager
def bounded_reads(owner, rows):
    """A block of reads of `rows` rows (a count, or rows with a length) by methods of `owner`,
    run inside the bound each of those reads takes (`bounds_threads`, `_read_bound`), opened
    once for the block: the reads inside find the pools narrowed already and narrow none again.

    For a loop of reads of one sample with nothing of the libraries' pools between them (the
    permutations of a permutation importance, each read and scored by NumPy alone): opened at
    each read inside a wider bound, the reads' bounds narrowed and gave back four pools and
    PyTorch's count 61 times in a permutation importance of 2,500 rows (some 12 us each, a
    millisecond of its 120), where a one-thread setting only reads them. Rows without a
    length leave the block as it is.
    """
    count = rows if isinstance(rows, int) else _row_count(rows)
    if count is None:
        yield thread_count()
        return
    with bounded_threads(_read_bound(owner, count)) as limit:
        yield limit


def bounds_threads(method, rows_at=None):
    """`method` run inside `bounded_threads()`; a fit whatever it is given, unless its thread is
    inside a bound already (a test run, or another bounded method that calls it).

    `rows_at`, (position, name) of the argument that holds the rows of a method that reads
    them, sizes the bound of a read: one thread per `READ_ROWS_PER_THREAD` rows, or what the
    method's object says its read is worth (`_read_bound`), inside a bound or not (outside, a read
    of fewer than `SMALL_READ_ROWS` rows runs as it is).
    """
    if getattr(method, "bounds_threads", False):
        return method

    if rows_at is None:
        @functools.wraps(method)
        def bounded(*args, **kwargs):
            if inside_a_bound():
                return method(*args, **kwargs)
            with bounded_threads():
                return method(*args, **kwargs)
    else:
        position, name = rows_at

        @functools.wraps(method)
        def bounded(*args, **kwargs):
            rows = args[position] if len(args) > position else kwargs.get(name)
            try:
                count = len(rows)
            except TypeError:  # no length: not rows the bound could size
                count = None
            inside = inside_a_bound()
            if count is None:
                if inside:
                    return method(*args, **kwargs)
                with bounded_threads():
                    return method(*args, **kwargs)
            if not inside and count < SMALL_READ_ROWS:
                return method(*args, **kwargs)
            with bounded_threads(_read_bound(args[0] if args else None, count)):
                return method(*args, **kwargs)

    bounded.bounds_threads = True
    return bounded
