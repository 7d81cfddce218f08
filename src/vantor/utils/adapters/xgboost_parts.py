"""XGBoost's private parts: `xgboost.core._LIB`, the loaded library through which
`Booster.__del__` frees a booster, which the package's exit hook relies on; and the
classifier's iteration range and class columns (`XGBModel._get_iteration_range`,
`xgboost.sklearn._cls_predict_proba`), which its reads of plain arrays use.

The package freezes the collector at exit (`vantor.__init__`), so a booster in a reference cycle
is freed only when the interpreter clears the modules' globals; when `xgboost.core` is cleared
first, its `_LIB` is None by then and every such booster printed an ignored AttributeError.
The memory goes back to the system with the process either way.
"""

import sys

import numpy as np

from vantor.utils.interrupts import hold_finalizer_interrupts, holding_interrupts


def release_boosters_quietly():
    """Make `Booster.__del__` skip the library call once `xgboost.core` has been cleared; does
    nothing when XGBoost was never loaded. Idempotent."""
    core = sys.modules.get("xgboost.core")
    booster = getattr(core, "Booster", None)
    if booster is None or getattr(booster.__del__, "quiet_at_exit", False):
        return
    free = booster.__del__

    def __del__(self):
        if getattr(core, "_LIB", None) is not None:
            free(self)

    __del__.quiet_at_exit = True
    booster.__del__ = __del__


def interruptible_data_iterators():
    """Make an interrupt (Ctrl-C) that lands while XGBoost reads its input through a
    `xgboost.core.DataIter` stop the reading and reach the caller as `KeyboardInterrupt`.

    XGBoost calls the iterator's `_next_wrapper` and `_reset_wrapper` from its C++ code through
    ctypes callbacks and keeps the errors they raise to raise them once it has stopped, but only
    errors of the `Exception` kind: a `KeyboardInterrupt` escaped the callback, ctypes printed and
    dropped it, and the library went on with a result the callback never gave, which could crash
    the process. Idempotent; does nothing when XGBoost was never loaded.
    """
    core = sys.modules.get("xgboost.core")
    iterator = getattr(core, "DataIter", None)
    if iterator is None or getattr(iterator._next_wrapper, "interruptible", False):
        return
    for name, stop in (("_next_wrapper", 0), ("_reset_wrapper", None)):
        setattr(iterator, name, _keeping_interrupts(getattr(iterator, name), stop))
    # Python runs its Ctrl-C handler at the first instruction of a callback, before any of its
    # code can catch what it raises: while a matrix is built, the interrupt is only noted, and
    # raised once the library is done.
    for matrix in (getattr(core, "DMatrix", None), getattr(core, "QuantileDMatrix", None)):
        if matrix is not None and "__init__" in vars(matrix):
            matrix.__init__ = holding_interrupts(matrix.__init__)
    # A matrix freed while a fit runs frees it through the library: an interrupt that lands there
    # would be dropped with "Exception ignored in ... __del__" and the fit go on. (A booster the
    # package holds gets a finalizer of its own, `lightgbm_parts.held_boosters`.)
    hold_finalizer_interrupts((getattr(core, "DMatrix", None),))


def _keeping_interrupts(wrapper, stop):
    def guarded(self, this):
        try:
            return wrapper(self, this)
        except BaseException as error:  # an interrupt or an exit, which XGBoost does not keep
            if getattr(self, "_exception", None) is None:
                self._exception = error
            return stop

    guarded.interruptible = True
    guarded.__name__ = wrapper.__name__
    return guarded


def xgboost_probabilities(estimator, X):
    """What a fitted `XGBClassifier`'s `predict_proba` gives on `X`, a NumPy array, by the same
    call of its booster (`inplace_predict` over the iteration range the estimator reads, its
    `missing`, the features checked), without the scikit-learn layer's block around it, which sets
    the library's verbosity to the estimator's and so is nothing for an estimator without one (it
    took a fifth of a one-row read).

    None where that layer does more or otherwise: another class, an objective of its own or
    "multi:softmax", a linear booster, a verbosity set, rows of another kind, or a release
    without these parts; the caller then reads through `predict_proba` itself.
    """
    from xgboost import XGBClassifier
    from xgboost import sklearn as layer

    if (type(estimator) is not XGBClassifier or type(X) is not np.ndarray or estimator.verbosity is not None
            or estimator.booster == "gblinear" or callable(estimator.objective)
            or estimator.objective == "multi:softmax"):
        return None
    iteration_range = getattr(estimator, "_get_iteration_range", None)
    stack = getattr(layer, "_cls_predict_proba", None)
    if iteration_range is None or stack is None:
        return None
    probabilities = estimator.get_booster().inplace_predict(
        data=X, iteration_range=iteration_range(None), predict_type="value", missing=estimator.missing,
        base_margin=None, validate_features=True)
    return stack(estimator.n_classes_, probabilities, np.vstack)
