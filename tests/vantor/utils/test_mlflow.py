import contextlib
import os
import sqlite3

import mlflow
import pytest

from vantor.exceptions import InvalidArgument
from vantor.utils.mlflow import clear_mlflow_home, get_mlflow_config, get_mlflow_home, set_mlflow_home


def test_config_follows_mlflow_home(mlflow_home):
    home, uri, folder = get_mlflow_config()
    assert home == str(mlflow_home) and mlflow_home.is_dir()
    assert uri == "sqlite:///" + home + "/vantor.db"
    assert uri.startswith("sqlite:////")
    assert folder == home + "/mlruns"
    assert mlflow.store.tracking.DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH == "file://" + folder
    assert get_mlflow_config() == (home, uri, folder)
    # Built quickly, but an ordinary sqlite file: a journal on disk, and nothing of the building left.
    with contextlib.closing(sqlite3.connect(home + "/vantor.db")) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone() == ("delete",)
        assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert set(os.listdir(home)) <= {"mlruns", "vantor.db", "vantor.db.lock"}


def test_home_defaults_and_tilde_expansion(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("MLFLOW_HOME")
    assert get_mlflow_home() == str(tmp_path / "vantor_mlflow")
    monkeypatch.setenv("MLFLOW_HOME", "~/stores/a/")
    home, _, folder = get_mlflow_config()
    assert home == str(tmp_path) + "/stores/a/" and folder.endswith("/a//mlruns")

    assert set_mlflow_home() is None
    assert os.environ["MLFLOW_HOME"] == str(tmp_path / "vantor_mlflow")
    assert get_mlflow_home() == os.environ["MLFLOW_HOME"]


def test_runs_log_under_the_artifact_folder(mlflow_home):
    _, uri, folder = get_mlflow_config()
    client = mlflow.MlflowClient(tracking_uri=uri)
    experiment_id = client.create_experiment("layout")
    run = client.create_run(experiment_id)
    source = mlflow_home / "note.txt"
    source.write_text("hello")
    client.log_artifact(run.info.run_id, str(source))
    logged = os.path.join(folder, experiment_id, run.info.run_id, "artifacts", "note.txt")
    assert open(logged).read() == "hello"


def test_clear_removes_only_a_store_folder(mlflow_home, tmp_path, monkeypatch):
    get_mlflow_home()
    (mlflow_home / "vantor.db").write_text("")
    (mlflow_home / "mlruns").mkdir()
    clear_mlflow_home()
    assert not mlflow_home.exists()
    clear_mlflow_home()  # a missing home is created and removed again
    assert not mlflow_home.exists()

    (mlflow_home / "thesis.tex").parent.mkdir()
    (mlflow_home / "thesis.tex").write_text("keep me")
    with pytest.raises(InvalidArgument, match="thesis.tex"):
        clear_mlflow_home()
    assert (mlflow_home / "thesis.tex").exists()

    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("MLFLOW_HOME", "~")
    with pytest.raises(InvalidArgument):
        clear_mlflow_home()
    assert tmp_path.exists()


def test_entry_objects_open_the_store_on_first_use_at_the_home_they_were_made_with(tmp_path, monkeypatch):
    import vantor

    first, later = tmp_path / "first", tmp_path / "later"
    monkeypatch.setenv("MLFLOW_HOME", str(first))
    ds = vantor.DataSet(name="lazy")
    zoo, suite = vantor.ModelZoo(ds, name="lazy-zoo"), vantor.TestSuite(ds, name="lazy-suite")
    assert not first.exists()
    monkeypatch.setenv("MLFLOW_HOME", str(later))
    assert ds.list_registered_data().empty
    assert zoo.experiment_id != suite.experiment_id
    assert suite.list_registered_tests().empty
    assert (first / "vantor.db").is_file() and not later.exists()
    client = mlflow.MlflowClient(tracking_uri="sqlite:///" + str(first) + "/vantor.db")
    assert {e.name for e in client.search_experiments()} >= {"default", "lazy-zoo", "lazy-suite"}


def test_an_experiment_made_before_is_found_without_a_write_and_one_made_meanwhile_is_taken(mlflow_home,
                                                                                          monkeypatch):
    import vantor

    created = []
    create = mlflow.MlflowClient.create_experiment
    monkeypatch.setattr(mlflow.MlflowClient, "create_experiment",
                        lambda self, name, **kw: created.append(name) or create(self, name, **kw))
    first = vantor.ModelZoo(vantor.DataSet(name="bind"), name="bind-zoo").experiment_id
    assert created == ["bind-zoo"]
    # Opened again, by another object: a look-up, no creation that the store refuses.
    assert vantor.ModelZoo(vantor.DataSet(name="bind"), name="bind-zoo").experiment_id == first
    assert created == ["bind-zoo"]
    # Made by another process between the look-up and the creation: the creation is refused
    # and the experiment made meanwhile is the object's.
    lookup = mlflow.MlflowClient.get_experiment_by_name
    missed = []

    def late(self, name):
        if name == "raced-zoo" and not missed:
            missed.append(name)
            create(self, name)
            return None
        return lookup(self, name)

    monkeypatch.setattr(mlflow.MlflowClient, "get_experiment_by_name", late)
    raced = vantor.ModelZoo(vantor.DataSet(name="bind"), name="raced-zoo").experiment_id
    assert missed == ["raced-zoo"] and created == ["bind-zoo", "raced-zoo"]
    assert raced == lookup(mlflow.MlflowClient(tracking_uri=get_mlflow_config()[1]), "raced-zoo").experiment_id


def test_an_object_never_bound_has_no_store():
    from vantor.data.base import DataSetBase

    with pytest.raises(RuntimeError, match="not bound to a tracking store"):
        DataSetBase().list_registered_data()


def test_a_store_of_an_older_schema_is_migrated_on_a_copy_and_a_foreign_file_is_left_alone(mlflow_home):
    import sqlalchemy
    from alembic import command
    from mlflow.store.db.utils import InitialBase, _get_alembic_config, _get_latest_schema_revision

    from vantor.utils.mlflow import _schema_revision, make_store

    mlflow_home.mkdir()
    database = str(mlflow_home / "vantor.db")
    engine = sqlalchemy.create_engine("sqlite:///" + database)
    InitialBase.metadata.create_all(engine)
    with engine.begin() as connection:
        config = _get_alembic_config("sqlite:///" + database)
        config.attributes["connection"] = connection
        command.upgrade(config, "1a0cddfcaa16")  # a schema of an older MLflow
        connection.execute(sqlalchemy.text(
            "INSERT INTO experiments (experiment_id, name, artifact_location, lifecycle_stage) "
            "VALUES (7, 'kept', 'x', 'active')"))
    engine.dispose()
    old = _schema_revision(database)
    assert old not in (None, _get_latest_schema_revision())
    make_store(str(mlflow_home))
    assert _schema_revision(database) == _get_latest_schema_revision()
    assert sorted(os.listdir(mlflow_home)) == ["vantor.db", "vantor.db.lock"]
    kept = mlflow.MlflowClient(tracking_uri="sqlite:///" + database).get_experiment_by_name("kept")
    assert kept.experiment_id == "7"

    foreign = mlflow_home / "other"
    foreign.mkdir()
    (foreign / "vantor.db").write_bytes(b"not a database, but someone's file")
    with pytest.raises(InvalidArgument, match="vantor.db cannot be made or migrated"):
        make_store(str(foreign))
    assert (foreign / "vantor.db").read_bytes() == b"not a database, but someone's file"
    assert sorted(os.listdir(foreign)) == ["vantor.db", "vantor.db.lock"]


def test_a_store_another_process_keeps_busy_is_never_replaced(mlflow_home, monkeypatch):
    import sqlite3

    from vantor.utils import mlflow as store

    home, _, _ = get_mlflow_config()
    database = os.path.join(home, "vantor.db")
    before = os.stat(database).st_ino
    monkeypatch.setattr(store, "_MADE", set())
    monkeypatch.setattr(store, "_BUSY_WAIT", 0.1)
    writer = sqlite3.connect(database, isolation_level=None)
    writer.execute("BEGIN EXCLUSIVE")  # as a process in the middle of a write holds it
    try:
        store.make_store(home)
    finally:
        writer.execute("ROLLBACK")
        writer.close()
    assert os.stat(database).st_ino == before and os.listdir(home).count("vantor.db.building") == 0


def test_a_read_that_found_the_store_locked_is_made_again_in_a_transaction_of_its_own(tmp_path):
    from vantor.utils.mlflow import read_database

    database = str(tmp_path / "held.db")
    with contextlib.closing(sqlite3.connect(database)) as connection:
        connection.execute("CREATE TABLE t (v INTEGER)")
        connection.execute("INSERT INTO t VALUES (7)")
        connection.commit()
    holder = sqlite3.connect(database, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    began = []

    def query(connection):
        # A read in one transaction, as the direct read of a registered version is made.
        began.append(connection.in_transaction)
        connection.execute("BEGIN")
        try:
            return connection.execute("SELECT v FROM t").fetchall()
        except sqlite3.OperationalError:
            holder.rollback()  # the other process is done with the database meanwhile
            raise

    try:
        assert read_database(database, query, total=300) == [(7,)]
    finally:
        holder.close()
    # Made again once the lock was gone, its first transaction rolled back before the second began.
    assert began == [False, False]


def test_a_relative_home_stays_in_the_folder_it_was_chosen_in(tmp_path, monkeypatch):
    import numpy as np
    import pandas as pd

    import vantor

    first, second = tmp_path / "A", tmp_path / "B"
    first.mkdir(), second.mkdir()
    monkeypatch.chdir(first)
    monkeypatch.setenv("MLFLOW_HOME", "relstore")
    frame = pd.DataFrame({"x": np.arange(6.0), "y": np.arange(6.0)})
    early = vantor.DataSet(name="early")
    early.load_dataframe(frame)
    in_a = vantor.DataSet(name="in_A")
    in_a.load_dataframe(frame)
    in_a.register(name="in_A")
    assert os.environ["MLFLOW_HOME"] == str(first / "relstore")

    os.chdir(second)
    in_b = vantor.DataSet(name="in_B")
    in_b.load_dataframe(frame)
    in_b.register(name="in_B")
    early.register(name="early")
    assert get_mlflow_config()[0] == str(first / "relstore") and not (second / "relstore").exists()

    # As a new process started in A reads it again.
    os.chdir(first)
    monkeypatch.setenv("MLFLOW_HOME", "relstore")
    for name in ("in_A", "in_B", "early"):
        back = vantor.DataSet(name="back")
        back.load_registered_data(name)
        pd.testing.assert_frame_equal(back.data, in_a.data)

    monkeypatch.setenv("MLFLOW_HOME", "other")
    set_mlflow_home("given")
    assert os.environ["MLFLOW_HOME"] == str(first / "given")


def test_staging_folders_of_killed_processes_are_cleared_and_a_registration_leaves_none(mlflow_home, tmp_path,
                                                                                        monkeypatch):
    import subprocess
    import sys
    import tempfile

    import numpy as np
    import pandas as pd

    import vantor

    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = tmp_path / f"vantor-staging-{ended.stdout.strip()}-abc"
    live = tmp_path / f"vantor-staging-{os.getppid()}-abc"
    for folder in (dead, live):
        folder.mkdir()
        (folder / "d6.pkl").write_bytes(b"left")
    ds = vantor.DataSet(name="staged")
    ds.load_dataframe(pd.DataFrame({"x": np.arange(6.0), "y": np.arange(6.0)}))
    ds.register(name="staged")
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("vantor-staging-")) == [live.name]
