"""Optional libraries: importing one for a feature, or refusing the feature naming the extra that
installs it."""

import importlib

# The extra that installs each optional library a feature is built on.
EXTRAS = {"torch": "torch", "xgboost": "boost", "lightgbm": "boost", "catboost": "boost", "optuna": "tune",
          "pyswarms": "tune", "shap": "explain", "lime": "explain", "umap": "extras", "interpret": "extras",
          "ipywidgets": "dashboard", "ipyvue": "dashboard", "ipyvuetify": "dashboard"}


def missing_library(error):
    """The top-level name of the optional library whose absence caused `error`, or None."""
    while error is not None:
        if isinstance(error, ModuleNotFoundError) and error.name:
            library = error.name.partition(".")[0]
            return library if library in EXTRAS else None
        error = error.__cause__ or error.__context__
    return None


def needs_extra(what, library):
    """The refusal of `what`, which needs the optional `library`, naming the extra to install."""
    return (f"{what} needs {library}, which is not installed; install the "
            f"{EXTRAS[library]!r} extra: pip install 'vantor[{EXTRAS[library]}]'")


def import_optional(module, what):
    """Import the optional library `module` for `what`, or refuse naming the extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        library = missing_library(error)
        if library is None:
            raise
        raise ImportError(needs_extra(what, library), name=library) from None


def require_libraries(what, *modules):
    """Refuse `what` naming the extra to install when any of the optional `modules` is missing."""
    for module in modules:
        import_optional(module, what)
