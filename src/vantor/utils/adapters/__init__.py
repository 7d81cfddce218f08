"""The one place each library's private part (a module or name with a leading underscore) is
reached from: one module a library, each importing and naming what it uses.

When a release of the library moves or changes such a part, the import fails here with
`LibraryPartChanged`, naming the library, its installed version and the part, rather than
somewhere deep in a call; the adapters' tests check each part's behaviour the package relies on.
"""

from importlib import metadata


class LibraryPartChanged(ImportError):
    """A private part the package uses is missing or changed in the installed library."""


# Distributions that install the same import package: MLflow's client alone is "mlflow-skinny".
_SAME_PACKAGE = {"mlflow": ("mlflow", "mlflow-skinny")}


def installed_version(distribution):
    """The installed version of the distribution `distribution`, or "not installed"."""
    for name in _SAME_PACKAGE.get(distribution, (distribution,)):
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            pass
    return "not installed"


def part_changed(distribution, part, error):
    """The error that says `part` of `distribution` is no longer what the package uses."""
    return LibraryPartChanged(
        f"{distribution} {installed_version(distribution)} no longer provides {part} as vantor uses it "
        f"({error}); install a release inside the range vantor declares for it."
    )
