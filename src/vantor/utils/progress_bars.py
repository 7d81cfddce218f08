"""The progress bars of the package's own loops.

`tqdm` here is tqdm's bar of `tqdm.auto` (the widget bar in a notebook), whose finalizer keeps a
Ctrl-C landing in it: the fit around the bar raises it on its way out, where the interpreter would
drop it and the fit go on. tqdm's own classes, and so the caller's bars, are left as they are.

`TQDM_DISABLE` set to a true value ("1", "true", "yes", ...) silences every bar of the package
when the bar is made, also those that pass `disable` themselves (tqdm reads the variable only
for bars that pass none, and only as it was when tqdm was imported).

A widget bar that leaves nothing behind (`leave=False`) closes its widget as its work ends: where
that work is short, the close reaches the page before the page has drawn the bar, which then
draws a widget that is gone ("Error: widget model not found" in its console). Such a bar shows
only once its work has run `TRANSIENT_DELAY` seconds (unless it names its own `delay`); a bar in
a terminal, or one that stays, shows at once as before.
"""

import os
import sys

from tqdm.auto import tqdm as _library_bar

from vantor.utils.interrupts import finalizer_holding_interrupts

TRANSIENT_DELAY = 0.5


def package_bar(library_bar):
    """The package's bar on tqdm's bar class `library_bar`."""
    # A widget bar comes from tqdm's notebook module, imported by then; outside a notebook it is
    # not, and neither it nor IPython is imported here.
    notebook = sys.modules.get("tqdm.notebook")
    widget = notebook is not None and issubclass(library_bar, notebook.tqdm_notebook)

    class tqdm(library_bar):  # noqa: N801 - named as the bar it stands for
        __doc__ = library_bar.__doc__
        __del__ = finalizer_holding_interrupts(library_bar.__del__)

        def __init__(self, *args, **kwargs):
            if os.environ.get("TQDM_DISABLE", "").strip().lower() in _TRUE and len(args) <= _DISABLE_POSITION:
                kwargs["disable"] = True
            if (widget and len(args) <= _LEAVE_POSITION and not kwargs.get("leave", True)
                    and "delay" not in kwargs):
                kwargs["delay"] = TRANSIENT_DELAY
            super().__init__(*args, **kwargs)

    tqdm.__module__, tqdm.__qualname__ = __name__, "tqdm"
    return tqdm


# tqdm's own reading of a true value, and the positions of `leave` and `disable` among its
# arguments (`delay` comes long after both).
_TRUE = ("true", "yes", "on", "1", "y", "t")
_LEAVE_POSITION = 3
_DISABLE_POSITION = 10

tqdm = package_bar(_library_bar)
