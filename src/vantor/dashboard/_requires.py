"""The libraries of the `dashboard` extra, checked when a panel or widget module first loads, so
that an install without the extra is told which extra to add rather than which module is missing."""

import importlib.util

_LIBRARIES = ("ipywidgets", "ipyvue", "ipyvuetify", "nest_asyncio")

_missing = [name for name in _LIBRARIES if importlib.util.find_spec(name) is None]
if _missing:
    raise ImportError(f"The dashboard needs {', '.join(_missing)}, not installed here; install the 'dashboard' "
                      "extra: pip install 'vantor[dashboard]'", name=_missing[0])
