import json
import os
import pickle
import socket

import numpy as np
import pandas as pd
import pytest

from vantor.data import stored_datasets
from vantor.data.base import DataSetBase
from vantor.exceptions import InvalidArgument, StoreNotWritable
from vantor.utils.mlflow import get_mlflow_config


class Tracked(DataSetBase):
    """A data set bound to the store, with the two preprocessing-state hooks."""

    def __init__(self, name="dataset", experiment_name="default", fail_preprocessing=False):
        super().__init__(name=name, experiment_name=experiment_name)
        self._init_mlflow_settings()
        self.fail_preprocessing = fail_preprocessing
        self.preprocessing_state = {"executed_steps": []}

    def save_preprocessing(self, path_or_buf, run_id):
        if self.fail_preprocessing:
            raise OSError("disk full")
        path = path_or_buf + ".pkl"
        with open(path, "wb") as handle:
            pickle.dump(self.preprocessing_state, handle)
        self.mlflow_client.log_artifact(run_id, path)

    def load_preprocessing(self, path_or_buf):
        with open(path_or_buf, "rb") as handle:
            self.preprocessing_state = pickle.load(handle)


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    """One tracking store for the module: creating a store costs seconds, so the tests share
    it and keep apart through names of their own."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
        yield


def frame(n=10, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"a": rng.normal(size=n), "b": rng.choice(["u", "v"], n), "y": rng.normal(size=n)})


def run_files(ds, name):
    versions = ds.mlflow_client.search_model_versions(f"name='{name}'")
    latest = max(versions, key=lambda v: int(v.version))
    run = ds.mlflow_client.get_run(latest.run_id)
    folder = run.info.artifact_uri.replace("file://", "")
    return latest, folder, sorted(os.listdir(folder))


def test_binding_reuses_the_experiment():
    first, second = Tracked(experiment_name="shared"), Tracked(experiment_name="shared")
    assert first.experiment_id == second.experiment_id and first.experiment_name == "shared"
    assert first.mlflow_tag == "vantor_dataset" and isinstance(first.experiment_id, str)
    experiment = first.mlflow_client.get_experiment(first.experiment_id)
    assert experiment.tags["register_purpose"] == "True"
    _, _, artifact_root = get_mlflow_config()
    assert experiment.artifact_location.replace("file://", "").startswith(artifact_root)
    run_id = first._get_mlflow_run_id_()
    assert second._get_mlflow_run_id_() == run_id


def test_register_writes_entry_version_and_files():
    ds = Tracked(experiment_name="first")
    ds.load_dataframe(frame())
    ds.register()
    entry = ds.mlflow_client.get_registered_model("dataset")
    assert entry.tags == {"artifact_type": "vantor_dataset"}
    version, folder, files = run_files(ds, "dataset")
    assert int(version.version) == 1 and version.source == "runs:/" + version.run_id and version.description == ""
    assert files == ["dataset-columns.json", "dataset-data.csv", "dataset-raw-data.csv", "dataset.json", "dataset.pkl"]
    assert version.tags == {"splitted": "False", "dataset": "dataset", "data_splits": "{'main': 10}"}
    meta = json.loads(open(os.path.join(folder, "dataset.json")).read())
    assert meta["version"] == 1 and meta["tags"]["splitted"] is False and meta["description"] == ""
    assert "dataset" in list(ds.list_registered_data()["Name"])
    assert list(ds.list_registered_data("dataset")["Version"].astype(int)) == [1]

    with pytest.raises(ValueError) as info:
        ds.register()
    assert str(info.value) == (
        "The register name 'dataset' is taken by a registered dataset: set argument \"override\" to True to replace "
        "it, or choose another name"
    )
    assert len(ds.mlflow_client.search_model_versions("name='dataset'")) == 1 and ds.version == 1
    ds.register(override=True, description="second")
    assert ds.version == 2 and ds.meta_info.description == "second"
    assert len(ds.mlflow_client.search_model_versions("name='dataset'")) == 2


def test_data_splits_count_each_splits_rows_and_caller_tags_win():
    ds = Tracked(name="splits")
    ds.load_dataframe(frame(10))
    ds.set_random_split()
    ds.set_inactive_samples("train", [0])
    ds.set_raw_extra_data("2023", frame(2, seed=1))
    ds.register(tags={"dataset": "other", "owner": "risk"})
    version, _, files = run_files(ds, "splits")
    assert version.tags["data_splits"] == "{'main': 10, 'train': 7, 'test': 2, '2023': 2}"
    assert version.tags["dataset"] == "other" and version.tags["owner"] == "risk"
    assert "splits-raw-extra-data.csv" in files and "splits-extra-data.csv" in files
    assert ds.meta_info.tags["dataset"] == "other"


def test_round_trip_into_another_experiment():
    ds = Tracked(name="credit", experiment_name="writer")
    ds.load_dataframe(frame(10))
    ds.set_target("b")
    ds.set_random_split()
    ds.set_protected_data(pd.DataFrame({"g": range(10)}))
    ds.set_raw_extra_data("2023", frame(3, seed=1))
    ds.set_raw_extra_data("holdout", frame(2, seed=2))
    ds.set_protected_extra_data("2023", pd.DataFrame({"g": [7, 8, 9]}))
    ds._set_extra_data(name="holdout", data=frame(2, seed=2).assign(extra=1.0))
    ds.preprocessing_state = {"executed_steps": ["scale"]}
    ds.register(description="for the loans team")

    back = Tracked(experiment_name="reader")
    back.load_dataframe(frame(4, seed=9))
    back.load_registered_data("credit")
    assert back.name == "credit" and back.task_type == "Classification" and back.version == 1
    assert back.raw_train_idx == ds.raw_train_idx and back.meta_info.description == "for the loans team"
    assert back.get_extra_data_list() == ["2023", "holdout"]  # a name of digits stays text
    assert back.extra_data["holdout"].columns.tolist() == ["a", "b", "y"]
    assert back.extra_data["holdout"].index.tolist() == [0, 1]
    assert back.protected_extra_data["2023"].columns.tolist() == ["g"]
    assert back.get_protected_data("train").ravel().tolist() == ds.get_protected_data("train").ravel().tolist()
    assert back.preprocessing_state == {"executed_steps": ["scale"]}
    np.testing.assert_allclose(back.get_X_y_data("train")[0][:, 0].astype(float), ds.get_X_y_data("train")[0][:, 0].astype(float))


def test_versions_and_missing_entries():
    ds = Tracked(name="d")
    ds.load_dataframe(frame(5))
    ds.register()
    ds.load_dataframe(frame(8))
    ds.register(override=True)
    back = Tracked()
    back.load_registered_data("d", version=1)
    assert back.shape == (5, 3)
    back.load_registered_data("d")
    assert back.shape == (8, 3) and back.version == 2
    with pytest.raises(ValueError, match=r"^Cannot find registered dataset nope.$"):
        back.load_registered_data("nope", version=1)
    with pytest.raises(ValueError, match=r"^Cannot find registered dataset version 7.$"):
        back.load_registered_data("d", version=7)
    assert back.name == "d"
    back.delete_registered_data("d")
    assert back.shape == (8, 3) and "d" not in back.list_registered_data()["Name"].tolist()


def test_a_run_without_data_file_changes_nothing():
    ds = Tracked(name="broken")
    ds.load_dataframe(frame(5))
    ds.register()
    _, folder, _ = run_files(ds, "broken")
    os.remove(os.path.join(folder, "broken-data.csv"))
    back = Tracked(name="keep")
    back.load_dataframe(frame(3))
    with pytest.raises(FileNotFoundError, match="broken-data.csv"):
        back.load_registered_data("broken")
    assert back.name == "keep" and back.shape == (3, 3)


def test_failed_registration_leaves_the_store_as_it_was():
    ds = Tracked(name="good", experiment_name="failing")
    ds.load_dataframe(frame(5))
    ds.register(description="good")
    runs_before = len(ds.mlflow_client.search_runs([ds.experiment_id]))
    # A model trained on the data set: a re-registration removes it only once it succeeded.
    ds.mlflow_client.create_registered_model(
        "on-good", tags={"artifact_type": "vantor_model", "experiment_id": ds.experiment_id})
    ds.mlflow_client.create_model_version("on-good", "file:///tmp/none", tags={"dataset": "good"})
    ds.fail_preprocessing = True
    with pytest.raises(OSError, match="disk full"):
        ds.register(override=True, description="bad")
    versions = ds.mlflow_client.search_model_versions("name='good'")
    assert [int(v.version) for v in versions] == [1]
    assert len(ds.mlflow_client.search_model_versions("name='on-good'")) == 1
    assert len(ds.mlflow_client.search_runs([ds.experiment_id])) == runs_before
    assert ds.version == 1 and ds.meta_info.description == "good"

    fresh = Tracked(name="new", fail_preprocessing=True)
    fresh.load_dataframe(frame(5))
    with pytest.raises(OSError):
        fresh.register()
    assert "new" not in fresh.list_registered_data()["Name"].tolist()
    back = Tracked()
    back.load_registered_data("good")
    assert back.meta_info.description == "good"
    ds.fail_preprocessing = False
    ds.register(override=True)
    assert ds.mlflow_client.search_model_versions("name='on-good'") == []


def _partial_write(real):
    def write(frame, path, copies=()):
        with open(path, "w") as handle:
            handle.write("a,b\n1,")  # the file is begun, then memory runs out
        raise MemoryError("Unable to allocate 1.19 GiB")
    return write


def _raising(error):
    def fail(*args, **kwargs):
        raise error
    return fail


def _store_entries(ds):
    """Every run of the experiment, deleted ones too, and every entry of its artifact folder."""
    from mlflow.entities import ViewType

    runs = sorted(run.info.run_id for run in ds.mlflow_client.search_runs([ds.experiment_id],
                                                                          run_view_type=ViewType.ALL))
    _, _, artifact_root = get_mlflow_config()
    folder = os.path.join(artifact_root, ds.experiment_id)
    files = sorted(os.path.relpath(os.path.join(top, name), folder)
                   for top, dirs, names in os.walk(folder) for name in names + dirs) if os.path.isdir(folder) else []
    return runs, files


@pytest.mark.parametrize(
    "target, attribute, make",
    [
        ("vantor.data.stored_frames", "write_frame", _partial_write),
        ("vantor.data.stored_frames", "write_record", lambda real: _raising(OSError(28, "No space left on device"))),
        ("mlflow.MlflowClient", "log_artifact", lambda real: _raising(KeyboardInterrupt())),
        (Tracked, "save_meta_info", lambda real: _raising(MemoryError())),
        ("mlflow.MlflowClient", "create_registered_model", lambda real: _raising(MemoryError())),
        ("mlflow.MlflowClient", "create_model_version", lambda real: _raising(KeyboardInterrupt())),
    ],
)
def test_a_registration_stopped_at_any_step_leaves_nothing_behind(monkeypatch, target, attribute, make):
    name = "steady-" + attribute
    ds = Tracked(name=name, experiment_name="stopped-" + attribute)
    ds.load_dataframe(frame(6))
    ds.register(description="kept")
    before, listed = _store_entries(ds), ds.list_registered_data()["Name"].tolist()
    owner = __import__(target, fromlist=["_"]) if target == "vantor.data.stored_frames" else target
    if target == "mlflow.MlflowClient":
        from mlflow import MlflowClient as owner
    monkeypatch.setattr(owner, attribute, make(getattr(owner, attribute)))
    fresh = Tracked(name="fresh-" + attribute, experiment_name=ds.experiment_name)
    fresh.load_dataframe(frame(8, seed=1))
    for data_set, kwargs in ((ds, {"override": True}), (fresh, {})):
        with pytest.raises((MemoryError, OSError, KeyboardInterrupt, StoreNotWritable)):
            data_set.register(**kwargs)
    monkeypatch.undo()
    assert _store_entries(ds) == before
    assert ds.list_registered_data()["Name"].tolist() == listed
    assert [int(v.version) for v in ds.mlflow_client.search_model_versions(f"name='{name}'")] == [1]
    back = Tracked()
    back.load_registered_data(name)
    assert back.meta_info.description == "kept" and back.shape == (6, 3)


def test_the_run_of_a_killed_registration_goes_at_the_next_one():
    import subprocess
    import sys

    from vantor.data import stored_datasets

    ds = Tracked(name="after-kill", experiment_name="killed")
    ds.load_dataframe(frame(4))
    ds.register()
    before = _store_entries(ds)
    # What a registration killed while it wrote leaves: its run, marked with a process that is gone,
    # and a file begun in the run's folder; a version the killed process made reads its run still.
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    mark = socket.gethostname() + ":" + gone.stdout.strip()
    client = ds.mlflow_client
    left = client.create_run(ds.experiment_id, tags={stored_datasets._REGISTERING_TAG: mark})
    folder = stored_datasets.run_files_folder(ds.experiment_id, left.info.run_id)
    os.makedirs(folder)
    with open(os.path.join(folder, "after-kill-raw-data.csv"), "w") as handle:
        handle.write("a,b\n1,")
    versioned = client.create_run(ds.experiment_id, tags={stored_datasets._REGISTERING_TAG: mark})
    client.create_model_version("after-kill", "runs:/" + versioned.info.run_id, versioned.info.run_id)
    alive = client.create_run(ds.experiment_id, tags={stored_datasets._REGISTERING_TAG: stored_datasets._registering_mark()})

    ds.register(override=True)
    runs, files = _store_entries(ds)
    assert left.info.run_id not in runs and not any(name.startswith(left.info.run_id) for name in files)
    assert versioned.info.run_id in runs and alive.info.run_id in runs
    assert stored_datasets._REGISTERING_TAG not in client.get_run(versioned.info.run_id).data.tags
    assert set(before[0]) < set(runs)


def test_a_mark_another_registration_takes_off_first_is_no_error(monkeypatch):
    import subprocess
    import sys

    from mlflow.exceptions import MlflowException

    from vantor.data import stored_datasets

    ds = Tracked(name="raced", experiment_name="raced")
    ds.load_dataframe(frame(4))
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    mark = socket.gethostname() + ":" + gone.stdout.strip()
    client = ds.mlflow_client
    ds.register()
    versioned = client.create_run(ds.experiment_id, tags={stored_datasets._REGISTERING_TAG: mark})
    client.create_model_version("raced", "runs:/" + versioned.info.run_id, versioned.info.run_id)
    delete_tag = client.delete_tag

    def taken_first(run_id, key):
        # Another process registering at the same time saw the same mark and took it off first.
        delete_tag(run_id, key)
        raise MlflowException(f"No tag with name: {key} in run with id {run_id}")

    monkeypatch.setattr(client, "delete_tag", taken_first)
    ds.register(override=True)
    assert stored_datasets._REGISTERING_TAG not in client.get_run(versioned.info.run_id).data.tags


def test_a_name_held_by_a_model_is_refused():
    ds = Tracked(name="xgb")
    ds.load_dataframe(frame(5))
    ds.mlflow_client.create_registered_model("xgb", tags={"artifact_type": "vantor_model"})
    for call in (lambda: ds.register(), lambda: ds.register(override=True), lambda: ds.delete_registered_data("xgb")):
        with pytest.raises(ValueError, match="registered model"):
            call()
    assert ds.mlflow_client.search_model_versions("name='xgb'") == []
    assert ds.mlflow_client.get_registered_model("xgb").tags == {"artifact_type": "vantor_model"}


def test_unsafe_names_are_refused_before_anything_is_written():
    ds = Tracked(name="safe", experiment_name="unsafe")
    ds.load_dataframe(frame(5))
    entries = len(ds.mlflow_client.search_registered_models())
    for name in ["", "a/b", "a\\b", "..", "c:d", "nul\0", "it's", 'say"', "back`tick", 3]:
        for call in (
            lambda: ds.register(name=name),
            lambda: ds.load_registered_data(name),
            lambda: ds.delete_registered_data(name),
            lambda: ds.list_registered_data(name),
        ):
            with pytest.raises(InvalidArgument, match="name"):
                call()
        ds._set_name(name)
        with pytest.raises(InvalidArgument):
            ds.register()
    assert len(ds.mlflow_client.search_registered_models()) == entries
    assert ds.mlflow_client.search_runs([ds.experiment_id]) == []


def test_column_names_with_carriage_returns_load_back(tmp_path):
    # A quoted header keeps its "\r" (as does a CRLF file split on "\n", at its last label).
    path = tmp_path / "crlf.csv"
    path.write_bytes(b'"price\r",c\r\n1,2\r\n3,4\r\n')
    ds = Tracked(name="carriage", experiment_name="odd-names")
    ds.load_csv(str(path))
    loaded = ds.raw_data.copy()
    assert list(loaded.columns) == ["price\r", "c"]
    for name, columns in (("carriage", None), ("carriage-inner", ["c\rd", "a\r\nb", 'q"\r,', "y"])):
        if columns is not None:
            ds = Tracked(name=name, experiment_name="odd-names")
            loaded = pd.DataFrame(np.arange(12.0).reshape(3, 4), columns=columns)
            ds.load_dataframe(loaded)
        ds.register()
        back = Tracked()
        back.load_registered_data(name)
        pd.testing.assert_frame_equal(back.raw_data, loaded)


@pytest.mark.parametrize("columns, tags, description, match", [
    (["x" * 100_001, "y"], None, None, "100001 characters"),
    (["\ud800x", "y"], None, None, "lone surrogate"),
    (["a", "y"], {"note": "\udfff"}, None, "lone surrogate"),
    (["a", "y"], {"\ud800": "note"}, None, "lone surrogate"),
    (["a", "y"], None, "bad \ud800", "lone surrogate"),
])
def test_names_the_files_cannot_hold_are_refused_before_anything_is_written(columns, tags, description, match):
    ds = Tracked(name="unholdable", experiment_name="unholdable")
    # Texts pandas 3 cannot hold as its str dtype are held as Python objects, as a user's frame holds them.
    ds.load_dataframe(pd.DataFrame(np.ones((3, 2)), columns=pd.Index(columns, dtype=object)))
    with pytest.raises((ValueError, InvalidArgument), match=match):
        ds.register(tags=tags, description=description)
    assert "unholdable" not in ds.list_registered_data()["Name"].tolist()
    assert ds.mlflow_client.search_runs([ds.experiment_id]) == []


def test_a_text_the_files_cannot_hold_names_its_column():
    ds = Tracked(name="surrogate-cells", experiment_name="surrogate-cells")
    ds.load_dataframe(pd.DataFrame({"t": pd.Series(["a\ud800", "b", "c"], dtype=object), "y": np.arange(3.0)}))
    with pytest.raises(ValueError, match="column 't'.*lone surrogate"):
        ds.register()
    assert "surrogate-cells" not in ds.list_registered_data()["Name"].tolist()


def test_save_meta_info_default_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ds = Tracked(name="meta")
    ds.load_dataframe(frame(3))
    run_id = ds._get_mlflow_run_id_()
    ds.save_meta_info(None, run_id)
    text = (tmp_path / "meta.json").read_text()
    assert text.startswith('{"name": "meta", "description": null') and not text.endswith("\n")
    assert "meta.json" in [f.path for f in ds.mlflow_client.list_artifacts(run_id)]


def test_a_container_naming_no_experiment_is_refused_its_binding():
    class Unnamed(stored_datasets.StoredDataSet):
        pass

    with pytest.raises(TypeError, match="names no experiment"):
        Unnamed()._init_mlflow_settings()


def test_bare_data_set_has_no_store():
    ds = DataSetBase()
    ds.load_dataframe(frame(3))
    with pytest.raises(RuntimeError, match="not bound to a tracking store"):
        ds.register()


def test_files_outside_the_store_are_neither_written_nor_read(tmp_path):
    import sqlite3

    from vantor.utils.mlflow import mlflow_home_path

    probe = Tracked(experiment_name="probe")
    probe.mlflow_client.create_experiment("elsewhere", artifact_location=(tmp_path / "outside").as_uri())
    ds = Tracked(name="outside", experiment_name="elsewhere")
    ds.load_dataframe(frame(3))
    # Refused before anything is written: a load would not look where the files go.
    with pytest.raises(ValueError, match=r"experiment 'elsewhere' .* keeps its runs at file://.*outside, outside the "
                                         r"store's artifact folder .*LocalDataSet\(experiment_name=\.\.\.\)"):
        ds.register()
    assert "outside" not in ds.list_registered_data()["Name"].tolist()
    assert ds.mlflow_client.search_runs([ds.experiment_id]) == [] and not (tmp_path / "outside").exists()

    # A run whose recorded location was edited to lie outside is not read.
    kept = Tracked(name="moved-out")
    kept.load_dataframe(frame(3))
    kept.register()
    latest, _, _ = run_files(kept, "moved-out")
    with sqlite3.connect(os.path.join(mlflow_home_path(), "vantor.db")) as db:
        db.execute("UPDATE runs SET artifact_uri = ? WHERE run_uuid = ?",
                   ((tmp_path / "outside" / latest.run_id / "artifacts").as_uri(), latest.run_id))
    back = Tracked(name="keep")
    with pytest.raises(ValueError, match="outside the tracking store's artifact folder"):
        back.load_registered_data("moved-out")
    assert back.name == "keep" and back.raw_data is None


def test_a_version_whose_entry_names_another_versions_run_is_refused():
    import sqlite3

    from vantor.utils.mlflow import mlflow_home_path

    for seed in (1, 2):
        ds = Tracked(name="relinked")
        ds.load_dataframe(frame(4, seed=seed))
        ds.register(override=True)
    one = ds.mlflow_client.get_model_version("relinked", "1")
    with sqlite3.connect(os.path.join(mlflow_home_path(), "vantor.db")) as db:
        db.execute("UPDATE model_versions SET run_id = ?, source = ? WHERE name = 'relinked' AND version = 2",
                   (one.run_id, "runs:/" + one.run_id))
    for back in (Tracked(), ds):  # read from the tables directly, and through MLflow
        with pytest.raises(ValueError, match=f"relinked version 2 names the run {one.run_id} of its version 1.*"
                                             "Load version 1"):
            back.load_registered_data("relinked", version=2)
        back.load_registered_data("relinked", version=1)
        pd.testing.assert_frame_equal(back.raw_data, frame(4, seed=1))


@pytest.mark.parametrize("edit", ["another identity", "another data set's identity and digest"])
def test_a_hand_edited_identity_is_refused_in_words(edit):
    tag = "one" if edit == "another identity" else "both"
    own, theirs = (f"identity-{tag}-{side}" for side in ("own", "other"))
    ds, other = Tracked(name=own), Tracked(name=theirs)
    ds.load_dataframe(frame())
    other.load_dataframe(frame(12, seed=1))
    ds.register()
    other.register()
    _, folder, _ = run_files(ds, own)
    _, other_folder, _ = run_files(other, theirs)
    path = os.path.join(folder, own + ".json")
    meta = json.loads(open(path).read())
    copied = json.loads(open(os.path.join(other_folder, theirs + ".json")).read())
    meta["identity"] = copied["identity"]
    if edit != "another identity":
        meta["identity_digest"] = copied["identity_digest"]
    with open(path, "w") as handle:
        handle.write(json.dumps(meta))
    loaded = Tracked()
    with pytest.raises(ValueError, match="its 'identity' is not the identity of the rows it was registered with"):
        loaded.load_registered_data(own)
    assert loaded._data is None  # nothing taken
    # untouched, it loads with its own identity
    again = Tracked()
    again.load_registered_data(theirs)
    assert again._identity == other._identity
