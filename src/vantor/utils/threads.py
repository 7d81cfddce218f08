"""The package's threads, as a user sets, reads and bounds them: the names of the thread
setting (`vantor.utils.thread_setting`) and of the control of the libraries' pools
(`vantor.utils.thread_pools`, which reads the setting) in one place.

`VANTOR_NUM_THREADS` when it holds a positive whole number, else `OMP_NUM_THREADS`, else the
processors this process may run on, at most its cgroup's CPU quota, is the setting:
`thread_count()` reads it, narrowed inside a `bounded_threads(limit)` block, which bounds the
OpenMP, BLAS and PyTorch pools for its length and gives each its own width back after.
"""

from vantor.utils.thread_pools import (
    READ_ROWS_PER_THREAD,
    READ_STEPS_PER_THREAD,
    SMALL_READ_ROWS,
    bounded_reads,
    bounded_threads,
    bounds_threads,
    forest_read_threads,
    read_threads,
    side_by_side,
    sized_threads,
    steps_side_by_side,
    torch_on_one_thread,
)
from vantor.utils.thread_setting import (
    WAIT_SETTINGS,
    cpu_quota,
    fit_threads,
    model_threads,
    note_runtimes_before_the_package,
    openmp_runtime_loaded,
    openmp_work_threads,
    setting_chosen,
    thread_count,
    work_threads,
)

__all__ = [
    "READ_ROWS_PER_THREAD", "READ_STEPS_PER_THREAD", "SMALL_READ_ROWS", "WAIT_SETTINGS", "bounded_reads",
    "bounded_threads", "bounds_threads", "cpu_quota", "fit_threads", "forest_read_threads", "model_threads",
    "note_runtimes_before_the_package", "openmp_runtime_loaded", "openmp_work_threads", "read_threads",
    "setting_chosen", "side_by_side", "sized_threads", "steps_side_by_side", "thread_count", "torch_on_one_thread",
    "work_threads",
]
