"""A registered data set's preprocessing state (a pickle) is read only by a call that loads the
data set: the hub opens experiments, previews splits and registers again from the JSON meta
information and the frames alone."""

import json
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from vantor.dashboard.experiment import Experiment
from vantor.data.local_dataset import LocalDataSet
from vantor.data.stored_datasets import IDENTITY_DIGEST_KEY, _identity_digest
from vantor.utils.mlflow import file_digest, run_files_folder

pytestmark = pytest.mark.xdist_group("state-read-on-load")


@pytest.fixture(scope="module", autouse=True)
def store(fresh_store):
    return fresh_store


class _Planted:
    """Unpickled, it makes the folder `marker`: a state file that runs code."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return os.mkdir, (self.marker,)


def _frame(seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x1": rng.normal(size=30), "x2": rng.normal(size=30), "y": rng.normal(size=30)})


def _files(ds, name):
    """The run folder of the latest version of `name`."""
    client = ds.mlflow_client
    latest = max(client.search_model_versions(f"name='{name}'"), key=lambda v: int(v.version))
    return run_files_folder(client.get_run(latest.run_id).info.experiment_id, latest.run_id)


def _plant(ds, name, marker):
    """Replace the state file of the latest version with `_Planted`, its recorded digest rewritten."""
    folder = _files(ds, name)
    state = os.path.join(folder, name + ".pkl")
    with open(state, "wb") as handle:
        pickle.dump(_Planted(marker), handle)
    meta_file = os.path.join(folder, name + ".json")
    with open(meta_file) as handle:
        meta = json.load(handle)
    meta["digests"][name + ".pkl"] = file_digest(state)
    # sealed again with the identity, as a writer of the file's own format would
    meta[IDENTITY_DIGEST_KEY] = _identity_digest(meta["identity"], meta["digests"])
    with open(meta_file, "w") as handle:
        json.dump(meta, handle)
    return state


@pytest.fixture(scope="module")
def planted(store, tmp_path_factory):
    ds = LocalDataSet(name="planted")
    ds.load_dataframe(_frame())
    ds.scale_numerical(features=("x1",))
    ds.preprocess()
    ds.set_raw_extra_data(name="extra1", data=_frame(1))
    ds.register()
    Experiment("on-planted").data_load("planted")
    marker = str(tmp_path_factory.mktemp("marks") / "ran")
    return ds, _plant(ds, "planted", marker), marker


def test_opening_previewing_and_registering_again_read_no_state(planted):
    from vantor.dashboard.panels.registry_panel import RegistryPanel, _reset_experiments_on

    ds, state, marker = planted
    planted_bytes = open(state, "rb").read()
    opened = Experiment("on-planted")
    assert opened.ds.name == "planted" and opened.ds.shape == (30, 3)
    hub = RegistryPanel()
    hub.dataset_name = {"Name": "planted"}
    hub._view_perview_({"Name": "extra1"})
    assert len(hub.ds_registry_widget.items) == 10
    _reset_experiments_on(hub, "another")  # what registering or deleting another data set runs
    hub._delete_detail_({"Name": "extra1"})  # registers the data set again without the split
    assert not os.path.exists(marker)
    # The new version carries the state file over as it was.
    assert open(os.path.join(_files(ds, "planted"), "planted.pkl"), "rb").read() == planted_bytes
    # A load reads it, as its docstring says.
    with pytest.raises(ValueError, match="damaged file"):
        LocalDataSet().load_registered_data("planted")
    assert os.path.isdir(marker)


def test_a_state_put_off_is_read_when_the_preprocessing_is_used():
    ds = LocalDataSet(name="put-off")
    ds.load_dataframe(_frame())
    ds.scale_numerical(features=("x1",))
    ds.preprocess()
    ds.register()
    steps = len(ds.get_preprocessor().get_status()["executed_steps"])
    exp = Experiment("on-put-off")
    exp.data_load("put-off")
    opened = Experiment("on-put-off").ds
    assert "_deferred_state" in vars(opened)
    assert len(opened.get_preprocessor().get_status()["executed_steps"]) == steps == 1
    assert "_deferred_state" not in vars(opened)
    # Edited after the data set was opened: refused when it is read.
    again = Experiment("on-put-off").ds
    with open(vars(again)["_deferred_state"][1], "ab") as handle:
        handle.write(b"\0")
    with pytest.raises(ValueError, match="not the file that was loaded"):
        again.get_preprocessor()
