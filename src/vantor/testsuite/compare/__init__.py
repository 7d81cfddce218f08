"""Comparisons of several fitted models on one data set, and the facade that runs them."""

from vantor.testsuite.compare.base import Comparer

__all__ = ["Comparer"]
