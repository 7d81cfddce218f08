"""Progress of a long test run, reported to whoever started it.

A caller (a dashboard panel, say) runs a test inside ``reporting_progress(callback)``; the test's
loops take ``progress_steps(total)`` once and call what it returns before each step, which hands
``(i, total)`` to the callback. The callback stays out of the call's arguments, so memoised
results are keyed and shared as before, and a result taken from a memo reports nothing. Without
a callback in force ``progress_steps`` returns None and the loops do nothing more.

A long step can say how far it is: ``progress_detail(what, total)`` returns a function taking
the part under way, which hands the step's ``(i, total)`` again with ``detail="<what> k of n"``.
"""

import contextlib
import contextvars
import itertools

_CALLBACK = contextvars.ContextVar("vantor_progress_callback", default=None)
# (i, total) of the step under way, for the details a long step reports
_STEP = contextvars.ContextVar("vantor_progress_step", default=None)


@contextlib.contextmanager
def reporting_progress(callback):
    """Hand the steps of the runs inside the block to `callback(i, n)`, and the details of a
    long step to `callback(i, n, detail=text)` (None reports nothing)."""
    token, step_token = _CALLBACK.set(callback), _STEP.set(None)
    try:
        yield
    finally:
        _STEP.reset(step_token)
        _CALLBACK.reset(token)


def progress_steps(total):
    """A function to call before each of `total` steps, or None when no callback is in force."""
    callback = _CALLBACK.get()
    if callback is None:
        return None
    count = itertools.count(1)

    def step():
        done = next(count)
        _STEP.set((done, total))
        callback(done, total)

    return step


def progress_detail(what, total):
    """A function `report(k)` saying that part k of `total` of the step under way runs, or None
    when no callback is in force or no step was started."""
    callback, current = _CALLBACK.get(), _STEP.get()
    if callback is None or current is None:
        return None
    return lambda part: callback(*current, detail="%s %d of %d" % (what, part, total))
