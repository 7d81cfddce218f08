"""The progress bars of the package's own loops.

`tqdm` here is tqdm's bar of `tqdm.auto` (the widget bar in a notebook), whose finalizer keeps a
Ctrl-C landing in it: the fit around the bar raises it on its way out, where the interpreter would
drop it and the fit go on. tqdm's own classes, and so the caller's bars, are left as they are.
"""

from tqdm.auto import tqdm as _library_bar

from vantor.utils.interrupts import finalizer_holding_interrupts


class tqdm(_library_bar):  # noqa: N801 - named as the bar it stands for
    __doc__ = _library_bar.__doc__
    __del__ = finalizer_holding_interrupts(_library_bar.__del__)
