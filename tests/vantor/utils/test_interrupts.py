"""A Ctrl-C that lands while XGBoost frees a matrix reaches the caller: the fit it came in stops
with KeyboardInterrupt and leaves the model unfitted, and outside a fit it is raised in the main
thread just after; the interpreter drops none with "Exception ignored"."""

import subprocess
import sys
import textwrap

import pytest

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
