"""LightGBM's private part a fit's interrupt relies on: `lightgbm.basic._InnerPredictor`, which,
like `Dataset`, frees what the library holds for it in its `__del__` (a `Booster` the package
holds is given a finalizer that holds interrupts of its own, `held_boosters`)."""

import sys

from vantor.utils.interrupts import hold_finalizer_interrupts, hold_own_finalizer

_FREEING = ("_InnerPredictor", "Dataset")


def interruptible_finalizers():
    """Make an interrupt (Ctrl-C) that lands while LightGBM frees a matrix or a predictor stop the fit it came in, or reach the main thread just after outside a fit, where
    the interpreter dropped it with "Exception ignored in ... __del__" and the fit went on.
    Idempotent; does nothing when LightGBM was never loaded."""
    basic = sys.modules.get("lightgbm.basic")
    if basic is not None:
        hold_finalizer_interrupts(getattr(basic, name, None) for name in _FREEING)


def held_boosters(holders):
    """Give every XGBoost or LightGBM booster that one of `holders` (the package's fitted models
    and the estimators they hold) holds as an attribute a finalizer that keeps an interrupt landing
    in its free (`hold_own_finalizer`); the libraries' classes, and boosters of anyone else, stay
    as they are. Does nothing for a library never loaded."""
    owners = [getattr(sys.modules.get(module), "Booster", None) for module in ("xgboost.core", "lightgbm.basic")]
    if not any(owners):
        return
    for holder in holders:
        for value in list(getattr(holder, "__dict__", {}).values()):
            hold_own_finalizer(value, owners)
