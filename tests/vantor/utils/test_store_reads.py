"""An answer of the store is given again only while no connection of any process committed to
its database since it was read; otherwise, and wherever the commit count cannot be read, the
store is read."""

import shutil
import sqlite3
import subprocess
import sys
import types

import pytest

from vantor.utils.mlflow import database_url
from vantor.utils.store_reads import kept_read


def _database(folder):
    path = str(folder / "vantor.db")
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE entries (name TEXT)")
    return path


def _client(path):
    """What the reads take of an MLflow client: the URI of its store."""
    return types.SimpleNamespace(tracking_uri=database_url(path))


def _reader(path):
    """A read of the entries that counts how often it is made."""
    reads = []

    def read():
        reads.append(1)
        with sqlite3.connect(path) as connection:
            return [name for (name,) in connection.execute("SELECT name FROM entries ORDER BY rowid")]

    return read, reads


def _insert_here(path, name):
    with sqlite3.connect(path) as connection:
        connection.execute("INSERT INTO entries VALUES (?)", (name,))


def _insert_in_another_process(path, name):
    subprocess.run([sys.executable, "-c", "import sqlite3, sys\n"
                    "with sqlite3.connect(sys.argv[1]) as c: c.execute('INSERT INTO entries VALUES (?)', (sys.argv[2],))",
                    path, name], check=True)


def _rolled_back(path, name):
    connection = sqlite3.connect(path)
    connection.execute("INSERT INTO entries VALUES (?)", (name,))
    connection.rollback()
    connection.close()


@pytest.mark.parametrize("write, shown", [(_insert_here, True), (_insert_in_another_process, True),
                                          (_rolled_back, False)])
def test_an_answer_holds_until_a_commit_of_any_process(tmp_path, write, shown):
    path = _database(tmp_path)
    client, (read, reads) = _client(path), _reader(path)
    assert kept_read(client, "entries", read) == [] and kept_read(client, "entries", read) == []
    assert len(reads) == 1
    write(path, "late")
    assert kept_read(client, "entries", read) == (["late"] if shown else [])
    assert len(reads) == (2 if shown else 1)
    # Another question about the same store is read once, and kept beside the first.
    other, counted = _reader(path)
    assert kept_read(client, "other", other) == kept_read(client, "other", other) and len(counted) == 1


def test_a_store_made_anew_at_the_same_path_is_read_anew(tmp_path):
    folder = tmp_path / "home"
    folder.mkdir()
    path = _database(folder)
    client, (read, reads) = _client(path), _reader(path)
    _insert_here(path, "old")
    assert kept_read(client, "entries", read) == ["old"]
    shutil.rmtree(folder)
    folder.mkdir()
    _database(folder)  # an empty store where the old one stood, its commit count starting over
    assert kept_read(client, "entries", read) == [] and len(reads) == 2


def test_a_database_held_by_a_writer_is_read_itself(tmp_path):
    path = _database(tmp_path)
    client, (read, reads) = _client(path), _reader(path)
    kept_read(client, "entries", read)
    writer = sqlite3.connect(path, isolation_level=None)
    writer.execute("BEGIN EXCLUSIVE")
    try:
        # The count cannot be read while the writer holds the file: the store is asked (here, a
        # read that does not wait for the writer), and nothing read then is kept.
        assert kept_read(client, "entries", lambda: "asked") == "asked"
    finally:
        writer.execute("ROLLBACK")
        writer.close()
    assert kept_read(client, "entries", read) == [] and len(reads) == 1


@pytest.mark.parametrize("uri", ["file:///tmp/mlruns", "sqlite:///{missing}", "postgresql://host/db", None])
def test_stores_whose_commits_cannot_be_counted_are_read_every_time(tmp_path, uri):
    if uri is not None:
        uri = uri.format(missing=tmp_path / "none.db")
    client = types.SimpleNamespace(tracking_uri=uri)
    answers = iter(range(3))
    assert [kept_read(client, "entries", lambda: next(answers)) for _ in range(3)] == [0, 1, 2]
