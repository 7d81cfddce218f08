"""A Ctrl-C that lands while XGBoost frees a matrix reaches the caller: the fit it came in stops
with KeyboardInterrupt and leaves the model unfitted, and outside a fit it is raised in the main
thread just after; the interpreter drops none with "Exception ignored", nor one that lands while
a finalizer's hold is being set up."""

import signal
import subprocess
import sys
import textwrap

import pytest

from vantor.utils.interrupts import hold_finalizer_interrupts, raising_deferred

pytest.importorskip("xgboost")

# The library's free of a matrix is made to receive the signal, as a Ctrl-C in the middle of it would.
FREE_INTERRUPTED = textwrap.dedent(
    """
    import os, signal, sys, time
    import numpy as np
    import vantor.models as vm
    import xgboost.core as core
    from sklearn.exceptions import NotFittedError

    class Library:
        def __init__(self, library):
            self.library = library

        def __getattr__(self, name):
            return getattr(self.library, name)

        def XGDMatrixFree(self, handle):
            os.kill(os.getpid(), signal.SIGINT)
            return self.library.XGDMatrixFree(handle)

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
    matrix = core.DMatrix(X)
    try:
        del matrix
        time.sleep(5)
        print("lost")
    except KeyboardInterrupt:
        print("raised after")
    core._LIB = library
    """
)


def test_an_interrupt_in_a_matrix_free_stops_the_fit_or_comes_just_after():
    done = subprocess.run([sys.executable, "-c", FREE_INTERRUPTED], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["unfitted", "raised", "after"], done.stdout
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]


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

    hold_finalizer_interrupts([Handle])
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
