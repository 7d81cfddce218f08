"""XGBoost's private parts: the estimator's builder of its fit's matrices
(`XGBModel._create_dmatrix`), which a fit of the package holds interrupts around; and the
classifier's iteration range and class columns (`XGBModel._get_iteration_range`,
`xgboost.sklearn._cls_predict_proba`), which its reads of plain arrays use; and the booster's
prediction call into the library (`xgboost.core._LIB.XGBoosterPredictFromDMatrix`), whose
leaf report the region map reads in place.

The package freezes the collector at exit (`vantor.__init__`), so a booster in a reference cycle
is freed only when the interpreter clears the modules' globals, after `xgboost.core._LIB` when
that is cleared first; a booster the package holds then skips the library's call
(`vantor.utils.interrupts.hold_own_finalizer`), where it printed an ignored AttributeError.
The memory goes back to the system with the process either way.

An early stopping that keeps the best rounds (`xgboost.callback.EarlyStopping` with `save_best`)
ends a training by slicing the booster (`Booster.__getitem__`), which makes an empty booster,
frees its native object and only then gives it the slice's: a Ctrl-C that lands during that free
is raised before the new handle is set, and the booster's finalizer freed the freed object a
second time, which crashes the process. A fit of the package holds interrupts around the end of
such a callback (`slicing_callbacks_held`).
"""

import contextlib
import ctypes
import json
import sys

import numpy as np

from vantor.utils.interrupts import methods_held


# The estimator's method that builds its fit's matrices (`XGBModel._create_dmatrix`), held while
# the package fits one (`vantor.utils.interrupts.methods_held`).
#
# XGBoost reads a QuantileDMatrix's input through a `xgboost.core.DataIter`, whose
# `_next_wrapper` and `_reset_wrapper` it calls from its C++ code through ctypes callbacks; it
# keeps the errors they raise to raise them once it has stopped, but only errors of the
# `Exception` kind. Python runs its Ctrl-C handler at the first instruction of a callback: a
# KeyboardInterrupt escaped it, ctypes printed and dropped it, and the library went on with a
# result the callback never gave, which could crash the process. While the matrices are built
# the interrupt is only noted, and raised once the library is done.
MATRIX_BUILDERS = ("_create_dmatrix",)


@contextlib.contextmanager
def slicing_callbacks_held(estimator):
    """While the block runs, the end of training (`after_training`) of each early stopping that
    keeps its best rounds among `estimator`'s callbacks (an XGBoost estimator's setting
    `callbacks`) runs inside a hold (`methods_held`), set on the callback alone. Anything else,
    and a library never loaded, is left as it is."""
    callback = sys.modules.get("xgboost.callback")
    stopping = getattr(callback, "EarlyStopping", None)
    callbacks = getattr(estimator, "callbacks", None) if stopping is not None else None
    with contextlib.ExitStack() as stack:
        for held in callbacks if isinstance(callbacks, (list, tuple)) else ():
            if isinstance(held, stopping) and getattr(held, "save_best", False):
                stack.enter_context(methods_held(held, ("after_training",)))
        yield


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


def xgboost_leaf_report(booster, matrix):
    """XGBoost's leaf prediction of `matrix` (a `DMatrix`), as `booster.predict(matrix,
    pred_leaf=True)` gives it, read in place from the buffer the library's prediction call fills.

    `Booster.predict` copies that buffer into an array of its own, a pass over rows x trees
    floats that a caller translating the leaves reads again anyway. The view holds the library's
    buffer for this booster and thread, which the next prediction call of that thread on the
    booster refills: it is to be read at once, and never kept. A release without the call
    reads through `Booster.predict`.
    """
    from xgboost import core

    library = getattr(core, "_LIB", None)
    call = getattr(library, "XGBoosterPredictFromDMatrix", None)
    if call is None or not hasattr(core, "c_bst_ulong") or not hasattr(core, "_check_call"):
        return booster.predict(matrix, pred_leaf=True)
    preds = ctypes.POINTER(ctypes.c_float)()
    shape = ctypes.POINTER(core.c_bst_ulong)()
    dims = core.c_bst_ulong()
    # Prediction type 6 is the leaf report; the whole forest, as Booster.predict reads it.
    args = {"type": 6, "training": False, "iteration_begin": 0, "iteration_end": 0, "strict_shape": False}
    core._check_call(call(booster.handle, matrix.handle, json.dumps(args).encode("utf-8"),
                          ctypes.byref(shape), ctypes.byref(dims), ctypes.byref(preds)))
    dims = tuple(int(shape[i]) for i in range(dims.value))
    if int(np.prod(dims)) == 0:
        # Nothing to copy; the library's own call shapes an empty report as it does.
        return booster.predict(matrix, pred_leaf=True)
    return np.ctypeslib.as_array(preds, shape=dims)
