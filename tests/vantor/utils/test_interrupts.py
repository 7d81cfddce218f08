"""A Ctrl-C that lands while XGBoost frees a matrix reaches the caller: the fit it came in stops
with KeyboardInterrupt and leaves the model unfitted, and outside a fit it is raised in the main
thread just after; the interpreter drops none with "Exception ignored", nor one that lands while
a finalizer's hold is being set up, nor, during a fit, one that lands in any other finalizer or
weak reference's callback."""

import os
import signal
import subprocess
import sys
import textwrap
import weakref

import pytest

from vantor.utils.interrupts import finalizer_holding_interrupts, raising_deferred

pytest.importorskip("xgboost")

# A library with its call `free` made to receive the signal, as a Ctrl-C in the middle of it
# would (put in place of the library's `_LIB`): first, or, given `caller`, once it has freed and
# only when called from the library's function of that name.
_LIBRARY = """
class Library:
    def __init__(self, library):
        self.library = library

    def __getattr__(self, name):
        return getattr(self.library, name)

    def {free}(self, handle):
"""
_SIGNAL_FIRST = """        os.kill(os.getpid(), signal.SIGINT)
        return self.library.{free}(handle)
"""
_SIGNAL_AFTER = """        done = self.library.{free}(handle)
        if sys._getframe(1).f_code.co_name == "{caller}":
            os.kill(os.getpid(), signal.SIGINT)
        return done
"""


def _interrupting_library(free, caller=None):
    body = _SIGNAL_FIRST if caller is None else _SIGNAL_AFTER
    return (_LIBRARY + body).format(free=free, caller=caller)

# The library's free of a matrix is made to receive the signal.
FREE_INTERRUPTED = textwrap.dedent(
    """
    import os, signal, sys, time
    import numpy as np
    import vantor.models as vm
    import xgboost.core as core
    from sklearn.exceptions import NotFittedError
    """
) + _interrupting_library("XGDMatrixFree") + textwrap.dedent(
    """
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    y = (X[:, 0] > 0).astype(int)
    library = core._LIB
    core._LIB = Library(library)
    model = vm.VtXGBClassifier(n_estimators=3, n_jobs=1)
    try:
        model.fit(X, y)
        print("fit went on")
    except KeyboardInterrupt:
        try:
            model.predict(X[:2])
            print("predicts")
        except NotFittedError:
            print("unfitted")
    # A matrix of the caller's own, outside a fit, frees as the library frees it.
    matrix = core.DMatrix(X)
    try:
        del matrix
        time.sleep(0.5)
        print("left to the library")
    except KeyboardInterrupt:
        print("raised after")
    core._LIB = library
    """
)


def test_an_interrupt_in_a_matrix_free_stops_the_fit():
    done = subprocess.run([sys.executable, "-c", FREE_INTERRUPTED], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["unfitted", "left to the library"], done.stdout
    # Only the caller's own matrix drops it, as XGBoost does.
    assert done.stderr.count("Exception ignored") == 1, done.stderr[-3000:]


# The library's reading of a fit's QuantileDMatrix through its iterator's ctypes callback is made
# to receive the signal: a fit of the package reads the matrix whole and then stops with the
# interrupt; a fit of the library's own estimator, left as it is, goes on with a batch the
# callback never gave and fails with XGBoost's error.
READ_INTERRUPTED = textwrap.dedent(
    """
    import os, signal, sys
    import numpy as np
    import xgboost
    import xgboost.data as data
    import vantor.models as vm
    from sklearn.exceptions import NotFittedError

    reading = data.SingleBatchInternalIter.next

    def interrupted(self, input_data):
        os.kill(os.getpid(), signal.SIGINT)
        return reading(self, input_data)

    data.SingleBatchInternalIter.next = interrupted
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 3))
    y = (X[:, 0] > 0).astype(int)
    for model in (vm.VtXGBClassifier(n_estimators=3, n_jobs=1), xgboost.XGBClassifier(n_estimators=3, n_jobs=1)):
        try:
            model.fit(X, y)
            print("fit went on")
        except KeyboardInterrupt as error:
            try:
                model.predict(X[:2])
                print("predicts")
            except NotFittedError:
                print("unfitted", type(error.__cause__).__name__)
        except xgboost.core.XGBoostError as error:
            print("failed:", "at least 1 batch" in str(error))
    """
)


def test_an_interrupt_in_the_reading_of_a_fits_matrix_stops_the_fit_once_it_is_read():
    import xgboost.data

    # The signal is sent from the batch reader of XGBoost's releases that read a fit's matrix
    # through SingleBatchInternalIter; others read it by other means, where it cannot be sent so.
    if not hasattr(xgboost.data, "SingleBatchInternalIter"):
        pytest.skip(f"XGBoost {xgboost.__version__} reads a fit's matrix without SingleBatchInternalIter")
    done = subprocess.run([sys.executable, "-c", READ_INTERRUPTED], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["unfitted NoneType", "failed: True"], done.stdout + done.stderr[-3000:]


@pytest.fixture
def python_handler():
    """Python's own SIGINT handler for the test: a library an earlier test ran in this worker
    (a Spark context) may have left its own in place, and the hold leaves a handler not ours alone."""
    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


def test_an_interrupt_landing_as_a_finalizers_hold_is_set_is_raised_by_the_fit_and_the_object_freed(
        monkeypatch, python_handler):
    freed, ignored = [], []

    class Handle:
        def __del__(self):
            freed.append(True)

    Handle.__del__ = finalizer_holding_interrupts(Handle.__del__)
    real, calls = signal.signal, []

    def landing_first(number, handler):
        # As if the Ctrl-C came just before the hold's own handler was in place.
        calls.append(handler)
        if len(calls) == 1:
            raise KeyboardInterrupt
        return real(number, handler)

    handle = Handle()
    monkeypatch.setattr(sys, "unraisablehook", ignored.append)
    monkeypatch.setattr(signal, "signal", landing_first)
    with pytest.raises(KeyboardInterrupt):
        with raising_deferred():
            del handle
    assert freed == [True] and ignored == []
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


def _interrupted():
    """Ctrl-C, raised by Python at one of the instructions after the signal."""
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):
        pass


class _Referent:
    pass


class _Finalized:
    def __del__(self):
        _interrupted()


def _free_watched():
    referent = _Referent()
    watch = weakref.ref(referent, lambda _: _interrupted())
    del referent
    return watch


def _free_finalized():
    finalized = _Finalized()
    del finalized


@pytest.mark.parametrize("free", [_free_watched, _free_finalized], ids=["weak reference's callback", "finalizer"])
def test_an_interrupt_landing_where_the_interpreter_drops_it_is_raised_at_the_end_of_the_fit(
        monkeypatch, python_handler, free):
    dropped, went_on = [], []
    monkeypatch.setattr(sys, "unraisablehook", dropped.append)
    callers_hook = sys.unraisablehook
    with pytest.raises(KeyboardInterrupt):
        with raising_deferred():
            with raising_deferred():  # a fit within the fit, which raises it
                free()
                went_on.append("inner")
            went_on.append("outer")
    assert went_on == ["inner"] and dropped == []
    assert sys.unraisablehook is callers_hook
    free()  # outside a fit the caller's hook gets it
    assert [entry.exc_type for entry in dropped] == [KeyboardInterrupt]


def test_an_error_of_a_finalizer_during_a_fit_reaches_the_callers_hook(monkeypatch):
    dropped = []
    monkeypatch.setattr(sys, "unraisablehook", dropped.append)
    referent = _Referent()
    watch = weakref.ref(referent, lambda _: 1 / 0)
    with raising_deferred():
        del referent
    assert watch() is None and [entry.exc_type for entry in dropped] == [ZeroDivisionError]


# The library's free of a booster is made to receive the signal: a model of the package going
# keeps the interrupt and raises it in the main thread just after; a booster of the caller's
# own, of the library's class left as it is, drops it as the library does.
BOOSTER_FREE_INTERRUPTED = textwrap.dedent(
    """
    import gc, os, signal, sys, time
    import numpy as np
    import catboost.core, lightgbm, xgboost
    import xgboost.core as core
    # The library classes' own methods that the package's fits and reads hold interrupts around
    # (or free through), as the libraries define them.
    libraries = [(core.Booster, "__del__"), (core.DMatrix, "__del__"), (core.DMatrix, "__init__"),
                 (core.QuantileDMatrix, "__init__"), (core.DataIter, "_next_wrapper"),
                 (core.DataIter, "_reset_wrapper"), (lightgbm.basic.Booster, "__del__"),
                 (lightgbm.basic.Dataset, "__del__"), (lightgbm.basic._InnerPredictor, "__del__"),
                 (lightgbm.basic.Booster, "model_from_string"), (catboost.core.Pool, "__init__"), (xgboost.XGBModel, "_create_dmatrix"),
                 (catboost.core.CatBoost, "_prepare_train_params"),
                 (catboost.core.CatBoost, "_process_predict_input_data")]
    own = [vars(owner)[name] for owner, name in libraries]
    import vantor.models as vm
    """
) + _interrupting_library("XGBoosterFree") + textwrap.dedent(
    """
    dropped = []
    sys.unraisablehook = lambda unraisable: dropped.append(unraisable.exc_type.__name__)
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(60, 3)), rng.normal(size=60)
    ours = vm.VtXGBRegressor(n_estimators=2, n_jobs=1).fit(X, y)
    print("ours holds:", getattr(type(ours.estimator.get_booster()).__del__, "holds_interrupts", False),
          type(ours.estimator.get_booster()).__mro__[1] is core.Booster)
    lgbm = vm.VtLGBMRegressor(n_estimators=2, n_jobs=1, verbose=-1).fit(X, y)
    print("lightgbm holds:", getattr(type(lgbm.estimator.booster_).__del__, "holds_interrupts", False))
    for family in (vm.VtCatBoostRegressor(iterations=2, thread_count=1, verbose=0), vm.VtLGBMClassifier(n_estimators=2),
                   vm.VtXGBClassifier(n_estimators=2, n_jobs=1), vm.VtCatBoostClassifier(iterations=2, verbose=0)):
        family.fit(X, y if "Regressor" in type(family).__name__ else (y > 0).astype(int)).predict(X[:2])
    ours.predict(X[:2])
    print("library classes untouched:", [vars(owner)[name] for owner, name in libraries] == own)
    theirs = xgboost.XGBRegressor(n_estimators=2, n_jobs=1).fit(X, y)
    print("theirs plain:", type(theirs.get_booster()) is core.Booster)
    library = core._LIB
    core._LIB = Library(library)
    try:
        del ours
        gc.collect()
        time.sleep(5)
        print("lost")
    except KeyboardInterrupt:
        print("raised after")
    try:
        del theirs
        gc.collect()
        time.sleep(0.5)
    except KeyboardInterrupt:
        print("theirs raised")
    core._LIB = library
    print("dropped:", dropped)
    """
)


def test_the_boosters_of_the_package_keep_an_interrupt_in_their_free_and_no_one_elses():
    pytest.importorskip("lightgbm")
    done = subprocess.run([sys.executable, "-c", BOOSTER_FREE_INTERRUPTED], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        "ours holds: True True", "lightgbm holds: True", "library classes untouched: True", "theirs plain: True",
        "raised after", "dropped: ['KeyboardInterrupt']"], done.stdout + done.stderr[-2000:]


# LightGBM's free of the training booster's native object, when its training copies the booster
# at its end (`Booster.model_from_string`), is made to receive the signal once it has freed, as a
# Ctrl-C in the middle of it would: the booster then still held the freed object's address, and
# its finalizer freed it again, which crashed the process or left it hung.
COPY_INTERRUPTED = textwrap.dedent(
    """
    import gc, os, signal, sys
    import numpy as np
    import lightgbm.basic as basic
    import vantor.models as vm
    from sklearn.exceptions import NotFittedError
    """
) + _interrupting_library("LGBM_BoosterFree", "model_from_string") + textwrap.dedent(
    """
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = (X[:, 0] + X[:, 1] > 0).astype(int)
    fitted = vm.VtLGBMClassifier(n_estimators=5, n_jobs=1, verbose=-1).fit(X, y)
    before = fitted.predict_proba(X)
    library = basic._LIB
    basic._LIB = Library(library)
    for model in (vm.VtLGBMClassifier(n_estimators=5, n_jobs=1, verbose=-1), fitted):
        try:
            model.fit(X, y)
            print("fit went on")
        except KeyboardInterrupt:
            gc.collect()
            try:
                print("as before" if np.array_equal(model.predict_proba(X), before) else "changed")
            except NotFittedError:
                print("unfitted")
    basic._LIB = library
    gc.collect()
    again = vm.VtLGBMClassifier(n_estimators=5, n_jobs=1, verbose=-1).fit(X, y)
    print("fits again:", np.array_equal(again.predict_proba(X), before),
          "hold taken off:", "model_from_string" not in vars(again.estimator.booster_))
    """
)


def test_an_interrupt_in_the_free_of_a_lightgbm_trainings_copy_stops_the_fit_and_frees_once():
    pytest.importorskip("lightgbm")
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", COPY_INTERRUPTED], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["unfitted", "as before", "fits again: True hold taken off: True"], \
        done.stdout + done.stderr[-2000:]


# XGBoost's free of the empty booster that a slice of the booster is given (an early stopping
# that keeps its best rounds slices the booster at the end of the training) is made to receive
# the signal once it has freed: the slice then still held the freed object's address, and its
# finalizer freed it again.
SLICE_INTERRUPTED = textwrap.dedent(
    """
    import gc, os, signal, sys
    import numpy as np
    import xgboost
    import xgboost.core as core
    import vantor.models as vm
    from sklearn.exceptions import NotFittedError
    """
) + _interrupting_library("XGBoosterFree", "__getitem__") + textwrap.dedent(
    """
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(300, 3)), rng.normal(size=300)
    stopping = xgboost.callback.EarlyStopping(rounds=2, save_best=True)
    model = vm.VtXGBRegressor(n_estimators=20, n_jobs=1, callbacks=[stopping])
    library = core._LIB
    core._LIB = Library(library)
    try:
        model.fit(X, y, eval_set=[(X, y)], verbose=False)
        print("fit went on")
    except KeyboardInterrupt:
        gc.collect()
        try:
            model.predict(X[:2])
            print("predicts")
        except NotFittedError:
            print("unfitted")
    core._LIB = library
    gc.collect()
    # A training takes callbacks of its own (XGBoost keeps their state from one to the next).
    model.set_params(callbacks=[xgboost.callback.EarlyStopping(rounds=2, save_best=True)])
    model.fit(X, y, eval_set=[(X, y)], verbose=False)
    print("fits again:", model.estimator.get_booster().num_boosted_rounds() == model.estimator.best_iteration + 1,
          "hold taken off:", "after_training" not in vars(stopping))
    """
)


def test_an_interrupt_in_the_free_of_an_xgboost_slice_at_the_end_of_a_training_stops_the_fit_and_frees_once():
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", SLICE_INTERRUPTED], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == ["unfitted", "fits again: True hold taken off: True"], \
        done.stdout + done.stderr[-2000:]
