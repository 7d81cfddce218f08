"""A process killed at any step of a registration leaves only whole entries in the listings.

A helper process imports the toolkit once, then forks one child per step: the child registers a
data set, a model or a test result with the store's client patched to SIGKILL the process at
that step (before the call runs). The listings are then read here, in the test's own process,
which opens the store anew as the next process would: the runs of the killed registrations are
marked ended, and their staging folders go with the next registration.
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
              "create_model_version", "delete_model_version", "delete_registered_model", "set_tag",
              "set_terminated")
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
    pids = []
    while steps is None or step <= steps:
        # The last child kills at no step: it counts the steps of a whole registration.
        pid = os.fork()
        if pid == 0:
            state["kill_at"] = step
            calls = register(kind, step)
            os.write(1, ("steps %d\\n" % calls).encode())
            os._exit(0)
        pids.append(pid)
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status):
            break
        step += 1
    print("killed", step - 1)
    print("pids", *pids[:-1], "end")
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
    _check_next_open(lines[lines.index("pids") + 1:lines.index("end")])
    return killed


def _check_next_open(killed_pids):
    """As the next process opening the store finds it: no run of a killed registration left
    running, a failed mark only on runs no version reads; after the start of the next
    registration, no staging folder of a killed process."""
    import tempfile

    from vantor.utils import mlflow as store_utils

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(store_utils, "_SETTLED", set())
        client = LocalDataSet().mlflow_client
    from mlflow.entities import ViewType

    experiments = [experiment.experiment_id for experiment in client.search_experiments(view_type=ViewType.ALL)]
    runs = client.search_runs(experiments, run_view_type=ViewType.ALL)
    assert not [run.info.run_id for run in runs if run.info.status == "RUNNING"]
    for run in runs:
        if client.search_model_versions(f"run_id = '{run.info.run_id}'"):
            assert run.info.status == "FINISHED", run.info
    with store_utils.staging_folder():
        left = [name for name in os.listdir(tempfile.gettempdir())
                if name.startswith("vantor-staging-") and name.split("-")[2].split(".")[0] in killed_pids]
    assert not left


def _whole_listing(listed, prefix, killed):
    """The registration that ran to its end is listed, and at most one killed after its version
    was written (before its run was marked finished): that version stands whole."""
    assert listed[-1] == prefix + str(killed + 1) and len(listed) <= 2, listed
    assert set(listed[:-1]) <= {prefix + str(step) for step in range(1, killed + 1)}


def test_killed_data_set_registrations_leave_loadable_listings(store):
    killed = _interrupt("data", store)
    listed = LocalDataSet().list_registered_data()["Name"].tolist()
    _whole_listing(listed, "d", killed)
    back = LocalDataSet()
    for name in listed:
        back.load_registered_data(name)
        assert back.raw_data["code"].tolist()[:4] == ["000", "001", "002", "010"]
    # A name left with an empty entry registers again without override.
    client = back.mlflow_client
    empty = [name for name in ("d" + str(step) for step in range(1, killed + 1))
             if name not in listed and client.search_registered_models(f"name = '{name}'")]
    assert empty
    again = LocalDataSet(name=empty[0])
    again.load_dataframe(pd.DataFrame({"x": np.arange(3.0), "y": np.arange(3.0)}))
    again.register()
    back.load_registered_data(empty[0])
    assert back.shape == (3, 2)


def test_killed_model_registrations_leave_loadable_listings(store):
    killed = _interrupt("model", store)
    ds = LocalDataSet()
    zoo = LocalModelZoo(ds, experiment_name="zoo")
    listed = zoo.list_registered_models()["Name"].tolist()
    _whole_listing(listed, "m", killed)
    for name in listed:
        assert zoo.load_registered_model(name).name == name + "-1"


def test_killed_test_registrations_leave_loadable_listings(store):
    killed = _interrupt("test", store)
    suite = LocalTestSuite(name="suite")
    listed = suite.list_registered_tests()["Name"].tolist()
    _whole_listing(listed, "t", killed)
    for name in listed:
        assert suite.load_registered_test(name)["table"]["code"].tolist()[:2] == ["000", "001"]


# The store calls a registration makes, each of which a Ctrl-C may land in; the files of a data
# set's run are copied into its folder of the store.
_STEPS = ("create_run", "delete_run", "delete_tag", "log_artifact", "create_registered_model",
          "create_model_version", "delete_model_version", "delete_registered_model", "set_tag",
          "set_terminated", "search_model_versions", "search_runs")


class _Interrupter:
    """Sends this process SIGINT just before, or just after, the `at`-th call of a step."""

    def __init__(self, monkeypatch):
        import shutil
        import signal

        from mlflow import MlflowClient

        self.calls, self.at, self.after, self.twice = 0, None, False, False
        monkeypatch.setattr(signal, "getsignal", signal.getsignal)
        monkeypatch.setattr(shutil, "copy2", self._patched(shutil.copy2))
        for name in _STEPS:
            monkeypatch.setattr(MlflowClient, name, self._patched(getattr(MlflowClient, name)))
        # Python's own handler, whatever an earlier test on this worker left.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        monkeypatch.callback = previous

    def _patched(self, method):
        import signal

        def call(*args, **kwargs):
            if self.at is None:
                return method(*args, **kwargs)
            self.calls += 1
            if self.calls == self.at and not self.after or self.twice and self.calls == self.at + 1:
                # (a second Ctrl-C a moment after the first: at the next call, which may be the undoing's)
                signal.raise_signal(signal.SIGINT)
            result = method(*args, **kwargs)
            if self.calls == self.at and self.after:
                signal.raise_signal(signal.SIGINT)
            return result
        return call

    def count(self, register):
        self.at, self.calls = 0, 0
        register()
        self.at = None
        return self.calls

    def interrupt(self, register, at, after, twice=False):
        """The words of the KeyboardInterrupt the registration raised."""
        self.at, self.calls, self.after, self.twice = at, 0, after, twice
        try:
            with pytest.raises(KeyboardInterrupt) as raised:
                register()
        finally:
            self.at = None
        return str(raised.value)


def _frame():
    return pd.DataFrame({"code": ["000", "001", "002", "010"] * 5, "x": np.linspace(0.1, 2.0, 20),
                         "y": np.arange(20.0)})


def _no_run_left_running(client, experiment_id):
    from mlflow.entities import ViewType

    runs = client.search_runs([experiment_id], run_view_type=ViewType.ALL)
    assert [run.info.status for run in runs if run.info.status == "RUNNING"] == []
    for run in runs:
        if run.info.lifecycle_stage == "active" and client.search_model_versions(f"run_id = '{run.info.run_id}'"):
            assert run.info.status == "FINISHED"


def _interrupted_everywhere(interrupter, prefix, make, listed, loads, client, experiment_id):
    """Interrupt a registration at every call it makes, before and after the call (and before it
    with a second interrupt at the next call): each raises
    KeyboardInterrupt and either stands whole (listed, loading) or leaves nothing listed, its
    words saying which."""
    steps = interrupter.count(make(prefix + "whole"))
    assert steps >= 4
    tried, stood = [], []
    for at in range(1, steps + 1):
        for after, twice in ((False, False), (False, True), (True, False)):
            name = f"{prefix}{at}{'a' if after else 'b'}{'2' if twice else ''}"
            tried.append(name)
            told = interrupter.interrupt(make(name), at, after, twice)
            if name in listed():
                loads(name)
                stood.append(name)
                # what stands, and that it stands whole
                assert "stands, registered whole" in told and repr(name) in told, told
            else:
                assert "nothing was stored" in told and repr(name) in told, told
            _no_run_left_running(client, experiment_id)
    # A Ctrl-C once the entry stood leaves it standing, one before leaves nothing; one landing as
    # the last write begins is raised once that write has returned, and the entry stands.
    assert len(stood) < len(tried) and stood == tried[len(tried) - len(stood):], stood
    assert tried[-3] in stood, (tried[-3], stood)


@pytest.fixture
def interrupter(store, monkeypatch):
    from vantor.utils.mlflow import staging_folder  # noqa: F401  (imported before the copies are patched)

    return _Interrupter(monkeypatch)


def test_interrupted_data_set_registrations_stand_whole_or_leave_nothing(interrupter):
    probe = LocalDataSet(name="probe", experiment_name="interrupted-data")

    def make(name):
        ds = LocalDataSet(name=name, experiment_name="interrupted-data")
        ds.load_dataframe(_frame())
        ds.set_random_split()
        return ds.register

    def loads(name):
        back = LocalDataSet()
        back.load_registered_data(name)
        assert back.raw_data["code"].tolist()[:2] == ["000", "001"]

    _interrupted_everywhere(interrupter, "d", make, lambda: probe.list_registered_data()["Name"].tolist(), loads,
                            probe.mlflow_client, probe.experiment_id)


def test_interrupted_model_registrations_stand_whole_or_leave_nothing(interrupter):
    from vantor.models import VtDecisionTreeRegressor

    ds = LocalDataSet(name="interrupted-models")
    ds.load_dataframe(_frame().drop(columns="code"))
    ds.set_random_split()
    zoo = LocalModelZoo(ds, experiment_name="interrupted-zoo")
    X, y, _ = ds.get_X_y_data("train")
    model = VtDecisionTreeRegressor(max_depth=2).fit(X, y)

    def make(name):
        zoo.add_model(model, name=name, replace=True)
        return lambda: zoo.register(name)

    _interrupted_everywhere(interrupter, "m", make, lambda: zoo.list_registered_models()["Name"].tolist(),
                            lambda name: zoo.load_registered_model(name), zoo.mlflow_client, zoo.experiment_id)


def test_interrupted_test_registrations_stand_whole_or_leave_nothing(interrupter):
    from vantor.utils.results import ValidationResult

    suite = LocalTestSuite(name="interrupted-suite")
    result = ValidationResult(key="k", table=_frame())

    def loads(name):
        assert suite.load_registered_test(name)["table"]["code"].tolist()[:2] == ["000", "001"]

    _interrupted_everywhere(interrupter, "t", lambda name: lambda: suite.register(name, result),
                            lambda: suite.list_registered_tests()["Name"].tolist(), loads, suite.mlflow_client,
                            suite.experiment_id)


def test_marks_and_staging_folders_tell_a_reused_or_foreign_pid():
    import socket
    import tempfile

    from vantor.utils import mlflow as store_utils

    own = store_utils.process_owner()
    if own.count(".") != 2:
        pytest.skip("the system tells no process start times")
    pid, start, namespace = own.split(".")
    parent = os.getppid()
    parent_start = store_utils._process_start(parent)
    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = ended.stdout.strip()
    other = namespace + "1"  # another pid namespace of the host, whose processes are not seen here
    cases = {
        own: False,
        f"{pid}.{int(start) + 1}.{namespace}": True,  # this pid, an earlier process's
        f"{parent}.{parent_start}.{namespace}": False,
        f"{parent}.{parent_start + 1}.{namespace}": True,  # a pid a later process took over
        f"{dead}.{parent_start}.{namespace}": True,
        f"{dead}.{parent_start}.{other}": False,
        f"{parent}.{parent_start + 1}.{other}": False,
        dead: True,  # a mark written before start times were
        pid: False,
        "x.1.2": False,
    }
    assert {owner: store_utils.owner_gone(owner) for owner in cases} == cases
    host = socket.gethostname()
    assert store_utils.registering_process_gone(f"{host}:{dead}.1.{namespace}")
    assert not store_utils.registering_process_gone(f"{host}-elsewhere:{dead}.1.{namespace}")
    # A registration's staging folder goes once its owner is gone, and only then.
    folders = {owner: tempfile.mkdtemp(prefix=f"vantor-staging-{owner}-") for owner in cases}
    try:
        with store_utils.staging_folder():
            left = {owner: os.path.isdir(folder) for owner, folder in folders.items()}
    finally:
        for folder in folders.values():
            if os.path.isdir(folder):
                os.rmdir(folder)
    assert left == {owner: not gone for owner, gone in cases.items()}
