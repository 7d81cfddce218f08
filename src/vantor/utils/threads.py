"""The one thread setting of the package's parallel work.

`VANTOR_NUM_THREADS` when it holds a positive whole number, else `OMP_NUM_THREADS`, else the
number of processors this process may run on (its CPU affinity: a container's or `taskset`'s
share, not every core of the machine). The compiled core reads the same variables by the same
rule whenever a kernel starts.

- `thread_count()` is the setting itself.
- `model_threads(n_jobs)` is the thread count of a model the package builds and trains itself
  (GAMI-Net, ReLU-DNN, ...): its own `n_jobs`, at most the setting.
- `bounded_threads()` bounds, for the length of a call of ours, the OpenMP and BLAS pools that
  scikit-learn, SciPy and NumPy run on (through threadpoolctl) and PyTorch's intra-op threads,
  and gives every pool back its own count afterwards: the caller's pools stay as they were.

The boosting libraries' own `n_jobs` are left to the caller.
"""

import os
import sys
from contextlib import contextmanager


def _positive_whole_number(text):
    try:
        value = int(text)
    except (TypeError, ValueError):
        return None
    return value if value > 0 else None


def thread_count():
    """The number of threads the package's own work uses."""
    for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"):
        value = _positive_whole_number(os.environ.get(name))
        if value is not None:
            return value
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1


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


@contextmanager
def bounded_threads(limit=None):
    """Run the block with every loaded OpenMP, BLAS and PyTorch pool at most `limit` threads wide.

    `limit` defaults to `thread_count()`. A pool already narrower keeps its width; each pool
    gets its own width back when the block ends, however it ends.
    """
    limit = thread_count() if limit is None else max(1, int(limit))
    restore = []
    try:
        from threadpoolctl import ThreadpoolController

        for pool in ThreadpoolController().lib_controllers:
            width = pool.num_threads
            if width > limit:
                pool.set_num_threads(limit)
                restore.append((pool.set_num_threads, width))
    except Exception:  # no threadpoolctl, or a pool it cannot drive: those run as they are
        pass
    torch = sys.modules.get("torch")
    if torch is not None:
        width = torch.get_num_threads()
        if width > limit:
            torch.set_num_threads(limit)
            restore.append((torch.set_num_threads, width))
    try:
        yield limit
    finally:
        for set_width, width in reversed(restore):
            set_width(width)
