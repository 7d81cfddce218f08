"""Interpretation of linear models through their coefficients."""

from vantor.testsuite.interpret.linear_model.base import InterpretLinearModel

__all__ = ["InterpretLinearModel"]
