import warnings
import logging
import sys

warnings.filterwarnings("ignore")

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
