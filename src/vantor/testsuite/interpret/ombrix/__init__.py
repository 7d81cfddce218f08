"""Local linear models of ReLU networks: the registry, its statistics, importances and views."""

from vantor.testsuite.interpret.ombrix.base import InterpretReLUDNN

__all__ = ["InterpretReLUDNN"]
