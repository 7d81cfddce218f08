"""Model development and validation toolkit for tabular data."""

from vantor._version import __version__
from vantor.data.local_dataset import LocalDataSet as DataSet

__all__ = ["DataSet", "__version__"]
