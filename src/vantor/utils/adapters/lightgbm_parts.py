"""The boosters of XGBoost and LightGBM that a fitted model of the package holds, given a
finalizer that holds interrupts of their own (`held_boosters`). LightGBM's other frees (of a
`Dataset`, of an `_InnerPredictor`) during a fit drop an interrupt the interpreter cannot raise,
which the fit keeps and raises on its way out (`vantor.utils.interrupts.raising_deferred`)."""

import sys

from vantor.utils.interrupts import hold_own_finalizer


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
