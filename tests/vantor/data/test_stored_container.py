"""The store's calls on their own: they reach the data set only through `DataSetContainer`, and a
container of a few lines registers and loads back through them."""

import ast
import inspect

import numpy as np
import pandas as pd
import pytest

from vantor.data import stored_datasets
from vantor.data.meta_info import DataMetaInfo
from vantor.data.stored_datasets import DataSetContainer, HeldFrames, StoredDataSet
from vantor.utils.mlflow import StoreBinding


def test_the_store_calls_use_nothing_of_the_data_set_but_the_container_members():
    tree = ast.parse(inspect.getsource(stored_datasets))
    stored = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "StoredDataSet")
    reached = {node.attr for node in ast.walk(stored)
               if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "self"}
    own = {name for cls in (StoredDataSet, DataSetContainer, StoreBinding) for name in vars(cls)}
    # Set by the binding itself, for the experiment's client.
    own |= {"__dict__", "experiment_name", "mlflow_tag", "mlflow_client", "experiment_id"}
    assert reached - own == set()


class Tiny(StoredDataSet):
    """A container of plain frames: no split, no extra splits, no preprocessing state."""

    def __init__(self, name="tiny"):
        self._name, self._meta_info, self._frames = name, None, {}
        self._experiment_name = "tiny-experiment"
        self._init_mlflow_settings()

    def hold(self, frame):
        self._frames = {"raw-data": frame, "data": frame}
        self._meta_info = DataMetaInfo(name=self._name, feature_names=list(frame.columns),
                                       feature_types=["numerical"] * frame.shape[1])
        return self

    @property
    def name(self):
        return self._name

    @property
    def _meta(self):
        return self._meta_info

    def _held_frames(self):
        return HeldFrames(self._frames.get("raw-data"), self._frames.get("data"), None, {}, {}, {})

    def is_splitted(self):
        return False

    def _data_splits(self):
        return {"main": len(self._frames["data"])}

    def _install_stored(self, name, frames, meta, load_preprocessing):
        assert load_preprocessing is None
        self._name, self._frames, self._meta_info = name, dict(frames), meta


@pytest.fixture
def store(monkeypatch, tmp_path):
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))


def test_a_tiny_container_registers_and_loads_back_through_the_store_calls(store):
    frame = pd.DataFrame({"a": np.arange(5.0), "b": np.linspace(0, 1, 5)})
    with pytest.raises(NotImplementedError, match="Tiny keeps no preprocessing state to store"):
        Tiny().hold(frame).register("tiny-data")  # the default refuses: a container without it says so

    class Kept(Tiny):
        def save_preprocessing(self, path_or_buf, run_id):
            pass

    Kept().hold(frame).register("tiny-data")
    back = Tiny("other")
    back.load_registered_data("tiny-data")
    assert back.name == "tiny-data" and back._meta.version == 1
    assert back._meta.all_feature_names == ["a", "b"]
    pd.testing.assert_frame_equal(back._frames["raw-data"], frame)
    assert back._frames["data"] is back._frames["raw-data"]  # written once, read once
    listed = back.list_registered_data()
    assert listed["Name"].tolist() == ["tiny-data"]
