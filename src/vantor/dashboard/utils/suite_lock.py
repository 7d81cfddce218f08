"""One re-entrant lock per test suite, shared by the notebook thread and the chart server's
callback thread, and the registration of click records under unique event ids."""

import math
import threading
import time

_GUARD = threading.Lock()
_ATTRIBUTE = "_dashboard_lock"


def suite_lock(ts):
    """The re-entrant lock of test suite `ts`, made on first use and kept on the suite."""
    lock = getattr(ts, _ATTRIBUTE, None)
    if lock is None:
        with _GUARD:
            lock = getattr(ts, _ATTRIBUTE, None)
            if lock is None:
                lock = threading.RLock()
                setattr(ts, _ATTRIBUTE, lock)
    return lock


def register_click(record):
    """Store `record` in the chart server's shared store under a fresh event id and return the
    id: the clock's text, moved past any id already stored so that two charts of one clock
    tick never share a record."""
    from lumeplot.render.local_server.local_storage import LocalStorage
    from lumeplot.render.local_server.utils import add_share_data

    with LocalStorage.lock:
        stamp = time.time()
        while repr(stamp) in LocalStorage.resources:
            stamp = math.nextafter(stamp, math.inf)
        event_id = repr(stamp)
        add_share_data(id=event_id, data=record)
    return event_id
