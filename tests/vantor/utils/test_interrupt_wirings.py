"""Each wiring that keeps a Ctrl-C from being lost or from cutting an undo short, with a real
SIGINT in a child process: the hold around the undoing of a failed registration, the fit's
block that raises an interrupt a finalizer kept, and the hold around a CatBoost read's pool
building."""

import os
import subprocess
import sys
import textwrap

import pytest

# A test registration fails at its last write (a full disk); a Ctrl-C lands as its undoing begins.
UNDO_INTERRUPTED = textwrap.dedent(
    """
    import os, signal
    import pandas as pd
    from mlflow import MlflowClient
    from mlflow.entities import ViewType
    from vantor.testsuite.local_testsuite import LocalTestSuite
    from vantor.utils.results import ValidationResult

    suite = LocalTestSuite(name="suite")
    client = suite.mlflow_client
    result = ValidationResult(key="k", table=pd.DataFrame({"x": [1.0, 2.0]}))
    state = {"undoing": False}
    set_terminated = MlflowClient.set_terminated

    def full_disk(self, *args, **kwargs):
        state["undoing"] = True
        raise OSError(28, "No space left on device")

    def interrupted(self, run_id, status=None, *args, **kwargs):
        if state["undoing"]:
            os.kill(os.getpid(), signal.SIGINT)
        return set_terminated(self, run_id, status, *args, **kwargs)

    MlflowClient.delete_tag = full_disk
    MlflowClient.set_terminated = interrupted
    try:
        suite.register("t", result)
        print("registered")
    except KeyboardInterrupt as error:
        print("interrupted:", error)
    except BaseException as error:
        print("failed:", type(error).__name__)
    runs = client.search_runs([suite.experiment_id], run_view_type=ViewType.ALL)
    print("left:", [(run.info.status, run.info.lifecycle_stage) for run in runs])
    """
)

# A library's object is freed at the very end of a fit, and a Ctrl-C lands in its free.
FIT_INTERRUPTED = textwrap.dedent(
    """
    import os, signal, time
    from vantor.models.base import fits_anew
    from vantor.utils.interrupts import finalizer_holding_interrupts

    class Freed:
        def __del__(self):
            os.kill(os.getpid(), signal.SIGINT)

    Freed.__del__ = finalizer_holding_interrupts(Freed.__del__)

    class Model:
        @fits_anew
        def fit(self, X, y=None):
            Freed()
            self.fitted_ = True
            return self

    model = Model()
    try:
        model.fit([[0.0]])
        print("fit went on")
    except KeyboardInterrupt:
        print("fit interrupted, fitted:", hasattr(model, "fitted_"))
    try:
        time.sleep(1)  # a second interrupt, sent again after the fit, would land here
    except KeyboardInterrupt:
        print("interrupted again")
    """
)


# CatBoost's builder of a read's pool gets a Ctrl-C as it begins and goes on a while: the package's
# read lets it end and raises the interrupt after, in the process's main thread and in the main
# thread of a child forked from another thread; the library's own read is cut where it lands.
# The child is forked before the process has fitted or read anything: CatBoost's thread pool,
# once started, holds locks a forked child can never take.
READ_INTERRUPTED = textwrap.dedent(
    """
    import os, signal, sys, threading
    import numpy as np
    import catboost
    import catboost.core as core
    import vantor.models as vm

    build = core.CatBoost._process_predict_input_data
    steps = []

    def interrupted(self, *args, **kwargs):
        steps.clear()
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100_000):  # Python's own handler raises in here
            pass
        steps.append("built")
        return build(self, *args, **kwargs)

    rng = np.random.default_rng(0)
    X = rng.normal(size=(100, 3))
    y = (X[:, 0] > 0).astype(int)
    settings = dict(iterations=5, depth=2, verbose=0, thread_count=1, allow_writing_files=False)

    def read(name, model):
        core.CatBoost._process_predict_input_data = interrupted
        try:
            model.predict_proba(X[:2])
            return f"{name} read"
        except KeyboardInterrupt:
            return f"{name} interrupted after {steps}"
        finally:
            core.CatBoost._process_predict_input_data = build

    def fork():
        sys.stdout.flush()
        child = os.fork()
        if child == 0:
            print(read("forked", vm.VtCatBoostClassifier(**settings).fit(X, y)), flush=True)
            os._exit(0)
        os.waitpid(child, 0)

    forking = threading.Thread(target=fork)
    forking.start()
    forking.join()
    print(read("ours", vm.VtCatBoostClassifier(**settings).fit(X, y)))
    print(read("theirs", catboost.CatBoostClassifier(**settings).fit(X, y)))
    """
)


def _child(script, tmp_path):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, MLFLOW_HOME=str(tmp_path)))
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


def test_a_ctrl_c_during_the_undoing_of_a_failed_registration_lets_the_undoing_end(tmp_path):
    lines = _child(UNDO_INTERRUPTED, tmp_path)
    # raised once the run was marked failed and removed, saying so
    assert lines[0].startswith("interrupted:") and "nothing was stored" in lines[0], lines
    assert lines[1] == "left: [('FAILED', 'deleted')]", lines


def test_a_ctrl_c_kept_by_a_finalizer_during_a_fit_stops_that_fit(tmp_path):
    lines = _child(FIT_INTERRUPTED, tmp_path)
    assert lines == ["fit interrupted, fitted: False"]


def test_a_ctrl_c_in_a_catboost_reads_pool_building_is_raised_once_the_pool_is_built(tmp_path):
    lines = _child(READ_INTERRUPTED, tmp_path)
    assert lines == ["forked interrupted after ['built']", "ours interrupted after ['built']",
                     "theirs interrupted after []"], lines
