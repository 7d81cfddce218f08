import warnings
import logging
import os
import sys

warnings.filterwarnings("ignore")

# PyTorch brings its own libgomp.so.1; Numba's OpenMP pool would bind to it and then spin against
# the boosting libraries' OpenMP threads, slowing both by orders of magnitude. Numba's own pool
# avoids that; a caller's choice stands.
os.environ.setdefault("NUMBA_THREADING_LAYER", "workqueue")
# Everything stays on this machine: MLflow's usage telemetry, on by default, would report to a
# third party from every process that touches the tracking store. A caller's choice stands.
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")

try:
    import torch as _torch
except Exception:
    pass

from vantor.data.local_dataset import LocalDataSet as DataSet
from vantor.models.local_model_zoo import LocalModelZoo as ModelZoo
from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite

logging.disable(9223372036854775807)

__all__ = ["DataSet", "ModelZoo", "TestSuite"]

from vantor._version import __version__

__date__ = "2025.09"
__author__ = "vantor developers"
