"""Model development and validation toolkit for tabular data."""

from vantor._version import __version__
from vantor.models.local_model_zoo import LocalModelZoo as ModelZoo

__all__ = ["ModelZoo", "__version__"]
