"""The one process-wide table of shared records."""

import threading


class LocalStorage:
    """Table from text id to `LocalResourceContainer`, shared by every instance.

    The table and its lock live on the class, so a fresh object per operation
    still reads and writes the one table of the process.
    """

    resources = {}
    lock = threading.RLock()

    def add_resource(self, resource):
        """Store `resource` under its id, replacing any record under that id."""
        with LocalStorage.lock:
            LocalStorage.resources[resource.id] = resource

    def get_resource(self, id):
        """Return the record stored under `id`, or None when there is none."""
        with LocalStorage.lock:
            return LocalStorage.resources.get(id)
