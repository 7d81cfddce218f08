"""A tracking store copied whole to another folder (``cp -a`` of its home) loads what it holds
from its own folder and writes into its own folder only; a location that leads out of it is
still refused."""

import hashlib
import os
import shutil

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import InvalidArgument
from vantor.models import LocalModelZoo, VtSKLearnRegressor
from vantor.testsuite.local_testsuite import LocalTestSuite
from vantor.utils.mlflow import run_files_folder
from vantor.utils.results import ValidationResult


def _data_set(seed):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(60, 2)), columns=["a", "b"])
    frame["y"] = frame["a"] - frame["b"]
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(random_state=seed)
    return ds


def _files(folder):
    """Every file below `folder` with the digest of its content."""
    found = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, folder)] = hashlib.sha256(handle.read()).hexdigest()
    return found


def _result(value):
    table = pd.DataFrame({"AUC": [value]}, index=["test"])
    return ValidationResult(key="diagnose_accuracy_table", data="d", model="lin", inputs={},
                            value={"AUC": value}, table=table, options={})


def _write_through(home, seed):
    """Register a data set, a new version of one, models (in an old and a new experiment) and a
    test result in the store of `home`; what each should load back as."""
    ds = _data_set(seed)
    ds.register(name="Fresh" + str(seed))
    ds.register(name="Moved", override=True)
    for experiment in ("moved-zoo", "zoo" + str(seed)):
        zoo = LocalModelZoo(ds, experiment_name=experiment)
        zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="lin"))
        zoo.train("lin")
        zoo.register("lin", register_name="lin" + str(seed))
    LocalTestSuite(name="suite").register("acc", _result(seed / 10))
    return ds, zoo.get_model("lin")


def test_writes_through_a_copied_store_stay_in_its_folder(tmp_path, monkeypatch):
    homes = [tmp_path / "origin", tmp_path / "copy", tmp_path / "copy-of-copy"]
    monkeypatch.setenv("MLFLOW_HOME", str(homes[0]))
    _write_through(homes[0], 0)
    for seed, (source, home) in enumerate(zip(homes, homes[1:]), start=1):
        shutil.copytree(source, home, symlinks=True)
        before = {str(folder): _files(folder) for folder in homes[:seed]}
        monkeypatch.setenv("MLFLOW_HOME", str(home))
        ds, model = _write_through(home, seed)
        # The folders copied from are as they were, file for file.
        assert {str(folder): _files(folder) for folder in homes[:seed]} == before
        for name in ("Fresh" + str(seed), "Moved"):
            back = LocalDataSet()
            back.load_registered_data(name)
            pd.testing.assert_frame_equal(back.data, ds.data)
            assert back.get_data_list() == ds.get_data_list()
            np.testing.assert_array_equal(back.get_X_y_data("test")[0], ds.get_X_y_data("test")[0])
        X = ds.get_X_y_data("test")[0]
        loaded = LocalModelZoo(ds, experiment_name="zoo" + str(seed)).load_registered_model("lin" + str(seed))
        np.testing.assert_allclose(loaded.predict(X), model.predict(X))
        assert LocalTestSuite(name="suite").load_registered_test("acc")["value"]["AUC"] == seed / 10


@pytest.mark.parametrize("experiment_id, run_id", [("1", ".."), ("..", "r1"), ("1", "a/../../x"), ("", "r1")])
def test_a_run_folder_is_made_of_plain_ids_only(tmp_path, monkeypatch, experiment_id, run_id):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path))
    with pytest.raises(InvalidArgument, match="outside the store's artifact folder"):
        run_files_folder(experiment_id, run_id)


def test_a_copied_store_loads_its_data_sets_and_models(tmp_path, monkeypatch):
    origin, copy = tmp_path / "origin", tmp_path / "copy"
    monkeypatch.setenv("MLFLOW_HOME", str(origin))
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(60, 2)), columns=["a", "b"])
    frame["y"] = frame["a"] - frame["b"]
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    ds.register(name="Moved")
    zoo = LocalModelZoo(ds, experiment_name="moved-zoo")
    zoo.add_model(VtSKLearnRegressor(LinearRegression(), name="lin"))
    zoo.train("lin")
    zoo.register("lin")
    shutil.copytree(origin, copy, symlinks=True)
    # The copy must not lean on the origin: what it reads lies in its own folder.
    shutil.rmtree(origin)
    monkeypatch.setenv("MLFLOW_HOME", str(copy))

    back = LocalDataSet()
    back.load_registered_data("Moved")
    pd.testing.assert_frame_equal(back.data, ds.data)
    assert back.get_data_list() == ds.get_data_list()
    model = LocalModelZoo(back, experiment_name="moved-zoo").load_registered_model("lin")
    X = back.get_X_y_data("test")[0]
    np.testing.assert_allclose(model.predict(X), zoo.get_model("lin").predict(X))


def test_a_run_folder_that_leads_elsewhere_is_still_refused(tmp_path):
    from vantor.data.stored_datasets import _moved_run_folder

    root = str(tmp_path / "mlruns")
    os.makedirs(root)
    kept = os.path.join(root, "3", "r1", "artifacts")
    assert _moved_run_folder(kept, root, "3", "r1") == kept
    assert _moved_run_folder("/old/home/mlruns/3/r1/artifacts", root, "3", "r1") == kept
    # Not this run's own tail: left as it is, for the containment check to refuse.
    assert _moved_run_folder("/elsewhere/x/r1/artifacts", root, "3", "r1") == "/elsewhere/x/r1/artifacts"
