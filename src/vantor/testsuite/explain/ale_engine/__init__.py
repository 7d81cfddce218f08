"""Accumulated local effects of one feature or of a pair of features."""

from ._ALE_generic import ale

__all__ = ["ale"]
