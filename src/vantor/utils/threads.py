"""The one thread setting of the package's own parallel kernels (the compiled core and PyTorch).

`VANTOR_NUM_THREADS` when it holds a positive whole number, else `OMP_NUM_THREADS`, else the
number of processors this process may run on (its CPU affinity: a container's or `taskset`'s
share, not every core of the machine). The compiled core reads the same variables by the same
rule whenever a kernel starts. The boosting libraries' own defaults are left to the caller.
"""

import os


def _positive_whole_number(text):
    try:
        value = int(text)
    except (TypeError, ValueError):
        return None
    return value if value > 0 else None


def thread_count():
    """The number of threads the package's own kernels use."""
    for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"):
        value = _positive_whole_number(os.environ.get(name))
        if value is not None:
            return value
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # no affinity on this platform
        return os.cpu_count() or 1
