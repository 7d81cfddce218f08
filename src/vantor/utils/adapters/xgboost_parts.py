"""XGBoost's private part the package's exit hook relies on: `xgboost.core._LIB`, the loaded
library through which `Booster.__del__` frees a booster.

The package freezes the collector at exit (`vantor.__init__`), so a booster in a reference cycle
is freed only when the interpreter clears the modules' globals; when `xgboost.core` is cleared
first, its `_LIB` is None by then and every such booster printed an ignored AttributeError.
The memory goes back to the system with the process either way.
"""

import sys


def release_boosters_quietly():
    """Make `Booster.__del__` skip the library call once `xgboost.core` has been cleared; does
    nothing when XGBoost was never loaded. Idempotent."""
    core = sys.modules.get("xgboost.core")
    booster = getattr(core, "Booster", None)
    if booster is None or getattr(booster.__del__, "quiet_at_exit", False):
        return
    free = booster.__del__

    def __del__(self):
        if getattr(core, "_LIB", None) is not None:
            free(self)

    __del__.quiet_at_exit = True
    booster.__del__ = __del__
