"""Model development and validation toolkit for tabular data."""

from vantor._version import __version__

__all__ = ["__version__"]
