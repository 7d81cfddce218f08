"""LightGBM's private part a fit's interrupt relies on: `lightgbm.basic._InnerPredictor`, which,
like `Dataset` and `Booster`, frees what the library holds for it in its `__del__`."""

import sys

from vantor.utils.interrupts import hold_finalizer_interrupts

_FREEING = ("_InnerPredictor", "Dataset", "Booster")


def interruptible_finalizers():
    """Make an interrupt (Ctrl-C) that lands while LightGBM frees a matrix, a booster or a
    predictor stop the fit it came in, or reach the main thread just after outside a fit, where
    the interpreter dropped it with "Exception ignored in ... __del__" and the fit went on.
    Idempotent; does nothing when LightGBM was never loaded."""
    basic = sys.modules.get("lightgbm.basic")
    if basic is not None:
        hold_finalizer_interrupts(getattr(basic, name, None) for name in _FREEING)
