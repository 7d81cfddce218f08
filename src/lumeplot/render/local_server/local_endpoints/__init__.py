"""Route groups of the local server."""

from .general_endpoint import general
from .js2py import js2py

__all__ = ["general", "js2py"]
