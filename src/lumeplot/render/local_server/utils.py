"""Operations on the shared resource store, the server token and export targets.

Chart code in the caller's thread and the server's route handlers meet here;
each operation holds the store's lock for its whole read-merge-store step.
"""

import os
import secrets
import threading
from collections.abc import Mapping, MutableMapping

from .local_resource_container import LocalResourceContainer
from .local_storage import LocalStorage

#: Header that every POST to the local server must carry.
TOKEN_HEADER = "X-Lumeplot-Token"

_TOKEN = secrets.token_urlsafe(32)

#: Ids under which a page may hand values back through ``js_result_save``.
RESULT_IDS = frozenset({"screen_size"})

_image_targets = {}
_image_lock = threading.Lock()


def get_server_token():
    """Return the random token of this process that pages send with each POST."""
    return _TOKEN


def get_resource(id):
    """Return the value stored under `id`.

    Raises
    ------
    KeyError
        When nothing is stored under `id`.
    """
    record = LocalStorage().get_resource(id)
    if record is None:
        raise KeyError(f"no shared resource is stored under the id {id!r}")
    return record.unwrap()


def update_resource(id, new_dict):
    """Merge the entries of the mapping `new_dict` into the value stored under `id`.

    Only the top level is merged, in place, so every holder of the stored
    value sees the new entries.

    Raises
    ------
    KeyError
        When nothing is stored under `id`.
    TypeError
        When `new_dict` is no mapping or the stored value takes no entries by key.
    """
    storage = LocalStorage()
    with LocalStorage.lock:
        value = get_resource(id)
        if not isinstance(new_dict, Mapping):
            raise TypeError(f"update_resource expects a mapping, got {type(new_dict).__name__}")
        if new_dict and not isinstance(value, MutableMapping):
            raise TypeError(f"the value stored under {id!r} ({type(value).__name__}) takes no entries by key")
        for key, item in new_dict.items():
            value[key] = item
        storage.add_resource(LocalResourceContainer(id=id, resource=value))


def add_share_data(id, data):
    """Store `data` under `id` in a new record, replacing any earlier record.

    Parameters
    ----------
    id : str
        The key that pages and readers use.
    data : object
        Any value; a callback record is a mapping with "func" and "link_id".
    """
    LocalStorage().add_resource(LocalResourceContainer(resource=data, id=id))


class ImageTarget:
    """One awaited image upload: where it goes and how its arrival is signalled.

    Attributes
    ----------
    path : str
        Absolute path that the upload is written to.
    arrived : threading.Event
        Set once the upload was handled, written or failed.
    error : Exception or None
        The error of a failed write.
    """

    def __init__(self, path):
        self.path = path
        self.arrived = threading.Event()
        self.error = None


def register_image_target(figname):
    """Allow one image upload under the name `figname` and return its `ImageTarget`.

    The file goes to the absolute form of `figname` taken now; a page can only
    name a registered target, never choose a path of its own.
    """
    with _image_lock:
        target = _image_targets.get(figname)
        if target is None:
            target = ImageTarget(os.path.abspath(figname))
            _image_targets[figname] = target
        return target


def is_image_target(figname):
    """Tell whether an upload under `figname` is awaited."""
    with _image_lock:
        return isinstance(figname, str) and figname in _image_targets


def claim_image_target(figname):
    """Remove and return the `ImageTarget` registered under `figname`, or None."""
    with _image_lock:
        if not isinstance(figname, str):
            return None
        return _image_targets.pop(figname, None)


def discard_image_target(figname, target):
    """Drop `target` if it is still registered under `figname` (an export gave up)."""
    with _image_lock:
        if _image_targets.get(figname) is target:
            del _image_targets[figname]
