"""Where the MLflow tracking store lives: a home folder with ``vantor.db`` and ``mlruns``.

The home is ``MLFLOW_HOME`` when set, else ``~/vantor_mlflow``. Every component that opens the
store calls :func:`get_mlflow_config` when it is constructed.
"""

import importlib
import os
import shutil

from vantor.exceptions import InvalidArgument
from vantor.utils.collector import collector_paused

_DEFAULT_HOME = os.path.join("~", "vantor_mlflow")

# Entries a tracking-store home may hold; sqlite writes its journal files beside the database.
_STORE_ENTRIES = {"vantor.db", "vantor.db-journal", "vantor.db-wal", "vantor.db-shm", "mlruns"}


_MLFLOW_DEFAULT_PATH_MODULES = (
    "mlflow.store.tracking",
    "mlflow.store.model_registry",
    "mlflow.store.tracking.file_store",
    "mlflow.store.model_registry.file_store",
    "mlflow.tracking._tracking_service.utils",
)


def _artifact_root(mlflow_folder):
    return ("file://" if mlflow_folder.startswith("/") else "file:///") + mlflow_folder


def _point_mlflow_defaults_at(artifact_root):
    # MLflow reads these module globals when it opens a store without an explicit artifact
    # root, so new experiments put their runs under our artifact folder.
    # The file-store modules are not loaded by ``import mlflow``; import them by name.
    for name in _MLFLOW_DEFAULT_PATH_MODULES:
        importlib.import_module(name).DEFAULT_LOCAL_FILE_AND_ARTIFACT_PATH = artifact_root


def mlflow_home_path():
    """The path of the mlflow home directory as the environment names it now; nothing is made."""
    return os.path.expanduser(os.environ.get("MLFLOW_HOME", _DEFAULT_HOME))


def get_mlflow_home(home=None):
    """Return the path of the mlflow home directory (`home`, else the one the environment names).

    The folder is created when missing, and MLflow's default artifact location is pointed at
    its ``mlruns`` folder.
    """
    home = mlflow_home_path() if home is None else home
    os.makedirs(home, exist_ok=True)
    _point_mlflow_defaults_at(_artifact_root(home + "/mlruns"))
    return home


def get_mlflow_config(home=None):
    """Return ``(mlflow_home, local_mlflow_uri, mlflow_folder)`` of the tracking store.

    ``home`` is the store's home folder; None takes the one the environment names.
    ``local_mlflow_uri`` is the sqlite tracking URI to pass to :func:`mlflow.set_tracking_uri`;
    ``mlflow_folder`` is the artifact folder, where a run's files lie at
    ``<mlflow_folder>/<experiment id>/<run id>/artifacts/<file>``.
    """
    home = get_mlflow_home(home)
    return home, "sqlite:///" + home + "/vantor.db", home + "/mlruns"


class StoreBinding:
    """A tracking-store client and experiment that are opened the first time either is read.

    Opening the store (MLflow's import, the sqlite schema check, the experiment look-up) takes
    seconds, and an object that never registers or lists anything should not pay for it. A
    class calls `_defer_store()` in its constructor, which fixes the store's home as the
    environment names it then, and implements `_bind_store(uri)`, which sets `mlflow_client`
    and `experiment_id`. An object that never deferred has neither (reading them raises
    AttributeError).
    """

    def _defer_store(self):
        self.__dict__["_store_home"] = mlflow_home_path()

    def _bind_store(self, uri):
        raise NotImplementedError

    def _bound(self, name):
        if name not in self.__dict__:
            if "_store_home" not in self.__dict__:
                raise AttributeError(f"{type(self).__name__!r} object is not bound to a tracking store")
            # The first binding imports MLflow, SQLAlchemy and alembic.
            with collector_paused():
                _, uri, _ = get_mlflow_config(self.__dict__["_store_home"])
                self._bind_store(uri)
        return self.__dict__[name]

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
    os.environ["MLFLOW_HOME"] = os.path.expanduser(_DEFAULT_HOME if mlflow_home is None else mlflow_home)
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
