"""Modules that moved to a new home, still found under the path they had before.

Stored files (pickled results and models name the module of every class they hold) and
callers' own code keep the old path; the old name is the moved module itself, not a copy, so
both names see one set of values.
"""

import importlib
import sys


def keep_old_paths(package, moved):
    """Bind each ``old`` name of ``moved`` ({old name: new module path}) under ``package``."""
    parent = sys.modules[package]
    for old, new in moved.items():
        module = importlib.import_module(new)
        sys.modules[f"{package}.{old}"] = module
        setattr(parent, old, module)
