"""Where the MLflow tracking store lives: a home folder with ``vantor.db`` and ``mlruns``.

The home is ``MLFLOW_HOME`` when set, else ``~/vantor_mlflow``. Every component that opens the
store calls :func:`get_mlflow_config` when it is constructed.
"""

import importlib
import os
import shutil

from vantor.exceptions import InvalidArgument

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


def get_mlflow_home():
    """Return the path of the mlflow home directory.

    The folder is created when missing, and MLflow's default artifact location is pointed at
    its ``mlruns`` folder.
    """
    home = os.path.expanduser(os.environ.get("MLFLOW_HOME", _DEFAULT_HOME))
    os.makedirs(home, exist_ok=True)
    _point_mlflow_defaults_at(_artifact_root(home + "/mlruns"))
    return home


def get_mlflow_config():
    """Return ``(mlflow_home, local_mlflow_uri, mlflow_folder)`` of the tracking store.

    ``local_mlflow_uri`` is the sqlite tracking URI to pass to :func:`mlflow.set_tracking_uri`;
    ``mlflow_folder`` is the artifact folder, where a run's files lie at
    ``<mlflow_folder>/<experiment id>/<run id>/artifacts/<file>``.
    """
    home = get_mlflow_home()
    return home, "sqlite:///" + home + "/vantor.db", home + "/mlruns"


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
