"""A tracking store copied whole to another folder (``cp -a`` of its home) loads what it holds
from its own folder; a location that leads out of it is still refused."""

import os
import shutil

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.models import LocalModelZoo, VtSKLearnRegressor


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
