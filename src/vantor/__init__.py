"""Model development and validation toolkit for tabular data."""

from vantor._version import __version__
from vantor.data.local_dataset import LocalDataSet as DataSet
from vantor.models.local_model_zoo import LocalModelZoo as ModelZoo

__all__ = ["DataSet", "ModelZoo", "__version__"]
