"""Writes the tracking store ``pandas_stores/pandas<major>.tar.gz`` that the tests load on the
other pandas major: one data set of every column kind, registered by the pandas running this.
The store is kept packed: its database is mostly empty pages.

Run it once with each major's environment, from the repository's root:

    .venv/bin/python tests/vantor/data/make_pandas_stores.py        # pandas 2
    .venv-pd3/bin/python tests/vantor/data/make_pandas_stores.py    # pandas 3

It writes with the oldest MLflow the package admits (the set-up's), which every newer one reads.
"""

import os
import sys
import tarfile
import tempfile

import numpy as np
import pandas as pd

NAME = "every_kind"
HERE = os.path.dirname(os.path.abspath(__file__))
STORES = os.path.join(HERE, "pandas_stores")


def every_kind():
    """Six rows of every column kind a data set keeps: built the same way on either major, so
    that each one's own frame is what a store of the other must load as."""
    return pd.DataFrame({
        "count": np.array([3, 1, 4, 1, 5, 9], dtype=np.int64),
        "small": np.array([0, 7, 2, 7, 1, 8], dtype=np.int16),
        "share": [0.1, np.nan, 2.5, -1e-300, 7.0, 1e22],
        "flag": [True, False, True, True, False, False],
        "maybe": pd.array([1, None, 3, None, 5, 6], dtype="Int64"),
        "region": ["south", np.nan, "", "north", "NA", "south"],
        "colour": pd.Categorical(["red", "blue", None, "red", "blue", "red"], categories=["red", "blue"]),
        "grade": pd.Categorical([2, 1, 2, 3, 1, 2], ordered=True),
        "when": pd.to_datetime(["2021-03-27 22:00", "2021-03-28 02:30", None, "2021-03-29 00:00",
                                "2021-03-30 12:00", "2021-12-31 23:59"]).astype("datetime64[ns]"),
        "stamp": pd.to_datetime(["2020-01-01 00:00:01.5"] * 6).astype("datetime64[us]").tz_localize("Europe/Paris"),
        "y": [0.5, 1.5, 0.25, 2.0, 1.0, 3.0],
    })


def protected():
    return pd.DataFrame({"group": ["a", "b", np.nan, "a", "b", "a"]})


# Rows of each split, fixed so that a store of either major holds the same.
TRAIN, TEST = [0, 2, 3, 5], [1, 4]


def store_of(major):
    """The packed store written with pandas ``major``."""
    return os.path.join(STORES, f"pandas{major}.tar.gz")


def _register(home):
    os.environ["MLFLOW_HOME"] = home
    from vantor.data.local_dataset import LocalDataSet

    ds = LocalDataSet(name=NAME)
    ds.load_dataframe(every_kind())
    ds.set_target("y")
    ds.set_train_idx(np.array(TRAIN))
    ds.set_test_idx(np.array(TEST))
    ds.set_protected_data(protected())
    ds.register()


def main():
    major = pd.__version__.split(".")[0]
    target = store_of(major)
    with tempfile.TemporaryDirectory() as home:
        _register(home)
        os.makedirs(STORES, exist_ok=True)
        with tarfile.open(target, "w:gz") as packed:
            # The store as it rests: its lock file belongs to no one once the registration is done.
            packed.add(home, arcname="store", filter=lambda item: None if ".lock" in item.name else item)
    print(f"pandas {pd.__version__}: {target}", file=sys.stderr)


if __name__ == "__main__":
    main()
