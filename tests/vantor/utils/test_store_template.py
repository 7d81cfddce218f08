"""A new tracking store is a copy of an empty store migrated once per MLflow release and kept in
the per-user cache; it holds the schema MLflow itself builds."""

import contextlib
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest
import sqlalchemy
from mlflow.store.db import utils as db_utils

import vantor.utils.mlflow as store


def _schema(path):
    """Every table, index and constraint of the file, and its revision.

    MLflow's migrations write a table's constraints in an order that can differ from one run
    to the next in one process, so each statement is compared as its set of lines.
    """
    with contextlib.closing(sqlite3.connect(path)) as connection:
        rows = connection.execute("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name").fetchall()
        revision = connection.execute("SELECT version_num FROM alembic_version").fetchall()
    lines = [(kind, name, table, sorted(line.strip().rstrip(",") for line in (sql or "").splitlines()))
             for kind, name, table, sql in rows]
    return lines, revision


@pytest.fixture
def cache(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    monkeypatch.setenv("VANTOR_CACHE_DIR", str(folder))
    return folder


def _templates(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".db"))


def test_a_new_store_is_a_copy_of_the_template_with_mlflows_own_schema(cache, tmp_path, monkeypatch):
    reference = tmp_path / "reference.db"
    engine = sqlalchemy.create_engine(f"sqlite:///{reference}")
    db_utils._initialize_tables(engine)
    engine.dispose()

    first = tmp_path / "first"
    first.mkdir()
    store.make_store(str(first))
    (template,) = _templates(cache)
    assert _schema(first / "vantor.db") == _schema(reference)

    # The next store is copied: MLflow's migrations are not run again.
    def refuse(_path):
        raise AssertionError("migrated again")

    monkeypatch.setattr(store, "_migrate", refuse)
    second = tmp_path / "second"
    second.mkdir()
    store.make_store(str(second))
    assert (second / "vantor.db").read_bytes() == (cache / template).read_bytes()
    assert sorted(os.listdir(second)) == ["vantor.db", "vantor.db.lock"]
    engine = sqlalchemy.create_engine(f"sqlite:///{second / 'vantor.db'}")
    try:
        db_utils._verify_schema(engine)  # MLflow's own check of the schema
    finally:
        engine.dispose()


@pytest.mark.parametrize("damage", ["garbage", "truncated", "killed while building"])
def test_a_damaged_or_half_made_template_is_made_again(cache, tmp_path, damage):
    home = tmp_path / "home"
    home.mkdir()
    store.make_store(str(home))
    (template,) = _templates(cache)
    whole = (cache / template).read_bytes()
    if damage == "garbage":
        (cache / template).write_bytes(b"not a database" * 100)
    elif damage == "truncated":
        (cache / template).write_bytes(whole[:4096])
    else:
        os.remove(cache / template)
        (cache / (template + ".building")).write_bytes(whole[:4096])
    again = tmp_path / "again"
    again.mkdir()
    store.make_store(str(again))
    assert _schema(again / "vantor.db") == _schema(home / "vantor.db")
    assert sorted(os.listdir(cache)) == [template, template + ".lock", template + ".sha256"]


def test_a_cache_that_cannot_be_written_leaves_the_store_built_in_place(tmp_path, monkeypatch):
    blocked = tmp_path / "a file"
    blocked.write_text("")
    monkeypatch.setenv("VANTOR_CACHE_DIR", str(blocked / "cache"))
    home = tmp_path / "home"
    home.mkdir()
    store.make_store(str(home))
    assert _schema(home / "vantor.db")[1] == [(db_utils._get_latest_schema_revision(),)]
    assert blocked.read_text() == ""


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"VANTOR_CACHE_DIR": "~/mine"}, "{home}/mine"),
        ({"XDG_CACHE_HOME": "/var/cache/u"}, "/var/cache/u/vantor"),
        ({}, "{home}/.cache/vantor"),
    ],
)
def test_the_cache_folder_follows_the_environment(monkeypatch, tmp_path, env, expected):
    for name in ("VANTOR_CACHE_DIR", "XDG_CACHE_HOME"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert store.store_template_folder() == expected.format(home=tmp_path)


_RACE = textwrap.dedent(
    """
    import os, sys
    import vantor.utils.mlflow as store

    read_end, write_end = os.pipe()
    children = []
    for i in range(6):
        home = os.path.join(sys.argv[1], "home" + str(i))
        os.makedirs(home)
        pid = os.fork()
        if pid == 0:
            os.close(write_end)
            os.read(read_end, 1)
            try:
                store.make_store(home)
            except BaseException as error:
                print(i, type(error).__name__, error, file=sys.stderr)
                os._exit(1)
            os._exit(0)
        children.append(pid)
    os.write(write_end, b"x" * 6)
    print(" ".join(str(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])) for pid in children))
    """
)


def test_processes_making_stores_at_once_share_one_template(cache, tmp_path):
    done = subprocess.run([sys.executable, "-c", _RACE, str(tmp_path)], capture_output=True, text=True,
                          timeout=240, env=dict(os.environ, VANTOR_NUM_THREADS="1", OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["0"] * 6
    (template,) = _templates(cache)
    assert sorted(os.listdir(cache)) == [template, template + ".lock", template + ".sha256"]
    schemas = {repr(_schema(tmp_path / f"home{i}" / "vantor.db")) for i in range(6)}
    assert len(schemas) == 1


def _used_store(folder):
    """A store of the current schema that holds an experiment and a registered entry."""
    import mlflow

    folder.mkdir()
    store.make_store(str(folder))
    client = mlflow.MlflowClient(tracking_uri=store.database_url(str(folder / "vantor.db")))
    client.create_experiment("alien", artifact_location=(folder / "mlruns").as_uri())
    client.create_registered_model("alien")
    return folder / "vantor.db"


def _plant(kind, template, used, tmp_path):
    if kind == "used store":
        os.replace(used, template)
    elif kind == "link to a used store":
        os.remove(template)
        os.symlink(used, template)
    elif kind == "link to an empty store":
        os.replace(template, tmp_path / "empty.db")
        os.symlink(tmp_path / "empty.db", template)
    else:
        with contextlib.closing(sqlite3.connect(template)) as connection:
            connection.execute(_PLANTS[kind])
            connection.commit()


# What a process with write access to the cache could plant in the template, each of which would
# break every store made from it.
_PLANTS = {
    "missing a table": "DROP TABLE registered_model_tags",
    "a trigger": "CREATE TRIGGER planted AFTER INSERT ON model_versions BEGIN DELETE FROM model_versions; END",
    "orphan tags": "INSERT INTO registered_model_tags (key, value, name) VALUES ('k', 'v', 'a')",
    "a default experiment placed elsewhere": "INSERT INTO experiments (experiment_id, name, artifact_location, "
                                             "lifecycle_stage) VALUES (0, 'default', '/elsewhere', 'deleted')",
}


@pytest.mark.parametrize("kind", ["used store", "link to a used store", "link to an empty store", *_PLANTS])
def test_a_template_that_is_no_empty_store_is_made_again(cache, tmp_path, kind):
    import mlflow

    first = tmp_path / "first"
    first.mkdir()
    store.make_store(str(first))
    (name,) = _templates(cache)
    _plant(kind, cache / name, _used_store(tmp_path / "used"), tmp_path)

    home = tmp_path / "home"
    home.mkdir()
    store.make_store(str(home))
    client = mlflow.MlflowClient(tracking_uri=store.database_url(str(home / "vantor.db")))
    assert client.search_registered_models() == []
    assert [e.name for e in client.search_experiments()] == ["Default"]
    client.create_registered_model("mine")  # every table is there
    client.create_model_version("mine", "file:///nowhere")
    assert [str(v.version) for v in client.search_model_versions("name='mine'")] == ["1"]
    assert _schema(home / "vantor.db") == _schema(first / "vantor.db")
    assert not os.path.islink(cache / name) and _schema(cache / name) == _schema(first / "vantor.db")


def test_a_template_changed_while_it_is_copied_never_becomes_the_store(cache, tmp_path, monkeypatch):
    first = tmp_path / "first"
    first.mkdir()
    store.make_store(str(first))
    (name,) = _templates(cache)
    used = _used_store(tmp_path / "used")
    copy = store.shutil.copyfile
    monkeypatch.setattr(store.shutil, "copyfile",
                        lambda source, target: copy(used if source.endswith(name) else source, target))
    home = tmp_path / "home"
    home.mkdir()
    store.make_store(str(home))
    with contextlib.closing(sqlite3.connect(home / "vantor.db")) as connection:
        assert connection.execute("SELECT name FROM registered_models").fetchall() == []
        assert connection.execute("SELECT name FROM experiments").fetchall() == []
