"""The toolkit's own warning category, and the one way the toolkit gives such a warning
(`warn_the_user`).

Importing the package silences every warning of the process (other libraries' included), but
shows each warning of this category once: what the toolkit warns about (a leaderboard row left
out and why, a thread pool it could not narrow, weights a model family does not use, a fit that
stopped short) reaches the user without further settings.

The interpreter's own "once" does not hold: every change of the warning filters (any
`warnings.catch_warnings` block, which scikit-learn and others open inside a fit) forgets what
was shown, so a message came back on every call. `warn_the_user` keeps the messages shown
itself while the filter in force for one is "once", and attributes the warning to the caller's
line: the first frame outside the package, never one of its wrappers.
"""

import os
import sys
import threading
import warnings


class VantorWarning(UserWarning):
    """A warning the toolkit itself gives about what it did with the caller's data or models."""


class VantorDeprecationWarning(VantorWarning, DeprecationWarning):
    """A call of the toolkit's that is deprecated: shown as the toolkit's other warnings are
    (once), where the package's silence would hide a plain DeprecationWarning."""


_PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep
_PASSED_OVER = (_PACKAGE, os.path.join(os.path.dirname(os.__file__), "contextlib.py"))
_shown = set()
_shown_lock = threading.Lock()


def _caller_level():
    # The stack level of the first frame outside the package (and contextlib's exits), counted
    # from `warn_the_user`'s caller as `warnings.warn` counts it.
    frame, level = sys._getframe(2), 1
    while frame is not None and frame.f_back is not None and frame.f_code.co_filename.startswith(_PASSED_OVER):
        frame, level = frame.f_back, level + 1
    return level


def _action(message, category, module, lineno):
    for action, text, kind, where, line in warnings.filters:
        if ((text is None or text.match(message)) and issubclass(category, kind)
                and (where is None or where.match(module)) and (line == 0 or line == lineno)):
            return action
    return warnings.defaultaction


def warn_the_user(message, category=VantorWarning):
    """Give the toolkit's warning `message`, attributed to the caller's line; where the filters
    say "once" for it (the package's default), a message already shown in the process is not
    shown again."""
    level = _caller_level()
    frame = sys._getframe(level)
    module = frame.f_globals.get("__name__", "")
    if _action(message, category, module, frame.f_lineno) == "once":
        with _shown_lock:
            if message in _shown:
                return
            _shown.add(message)
        # Shown here, whatever the interpreter's registries remember of earlier filters.
        warnings.warn_explicit(message, category, frame.f_code.co_filename, frame.f_lineno, module=module,
                               registry={})
        return
    warnings.warn(message, category, stacklevel=level + 1)
