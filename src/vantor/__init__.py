import atexit
import gc
import warnings
import logging
import os
import sys

warnings.filterwarnings("ignore")
# Other libraries' warnings stay quiet, but the toolkit's own (a leaderboard row left out and why,
# weights a model family does not use) are what the user needs to read: each shown once.
from vantor.utils.toolkit_warnings import VantorWarning as _VantorWarning

warnings.filterwarnings("once", category=_VantorWarning)

# The interpreter's last collections at exit walk every object that PyTorch, scikit-learn and
# MLflow made (seconds, most of a short script's exit) only to free memory the operating system
# takes back anyway. Frozen objects are left out of them; what refcounting frees is freed as before.
# A booster of the package's models then freed as the modules' globals are cleared skips its
# library's call (`vantor.utils.interrupts.hold_own_finalizer`).
atexit.register(gc.freeze)

# PyTorch brings its own libgomp.so.1; Numba's OpenMP pool would bind to it and then spin against
# the boosting libraries' OpenMP threads, slowing both by orders of magnitude. Numba's own pool
# avoids that; a caller's choice stands.
os.environ.setdefault("NUMBA_THREADING_LAYER", "workqueue")
# An OpenMP thread that waits for work spins by default, for milliseconds at every barrier; on a
# machine whose cores are all taken it spins on the core the thread it waits for needs, and a
# booster's fit of a second takes a minute. Waiting threads sleep instead, unless the caller
# chose how they wait. (A short spin, GOMP_SPINCOUNT of 3,000 to 30,000, was mostly as fast on an idle
# machine but now and then took ten seconds and more beside a busy load; sleeping never did.)
# A runtime reads this when it loads, so it holds for the OpenMP libraries loaded after the
# toolkit (PyTorch's, below, and those of XGBoost, LightGBM and scikit-learn when imported
# later), not for one loaded before it.
# One loaded already (by xgboost, scikit-learn or torch imported first) keeps spinning: the
# boosters' fits the package sizes then take one thread (`vantor.utils.threads.openmp_work_threads`).
from vantor.utils import threads as _threads

_threads.note_runtimes_before_the_package()
if not any(name in os.environ for name in _threads.WAIT_SETTINGS):
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
# Everything stays on this machine: MLflow's usage telemetry, on by default, would report to a
# third party from every process that touches the tracking store. A caller's choice stands.
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")

from vantor.utils.collector import collector_paused as _collector_paused

try:
    with _collector_paused():
        import torch as _torch
except Exception:
    pass
else:
    # PyTorch takes the package's thread setting, which follows the process's CPU affinity.
    from vantor.utils.threads import thread_count as _thread_count

    _torch.set_num_threads(_thread_count())

logging.disable(9223372036854775807)

__all__ = ["DataSet", "ModelZoo", "TestSuite"]

# The three entry classes load with their first use: each pulls scikit-learn, SciPy and its own
# analysis modules, which together take longer to import than PyTorch, and a script that only
# needs one of them should not wait for the other two.
_ENTRY_CLASSES = {
    "DataSet": ("vantor.data.local_dataset", "LocalDataSet"),
    "ModelZoo": ("vantor.models.local_model_zoo", "LocalModelZoo"),
    "TestSuite": ("vantor.testsuite.local_testsuite", "LocalTestSuite"),
}


# The subpackages read as attributes of the package, each imported on its first access.
_SUBPACKAGES = ("automation", "dashboard", "data", "models", "testsuite", "utils")


def __getattr__(name):
    import importlib

    if name in _SUBPACKAGES:
        with _collector_paused():
            return importlib.import_module(f"vantor.{name}")
    if name not in _ENTRY_CLASSES:
        raise AttributeError(f"module 'vantor' has no attribute {name!r}")
    module, attribute = _ENTRY_CLASSES[name]
    with _collector_paused():
        value = getattr(importlib.import_module(module), attribute)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_ENTRY_CLASSES) | set(_SUBPACKAGES))

from vantor._version import __version__

__date__ = "2025.09"
__author__ = "vantor developers"
