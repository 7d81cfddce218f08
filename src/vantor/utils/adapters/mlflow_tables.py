"""A registered version read straight from the tracking database's tables, without MLflow.

Opening the store through MLflow (its import, SQLAlchemy's and alembic's, the schema check and
the experiment look-up) takes seconds, most of a new process that only loads a registered data
set. The tables a load reads are few: the registered model and its tags, its versions and the
run of one. They are read here with the standard library's sqlite, and only from a database
whose schema revision is the one the installed MLflow writes, known from the empty store that
release made in the cache (`vantor.utils.mlflow.store_template_folder`), whose name holds the
MLflow version and the revision and whose contents hold the revision again. Anything else (no
such template, another revision, a workspace setting, a version in a stage, a locked or
unreadable database, a row missing) gives None, and the caller opens the store through MLflow,
which answers or refuses as it always has.
"""

import glob
import os
import re
import sqlite3

from vantor.utils.mlflow import read_database

# The stage MLflow gives a version it deleted, and the one of a version never moved to a stage.
_DELETED_STAGE = "Deleted_Internal"
_NO_STAGE = "None"
# The workspace of a store that has none set up.
_WORKSPACE = "default"
# Seconds a read waits while another process writes to the database (in steps: a Ctrl-C takes
# effect within one, where sqlite's own wait would hold it to the end).
_BUSY_WAIT = 5.0


def _installed_mlflow_version():
    from vantor.utils.adapters import installed_version

    version = installed_version("mlflow")
    return None if version == "not installed" else version


def _revision(path):
    try:
        rows = read_database(path, lambda db: db.execute("SELECT version_num FROM alembic_version").fetchall(),
                             _BUSY_WAIT)
    except sqlite3.Error:
        return None
    return rows[0][0] if len(rows) == 1 else None


def installed_schema_revision(template_folder):
    """The schema revision the installed MLflow writes, as the empty store it made in
    `template_folder` records it, or None when there is no single such store."""
    version = _installed_mlflow_version()
    if version is None:
        return None
    prefix = f"mlflow-{version}-"
    found = set()
    for path in glob.glob(os.path.join(glob.escape(template_folder), glob.escape(prefix) + "*.db")):
        head = os.path.basename(path)[len(prefix):-len(".db")]
        if re.fullmatch(r"[0-9a-f]+", head) and _revision(path) == head:
            found.add(head)
    return found.pop() if len(found) == 1 else None


def _workspaces_set_up():
    return any("WORKSPACE" in key for key in os.environ if key.startswith("MLFLOW_"))


def registered_version(database, template_folder, name, version, tag_key, tag_value):
    """(run id, version number, artifact URI, experiment id) of version `version` (None: the
    latest) of the registered entry `name` tagged `tag_key` = `tag_value`, read from the sqlite
    file `database`; None wherever MLflow itself should answer (see the module's text)."""
    if _workspaces_set_up() or not os.path.isfile(database):
        return None
    if version is not None:
        text = str(version)
        if not text.isdigit() or text != str(int(text)):
            return None
        version = int(text)
    head = installed_schema_revision(template_folder)
    if head is None:
        return None

    def read(db):
        # One read transaction: a registration by another process lands wholly before or after.
        db.execute("BEGIN")
        revision = db.execute("SELECT version_num FROM alembic_version").fetchall()
        if revision != [(head,)]:
            return None
        if not db.execute("SELECT 1 FROM registered_models WHERE name = ? AND workspace = ?",
                          (name, _WORKSPACE)).fetchall():
            return None
        tags = db.execute("SELECT value FROM registered_model_tags WHERE name = ? AND key = ? AND workspace = ?",
                          (name, tag_key, _WORKSPACE)).fetchall()
        if tags != [(tag_value,)]:
            return None
        versions = [row for row in db.execute(
            "SELECT version, current_stage, run_id FROM model_versions WHERE name = ? AND workspace = ?",
            (name, _WORKSPACE)) if row[1] != _DELETED_STAGE]
        if any(stage != _NO_STAGE for _, stage, _ in versions):
            return None
        if version is None:
            chosen = max(versions, default=None)
        else:
            chosen = next((row for row in versions if row[0] == version), None)
        if chosen is None or not chosen[2]:
            return None
        run = db.execute("SELECT artifact_uri, experiment_id FROM runs WHERE run_uuid = ?", (chosen[2],)).fetchall()
        if len(run) != 1 or not run[0][0]:
            return None
        return chosen[2], int(chosen[0]), run[0][0], str(run[0][1])

    try:
        return read_database(database, read, _BUSY_WAIT)
    except sqlite3.Error:
        return None
