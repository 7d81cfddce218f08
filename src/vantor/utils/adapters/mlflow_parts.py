"""MLflow's private parts the store making builds on: writing and checking the tracking
database's schema on an engine of our own, and the schema revision the installed release writes.

Importing this module imports MLflow's database utilities; the package imports it only where a
store is made.
"""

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


def latest_schema_revision():
    """The schema revision (alembic's head) the installed MLflow writes."""
    return _utils._get_latest_schema_revision()
