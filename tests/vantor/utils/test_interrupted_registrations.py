"""A process killed at any step of a registration leaves only whole entries in the listings.

A helper process imports the toolkit once, then forks one child per step: the child registers a
data set, a model or a test result with the store's client patched to SIGKILL the process at
that step (before the call runs). The listings are then read here, in the test's own process.
"""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.models.local_model_zoo import LocalModelZoo
from vantor.testsuite.local_testsuite import LocalTestSuite

_CHILD = textwrap.dedent(
    """
    import os, shutil, signal, sys
    import numpy as np, pandas as pd
    from mlflow import MlflowClient
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeRegressor
    from vantor.models.local_model_zoo import LocalModelZoo
    from vantor.testsuite.local_testsuite import LocalTestSuite
    from vantor.utils.results import ValidationResult

    WRITES = ("create_run", "delete_run", "delete_tag", "log_artifact", "create_registered_model",
              "create_model_version", "delete_model_version", "delete_registered_model", "set_tag")
    state = {"armed": False, "calls": 0, "kill_at": 0}

    def patched(method):
        def call(self, *args, **kwargs):
            if state["armed"]:
                state["calls"] += 1
                if state["calls"] == state["kill_at"]:
                    os.kill(os.getpid(), signal.SIGKILL)
            return method(self, *args, **kwargs)
        return call

    for name in WRITES:
        setattr(MlflowClient, name, patched(getattr(MlflowClient, name)))
    # The files of a run are copied into its folder of the store.
    shutil.copy2 = patched(shutil.copy2)

    def frame():
        return pd.DataFrame({"code": ["000", "001", "002", "010"] * 5, "x": np.linspace(0.1, 2.0, 20),
                             "y": np.arange(20.0)})

    def register(kind, step):
        if kind == "test":
            suite = LocalTestSuite(name="suite")
            state["armed"] = True
            suite.register("t" + str(step), ValidationResult(key="k", table=frame()))
            return state["calls"]
        ds = LocalDataSet(name="d" + str(step))
        ds.load_dataframe(frame())
        ds.set_random_split()
        if kind == "data":
            state["armed"] = True
            ds.register()
            return state["calls"]
        zoo = LocalModelZoo(ds, experiment_name="zoo")
        X, y, _ = ds.get_X_y_data("train")
        zoo.add_model(VtDecisionTreeRegressor(max_depth=2).fit(X, y), name="m" + str(step))
        state["armed"] = True
        zoo.register("m" + str(step))
        return state["calls"]

    kind = sys.argv[1]
    # Opening the store costs seconds: done once here, the children reuse it (the store keeps no
    # connection open between calls, so each child opens its own).
    warm = LocalTestSuite(name="suite") if kind == "test" else LocalModelZoo(LocalDataSet(name="warm"), experiment_name="zoo")
    warm.experiment_id
    steps = None
    step = 1
    while steps is None or step <= steps:
        # The last child kills at no step: it counts the steps of a whole registration.
        pid = os.fork()
        if pid == 0:
            state["kill_at"] = step
            calls = register(kind, step)
            os.write(1, ("steps %d\\n" % calls).encode())
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status):
            break
        step += 1
    print("killed", step - 1)
    """
)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("killed-store"))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", home)
        LocalDataSet()  # creates the store's tables before any child runs
        yield home


def _interrupt(kind, store):
    done = subprocess.run([sys.executable, "-c", _CHILD, kind], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, MLFLOW_HOME=store, MLFLOW_SQLALCHEMYSTORE_POOLCLASS="NullPool"))
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.split()
    killed = int(lines[lines.index("killed") + 1])
    assert killed >= 3, done.stdout  # every step of the registration was tried
    return killed


def test_killed_data_set_registrations_leave_loadable_listings(store):
    killed = _interrupt("data", store)
    listed = LocalDataSet().list_registered_data()["Name"].tolist()
    assert listed == ["d" + str(killed + 1)]
    back = LocalDataSet()
    back.load_registered_data(listed[0])
    assert back.raw_data["code"].tolist()[:4] == ["000", "001", "002", "010"]
    # A name left with an empty entry registers again without override.
    again = LocalDataSet(name="d" + str(killed))
    again.load_dataframe(pd.DataFrame({"x": np.arange(3.0), "y": np.arange(3.0)}))
    again.register()
    back.load_registered_data("d" + str(killed))
    assert back.shape == (3, 2)


def test_killed_model_registrations_leave_loadable_listings(store):
    killed = _interrupt("model", store)
    ds = LocalDataSet()
    zoo = LocalModelZoo(ds, experiment_name="zoo")
    listed = zoo.list_registered_models()["Name"].tolist()
    assert listed == ["m" + str(killed + 1)]
    assert zoo.load_registered_model(listed[0]).name == listed[0] + "-1"


def test_killed_test_registrations_leave_loadable_listings(store):
    killed = _interrupt("test", store)
    suite = LocalTestSuite(name="suite")
    listed = suite.list_registered_tests()["Name"].tolist()
    assert listed == ["t" + str(killed + 1)]
    assert suite.load_registered_test(listed[0])["table"]["code"].tolist()[:2] == ["000", "001"]
