"""CatBoost's private part a fit's interrupt relies on: `catboost.core.Pool.__init__`, which
hands the rows, labels and weights to the library's compiled readers."""

import sys

from vantor.utils.interrupts import holding_interrupts


def interruptible_pools():
    """Make an interrupt (Ctrl-C) that lands while CatBoost reads a fit's or a prediction's data
    into its `Pool` reach the caller as KeyboardInterrupt once the pool is built.

    The compiled readers (the label's, for one) cannot pass an exception on: the interpreter
    printed "Exception ignored in: '_catboost._py_target_type_to_raw_target_data'", the reader
    went on with a value it never made, and the process could crash. Idempotent; does nothing
    when CatBoost was never loaded."""
    core = sys.modules.get("catboost.core")
    pool = getattr(core, "Pool", None)
    if pool is not None and "__init__" in vars(pool):
        pool.__init__ = holding_interrupts(pool.__init__)
