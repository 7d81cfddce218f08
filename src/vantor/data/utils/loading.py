"""Built-in sample data sets, shipped as CSV files in the data package's ``dataset`` folder.

Each file has its target as the last column, so a data set loaded from it has its target and
task type without further calls.
"""

import os

import pandas as pd

BUILTIN_DATASETS = ["BikeSharing", "TaiwanCredit", "SimuCredit", "CaliforniaHousing"]


def _dataset_folder():
    return os.path.abspath(os.path.dirname(os.path.dirname(__file__))) + "/dataset/"


def load_builtin_data(name):
    """Read the built-in data set ``name`` (case-sensitive, one of `BUILTIN_DATASETS`)."""
    if name not in BUILTIN_DATASETS:
        raise RuntimeError("The specified data does not exist.")
    return pd.read_csv(_dataset_folder() + name + ".csv")
