"""Ctrl-C during a fit of the LightGBM, CatBoost and PyTorch families reaches the caller as
KeyboardInterrupt and leaves the process alive, a new estimator unfitted and a fitted one as it
was, wherever in the fit it lands."""

import subprocess
import sys
import textwrap

import pytest

INTERRUPTED_FITS = textwrap.dedent(
    """
    import os, signal, sys, threading, time, warnings
    import numpy as np
    import vantor.models as vm
    from sklearn.exceptions import NotFittedError

    warnings.filterwarnings("ignore")
    family, runs = sys.argv[1], int(sys.argv[2])
    settings = {"VtLGBMClassifier": dict(n_estimators=200, verbose=-1), "VtCatBoostClassifier": dict(iterations=200),
                "VtReLUDNNClassifier": dict(max_epochs=20), "VtGAMINetClassifier": dict(max_epochs=(5, 5, 5))}[family]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(4000, 4))
    y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int)

    def make():
        return getattr(vm, family)(**settings)

    make().fit(X, y)  # the first fit also loads the libraries
    times = []
    for _ in range(2):
        start = time.monotonic()
        make().fit(X, y)
        times.append(time.monotonic() - start)
    whole = min(times)
    fitted = make().fit(X, y)
    before = fitted.predict_proba(X[:20])
    states = []
    for i in range(runs):
        # Every other fit is a refit of the fitted estimator, which must stay as it was.
        refit = i % 2 == 1
        model = fitted if refit else make()
        timer = threading.Timer(0.9 * whole * (i + 0.5) / runs, os.kill, (os.getpid(), signal.SIGINT))
        returned = False
        try:
            timer.start()
            model.fit(X, y)
            returned = True
            timer.join()
            states.append("done")
        except KeyboardInterrupt:
            timer.join()
            if returned:  # the interrupt came after the fit
                states.append("done")
            elif refit:
                states.append("as-before" if np.array_equal(model.predict_proba(X[:20]), before) else "changed")
            else:
                try:
                    model.predict_proba(X[:3])
                    states.append("predicts")
                except NotFittedError:
                    states.append("unfitted")
        if refit and states[-1] == "done":
            before = fitted.predict_proba(X[:20])
    sys.stdout.flush()
    print("states", " ".join(states), flush=True)
    """
)


@pytest.mark.parametrize("family", ["VtLGBMClassifier", "VtCatBoostClassifier", "VtReLUDNNClassifier",
                                    "VtGAMINetClassifier"])
def test_ctrl_c_anywhere_in_a_fit_is_a_keyboard_interrupt(family):
    if family in ("VtReLUDNNClassifier", "VtGAMINetClassifier"):
        pytest.importorskip("torch")
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_FITS, family, "12"], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    states = done.stdout.split("states")[-1].split()
    assert len(states) == 12 and set(states) <= {"done", "unfitted", "as-before"}, states
    # Most signals land inside a fit; on a busy machine a fit can outrun its timer now and then.
    assert len(states) - states.count("done") >= 4, states
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
