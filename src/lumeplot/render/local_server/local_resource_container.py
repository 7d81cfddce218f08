"""The record that holds one shared value."""

HOST = "http://127.0.0.1"


class LocalResourceContainer:
    """LocalResourceContainer to be added to the local server. A simple pointer to local resource.

    Parameters
    ----------
    resource : object
        The stored value; the record keeps a shared reference, never a copy.
    id : str, default "1"
        The key of the record in the store.
    """

    def __init__(self, resource, id="1"):
        self.id = id
        self.resource = resource
        self.server_port = None
        self.url_prefix = HOST + ":" + str(self.server_port) + "/resources/" + str(self.id)

    def unwrap(self):
        """Return the stored value itself (not a copy)."""
        return self.resource
