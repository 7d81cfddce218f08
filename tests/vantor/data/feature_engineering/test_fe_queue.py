"""The feature-engineering queue: recording, running, replaying, resetting, saving and loading."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from vantor.data.base import DataSetBase
from vantor.data.feature_engineering.base import FeatureEngineering
from vantor.data.feature_engineering.bivector import FEBivector


@pytest.fixture
def ds():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(
        {"a": rng.normal(size=40), "b": rng.normal(size=40), "c": rng.choice(["u", "v"], 40), "y": rng.normal(size=40)}
    )
    dataset = DataSetBase(name="toy")
    dataset.load_dataframe(frame)
    return dataset


def test_queueing_records_and_changes_nothing(ds):
    queue = FeatureEngineering(ds)
    before_meta, before_data = ds.meta_info, ds._data
    queue.fe_bivector()
    queue.fe_bivector()
    pending = queue.get_status()["pending_steps"]
    assert [r["name"] for r in pending] == ["fe_bivector", "fe_bivector"]
    assert pending[0]["kwargs"] == {"features": None, "dataset": "main", "max_features": 300, "selection": "variance"}
    assert isinstance(pending[0]["test_obj"], FEBivector) and pending[0]["test_obj"] is not pending[1]["test_obj"]
    assert ds.meta_info is before_meta and ds._data is before_data
    assert queue.get_status()["executed_steps"] == []
    queue.fe_kinematics(features=["a", "b"], n_timesteps=2)
    assert queue.get_status()["pending_steps"][-1]["kwargs"] == {
        "features": ["a", "b"], "dataset": "main", "n_timesteps": 2, "n_features_per_step": None,
    }  # fmt: skip


def test_engineer_appends_typed_columns_and_replays(ds, tmp_path):
    queue = FeatureEngineering(ds)
    queue.fe_bivector()
    queue.fe_density(features=["a", "b"])
    original = ds.data.copy()
    queue.engineer(ds.data)
    assert ds.all_feature_names == ["a", "b", "c", "y", "bv_a*b", "coord_density"]
    assert ds.all_feature_types[-2:] == ["numerical", "numerical"]
    assert ds.target_feature_name == "y" and not ds.is_splitted()
    np.testing.assert_allclose(ds.data["bv_a*b"], (original["a"] * original["b"]).astype(np.float32), rtol=1e-6)
    assert [r["name"] for r in queue.get_status()["executed_steps"]] == ["fe_bivector", "fe_density"]
    new_rows = original.iloc[[3, 1]]
    replay = queue.transform(new_rows)
    assert list(replay.index) == [0, 1]
    pd.testing.assert_frame_equal(replay, ds.data.iloc[[3, 1]].reset_index(drop=True), check_dtype=False)
    path = tmp_path / "queue.pkl"
    queue.save(str(path))
    second = FeatureEngineering(ds)
    second.load(str(path))
    pd.testing.assert_frame_equal(second.transform(new_rows), replay)
    raw = queue.get_status()["raw_meta_info"]
    queue.reset()
    assert ds.meta_info is raw and ds.all_feature_names == ["a", "b", "c", "y"]
    assert queue.get_status()["pending_steps"] == [] and queue.get_status()["executed_steps"] == []
    assert queue.transform(new_rows) is new_rows


def test_a_failing_step_stops_the_run_and_keeps_what_ran(ds):
    queue = FeatureEngineering(ds)
    queue.fe_bivector()
    queue.fe_whitening(features=["a", "nope"])
    queue.fe_density()
    with pytest.raises(ValueError):
        queue.engineer(ds.data)
    status = queue.get_status()
    assert [r["name"] for r in status["executed_steps"]] == ["fe_bivector"]
    assert [r["name"] for r in status["pending_steps"]] == ["fe_density"]
    assert "bv_a*b" in ds.all_feature_names


def test_a_step_repeating_column_names_is_refused_before_writing(ds):
    queue = FeatureEngineering(ds)
    queue.fe_density()
    queue.engineer(ds.data)
    meta, data = ds.meta_info, ds._data
    queue.fe_density(features=["a"])
    with pytest.raises(ValueError, match=r"already has: \['coord_density'\]"):
        queue.engineer(ds.data)
    assert ds.meta_info is meta and ds._data is data
    assert ds.all_feature_names.count("coord_density") == 1
    assert len(queue.get_status()["executed_steps"]) == 1


def test_a_failing_rebuild_leaves_the_step_unexecuted(ds, monkeypatch):
    from vantor.data.utils import queue as shared

    def broken(frame):
        raise RuntimeError("typing failed")

    monkeypatch.setattr(shared, "check_type", broken)
    queue = FeatureEngineering(ds)
    queue.fe_bivector()
    data = ds._data
    with pytest.raises(RuntimeError, match="typing failed"):
        queue.engineer(ds.data)
    assert ds._data is data and queue.get_status()["executed_steps"] == []
    assert queue.transform(data) is data


def test_split_rows_survive_the_rebuild(ds):
    ds.set_random_split(test_ratio=0.25, random_state=0)
    train, test = list(ds.train_idx), list(ds.test_idx)
    queue = FeatureEngineering(ds)
    queue.fe_shear(features=["a", "b"], dataset="train")
    queue.engineer(ds.data)
    assert ds.is_splitted() and list(ds.train_idx) == train and list(ds.test_idx) == test
    assert ds.all_feature_names[-2:] == ["sh_a", "sh_b"]


def test_a_failing_save_keeps_the_existing_file(ds, tmp_path, monkeypatch):
    import dill

    path = tmp_path / "queue.pkl"
    path.write_bytes(b"old")
    queue = FeatureEngineering(ds)

    def broken(*args, **kwargs):
        raise TypeError("cannot pickle")

    monkeypatch.setattr(dill, "dump", broken)
    with pytest.raises(TypeError):
        queue.save(str(path))
    assert path.read_bytes() == b"old" and sorted(p.name for p in tmp_path.iterdir()) == ["queue.pkl"]


def test_the_library_loads_only_when_a_step_runs():
    code = (
        "import sys\n"
        "import vantor.data.feature_engineering.base\n"
        "print(any('tarnel' in name for name in sys.modules))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize("reads_earlier", [False, True])
def test_replay_equals_the_frame_grown_step_by_step(ds, reads_earlier):
    # The replay concatenates once; it must give the frame that appending each step's columns
    # in turn gives, also where a step reads a column an earlier step added.
    queue = FeatureEngineering(ds)
    queue.fe_bivector(features=["a", "b"])
    queue.fe_density(features=["bv_a*b", "a"] if reads_earlier else ["a", "b"])
    queue.fe_phase_encoder(features=["a"])
    queue.engineer(ds.data)
    new_rows = ds.data[["a", "b", "c", "y"]].iloc[[5, 2, 9, 0]]
    frame = new_rows
    for step in queue.get_status()["executed_steps"]:
        frame = FeatureEngineering.engineer_one_step(frame, step)
    replay = queue.transform(new_rows)
    pd.testing.assert_frame_equal(replay, frame)
    assert list(replay.index) == [0, 1, 2, 3] and list(new_rows.index) == [5, 2, 9, 0]


def test_engineering_equals_the_step_by_step_frame_of_whole_reads(monkeypatch):
    # A run reads only the columns a step fits on and renumbers no frame already numbered from
    # 0; the data set it leaves must equal that of reading every column and renumbering every
    # frame: values, dtypes, column order, types and the steps recorded.
    from vantor.data.feature_engineering import _step, base

    def whole_read(step, split, supervised, columns):
        real_read(step, split, supervised, columns)  # its refusals and the target's rows
        split = step.target_rows_ if supervised else split
        return step.dataset.get_data(dataset=split, active_sample=True)[:, columns]

    real_read = _step._split_values

    rng = np.random.default_rng(3)
    frame = pd.DataFrame({
        "a": rng.normal(size=60).astype(np.float32), "b": rng.normal(size=60), "n": rng.integers(0, 9, 60),
        "c": rng.choice(["u", "v"], 60), "y": rng.integers(0, 2, 60).astype(float),
    })  # fmt: skip

    def engineered(whole_reads):
        ds = DataSetBase(name="toy")
        ds.load_dataframe(frame)
        ds.set_random_split(test_ratio=0.25, random_state=0)
        ds.set_inactive_samples(dataset="main", sample_idx=[4, 7])
        queue = FeatureEngineering(ds)
        queue.fe_bivector(features=["a", "b", "n"])
        queue.fe_whitening(features=["a", "bv_a*b"])
        queue.fe_direct_rs(features=["bv_a*n", "b"], n_estimators=5)
        queue.fe_phase_encoder(features=["a"])
        with monkeypatch.context() as patch:
            if whole_reads:
                patch.setattr(_step, "_split_values", whole_read)
                patch.setattr(base, "_from_zero", lambda data: data.reset_index(drop=True))
            queue.engineer(ds.data)
        return ds, queue

    (ds, queue), (old, old_queue) = engineered(False), engineered(True)
    pd.testing.assert_frame_equal(ds.data, old.data)
    assert ds.all_feature_types == old.all_feature_types and ds.feature_names == old.feature_names
    assert [r["name"] for r in queue.get_status()["executed_steps"]] == [
        r["name"] for r in old_queue.get_status()["executed_steps"]
    ] == ["fe_bivector", "fe_whitening", "fe_direct_rs", "fe_phase_encoder"]
    new_rows = frame.iloc[[9, 2, 30]]
    pd.testing.assert_frame_equal(queue.transform(new_rows), old_queue.transform(new_rows))
