"""The boosters of XGBoost and LightGBM that a fitted model of the package holds, given a
finalizer that holds interrupts of their own (`held_boosters`). LightGBM's other frees (of a
`Dataset`, of an `_InnerPredictor`) during a fit drop an interrupt the interpreter cannot raise,
which the fit keeps and raises on its way out (`vantor.utils.interrupts.raising_deferred`).

At the end of a training LightGBM's `train` copies its booster through a string
(`booster.model_from_string(booster.model_to_string())`), which frees the booster's native
object and only then gives it a new one. A Ctrl-C that lands during that free is raised at the
next call, before the new handle is set: the booster keeps the address of the freed object, and
its finalizer frees it a second time, which crashes the process or leaves it hung. A fit of the
package holds interrupts around that copy (`training_copy_held`), so the interrupt is raised once
the booster holds its new object.
"""

import contextlib
import sys

from vantor.utils.interrupts import hold_own_finalizer, methods_held

# The booster's method that frees its native object and creates another (`Booster.model_from_string`).
BOOSTER_RELOAD = ("model_from_string",)


def held_boosters(holders):
    """Give every XGBoost or LightGBM booster that one of `holders` (the package's fitted models
    and the estimators they hold) holds as an attribute a finalizer that keeps an interrupt landing
    in its free (`hold_own_finalizer`); the libraries' classes, and boosters of anyone else, stay
    as they are. Does nothing for a library never loaded."""
    owners = [getattr(sys.modules.get(module), "Booster", None) for module in ("xgboost.core", "lightgbm.basic")]
    if not any(owners):
        return
    # Only the boosters' own classes are given the finalizer: the other values (most of a
    # model's attributes, a few tens a fit) are passed over by their class alone.
    kinds = {owner for owner in owners if owner is not None}
    for holder in holders:
        for value in list(getattr(holder, "__dict__", {}).values()):
            if type(value) in kinds:
                hold_own_finalizer(value, owners)


class _CopyHeld:
    """A LightGBM training callback, called before the first round, that holds interrupts around
    the training booster's copy of itself (`BOOSTER_RELOAD`, `methods_held`) until `stack` closes."""

    before_iteration = True

    def __init__(self, stack):
        self.stack = stack
        self.booster = None

    def __call__(self, env):
        if self.booster is None:
            self.booster = env.model
            self.stack.enter_context(methods_held(env.model, BOOSTER_RELOAD))


@contextlib.contextmanager
def training_copy_held(estimator, fit_kwargs):
    """The keyword arguments of `estimator.fit` (`fit_kwargs`, left as they are), with a callback
    added that holds interrupts around the copy the training makes of its booster at its end when
    `estimator` is one of LightGBM's scikit-learn estimators (a hold is set in the main thread
    alone, where an interrupt is raised); otherwise they are given as they are. The hold is taken
    off the booster when the block ends."""
    lightgbm = sys.modules.get("lightgbm")
    estimators = getattr(lightgbm, "LGBMModel", None)
    if estimators is None or not isinstance(estimator, estimators):
        yield fit_kwargs
        return
    with contextlib.ExitStack() as stack:
        callbacks = list(fit_kwargs.get("callbacks") or ()) + [_CopyHeld(stack)]
        yield {**fit_kwargs, "callbacks": callbacks}
