"""A store whose disk is full or read-only, or whose lock a stopped process holds, refuses writes in
our own words and keeps its entries.

Where the tests may mount file systems (as root), the store lives on a small tmpfs of its own that
is filled up, or bound read-only over itself; elsewhere the database refuses its writes with the
errors sqlite gives on such disks.
"""

import contextlib
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import InvalidArgument, StoreNotWritable
from vantor.models import VtDecisionTreeRegressor
from vantor.models.local_model_zoo import LocalModelZoo
from vantor.testsuite.local_testsuite import LocalTestSuite
from vantor.utils import mlflow as store_module
from vantor.utils.results import ValidationResult


def _mount(*args):
    return subprocess.run(["mount", *args], capture_output=True).returncode == 0


def _frame():
    return pd.DataFrame({"x": np.linspace(0.1, 2.0, 20), "y": np.arange(20.0)})


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A store with one data set, one model and one test result, on a 20 MB tmpfs when it can be mounted."""
    root = tmp_path_factory.mktemp("small-disk")
    mounted = os.geteuid() == 0 and _mount("-t", "tmpfs", "-o", "size=20m", "tmpfs", str(root))
    home = str(root / "home")
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("MLFLOW_HOME", home)
            data = LocalDataSet(name="d1")
            data.load_dataframe(_frame())
            data.set_random_split()
            data.register()
            zoo = LocalModelZoo(data, experiment_name="zoo")
            X, y, _ = data.get_X_y_data("train")
            zoo.add_model(VtDecisionTreeRegressor(max_depth=2).fit(X, y), name="m1")
            zoo.register("m1")
            suite = LocalTestSuite(name="suite")
            suite.register("t1", ValidationResult(key="k", table=_frame()))
            yield {"home": home, "root": str(root), "mounted": mounted, "data": data, "zoo": zoo, "suite": suite}
    finally:
        if mounted:
            subprocess.run(["umount", "-l", str(root)], capture_output=True)


def _refuse_writes(message, kinds=("INSERT", "UPDATE", "DELETE")):
    """Make every sqlite statement that writes (of `kinds`; None: every statement) fail as sqlite
    fails it on such a disk."""
    import sqlalchemy

    def refuse(conn, cursor, statement, parameters, context, executemany):
        if kinds is None or statement.lstrip().split(None, 1)[0].upper() in kinds:
            raise sqlite3.OperationalError(message)

    sqlalchemy.event.listen(sqlalchemy.engine.Engine, "before_cursor_execute", refuse)
    return lambda: sqlalchemy.event.remove(sqlalchemy.engine.Engine, "before_cursor_execute", refuse)


@contextlib.contextmanager
def _full(store):
    if not store["mounted"]:
        undo = _refuse_writes("database or disk is full")
        try:
            yield
        finally:
            undo()
        return
    filler = os.path.join(store["root"], "filler")
    try:
        with open(filler, "wb") as handle:
            with contextlib.suppress(OSError):
                while True:
                    handle.write(b"\0" * (1 << 20))
                    handle.flush()
        yield
    finally:
        os.remove(filler)


@contextlib.contextmanager
def _read_only(store):
    home = store["home"]
    if not (store["mounted"] and _mount("--bind", home, home)):
        undo = _refuse_writes("attempt to write a readonly database")
        try:
            yield
        finally:
            undo()
        return
    try:
        assert _mount("-o", "remount,bind,ro", home)
        yield
    finally:
        subprocess.run(["umount", "-l", home], capture_output=True)


def _entries(store):
    return (
        LocalDataSet().list_registered_data()[["Name", "Latest Version"]].values.tolist(),
        store["zoo"].list_registered_models()["Name"].tolist(),
        store["suite"].list_registered_tests()["Name"].tolist(),
    )


WRITES = {
    "data set": lambda s: s["data"].register(name="d2"),
    "data set version": lambda s: s["data"].register(name="d1", override=True),
    "model": lambda s: s["zoo"].register("m1", register_name="m2"),
    "test result": lambda s: s["suite"].register("t2", ValidationResult(key="k", table=_frame())),
    "deletion": lambda s: s["data"].delete_registered_data("d1"),
}


@pytest.mark.parametrize("fault", [_full, _read_only], ids=["full", "read-only"])
def test_writes_to_a_store_that_cannot_take_them_raise_our_error_and_keep_its_entries(store, fault):
    before = _entries(store)
    with fault(store):
        for name, write in WRITES.items():
            with pytest.raises(StoreNotWritable) as raised:
                write(store)
            assert raised.value.path == store["home"], name
            assert store["home"] in str(raised.value) and "cannot be written" in str(raised.value), name
            assert "sqlite" not in str(raised.value) and "SQL" not in str(raised.value), name
        # A bad argument is told as one, whatever the disk.
        with pytest.raises(InvalidArgument, match="Invalid register name"):
            store["data"].register(name="no/such name")
        assert _entries(store) == before
    assert _entries(store) == before
    back = LocalDataSet()
    back.load_registered_data("d1")
    pd.testing.assert_frame_equal(back.raw_data, store["data"].raw_data)


def test_a_database_lock_is_told_as_a_read_refused_to_a_read_and_a_write_refused_to_a_write(store, monkeypatch):
    from vantor.utils.adapters import mlflow_tables

    monkeypatch.setattr(mlflow_tables, "_BUSY_WAIT", 0.1)
    monkeypatch.setattr(store_module, "_BUSY_WAIT", 0.1)
    # The lock itself holds off the direct read of the tables; MLflow's statements, which would wait
    # their 20 s for it, fail at once as they then would.
    holder = sqlite3.connect(os.path.join(store["home"], "vantor.db"), isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    undo = _refuse_writes("database is locked", kinds=None)
    try:
        calls = {"could not be read": (lambda: LocalDataSet().load_registered_data("d1"),
                                       lambda: store["zoo"].load_registered_model("m1")),
                 "cannot be written": (lambda: store["data"].register(name="d3"),)}
        for told, group in calls.items():
            for call in group:
                with pytest.raises(StoreNotWritable, match=f"^The tracking store in {store['home']} {told}: "
                                                           "another process holds its database locked") as raised:
                    call()
                # The way on is to wait for that process, not to free the disk or open its permissions.
                assert "Try again once that process is done with it" in str(raised.value)
                assert "Make room" not in str(raised.value)
    finally:
        undo()
        holder.close()
    assert "d3" not in LocalDataSet().list_registered_data()["Name"].tolist()


_HOLDER = textwrap.dedent(
    """
    import sys
    from vantor.utils.mlflow import _store_lock
    with _store_lock(sys.argv[1]):
        print("held", flush=True)
        sys.stdin.readline()
    """
)


def test_a_stopped_lock_holder_is_named_while_waiting_and_then_given_up_on(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    lock = str(home / "vantor.db.lock")
    holder = subprocess.Popen(
        [sys.executable, "-c", _HOLDER, str(home)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert holder.stdout.readline().strip() == "held"
        with open(lock) as handle:
            assert handle.read().strip() == str(holder.pid)
        os.kill(holder.pid, signal.SIGSTOP)
        monkeypatch.setenv("MLFLOW_HOME", str(home))
        monkeypatch.setattr(store_module, "LOCK_NOTICE", 0.1)
        monkeypatch.setattr(store_module, "LOCK_TIMEOUT", 1.0)
        waiting = LocalDataSet(name="waits")
        waiting.load_dataframe(_frame())
        with pytest.warns(UserWarning, match=f"Waiting for the lock file {lock} .*held by process {holder.pid}"):
            with pytest.raises(StoreNotWritable, match=f"{lock} has been held by process {holder.pid}") as raised:
                waiting.register()
        assert raised.value.path == lock
    finally:
        holder.kill()
        holder.wait()
    # The system let go of the dead holder's lock: the store is made, and the new holder named.
    assert LocalDataSet().list_registered_data().empty
    with open(lock) as handle:
        assert handle.read().strip() == str(os.getpid())


def test_entries_that_are_missing_deleted_meanwhile_or_replaced_are_named(store, monkeypatch):
    data, zoo = store["data"], store["zoo"]
    with pytest.raises(ValueError, match="^Cannot delete registered dataset nope: no dataset is registered under that name"):
        data.delete_registered_data("nope")

    # A load that finds the latest version, which another process deletes right then; the load
    # asks MLflow, as it does where it cannot read the store's tables itself.
    from mlflow import MlflowClient

    from vantor.utils.adapters import mlflow_tables

    monkeypatch.setattr(mlflow_tables, "registered_version", lambda *args: None)

    data.register(name="raced")
    listed = MlflowClient.get_latest_versions

    def listed_then_deleted(client, name, *args, **kwargs):
        found = listed(client, name, *args, **kwargs)
        client.delete_registered_model(name)
        return found

    monkeypatch.setattr(MlflowClient, "get_latest_versions", listed_then_deleted)
    with pytest.raises(ValueError, match="registered dataset raced version 1 was deleted while it was being loaded"):
        LocalDataSet().load_registered_data("raced")
    monkeypatch.undo()

    zoo.register("m1", register_name="swapped")
    versions = zoo.list_registered_models("swapped", format="list")
    path = os.path.join(store["home"], "mlruns", str(zoo.experiment_id), versions[0]["run_id"], "artifacts", "swapped.pkl")
    import dill

    for content, words in [(dill.dumps(7), "holds a int, not a model"), (b"not a pickle", "cannot be read as a model")]:
        with open(path, "wb") as handle:
            handle.write(content)
        with pytest.raises(ValueError, match=f"The file {path} of registered model swapped version 1 {words}"):
            zoo.load_registered_model("swapped")


def test_the_registry_panels_experiment_deletion_refuses_in_our_words(monkeypatch):
    from types import SimpleNamespace

    from vantor.dashboard.panels import registry_panel

    def refused(_id):
        raise sqlite3.OperationalError("attempt to write a readonly database")

    monkeypatch.setattr(registry_panel, "Experiment", lambda name: SimpleNamespace(clear=lambda: None))
    panel = SimpleNamespace(exps=[{"name": "e", "id": "1"}], mlflow_client=SimpleNamespace(delete_experiment=refused),
                            _index_page_=lambda: None)
    with pytest.raises(StoreNotWritable, match="cannot be written"):
        registry_panel.RegistryPanel._delete_experiment_(panel, {"name": "e"})
