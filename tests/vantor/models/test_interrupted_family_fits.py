"""Ctrl-C during a fit of the mixture, LightGBM, CatBoost and PyTorch families reaches the caller
as KeyboardInterrupt and leaves the process alive, a new estimator unfitted and a fitted one as
it was, wherever in the fit it lands."""

import json
import subprocess
import sys
import textwrap

import pytest

# argv: the model class, its settings (JSON), the number of rows, of signals, and whether every
# other fit is a refit of a fitted estimator.
INTERRUPTED_FITS = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    import numpy as np
    import vantor.models as vm
    from sklearn.exceptions import NotFittedError

    warnings.filterwarnings("ignore")
    family, settings = sys.argv[1], json.loads(sys.argv[2])
    rows, runs, refits = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
    rng = np.random.default_rng(0)
    X = rng.normal(size=(rows, 4))
    y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int)

    def make():
        return getattr(vm, family)(**settings)

    make().fit(X, y)  # the first fit also loads the libraries
    times = []
    for _ in range(3):
        start = time.monotonic()
        make().fit(X, y)
        times.append(time.monotonic() - start)
    whole = min(times)
    fitted = make().fit(X, y) if refits else None
    before = fitted.predict_proba(X[:20]) if refits else None
    states = []
    for i in range(runs):
        refit = refits and i % 2 == 1
        model = fitted if refit else make()
        # Spread over the whole fit (for a mixture: clustering, the experts' matrices and rounds,
        # the calibration).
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

# The class, its settings, rows, signals, refits, and how many signals at least land in a fit
# (on a busy machine a fit can outrun its timer now and then).
FAMILIES = [
    ("VtMoEClassifier", dict(n_clusters=3, n_estimators=5, n_jobs=1), 400, 50, False, 15),
    ("VtLGBMClassifier", dict(n_estimators=200, verbose=-1), 4000, 12, True, 4),
    ("VtCatBoostClassifier", dict(iterations=200), 4000, 12, True, 4),
    ("VtReLUDNNClassifier", dict(max_epochs=20), 4000, 12, True, 4),
    ("VtGAMINetClassifier", dict(max_epochs=[5, 5, 5]), 4000, 12, True, 4),
]


@pytest.mark.parametrize("family, settings, rows, runs, refits, landed", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_ctrl_c_anywhere_in_a_fit_is_a_keyboard_interrupt(family, settings, rows, runs, refits, landed):
    if family in ("VtReLUDNNClassifier", "VtGAMINetClassifier"):
        pytest.importorskip("torch")
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_FITS, family, json.dumps(settings), str(rows), str(runs),
                           "1" if refits else "0"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    states = done.stdout.split("states")[-1].split()
    assert len(states) == runs and set(states) <= {"done", "unfitted", "as-before"}, states
    assert len(states) - states.count("done") >= landed, states
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
