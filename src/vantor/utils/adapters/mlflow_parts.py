"""MLflow's private parts the store making builds on: writing and checking the tracking
database's schema on an engine of our own, and the schema revision the installed release writes.

Importing this module imports MLflow's database utilities; the package imports it only where a
store is made.
"""

import contextlib

from vantor.utils.adapters import part_changed

try:
    from mlflow.store.db import utils as _utils
except ImportError as error:
    raise part_changed("mlflow", "mlflow.store.db.utils", error) from None

_missing = [name for name in ("_initialize_tables", "_verify_schema", "_get_latest_schema_revision")
            if not callable(getattr(_utils, name, None))]
if _missing:
    raise part_changed("mlflow", "mlflow.store.db.utils." + ", ".join(_missing), "gone")


def initialize_tables(engine):
    """Create or migrate the tracking schema in the database of the SQLAlchemy `engine`."""
    _utils._initialize_tables(engine)


def verify_schema(engine):
    """Raise unless the database of `engine` holds the schema of the installed MLflow."""
    _utils._verify_schema(engine)


def schema_tables():
    """The names of the tables MLflow's models define: a store of the installed release holds
    each of them (and alembic's own)."""
    try:
        return set(_utils.Base.metadata.tables)
    except AttributeError as error:
        raise part_changed("mlflow", "mlflow.store.db.utils.Base.metadata", error) from None


def latest_schema_revision():
    """The schema revision (alembic's head) the installed MLflow writes."""
    return _utils._get_latest_schema_revision()


# The modules whose global default artifact location MLflow reads when it opens a store without
# an explicit artifact root; the file-store modules are not loaded by ``import mlflow``.
_DEFAULT_PATH_MODULES = (
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
)
_DEFAULT_PATH = "DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH"


def point_default_artifact_root(artifact_root):
    """Make MLflow put the runs of experiments it creates without a location under `artifact_root`."""
    import importlib

    for name in _DEFAULT_PATH_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            raise part_changed("mlflow", name, error) from None
        if not hasattr(module, _DEFAULT_PATH):
            raise part_changed("mlflow", f"{name}.{_DEFAULT_PATH}", "gone")
        setattr(module, _DEFAULT_PATH, artifact_root)


def store_engines(uri):
    """The SQLAlchemy engines MLflow's tracking and registry stores of the database `uri` use,
    made here (as MLflow makes them) when MLflow has made none yet, so that they can be prepared
    before MLflow's first look at the database; none where this MLflow keeps no engines by URI."""
    from mlflow.store.db.utils import create_sqlalchemy_engine
    from mlflow.store.model_registry.sqlalchemy_store import SqlAlchemyStore as RegistryStore
    from mlflow.store.tracking.sqlalchemy_store import SqlAlchemyStore as TrackingStore

    engines = []
    for store in (TrackingStore, RegistryStore):
        made, lock = getattr(store, "_engine_map", None), getattr(store, "_engine_map_lock", None)
        if not isinstance(made, dict) or lock is None:
            continue
        with lock:
            if uri not in made:
                made[uri] = create_sqlalchemy_engine(uri)
            engines.append(made[uri])
    return engines


def hard_delete_run(client, run_id):
    """Remove the run `run_id` from the store of the MlflowClient `client` for good, as MLflow's
    garbage collection does; False, with nothing done, where that store has no such removal."""
    store = getattr(getattr(client, "_tracking_client", None), "store", None)
    remove = getattr(store, "_hard_delete_run", None)
    if remove is None:
        return False
    remove(run_id)
    return True


@contextlib.contextmanager
def _write_transaction(client, find):
    """(the registry store's reader `find` of rows in a session, a session in one write
    transaction) of the MlflowClient `client`, the database's write lock taken first on sqlite:
    nothing another process writes lands between the session's looks and its writes. Commits as
    the block ends."""
    from sqlalchemy import text

    try:
        store = client._get_registry_client().store
        sessions, find = store.ManagedSessionMaker, getattr(store, find)
    except AttributeError as error:
        raise part_changed("mlflow", "the registry store's sessions", error) from None
    with sessions(read_only=False) as session:
        if getattr(store, "db_type", None) == "sqlite":
            session.execute(text("BEGIN IMMEDIATE"))
        yield find, session


def _deleted_stage():
    try:
        from mlflow.entities.model_registry.model_version_stages import STAGE_DELETED_INTERNAL
    except ImportError as error:
        raise part_changed("mlflow", "the registry's stage of deleted versions", error) from None
    return STAGE_DELETED_INTERNAL


def delete_entry_without_versions(client, name):
    """Delete the registered model `name` of the store of the MlflowClient `client` only if it
    holds no version, in one write transaction of the store.

    MLflow's own deletion reads an entry's versions and deletes them with it, so a version
    another process registers in between would go too. Here the look and the deletion are one
    transaction, taken with the database's write lock first. Returns False, with nothing
    changed, when the entry holds versions; raises MLflow's error when there is no such entry.
    """
    deleted_stage = _deleted_stage()
    with _write_transaction(client, "_get_registered_model") as (find, session):
        entry = find(session, name)
        # A deleted version stays as a row marked deleted, which goes with the entry.
        if any(version.current_stage != deleted_stage for version in entry.model_versions):
            return False
        session.delete(entry)
    return True


def delete_version_read(client, name, version, run_id, creation_timestamp):
    """Delete version `version` of the registered model `name` of the store of the MlflowClient
    `client` only while it is the version that was read (of the run `run_id`, made at
    `creation_timestamp`), in one write transaction of the store, leaving the version's row as
    MLflow's own deletion does.

    A version's number names it only while its entry stands: an entry that other processes
    delete and make again numbers its versions from 1 again, so deleting by number a version
    read a moment before could take another process's new version in its place. Here the look
    and the deletion are one transaction, taken with the database's write lock first. Returns
    False, with nothing changed, when that version is gone or is another one now.
    """
    from mlflow.exceptions import MlflowException
    from mlflow.utils.time import get_current_time_millis

    deleted_stage = _deleted_stage()
    with _write_transaction(client, "_get_sql_model_version") as (find, session):
        try:
            row = find(session, name, version)
        except MlflowException as error:
            if error.error_code == "RESOURCE_DOES_NOT_EXIST":
                return False
            raise
        if (row.run_id, row.creation_time) != (run_id, creation_timestamp):
            return False
        # What MLflow's own deletion does to the rows (a test compares the two).
        now = get_current_time_millis()
        entry = row.registered_model
        entry.last_updated_time = now
        for alias in entry.registered_model_aliases:
            if alias.version == row.version:
                session.delete(alias)
        row.current_stage = deleted_stage
        row.last_updated_time = now
        row.description = row.user_id = row.status_message = None
        row.source, row.run_id, row.run_link = "REDACTED-SOURCE-PATH", "REDACTED-RUN-ID", "REDACTED-RUN-LINK"
        session.add_all([entry, row])
    return True
