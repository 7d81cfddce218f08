"""Ctrl-C during a fit of the mixture, LightGBM, CatBoost and PyTorch families reaches the caller
as KeyboardInterrupt and leaves the process alive, a new estimator unfitted and a fitted one as
it was, wherever in the fit it lands."""

import json
import subprocess
import sys
import textwrap

import pytest

# argv: the model class, its settings (JSON), the number of rows, of signals, and whether every
# other fit is a refit of a fitted estimator. A fit's progress is told by the calls it makes
# (Python's profiling events), which a busy machine slows but does not change: a first fit of
# each kind notes when it made each call, and an interrupted fit has a thread send SIGINT as soon
# as the fit has made the calls the first had made by the given share of its time.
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

    def call_times(model):
        times = []
        sys.setprofile(lambda frame, event, arg: times.append(time.perf_counter()))
        start = time.perf_counter()
        try:
            model.fit(X, y)
        finally:
            sys.setprofile(None)
        return np.asarray(times) - start

    make().fit(X, y)  # the first fit also loads the libraries
    # The fewer calls of two fits: the first ones may still fill caches.
    spare = make().fit(X, y) if refits else None
    times = {False: min((call_times(make()) for _ in range(2)), key=len),
             True: min((call_times(spare) for _ in range(2)), key=len) if refits else None}
    fitted = make().fit(X, y) if refits else None
    before = fitted.predict_proba(X[:20]) if refits else None
    states = []
    for i in range(runs):
        refit = refits and i % 2 == 1
        model = fitted if refit else make()
        # Spread over the whole fit (for a mixture: clustering, the experts' matrices and rounds,
        # the calibration).
        noted = times[refit]
        # The last call made by then, less a few: the counts of two fits differ by a handful
        # (what the garbage collector frees when), and a moment in a library's long call (a
        # CatBoost training) is told only by the call that began it.
        due = max(1, int(np.searchsorted(noted, 0.9 * noted[-1] * (i + 0.5) / runs, side="right")) - len(noted) // 50)
        made, reached = [0], threading.Event()

        def count(frame, event, arg):
            made[0] += 1
            if made[0] >= due:
                sys.setprofile(None)
                reached.set()

        def interrupt():
            reached.wait(240)  # a guard: the fit, or its end, sets it long before
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=interrupt)
        returned = False
        try:
            sender.start()
            sys.setprofile(count)
            model.fit(X, y)
            returned = True
            sys.setprofile(None)
            reached.set()
            sender.join()
            states.append("done")
        except KeyboardInterrupt:
            sys.setprofile(None)
            reached.set()
            sender.join()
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

# The class, its settings, rows, signals, and refits.
FAMILIES = [
    ("VtMoEClassifier", dict(n_clusters=3, n_estimators=5, n_jobs=1), 400, 50, False),
    ("VtLGBMClassifier", dict(n_estimators=200, verbose=-1), 4000, 12, True),
    ("VtCatBoostClassifier", dict(iterations=200), 4000, 12, True),
    ("VtReLUDNNClassifier", dict(max_epochs=20), 4000, 12, True),
    ("VtGAMINetClassifier", dict(max_epochs=[5, 5, 5]), 4000, 12, True),
]


@pytest.mark.parametrize("family, settings, rows, runs, refits", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_ctrl_c_anywhere_in_a_fit_is_a_keyboard_interrupt(family, settings, rows, runs, refits):
    if family in ("VtReLUDNNClassifier", "VtGAMINetClassifier"):
        pytest.importorskip("torch")
    # A crash of the child names where it happened (faulthandler's report on its stderr).
    done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", INTERRUPTED_FITS, family, json.dumps(settings),
                           str(rows), str(runs), "1" if refits else "0"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    states = done.stdout.split("states")[-1].split()
    assert len(states) == runs and set(states) <= {"done", "unfitted", "as-before"}, states
    # A signal is sent once the fit is well on its way; one in ten may still come after it.
    assert len(states) - states.count("done") >= runs - runs // 10, states
    assert "Exception ignored" not in done.stderr, done.stderr[-3000:]
