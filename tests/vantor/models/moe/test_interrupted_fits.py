"""Ctrl-C during a mixture's fit reaches the caller as KeyboardInterrupt and leaves the process
alive and the estimator unfitted, wherever in the fit it lands."""

import subprocess
import sys
import textwrap

INTERRUPTED_FITS = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    import numpy as np
    import vantor.models as vm
    from sklearn.exceptions import NotFittedError

    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 4))
    y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(int)
    settings = dict(n_clusters=3, n_estimators=5, n_jobs=1)
    vm.VtMoEClassifier(**settings).fit(X, y)  # the first fit also loads the libraries
    times = []
    for _ in range(3):
        start = time.monotonic()
        vm.VtMoEClassifier(**settings).fit(X, y)
        times.append(time.monotonic() - start)
    whole = min(times)
    runs, states = int(sys.argv[1]), []
    for i in range(runs):
        model = vm.VtMoEClassifier(**settings)
        # Spread over the whole fit: clustering, the experts' matrices and rounds, the calibration.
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
                continue
            try:
                model.predict(X[:3])
                states.append("predicts")
            except NotFittedError:
                states.append("unfitted")
    print(" ".join(states), flush=True)
    """
)


def test_ctrl_c_anywhere_in_a_mixture_fit_is_a_keyboard_interrupt():
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_FITS, "50"], capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    states = done.stdout.split()
    assert len(states) == 50 and set(states) <= {"done", "unfitted"}, states
    # Most signals land inside a fit; on a busy machine a fit can outrun its timer now and then.
    assert states.count("unfitted") >= 15, states
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
