"""Progress of a long test run, reported to whoever started it.

A caller (a dashboard panel, say) runs a test inside ``reporting_progress(callback)``; the test's
loops take ``progress_steps(total)`` once and call what it returns before each step, which hands
``(i, total)`` to the callback. The callback stays out of the call's arguments, so memoised
results are keyed and shared as before, and a result taken from a memo reports nothing. Without
a callback in force ``progress_steps`` returns None and the loops do nothing more.
"""

import contextlib
import contextvars
import itertools

_CALLBACK = contextvars.ContextVar("vantor_progress_callback", default=None)


@contextlib.contextmanager
def reporting_progress(callback):
    """Hand the steps of the runs inside the block to `callback(i, n)` (None reports nothing)."""
    token = _CALLBACK.set(callback)
    try:
        yield
    finally:
        _CALLBACK.reset(token)


def progress_steps(total):
    """A function to call before each of `total` steps, or None when no callback is in force."""
    callback = _CALLBACK.get()
    if callback is None:
        return None
    count = itertools.count(1)
    return lambda: callback(next(count), total)
