"""Any folder name the file system allows holds a tracking store and its template: what one
process registers there, another lists and loads from there, and from nowhere else."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from vantor.exceptions import InvalidArgument
from vantor.utils import mlflow as store

# Characters that a URI reads as its query, its fragment or an escape, a space and non-ASCII.
_NAMES = ["q?x", "h#x", "pct%41x", "pct%", "two words", "nön-ascii €", "all ?#%& =+@:;"]

_CHILD = textwrap.dedent(
    """
    import json, os, sys
    import numpy as np, pandas as pd
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeRegressor
    from vantor.models.local_model_zoo import LocalModelZoo

    homes = json.loads(sys.argv[2])
    os.environ["VANTOR_CACHE_DIR"] = sys.argv[3]
    for home in homes:
        os.environ["MLFLOW_HOME"] = home
        if sys.argv[1] == "register":
            # "a" last: its zoo registers the model that a zoo of "a" loads back.
            for name in ("b", "a"):
                ds = LocalDataSet(name=name)
                ds.load_dataframe(pd.DataFrame({"x": np.arange(12.0), "y": np.arange(12.0) * 2}))
                ds.set_random_split()
                ds.register()
            zoo = LocalModelZoo(ds, experiment_name="zoo")
            zoo.add_model(VtDecisionTreeRegressor(max_depth=2).fit(*ds.get_X_y_data("train")[:2]), name="m")
            zoo.register("m")
            print(os.stat(os.path.join(home, "vantor.db")).st_ino)
        else:
            ds = LocalDataSet()
            listed = sorted(ds.list_registered_data()["Name"])
            ds.load_registered_data("a")
            model = LocalModelZoo(ds, experiment_name="zoo").load_registered_model("m")
            print(json.dumps([listed, ds.data["y"].tolist()[:3], model.name,
                              os.stat(os.path.join(home, "vantor.db")).st_ino]))
    """
)


def _child(*args):
    done = subprocess.run([sys.executable, "-c", _CHILD, *args], capture_output=True, text=True,
                          env=dict(os.environ, VANTOR_NUM_THREADS="1", OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


def test_every_folder_name_holds_its_own_store_across_processes(tmp_path):
    stores, cache = tmp_path / "stores", tmp_path / "cache ?#%41"
    stores.mkdir()
    homes = [str(stores / name) for name in _NAMES]
    inodes = _child("register", json.dumps(homes), str(cache))
    # A second process finds each store where the first put it, and never replaces it.
    loaded = [json.loads(line) for line in _child("load", json.dumps(homes), str(cache))]
    assert [entry[:3] for entry in loaded] == [[["a", "b"], [0.0, 2.0, 4.0], "m-1"]] * len(_NAMES)
    assert [str(entry[3]) for entry in loaded] == inodes
    # Nothing was written beside the homes (a name cut at "?" or "#", or "%41" read as "A").
    assert sorted(os.listdir(stores)) == sorted(_NAMES)
    assert sorted(os.listdir(tmp_path)) == sorted(["stores", cache.name])
    assert [name for name in os.listdir(cache) if name.endswith(".db")] != []


def test_a_sqlalchemy_that_cannot_name_the_database_is_refused_before_the_home_is_made(tmp_path, monkeypatch):
    import sqlalchemy.engine

    # SQLAlchemy before 2.1 reads the path of a URL unquoted: a "?" always ends it.
    make_url = sqlalchemy.engine.make_url
    monkeypatch.setattr(sqlalchemy.engine, "make_url", lambda text: make_url(text.replace("%3F", "?")))
    home = tmp_path / "q?x"
    with pytest.raises(InvalidArgument, match=r"holds no '\?', or install SQLAlchemy 2\.1"):
        store.get_mlflow_config(str(home))
    assert not home.exists()


def test_a_current_database_that_cannot_be_read_in_place_is_kept_not_replaced(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    store.make_store(str(home))
    database = str(home / "vantor.db")
    inode = os.stat(database).st_ino
    # As a read-only open of the file fails where the path is misread or its journal unreadable.
    read = store._schema_revision
    monkeypatch.setattr(store, "_schema_revision", lambda path: None if path == database else read(path))
    monkeypatch.setattr(store, "_MADE", set())
    store.make_store(str(home))
    assert os.stat(database).st_ino == inode
    assert sorted(os.listdir(home)) == ["vantor.db", "vantor.db.lock"]
