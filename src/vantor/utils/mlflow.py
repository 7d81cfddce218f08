"""Where the MLflow tracking store lives: a home folder with ``vantor.db`` and ``mlruns``.

The home is ``MLFLOW_HOME`` when set, else ``~/vantor_mlflow``. Every component that opens the
store takes its URI from :func:`get_mlflow_config`, which makes the store's database first when
it is missing.

The database is made once, whatever the number of processes opening a new home at the same
time: under an exclusive lock on ``vantor.db.lock`` beside it, one process builds the schema in
``vantor.db.building`` and moves the finished file to ``vantor.db``; the others wait on the lock
and find the store made. A process killed while it builds leaves only the building file, which
the next maker removes, so ``vantor.db`` is always a whole store. The lock file holds the pid of
its holder; a process that waits for it says so after `LOCK_NOTICE` seconds, naming the file and
that pid, and gives up with :class:`~vantor.exceptions.StoreNotWritable` after `LOCK_TIMEOUT`.

A write that the store's disk refuses (read-only, full) or that the database's own lock holds
off past its wait is raised as :class:`~vantor.exceptions.StoreNotWritable`, naming the store
and the cause, by every call that writes (see `writes_store`), never in the database's words.

Running MLflow's schema migrations takes seconds, so a new store is a copy of an empty store
that was migrated once per MLflow release and kept in the per-user cache folder
(``VANTOR_CACHE_DIR``, else ``$XDG_CACHE_HOME/vantor``, else ``~/.cache/vantor``). That template is
made the way a store is, under a lock of its own and moved into place whole; when the cache
cannot be written, the store is migrated in place as before.
"""

import contextlib
import contextvars
import errno
import functools
import hashlib
import importlib
import os
import re
import shutil
import socket
import sqlite3
import sys
import tempfile
import time
import weakref
from urllib.parse import quote, urlencode

from vantor.exceptions import InvalidArgument, StoreNotWritable
from vantor.utils.collector import collector_paused
from vantor.utils.interrupts import interrupt_waiting
from vantor.utils.toolkit_warnings import warn_the_user

_DEFAULT_HOME = os.path.join("~", "vantor_mlflow")

_DATABASE = "vantor.db"
#: The file name of the store's database in its home folder.
STORE_DATABASE = _DATABASE
_LOCK = _DATABASE + ".lock"
_BUILDING = _DATABASE + ".building"
_JOURNALS = ("-journal", "-wal", "-shm")
# Entries a tracking-store home may hold; sqlite writes its journal files beside the database.
_STORE_ENTRIES = {
    name + suffix for name in (_DATABASE, _BUILDING) for suffix in ("",) + _JOURNALS
} | {_LOCK, "mlruns"}
# The databases this process found whole; they are not checked again while they exist.
_MADE = set()
# Seconds a look at the schema waits while another process writes to the database.
_BUSY_WAIT = 5.0
# The schema revision of a database that another process keeps busy: it is in use, so it is
# neither rebuilt nor replaced.
_BUSY = object()


def file_uri(path):
    """The ``file:`` URI of the local `path`, its folder names quoted: a "?", "#" or "%" in them
    would otherwise end the path or stand for another character."""
    return "file://" + quote(os.path.abspath(path))


def sqlite_file_uri(path, **query):
    """The URI under which sqlite itself opens the database file at `path` (its connection's
    ``uri=True`` mode), with `query` as the URI's parameters (``mode="ro"``)."""
    return "file:" + quote(os.path.abspath(path)) + ("?" + urlencode(query) if query else "")


def database_url(path):
    """The SQLAlchemy URL of the sqlite database file at `path`, as the installed SQLAlchemy
    writes and reads it back (``sqlite:///`` and the path, quoted where it must be).

    Raises InvalidArgument when that SQLAlchemy cannot name the file at all: releases before 2.1
    read a URL's path unquoted, so a "?" in it always ends the path.
    """
    from sqlalchemy.engine import URL, make_url

    url = URL.create("sqlite", database=path).render_as_string(hide_password=False)
    if make_url(url).database != path:
        import sqlalchemy

        raise InvalidArgument(
            f"The tracking store's database {path} cannot be named to SQLAlchemy {sqlalchemy.__version__}: "
            f"it reads the path of a URL unquoted, so a '?' in it ends the path. Point MLFLOW_HOME at a "
            f"folder whose path holds no '?', or install SQLAlchemy 2.1 or newer."
        )
    return url


# The artifact folder MLflow's defaults were last pointed at by this process.
_pointed_at = None


def _point_mlflow_defaults_at(artifact_root):
    # MLflow reads these when it opens a store without an explicit artifact root, so new
    # experiments put their runs under our artifact folder. Only this process sets them: once
    # pointed at a folder, they stay there until another home is opened.
    global _pointed_at
    if artifact_root == _pointed_at:
        return
    from vantor.utils.adapters import mlflow_parts

    mlflow_parts.point_default_artifact_root(artifact_root)
    _pointed_at = artifact_root


def _absolute(path):
    # A relative home is taken from the working folder when it is chosen, and kept: a later
    # change of folder (a notebook's %cd, a script's chdir) would split the store's database
    # from its files.
    return os.path.join(os.getcwd(), path) if not os.path.isabs(path) else path


def mlflow_home_path():
    """The absolute path of the mlflow home directory as the environment names it now; nothing
    is made.

    A relative ``MLFLOW_HOME`` is read against the working folder the first time it is read
    (or when the package is imported), and written back absolute, so the home stays where it
    was chosen whatever folder the process moves to later.
    """
    named = os.environ.get("MLFLOW_HOME")
    if named is None:
        return _absolute(os.path.expanduser(_DEFAULT_HOME))
    home = _absolute(os.path.expanduser(named))
    if home != named:
        os.environ["MLFLOW_HOME"] = home
    return home


def get_mlflow_home(home=None):
    """Return the path of the mlflow home directory (`home`, else the one the environment names).

    The folder is created when missing, and MLflow's default artifact location is pointed at
    its ``mlruns`` folder.
    """
    home = mlflow_home_path() if home is None else _absolute(home)
    os.makedirs(home, exist_ok=True)
    _point_mlflow_defaults_at(file_uri(home + "/mlruns"))
    return home


def get_mlflow_config(home=None):
    """Return ``(mlflow_home, local_mlflow_uri, mlflow_folder)`` of the tracking store.

    ``home`` is the store's home folder; None takes the one the environment names. The store's
    database is made (or migrated to the installed MLflow's schema) when it is not yet.
    ``local_mlflow_uri`` is the sqlite tracking URI to bind an :class:`mlflow.MlflowClient` to;
    ``mlflow_folder`` is the artifact folder, where a run's files lie at
    ``<mlflow_folder>/<experiment id>/<run id>/artifacts/<file>``.
    """
    home = mlflow_home_path() if home is None else _absolute(home)
    uri = database_url(home + "/" + _DATABASE)  # a home SQLAlchemy cannot name is refused first
    home = get_mlflow_home(home)
    make_store(home)
    return home, uri, home + "/mlruns"


#: Seconds a process waits for a store's lock before it says that it waits, and for whom.
LOCK_NOTICE = 5.0

#: Seconds a process waits for a store's lock before it gives up.
LOCK_TIMEOUT = 120.0

# Seconds between two tries of a lock that another process holds.
_LOCK_POLL = 0.05


def _lock_holder(handle):
    """The pid written in a lock file, or None."""
    try:
        text = os.pread(handle, 32, 0).decode("ascii", "replace").strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def _holder_text(pid):
    return f"process {pid}" if pid is not None else "another process"


@contextlib.contextmanager
def _store_lock(home, name=_LOCK):
    """Hold the home's store lock; the system releases it when the process ends, however.

    The holder writes its pid into the file. While another process holds it, this one says
    after `LOCK_NOTICE` seconds that it waits and for which process, and raises
    StoreNotWritable after `LOCK_TIMEOUT` seconds.
    """
    import fcntl

    path = os.path.join(home, name)
    handle = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        start, noticed = time.monotonic(), False
        while True:
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                pass
            waited = time.monotonic() - start
            if waited >= LOCK_TIMEOUT:
                holder = _lock_holder(handle)
                raise StoreNotWritable(
                    f"The tracking store in {home} {'could not be read' if _READING.get() else 'cannot be written'}: "
                    f"its lock file {path} has been held "
                    f"by {_holder_text(holder)} for {waited:.0f} s. End or resume that process (a stopped "
                    f"one holds the lock until it goes on), then try again.",
                    path=path,
                    cause=f"locked by {_holder_text(holder)}",
                )
            if not noticed and waited >= LOCK_NOTICE:
                noticed = True
                warn_the_user(
                    f"Waiting for the lock file {path} of the tracking store, held by "
                    f"{_holder_text(_lock_holder(handle))}; giving up after {LOCK_TIMEOUT:g} s.")
            time.sleep(_LOCK_POLL)
        with contextlib.suppress(OSError):
            # Who holds it, for those who wait; a full disk leaves the file as it was.
            os.ftruncate(handle, 0)
            os.pwrite(handle, f"{os.getpid()}\n".encode("ascii"), 0)
        yield
    finally:
        os.close(handle)


_LOCKED_CAUSE = "another process holds its database locked"
# The system's and sqlite's words for a write the store cannot take, with ours.
_REFUSALS = (
    ("readonly database", "its disk or file is read-only"),
    # sqlite's words when it cannot make its journal beside the database.
    ("unable to open database file", "its folder cannot be written (a read-only disk, or no write permission)"),
    ("read-only file system", "its disk is read-only"),
    ("database or disk is full", "its disk is full"),
    ("no space left on device", "its disk is full"),
    ("disk quota exceeded", "its disk quota is used up"),
    ("database is locked", _LOCKED_CAUSE),
)
_REFUSING_ERRNOS = {errno.EROFS: "its disk is read-only", errno.ENOSPC: "its disk is full",
                    errno.EDQUOT: "its disk quota is used up"}


def refused_write(error):
    """Why the store refused a write, from `error` or the errors it was raised from; None when
    `error` is no such refusal."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, OSError) and error.errno in _REFUSING_ERRNOS:
            return _REFUSING_ERRNOS[error.errno], str(error)
        text = str(error).lower()
        for words, cause in _REFUSALS:
            if words in text:
                return cause, words
        error = error.__cause__ or error.__context__
    return None


# Whether the outermost store call under way only reads the store (`reads_store`): a lock that
# holds it off is then told as a read that could not be made. None outside any such call.
_READING = contextvars.ContextVar("vantor_store_reading", default=None)


@contextlib.contextmanager
def store_writes(home):
    """Raise a write refused by the store of `home` (read-only, full, locked) as StoreNotWritable;
    inside a call that only reads (`reads_store`), a lock is told as a read that could not be made.

    Any other error passes as it is.
    """
    try:
        yield
    except StoreNotWritable:
        raise
    except Exception as error:
        refusal = refused_write(error)
        if refusal is None:
            raise
        cause, words = refusal
        if _READING.get() and cause == _LOCKED_CAUSE:
            message = (f"The tracking store in {home} could not be read: {cause} ({words}). Nothing was read or "
                       f"changed. Try again once that process is done with it, or point MLFLOW_HOME at another "
                       f"folder.")
        elif cause == _LOCKED_CAUSE:
            message = (f"The tracking store in {home} cannot be written: {cause} ({words}). Its entries are as "
                       f"they were before this call. Try again once that process is done with it, or point "
                       f"MLFLOW_HOME at another folder.")
        else:
            message = (f"The tracking store in {home} cannot be written: {cause} ({words}). Its entries are as "
                       f"they were before this call. Make room or give write access there, or point MLFLOW_HOME "
                       f"at another folder.")
        raise StoreNotWritable(message, path=home, cause=cause) from error


def _store_call(method, reading):
    @functools.wraps(method)
    def call(self, *args, **kwargs):
        # A write that reads first (a register looking up its name) stays a write.
        mark = _READING.set(reading if _READING.get() is None else _READING.get())
        try:
            with store_writes(self.__dict__.get("_store_home") or mlflow_home_path()):
                return method(self, *args, **kwargs)
        finally:
            _READING.reset(mark)

    return call


def writes_store(method):
    """Make a method of a StoreBinding raise StoreNotWritable for a write its store refuses."""
    return _store_call(method, reading=False)


def reads_store(method):
    """Make a method of a StoreBinding that only reads its store raise StoreNotWritable, saying
    that it could not read, when another process holds the store's database locked (the first
    use of a store also writes: it makes the store and the object's experiment)."""
    return _store_call(method, reading=True)


def is_inside(path, folder):
    """Whether `path` lies in `folder` (or is it), once both are resolved."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return os.path.commonpath([path, folder]) == folder


def run_files_folder(experiment_id, run_id):
    """The folder of the files of the run `run_id` of experiment `experiment_id`:
    ``<artifact folder>/<experiment>/<run>/artifacts`` in the store's own artifact folder.

    The store records each experiment's and run's location as the absolute path it had when
    they were made, which names the old folder once the store is copied or moved whole; the
    files are read and written from the store's own root instead, so a copy never writes into
    the store it was copied from. Raises InvalidArgument for ids that would lead out of it.
    """
    _, _, artifact_folder = get_mlflow_config()
    parts = (str(experiment_id), str(run_id))
    folder = os.path.join(artifact_folder, *parts, "artifacts")
    if any(part in ("", ".", "..") or "/" in part or os.sep in part for part in parts) or not is_inside(
            folder, artifact_folder):
        raise InvalidArgument(f"The files of run {run_id!r} would lie outside the store's artifact folder.")
    return folder


def log_run_file(client, run_id, path, experiment_id=None):
    """Add the file at `path` to the run `run_id` of the store of `client`, in the run's folder
    of `run_files_folder` (made when missing); `experiment_id` saves reading the run."""
    if experiment_id is None:
        experiment_id = client.get_run(run_id).info.experiment_id
    folder = run_files_folder(experiment_id, run_id)
    os.makedirs(folder, exist_ok=True)
    shutil.copy2(path, os.path.join(folder, os.path.basename(path)))


def remove_run(client, run_id):
    """Remove the run `run_id` from the tracking store for good: a run that never became what it
    was made for leaves no entry, not even a deleted one. MLflow's own permanent deletion (that
    of its garbage collection) is taken where the store has one; elsewhere the run is deleted."""
    from vantor.utils.adapters import mlflow_parts

    if not mlflow_parts.hard_delete_run(client, run_id):
        client.delete_run(run_id)


#: Seconds one wait for a lock that another process holds on a store's database lasts in sqlite's
#: own (C) code. Every wait for such a lock is made of these steps, with Python running between
#: them, so a Ctrl-C (or a handler of SIGTERM) takes effect within a step whatever holds the
#: store; the whole wait is as long as before.
LOCK_STEP = 0.1
# sqlite's words for a database that another connection holds locked.
_LOCKED = "database is locked"
# The wait for a lock of a connection that sets none (that of Python's sqlite driver).
_DRIVER_WAIT = 5.0


def lock_wait_in_steps(call, total, step=LOCK_STEP):
    """The result of `call()`, which waits at most `step` seconds at a time for a lock on its
    database, made again while it finds the database locked until `total` seconds have passed;
    then its error is raised. So is one that came at once: sqlite does not wait where waiting could
    not end (two connections each waiting for the other), and neither does this. The wait is given
    up, too, when a Ctrl-C waits for the hold of the write it serves (`interrupt_waiting`): the
    statement has written nothing, and the interrupt takes effect."""
    start = time.monotonic()
    while True:
        tried = time.monotonic()
        try:
            return call()
        except sqlite3.OperationalError as error:
            now = time.monotonic()
            if (_LOCKED not in str(error) or now - start >= total or now - tried < step / 2
                    or interrupt_waiting()):
                raise


def read_database(path, query, total=None):
    """What `query(connection)` gives on the database file at `path`, opened read-only, waiting
    for another process's lock up to `total` seconds (`_BUSY_WAIT` when None) in steps
    (`lock_wait_in_steps`), so a Ctrl-C takes effect within a step. `query` may be called again
    after a wait; a transaction it left open is rolled back first."""
    with contextlib.closing(sqlite3.connect(sqlite_file_uri(path, mode="ro"), uri=True,
                                            timeout=LOCK_STEP)) as connection:
        def attempt():
            if connection.in_transaction:
                connection.rollback()
            return query(connection)

        return lock_wait_in_steps(attempt, _BUSY_WAIT if total is None else total)


# MLflow's own statement that sets its connection's wait for a lock, in milliseconds.
_BUSY_TIMEOUT = re.compile(r"\s*PRAGMA\s+busy_timeout\s*=\s*(\d+)\s*;?\s*", re.IGNORECASE)
_WAIT_KEY = "vantor_lock_wait"
_STEPPED = weakref.WeakSet()


def _wait_of(info):
    return info.get(_WAIT_KEY, _DRIVER_WAIT)


def wait_in_steps(engine):
    """Make the SQLAlchemy `engine` of a sqlite store wait for another process's lock in steps
    (`lock_wait_in_steps`): sqlite's own wait is cut to `LOCK_STEP`, each statement and commit is
    made again until the wait its connection was given (MLflow's busy timeout of 20 s, or the
    driver's 5 s) has passed. Idempotent; an engine of another database is left as it is."""
    from sqlalchemy import event

    if engine.dialect.name != "sqlite" or engine in _STEPPED:
        return
    _STEPPED.add(engine)

    def connect(dialect, record, cargs, cparams):
        record.info[_WAIT_KEY] = float(cparams.get("timeout", _DRIVER_WAIT))
        cparams["timeout"] = LOCK_STEP

    def before(connection, cursor, statement, parameters, context, executemany):
        match = _BUSY_TIMEOUT.fullmatch(statement)
        if match is not None:
            connection.info[_WAIT_KEY] = int(match.group(1)) / 1000
            statement = f"PRAGMA busy_timeout = {round(LOCK_STEP * 1000)}"
        return statement, parameters

    def execute(cursor, statement, parameters, context):
        lock_wait_in_steps(lambda: cursor.execute(statement, parameters), _wait_of(context.root_connection.info))
        return True

    def execute_no_params(cursor, statement, context):
        lock_wait_in_steps(lambda: cursor.execute(statement), _wait_of(context.root_connection.info))
        return True

    def execute_many(cursor, statement, parameters, context):
        lock_wait_in_steps(lambda: cursor.executemany(statement, parameters), _wait_of(context.root_connection.info))
        return True

    event.listen(engine, "do_connect", connect)
    event.listen(engine, "before_cursor_execute", before, retval=True)
    event.listen(engine, "do_execute", execute)
    event.listen(engine, "do_execute_no_params", execute_no_params)
    event.listen(engine, "do_executemany", execute_many)
    # A commit waits for the readers of the database to finish; SQLAlchemy has no event to run it
    # by, so this engine's own dialect (no other engine's) commits in steps.
    commit = engine.dialect.do_commit
    engine.dialect.do_commit = lambda connection: lock_wait_in_steps(
        lambda: commit(connection), _wait_of(getattr(connection, "info", {})))


def store_client(uri):
    """An MLflow client of the sqlite store at `uri` whose waits for another process's lock on the
    database are made in steps (`wait_in_steps`), from the first look MLflow takes at it on."""
    from mlflow import MlflowClient

    from vantor.utils.adapters.mlflow_parts import store_engines

    for engine in store_engines(uri):
        wait_in_steps(engine)
    return MlflowClient(tracking_uri=uri, registry_uri=uri)


def _schema_revision(path):
    """The schema revision a database file records, None (no file, no schema, not sqlite), or
    `_BUSY` when another process holds it locked for longer than `_BUSY_WAIT`."""
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return None
    try:
        rows = read_database(path, lambda connection: connection.execute(
            "SELECT version_num FROM alembic_version").fetchall())
    except sqlite3.OperationalError as error:
        return _BUSY if "locked" in str(error) or "busy" in str(error) else None
    except sqlite3.DatabaseError:
        return None
    return rows[0][0] if len(rows) == 1 else None


# The tables of what a store holds; an empty store has no row in them but the default experiment's.
_ENTRY_TABLES = ("runs", "registered_models", "model_versions")
_DEFAULT_EXPERIMENT = 0
# The tables an empty store of MLflow's own making has rows in: its schema revision, and the
# default workspace of newer releases.
_SCHEMA_ROW_TABLES = {"alembic_version", "workspaces"}
# Beside a template in the cache: the digest of the file as this package wrote it.
_DIGEST = ".sha256"


def _empty_store(path, head):
    """Whether `path` is a regular file (no link) holding an empty store of schema `head`: every
    table of MLflow's models, no experiment but the default one, no run, model or version."""
    from vantor.utils.adapters.mlflow_parts import schema_tables

    if os.path.islink(path) or _schema_revision(path) != head:
        return False
    def empty(connection):
        tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if not schema_tables() <= tables:
            return False
        if connection.execute("SELECT 1 FROM experiments WHERE experiment_id != ? LIMIT 1",
                              (_DEFAULT_EXPERIMENT,)).fetchall():
            return False
        return not any(connection.execute(f'SELECT 1 FROM "{table}" LIMIT 1').fetchall() for table in _ENTRY_TABLES)

    try:
        return read_database(path, empty)
    except sqlite3.Error:
        return False


def _remove_building(home, name=_BUILDING):
    for suffix in ("",) + _JOURNALS:
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(home, name + suffix))


def _sync(path):
    handle = os.open(path, os.O_RDONLY)
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def _unsynced(connection, _record):
    cursor = connection.cursor()
    try:
        cursor.execute("PRAGMA synchronous = OFF")
        cursor.execute("PRAGMA journal_mode = MEMORY")
    finally:
        cursor.close()


def _migrate(path):
    """Create or migrate MLflow's schema in the sqlite file at `path` and check it."""
    import sqlalchemy

    from vantor.utils.adapters import mlflow_parts

    engine = sqlalchemy.create_engine(database_url(path))
    # The file is this process's alone until it is synced and moved into place, and a maker
    # killed meanwhile leaves it to be removed: sqlite need not sync after each of the
    # schema's hundreds of statements, nor keep its journal in a file.
    sqlalchemy.event.listen(engine, "connect", _unsynced)
    try:
        mlflow_parts.initialize_tables(engine)
        mlflow_parts.verify_schema(engine)
    finally:
        engine.dispose()


def store_template_folder():
    """The per-user cache folder that keeps the empty store copied into every new home."""
    folder = os.environ.get("VANTOR_CACHE_DIR")
    if not folder:
        folder = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join("~", ".cache"), "vantor")
    return os.path.expanduser(folder)


def file_digest(path):
    """The SHA-256 digest of a file's bytes, as hexadecimal text."""
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _recorded_digest(path):
    """The digest written beside the template at `path` when this package made it, or None."""
    try:
        with open(path + _DIGEST, encoding="ascii") as handle:
            return handle.read().strip() or None
    except (OSError, UnicodeDecodeError):
        return None


def _pristine(path, head):
    """Whether the template at `path` is the very file this package wrote (its digest is the one
    recorded beside it) and an empty store of schema `head` with no rows but MLflow's own.

    A file planted in the cache (a trigger, rows of tags or experiments, a default experiment
    with a location of its own) would otherwise reach every new store made from it."""
    recorded = _recorded_digest(path)
    if recorded is None or not _empty_store(path, head):
        return False
    def only_schema_rows(connection):
        tables = [name for (name,) in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
        return not any(connection.execute(f'SELECT 1 FROM "{table}" LIMIT 1').fetchall()
                       for table in tables if table not in _SCHEMA_ROW_TABLES)

    try:
        if not read_database(path, only_schema_rows):
            return False
    except sqlite3.Error:
        return False
    return file_digest(path) == recorded


def _record_digest(path):
    digest, building = file_digest(path), path + _DIGEST + ".building"
    with open(building, "w", encoding="ascii") as handle:
        handle.write(digest + "\n")
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(building, path + _DIGEST)


def _store_template(head):
    """The path of an empty store of schema `head`, made in the cache when missing, or None
    when the cache cannot hold one."""
    mlflow = sys.modules.get("mlflow") or importlib.import_module("mlflow")
    folder = store_template_folder()
    name = f"mlflow-{mlflow.__version__}-{head}.db"
    path = os.path.join(folder, name)
    # Trusted by what it holds, not by its name: a used store, a planted one or a link put in
    # its place would hand its entries (or its missing tables, or its triggers) to every new home.
    if _pristine(path, head):
        return path
    building = name + ".building"
    try:
        os.makedirs(folder, exist_ok=True)
        with _store_lock(folder, name + ".lock"):
            if not _pristine(path, head):
                _remove_building(folder, building)
                try:
                    _migrate(os.path.join(folder, building))
                except Exception:
                    # The store is then built in place, which reports what fails.
                    _remove_building(folder, building)
                    return None
                _sync(os.path.join(folder, building))
                os.replace(os.path.join(folder, building), path)
                _record_digest(path)
                _sync(folder)
    except (OSError, StoreNotWritable):
        # A cache that cannot be written, or whose lock a stalled process holds: the store is
        # then migrated in place.
        return None
    return path


def _build_store(home, head):
    """Write the store's schema into the building file, then move it to the database's place.

    A new store is a copy of the empty template; a database of an older schema is migrated on
    a copy, so a kill or a failed migration leaves it as it was.
    """
    database, building = os.path.join(home, _DATABASE), os.path.join(home, _BUILDING)
    _remove_building(home)  # what a maker killed before us left
    old = os.path.isfile(database) and os.path.getsize(database) > 0
    template = None
    if old:
        shutil.copyfile(database, building)
        if _schema_revision(building) == head:
            # Current already, though it could not be read in place: replacing it would cut off
            # the processes that hold it open, and their writes with them.
            _remove_building(home)
            return
    else:
        template = _store_template(head)
        if template is not None:
            shutil.copyfile(template, building)
            if file_digest(building) != _recorded_digest(template) or not _empty_store(building, head):
                # The template changed since it was checked: this store is built in place.
                _remove_building(home)
                template = None
    if template is None:
        try:
            _migrate(building)
        except Exception as error:
            _remove_building(home)
            raise InvalidArgument(
                f"The tracking store {database} cannot be made or migrated: {error}. Move the file "
                f"away (or point MLFLOW_HOME at another folder) to start a new store."
            ) from None
    _sync(building)
    os.replace(building, database)
    _sync(home)


def make_store(home):
    """Make the tracking store's database in ``home`` unless it is whole and current.

    Processes opening one home at once make it once: the first takes the lock and builds, the
    others wait for it and find the store made.
    """
    database = os.path.join(home, _DATABASE)
    if database in _MADE and os.path.isfile(database):
        return
    from vantor.utils.adapters.mlflow_parts import latest_schema_revision

    head = latest_schema_revision()
    if _schema_revision(database) not in (head, _BUSY):
        with _store_lock(home):
            if _schema_revision(database) not in (head, _BUSY):
                _build_store(home, head)
    _MADE.add(database)


class StoreBinding:
    """A tracking-store client and experiment that are opened the first time either is read.

    Opening the store (MLflow's import, the sqlite schema check, the experiment look-up) takes
    seconds, and an object that never registers or lists anything should not pay for it. A
    class calls `_defer_store()` in its constructor, which fixes the store's home as the
    environment names it then, and sets `experiment_name`; `_bind_store(uri)` then sets
    `mlflow_client` and `experiment_id` (a class changes its experiment's tags through
    `_store_experiment_tags()`). An object that never deferred has neither (reading them raises
    AttributeError).
    """

    def _defer_store(self):
        self.__dict__["_store_home"] = mlflow_home_path()

    def _bound(self, name):
        if name not in self.__dict__:
            if "_store_home" not in self.__dict__:
                raise AttributeError(f"{type(self).__name__!r} object is not bound to a tracking store")
            # The first binding imports MLflow, SQLAlchemy and alembic.
            home = self.__dict__["_store_home"]
            with collector_paused(), store_writes(home):
                _, uri, _ = get_mlflow_config(home)
                self._bind_store(uri)
                with contextlib.suppress(Exception):
                    # A store that cannot take the marks now is used all the same.
                    settle_killed_registrations(self.__dict__["_mlflow_client"], home)
        return self.__dict__[name]

    def _store_experiment_tags(self):
        """The tags an experiment of this kind is created with (the store keeps text only)."""
        return {"register_purpose": "True"}

    def _bind_store(self, uri):
        """Bind a client to the store at `uri` and create or reuse the experiment named
        `self.experiment_name`.

        The client is bound to the store's URI; the process-wide tracking URI and active
        experiment stay as they were, so a caller's own MLflow logging is not redirected.
        """
        from mlflow.exceptions import MlflowException

        client = store_client(uri)
        self.mlflow_client = client
        # Looked up first: an experiment made before is found by a read, where a creation that
        # fails would take the store's write lock for nothing.
        found = client.get_experiment_by_name(self.experiment_name)
        if found is None:
            try:
                self.experiment_id = client.create_experiment(self.experiment_name,
                                                              tags=self._store_experiment_tags())
                return
            except MlflowException:
                # Made meanwhile by another object or process.
                found = client.get_experiment_by_name(self.experiment_name)
                if found is None:
                    raise
        self.experiment_id = found.experiment_id

    @property
    def mlflow_client(self):
        """The MLflow client of the tracking store."""
        return self._bound("_mlflow_client")

    @mlflow_client.setter
    def mlflow_client(self, client):
        self.__dict__["_mlflow_client"] = client

    @property
    def experiment_id(self):
        """The id of the object's experiment in the tracking store."""
        return self._bound("_experiment_id")

    @experiment_id.setter
    def experiment_id(self, value):
        self.__dict__["_experiment_id"] = value


def set_mlflow_home(mlflow_home: str = None):
    """Set the environment variable MLFLOW_HOME, which is the path of the mlflow home directory.

    Parameters
    ----------
    mlflow_home : str, optional
        The new home folder; ``~/vantor_mlflow`` when None. The folder is created.
    """
    os.environ["MLFLOW_HOME"] = _absolute(os.path.expanduser(_DEFAULT_HOME if mlflow_home is None else mlflow_home))
    os.makedirs(os.environ["MLFLOW_HOME"], exist_ok=True)


def clear_mlflow_home():
    """Delete all the content of the data home cache.

    Only a folder that holds nothing but the tracking store (``vantor.db`` and ``mlruns``) is
    removed, so a mistaken ``MLFLOW_HOME`` cannot wipe the user's home or other files.

    Raises
    ------
    InvalidArgument
        When the home is the user's home folder, the filesystem root, or holds other entries.
    """
    home = get_mlflow_home()
    resolved = os.path.realpath(home)
    if resolved in {os.path.realpath(os.path.expanduser("~")), os.path.realpath(os.sep)}:
        raise InvalidArgument(f"Refusing to delete '{home}': it is not a tracking-store folder.")
    foreign = sorted(set(os.listdir(home)) - _STORE_ENTRIES)
    if foreign:
        raise InvalidArgument(
            f"Refusing to delete '{home}': besides vantor.db and mlruns it holds {foreign}."
        )
    shutil.rmtree(home)


# The home the process was started with is fixed against the folder it was started in.
if "MLFLOW_HOME" in os.environ:
    mlflow_home_path()


# Staging folders of registrations in the system's temporary folder: the prefix and the owner
# (`process_owner`) of the process that made each one.
_STAGING_PREFIX = "vantor-staging-"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # another user's process
        return True
    return True


def _process_start(pid):
    """When process `pid` started (clock ticks since boot, as the system's process table says), or
    None where the table cannot be read (no such process, or no /proc)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            text = handle.read().decode("ascii", "replace")
        # The fields after the command, which is in parentheses and may hold any character.
        return int(text[text.rindex(")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _pid_namespace():
    """The id of this process's pid namespace, or None where the system does not tell it."""
    try:
        link = os.readlink("/proc/self/ns/pid")
    except OSError:
        return None
    digits = "".join(char for char in link if char.isdigit())
    return digits or None


_OWNERS = {}


def process_owner():
    """This process as marks name it: its pid, when it started and its pid namespace
    ("<pid>.<start>.<namespace>"; the pid alone where the system tells neither), so that a pid
    that another process reuses later, or that stands for another process in another namespace
    of the host, is not taken for this one."""
    pid = os.getpid()
    if pid not in _OWNERS:  # a forked child is a process of its own
        start, namespace = _process_start(pid), _pid_namespace()
        _OWNERS[pid] = str(pid) if start is None or namespace is None else f"{pid}.{start}.{namespace}"
    return _OWNERS[pid]


def owner_gone(owner):
    """Whether the process that `owner` (`process_owner` of a process of this host, or a bare pid
    as marks were written before) names is no longer running: its pid runs no process, or one
    that started at another time. A process of another pid namespace is not seen from here and
    counts as running; this process never counts as gone."""
    parts = owner.split(".")
    if not parts[0].isdigit() or len(parts) not in (1, 3) or owner == process_owner():
        return False
    pid = int(parts[0])
    if len(parts) == 1:
        return pid != os.getpid() and not _alive(pid)
    start, namespace = parts[1], parts[2]
    if not start.isdigit() or namespace != (_pid_namespace() or ""):
        return False
    if not _alive(pid):
        return True
    running = _process_start(pid)
    return running is not None and running != int(start)


#: Tag of the run of a registration under way: the host and the owner (`process_owner`) of the
#: process writing it.
REGISTERING_TAG = "vantor.registering"


def registering_mark():
    """The value of `REGISTERING_TAG` for a run this process registers into."""
    return socket.gethostname() + ":" + process_owner()


def registering_process_gone(mark):
    """Whether the process of a registration mark, on this host, is no longer running
    (`owner_gone`); a mark of another host is never taken for gone."""
    host, _, owner = mark.rpartition(":")
    return host == socket.gethostname() and owner_gone(owner)


# The stores whose runs of killed registrations this process has marked.
_SETTLED = set()


def settle_killed_registrations(client, home):
    """Mark the runs of registrations whose process was killed: a run that a registered version
    reads stood, and is marked finished; any other one failed. Done once per store and process,
    when the process first opens it; runs of live processes, and of other hosts, are left."""
    if home in _SETTLED:
        return
    _SETTLED.add(home)
    from mlflow.entities import ViewType

    experiments, token = [], None
    while True:
        page = client.search_experiments(view_type=ViewType.ALL, page_token=token)
        experiments.extend(experiment.experiment_id for experiment in page)
        token = page.token
        if not token:
            break
    running = f"attributes.status = 'RUNNING' AND tags.`{REGISTERING_TAG}` LIKE '%'"
    for start in range(0, len(experiments), 100):
        token = None
        while True:
            page = client.search_runs(experiments[start:start + 100], filter_string=running,
                                      run_view_type=ViewType.ALL, page_token=token)
            for run in page:
                if not registering_process_gone(run.data.tags.get(REGISTERING_TAG, "")):
                    continue
                stood = bool(client.search_model_versions(f"run_id = '{run.info.run_id}'"))
                with contextlib.suppress(Exception):  # marked or removed meanwhile by another process
                    client.set_terminated(run.info.run_id, "FINISHED" if stood else "FAILED")
            token = page.token
            if not token:
                break


def clear_stale_staging():
    """Remove the staging folders that processes of this user left when they were killed (their
    pid no longer runs); a folder of a live process is left to it."""
    root = tempfile.gettempdir()
    try:
        names = os.listdir(root)
    except OSError:
        return
    for name in names:
        if not name.startswith(_STAGING_PREFIX):
            continue
        owner = name[len(_STAGING_PREFIX):].split("-", 1)[0]
        path = os.path.join(root, name)
        with contextlib.suppress(OSError):
            if owner_gone(owner) and os.lstat(path).st_uid == os.getuid() and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)


def staging_folder():
    """A temporary folder for the files of one registration, removed when the block ends however
    it ends (an error, an interrupt); named with this process's owner (`process_owner`), so that
    the folders of a process that was killed are cleared by the next registration
    (`clear_stale_staging`), and those of a live one, whatever its pid stands for elsewhere, are not."""
    clear_stale_staging()
    return tempfile.TemporaryDirectory(prefix=f"{_STAGING_PREFIX}{process_owner()}-")
