"""The progress bars of the package's own loops.

`tqdm` here is tqdm's bar of `tqdm.auto` (the widget bar in a notebook), whose finalizer keeps a
Ctrl-C landing in it: the fit around the bar raises it on its way out, where the interpreter would
drop it and the fit go on. tqdm's own classes, and so the caller's bars, are left as they are.

`TQDM_DISABLE` set to a true value ("1", "true", "yes", ...) silences every bar of the package
when the bar is made, also those that pass `disable` themselves (tqdm reads the variable only
for bars that pass none, and only as it was when tqdm was imported).
"""

import os

from tqdm.auto import tqdm as _library_bar

from vantor.utils.interrupts import finalizer_holding_interrupts


class tqdm(_library_bar):  # noqa: N801 - named as the bar it stands for
    __doc__ = _library_bar.__doc__
    __del__ = finalizer_holding_interrupts(_library_bar.__del__)

    def __init__(self, *args, **kwargs):
        if os.environ.get("TQDM_DISABLE", "").strip().lower() in _TRUE and len(args) <= _DISABLE_POSITION:
            kwargs["disable"] = True
        super().__init__(*args, **kwargs)


# tqdm's own reading of a true value, and the position of `disable` among its arguments.
_TRUE = ("true", "yes", "on", "1", "y", "t")
_DISABLE_POSITION = 10
