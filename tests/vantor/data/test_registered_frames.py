"""Registered data sets read back exactly, and damaged files are refused with the file named."""

import json
import os
import pickle
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import InvalidArgument
from vantor.models.local_model_zoo import LocalModelZoo
from vantor.utils.adapters.pandas_parts import copy_on_write, frame_storage, numpy_kinds

pytestmark = pytest.mark.pandas3


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("frames-store"))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", home)
        yield home


def awkward_frame(n=1000, seed=7):
    """Values that a CSV file read with default options gives back changed."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "code": [f"{i % 13:03d}" for i in range(n)],
        "na_text": (["NA", "null", "", "None", "nan", None, "n/a", "x"] * n)[:n],
        "empty_text": (["", "NA", "x"] * n)[:n],
        "cells": ([1, "a", 2.5, None, True, "7"] * n)[:n],
        "when": pd.date_range("2021-03-27 22:00", periods=n, freq="37min", tz="Europe/Paris"),
        "naive": pd.date_range("2021-01-01", periods=n, freq="1234567us"),
        "grade": pd.Categorical(rng.choice(["b", "a", "c"], n), categories=["c", "b", "a"], ordered=True),
        "level": pd.Categorical(rng.choice([3, 1, 2], n)),
        "count": pd.array([None if i % 5 == 0 else i for i in range(n)], dtype="Int64"),
        "flag": rng.random(n) > 0.5,
        "x": rng.random(n) * 10.0 ** rng.integers(-12, 12, n),
        "y": rng.integers(0, 2, n),
    })


_STATE = ("raw_data", "data", "protected_data", "raw_extra_data", "extra_data", "protected_extra_data",
          "train_idx", "test_idx")


def frames_of(state):
    """Every frame of a data set's state, the train and test rows among them, by name."""
    raw = state["raw_data"]
    frames = {"raw": raw, "data": state["data"], "protected": state["protected_data"],
              "train": raw.iloc[state["train_idx"]].reset_index(drop=True),
              "test": raw.iloc[state["test_idx"]].reset_index(drop=True)}
    for mapping in ("raw_extra_data", "extra_data", "protected_extra_data"):
        frames.update({mapping + " " + k: v for k, v in state[mapping].items()})
    return frames


def registered(name, frame=None, **changes):
    ds = LocalDataSet(name=name)
    ds.load_dataframe(awkward_frame(40) if frame is None else frame)
    ds.set_random_split()
    for key, value in changes.items():
        getattr(ds, key)(*value)
    ds.register()
    return ds


def run_folder(ds, name):
    version = ds.mlflow_client.search_model_versions(f"name='{name}'")[0]
    return ds.mlflow_client.get_run(version.run_id).info.artifact_uri.replace("file://", "")


def test_a_new_process_loads_every_frame_as_registered(tmp_path, store):
    frame = awkward_frame()
    ds = LocalDataSet(name="awkward")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    ds.set_protected_data(pd.DataFrame({"group": frame["code"], "age": frame["x"]}))
    ds.set_raw_extra_data("2023", awkward_frame(30, seed=1))
    ds.set_raw_extra_data("001", awkward_frame(20, seed=2).assign(count=pd.array([None] * 20, dtype="Int64")))
    ds.set_protected_extra_data("2023", pd.DataFrame({"group": ["", None, "NA"] * 10}))
    ds.register()
    loaded = tmp_path / "loaded.pkl"
    child = textwrap.dedent(f"""
        import os, pickle, sys
        if os.environ.get("VANTOR_PANDAS3_SEMANTICS") == "1":  # as the test run's own pandas reads
            import pandas
            if int(pandas.__version__.split(".")[0]) < 3:
                pandas.set_option("future.infer_string", True)
                pandas.set_option("mode.copy_on_write", True)
        from vantor.data.local_dataset import LocalDataSet
        back = LocalDataSet()
        back.load_registered_data("awkward")
        state = {{field: getattr(back, field) for field in {_STATE!r}}}
        same = back._data is back._raw_data and back._extra_data["001"] is back._raw_extra_data["001"]
        # The load reads the store's tables itself, and what only tests, fits and charts use
        # is imported by them: none of these is even imported.
        heavy = sorted({{"mlflow", "sklearn", "scipy", "IPython"}} & set(sys.modules))
        pickle.dump((state, same, heavy), open({str(loaded)!r}, "wb"))
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          env=dict(os.environ, MLFLOW_HOME=store), timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    state, same, heavy = pickle.loads(loaded.read_bytes())
    assert heavy == []
    got, expected = frames_of(state), frames_of({field: getattr(ds, field) for field in _STATE})
    assert list(got) == list(expected) and same
    for key, frame in expected.items():
        pd.testing.assert_frame_equal(got[key], frame, obj=key)


def test_a_processed_frame_of_its_own_comes_back_too():
    frame = awkward_frame(50)
    ds = LocalDataSet(name="processed")
    ds.load_dataframe(frame)
    ds.set_random_split()
    ds._set_data(frame.assign(x=frame["x"] * 3.0))
    ds.register()
    back = LocalDataSet()
    back.load_registered_data("processed")
    pd.testing.assert_frame_equal(back.data, ds.data)
    pd.testing.assert_frame_equal(back.raw_data, numpy_kinds(frame))


def _as_before_digests(folder, name):
    """Drop what a version written before file digests existed does not hold."""
    _edit_json(lambda meta: (meta.pop("digests"), meta.pop("identity_digest")))(os.path.join(folder, name + ".json"))


def test_files_written_before_the_column_record_still_load():
    ds = registered("earlier")
    folder = run_folder(ds, "earlier")
    _as_before_digests(folder, "earlier")
    os.remove(os.path.join(folder, "earlier-columns.json"))
    back = LocalDataSet()
    back.load_registered_data("earlier")
    assert back.shape == ds.shape and back.raw_train_idx == ds.raw_train_idx
    assert back.raw_data["code"].tolist()[:2] == [0, 1]  # read as such versions read it


def test_records_written_before_digests_still_load_typed():
    ds = registered("undigested")
    folder = run_folder(ds, "undigested")
    _as_before_digests(folder, "undigested")
    _edit_json(lambda record: [part.pop("sha256") for part in record.values()])(
        os.path.join(folder, "undigested-columns.json"))
    back = LocalDataSet()
    back.load_registered_data("undigested")
    pd.testing.assert_frame_equal(back.raw_data, ds.raw_data)


def _cut(path):
    with open(path, "rb+") as handle:
        handle.truncate(os.path.getsize(path) - 7)


def _keep_lines(path, count):
    lines = open(path).read().splitlines()[:count]
    open(path, "w").write("\n".join(lines) + "\n")


def _extra_column(path):
    lines = open(path).read().splitlines()
    open(path, "w").write("\n".join([lines[0] + ",extra"] + [line + ",1" for line in lines[1:]]) + "\n")


def _edit_json(change):
    def edit(path):
        meta = json.load(open(path))
        change(meta)
        open(path, "w").write(json.dumps(meta))
    return edit


def _bogus_type(meta):
    next(iter(meta["features"].values()))["type"] = "bogus"


def _far_split(meta):
    meta["train_idx"] = meta["train_idx"] + [10_000]


def _write(content):
    def write(path):
        open(path, "wb").write(content)
    return write


def _column(record, name):
    return next(column for column in record["raw-data"]["columns"] if column["name"] == name)


def _same_size_edit(old, new):
    def edit(path):
        text = open(path, encoding="utf-8").read()
        assert old in text and len(old) == len(new)
        open(path, "w", encoding="utf-8").write(text.replace(old, new, 1))
    return edit


@pytest.mark.parametrize("file, damage, legacy", [
    ("-data.csv", _cut, False),
    ("-raw-data.csv", _cut, False),
    ("-data.csv", _extra_column, False),
    ("-data.csv", _extra_column, True),
    (".json", _edit_json(_bogus_type), False),
    (".json", _edit_json(_far_split), True),
    (".json", os.remove, False),
    ("-data.csv", lambda path: _keep_lines(path, 1), True),
    ("-columns.json", os.remove, False),
    ("-columns.json", _write(b""), False),
    ("-columns.json", _edit_json(lambda record: _column(record, "x").update(dtype="bogus")), False),
    ("-columns.json", _edit_json(lambda record: _column(record, "x").update(dtype="float16")), False),
    ("-columns.json", _write(b'{"raw-data": '), False),
    ("-columns.json", _write(b'{"raw-data": "\xff\xfe"}'), False),
    ("-columns.json", _write(b"[1, 2]"), False),
    ("-columns.json", _edit_json(lambda record: record["raw-data"].update(columns=7)), False),
    ("-columns.json", _edit_json(lambda record: _column(record, "empty_text").update(empty=[10**9])), False),
    ("-columns.json", _edit_json(lambda record: _column(record, "cells").update(kinds="z" * 40)), False),
    ("-raw-data.csv", _same_size_edit("001", "0x1"), False),
    ("-data.csv", _same_size_edit(",c,", ",z,"), False),
    (".pkl", _cut, False),
    (".pkl", _cut, True),
], ids=["data-cut", "raw-cut", "extra-column", "extra-column-old", "bogus-type", "split-beyond-rows-old",
        "no-meta", "no-rows-old", "no-record", "empty-record", "record-bogus-dtype", "record-float16",
        "record-bad-json", "record-bad-utf8", "record-a-list", "record-columns-a-number",
        "record-index-out-of-range", "record-unknown-kind", "raw-edited-same-size", "data-edited-same-size",
        "preprocessing-cut", "preprocessing-cut-old"])
def test_damaged_files_are_refused_by_name(file, damage, legacy):
    name = "damaged-" + str(abs(hash((file, damage, legacy))) % 10**8)
    ds = registered(name)
    folder = run_folder(ds, name)
    if legacy:
        # As a version written before records and digests existed.
        _as_before_digests(folder, name)
        if file != ".pkl":
            os.remove(os.path.join(folder, name + "-columns.json"))
    damage(os.path.join(folder, name + file))
    back = LocalDataSet(name="keep")
    with pytest.raises(ValueError, match=f"registered dataset {name} .*{name}{file.replace('.', '[.]')}"):
        back.load_registered_data(name)
    assert back.name == "keep" and back.raw_data is None


@pytest.mark.parametrize("rows", [40, 200_000], ids=["one-block", "many-blocks"])
def test_loaded_frames_are_held_read_only_and_a_frame_handed_out_is_the_callers_to_change(rows):
    # Arrow's reader gives read-only memory where it can; the data set holds every column so,
    # whatever the reader gave, and the frame it hands out takes a write into each column.
    frame = awkward_frame(40)
    frame = frame.iloc[np.arange(rows) % 40].reset_index(drop=True) if rows > 40 else frame
    registered(f"writable-{rows}", frame)
    frame = numpy_kinds(frame)  # as the data set reads it
    back = LocalDataSet()
    back.load_registered_data(f"writable-{rows}")
    pd.testing.assert_frame_equal(back.raw_data, frame)
    pd.testing.assert_frame_equal(back.data, frame)
    assert all(not array.flags.writeable for array in frame_storage(back._raw_data)[3:]
               if isinstance(array, np.ndarray))
    loaded = back.raw_data
    for i in range(loaded.shape[1]):
        loaded.iloc[0, i] = loaded.iloc[1, i]
        assert loaded.iloc[0, i] == loaded.iloc[1, i] or pd.isna(loaded.iloc[1, i])
    pd.testing.assert_frame_equal(back.raw_data, frame)


def _set_column(frame, name, values):
    frame[name] = values


# Edits a caller makes to a frame the data set handed out: each changes that frame alone.
HANDED_OUT_EDITS = {
    "column set anew": lambda frame: _set_column(frame, "x", 9.0),
    "column set anew by loc": lambda frame: frame.loc.__setitem__((slice(None), "x"), 9.0),
    "rows dropped": lambda frame: frame.drop(index=[0, 1], inplace=True),
    "column dropped": lambda frame: frame.drop(columns=["x"], inplace=True),
    "column inserted": lambda frame: frame.insert(0, "new", 0.0),
    "renamed": lambda frame: frame.rename(columns={"x": "w"}, inplace=True),
    "relabelled": lambda frame: setattr(frame, "columns", [f"{name}_" for name in frame.columns]),
    "reordered": lambda frame: frame.sort_index(axis=1, inplace=True),
    "sorted": lambda frame: frame.sort_values("x", ascending=False, inplace=True),
    "retyped": lambda frame: _set_column(frame, "z", frame["z"].astype(str)),
    "value written": lambda frame: frame.iloc.__setitem__((0, 0), 9.0),
}


def _small_split():
    frame = pd.DataFrame({"x": np.arange(20.0), "z": np.arange(20.0) % 3, "y": np.arange(20) % 2})
    ds = LocalDataSet(name="handed-out")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    return frame, ds


def _add_to_column(frame, name, value):
    frame[name] += value


# Values written into a frame the data set handed out, as pandas users write them.
HANDED_OUT_WRITES = {
    "+= on a column": lambda frame: _add_to_column(frame, "x", 1.0),
    "loc": lambda frame: frame.loc.__setitem__((0, "x"), 99.0),
    "loc on rows of a mask": lambda frame: frame.loc.__setitem__((frame["x"] > 10, "z"), -1.0),
    "loc of a row": lambda frame: frame.loc.__setitem__(2, frame.loc[3]),
    "iloc": lambda frame: frame.iloc.__setitem__((0, 0), 99.0),
    "iloc of a block": lambda frame: frame.iloc.__setitem__((slice(0, 3), slice(0, 2)), 0.0),
    "at": lambda frame: frame.at.__setitem__((1, "z"), 7.0),
    "iat": lambda frame: frame.iat.__setitem__((1, 1), 7.0),
    "*= through loc": lambda frame: frame.loc.__setitem__((slice(None), "x"), frame.loc[:, "x"] * 2),
    "clip in place": lambda frame: frame.clip(0, 5, inplace=True),
    "replace in place": lambda frame: frame.replace({"z": {1.0: 10.0}}, inplace=True),
    "fillna in place": lambda frame: frame.fillna({"n": 0, "w": -1.0}, inplace=True),
    "where in place": lambda frame: frame.where(frame != 2, 0, inplace=True),
    "mask in place": lambda frame: frame.mask(frame == 3, 30, inplace=True),
    "update": lambda frame: frame.update(pd.DataFrame({"z": [5.0, 6.0]})),
    "nullable value": lambda frame: frame.loc.__setitem__((3, "n"), 40),
    "category value": lambda frame: frame.loc.__setitem__((3, "c"), "u"),
    "text value": lambda frame: frame.loc.__setitem__((3, "t"), "q"),
    "through values": lambda frame: frame.values.__setitem__((0, 0), 5.0),
    "through to_numpy": lambda frame: frame.to_numpy().__setitem__((1, 1), 5.0),
}


def _numbers():
    return pd.DataFrame({"x": np.arange(20.0), "z": np.arange(20.0) % 3, "w": np.r_[np.nan, np.arange(19.0)],
                         "y": np.arange(20.0) % 2})


def _mixed():
    return _numbers().assign(n=pd.array([None] + list(range(19)), dtype="Int64"),
                             c=pd.Categorical(["u", "v", None, "u"] * 5), t=["a", "b", "c", "d"] * 5)


def _handed_out(ds):
    return {"to_df()": ds.to_df(), "to_df(raw_data=True)": ds.to_df(raw_data=True), "data": ds.data,
            "raw_data": ds.raw_data, "raw_extra_data": ds.raw_extra_data["later"],
            "extra_data": ds.extra_data["later"]}


def _outcome(edit, frame):
    try:
        edit(frame)
    except Exception as error:  # as pandas answers for a frame of the caller's own
        return type(error), str(error)
    return None


@pytest.mark.parametrize("kind", ["numbers", "mixed"])
@pytest.mark.parametrize("edit", list(HANDED_OUT_EDITS) + list(HANDED_OUT_WRITES))
def test_an_edit_of_a_handed_out_frame_changes_that_frame_alone(edit, kind):
    # Each frame handed out takes an edit as a frame of the caller's own does, on either pandas
    # major (pandas 2 writes into a frame's blocks; the column written becomes the frame's own).
    frame = _numbers() if kind == "numbers" else _mixed()
    ds = LocalDataSet(name="handed-out")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    ds.set_raw_extra_data("later", frame.iloc[:8])
    X, y, _ = (np.array(part, copy=True) for part in ds.get_X_y_data("train"))
    change = {**HANDED_OUT_EDITS, **HANDED_OUT_WRITES}[edit]
    for name, handed in _handed_out(ds).items():
        own = handed.copy()
        expected = _outcome(change, own)
        assert _outcome(change, handed) == expected, name
        # pandas refuses what it refuses on frames of the caller's own (clip across a category,
        # under copy-on-write a write through `values`, a read-only view), and nothing else
        assert expected is None or "read-only" not in expected[1] or copy_on_write(), expected
        pd.testing.assert_frame_equal(handed, own, obj=name)
    frame = numpy_kinds(frame)  # as the data set reads it
    for held in (ds.data, ds.raw_data):
        pd.testing.assert_frame_equal(held, frame)
    pd.testing.assert_frame_equal(ds.extra_data["later"], frame.iloc[:8])
    train = ds.get_X_y_data("train")
    assert pd.DataFrame(train[0]).equals(pd.DataFrame(X))
    np.testing.assert_array_equal(train[1], y)


def test_a_frame_handed_out_pickles_as_pandas_own():
    frame = _mixed()
    ds = LocalDataSet(name="pickled")
    ds.load_dataframe(frame)
    handed = ds.to_df()
    handed.loc[0, "x"] = 5.0
    # pickled as pandas' own frame, which unpickles without the package
    pd.testing.assert_frame_equal(pickle.loads(pickle.dumps(handed)), handed)
    assert b"vantor" not in pickle.dumps(handed) and handed.iloc[0, 0] == 5.0


def test_a_registration_stores_the_rows_whatever_was_done_to_a_handed_out_frame():
    frame, ds = _small_split()
    handed = ds.to_df()
    handed["x"] = 9.0
    other = ds.data
    other.loc[:, "z"] = -1.0
    ds.register()
    back = LocalDataSet()
    back.load_registered_data("handed-out")
    pd.testing.assert_frame_equal(back.data, frame)


def test_frames_that_their_meta_information_does_not_name_are_never_registered():
    from vantor.data.meta_info import DataMetaInfo

    ds = LocalDataSet(name="unnamed")
    ds.load_dataframe(pd.DataFrame({"x": np.arange(20.0), "y": np.arange(20) % 2}))
    ds._set_meta_info(DataMetaInfo(name="dataset", feature_names=["w", "y"], feature_types=["numerical"] * 2))
    with pytest.raises(ValueError, match=r"columns \['x', 'y'\] are not the columns \['w', 'y'\].*not load back"):
        ds.register()
    assert "unnamed" not in ds.list_registered_data()["Name"].tolist()


def test_the_processed_copy_of_the_raw_file_is_a_link_and_a_copy_apart_is_checked_too(monkeypatch):
    ds = registered("linked")
    stem = os.path.join(run_folder(ds, "linked"), "linked")
    assert os.path.samefile(stem + "-raw-data.csv", stem + "-data.csv")
    # A copy of its own (versions written before links, file systems without them) loads the same
    # and is compared with the raw file.
    shutil.copyfile(stem + "-data.csv", stem + "-copy")
    os.replace(stem + "-copy", stem + "-data.csv")
    back = LocalDataSet()
    back.load_registered_data("linked")
    pd.testing.assert_frame_equal(back.data, ds.data)
    _same_size_edit(",c,", ",z,")(stem + "-data.csv")
    with pytest.raises(ValueError, match="linked-data[.]csv: it no longer holds the rows of linked-raw-data[.]csv"):
        LocalDataSet().load_registered_data("linked")

    def no_links(*args):
        raise PermissionError("no links here")

    monkeypatch.setattr(os, "link", no_links)
    ds = registered("unlinked")
    stem = os.path.join(run_folder(ds, "unlinked"), "unlinked")
    assert not os.path.samefile(stem + "-raw-data.csv", stem + "-data.csv")
    assert open(stem + "-raw-data.csv", "rb").read() == open(stem + "-data.csv", "rb").read()
    back.load_registered_data("unlinked")
    pd.testing.assert_frame_equal(back.data, ds.data)


def test_a_data_set_name_is_refused_to_models_and_model_names_to_data_sets():
    ds = registered("shared", pd.DataFrame({"x": np.arange(20.0), "y": np.arange(20) % 2}))
    zoo = LocalModelZoo(ds, experiment_name="zoo-shared")
    from vantor.models import VtDecisionTreeClassifier

    X, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=2).fit(X, y), name="m")
    runs = len(zoo.mlflow_client.search_runs([zoo.experiment_id]))
    with pytest.raises(ValueError, match="'shared' is held by a registered dataset"):
        zoo.register("m", register_name="shared")
    with pytest.raises(ValueError, match="'shared' is held by a registered dataset"):
        zoo.load_registered_model("shared")
    assert len(zoo.mlflow_client.search_model_versions("name='shared'")) == 1
    assert len(zoo.mlflow_client.search_runs([zoo.experiment_id])) == runs
    assert zoo.list_registered_models()["Name"].tolist() == []
    LocalDataSet().load_registered_data("shared")

    zoo.register("m")
    with pytest.raises(ValueError, match="'m' is held by a registered model"):
        LocalDataSet().load_registered_data("m")


def test_store_errors_become_the_toolkits_own():
    ds = LocalDataSet()
    with pytest.raises(ValueError, match="^Cannot delete registered dataset never-registered: "):
        ds.delete_registered_data("never-registered")
    long_name = "n" * 5000
    zoo = LocalModelZoo(ds, experiment_name="zoo-names")
    from vantor.models import VtDecisionTreeClassifier
    from vantor.testsuite.local_testsuite import LocalTestSuite

    zoo.add_model(VtDecisionTreeClassifier(max_depth=1).fit([[0], [1]], [0, 1]), name="m")
    from vantor.utils.results import ValidationResult

    for call in (lambda: ds.register(name=long_name), lambda: zoo.register("m", register_name=long_name),
                 lambda: LocalTestSuite(name="names").register(long_name, ValidationResult(key="k")),
                 lambda: ds.register(name="é" * 101)):
        with pytest.raises(InvalidArgument, match="at most 200 bytes"):
            call()
    ds.load_dataframe(awkward_frame(5))
    ds.register(name="n" * 200)
    for call in (lambda name: ds.register(name=name), lambda name: zoo.register("m", register_name=name),
                 lambda name: ds.load_registered_data(name)):
        for name in (".", " "):
            with pytest.raises(InvalidArgument, match=f"Invalid register name {name!r}"):
                call(name)


def test_the_loaded_version_number_is_the_stores():
    ds = registered("numbered")
    ds.register(override=True)
    ds.mlflow_client.delete_model_version("numbered", "2")
    ds.register(override=True)
    assert ds.version == 3  # numbers of deleted versions are not given again
    latest = max(ds.mlflow_client.search_model_versions("name='numbered'"), key=lambda v: int(v.version))
    folder = ds.mlflow_client.get_run(latest.run_id).info.artifact_uri.replace("file://", "")
    # As a registration stopped before it wrote the store's number into the file leaves it.
    _edit_json(lambda meta: meta.update(version=2))(os.path.join(folder, "numbered.json"))
    back = LocalDataSet()
    back.load_registered_data("numbered")
    assert back.version == 3
    back.load_registered_data("numbered", version=1)
    assert back.version == 1


def test_the_store_tables_read_for_a_load_are_mlflows_answer_or_left_to_it(monkeypatch, tmp_path, store):
    from vantor.utils.adapters import mlflow_tables
    from vantor.utils.mlflow import store_template_folder

    ds = registered("tables")
    for _ in range(2):
        ds.register(override=True)
    client = ds.mlflow_client
    client.delete_model_version("tables", "3")
    database, templates = os.path.join(store, "vantor.db"), store_template_folder()

    def read(version, folder=templates):
        return mlflow_tables.registered_version(database, folder, "tables", version, "artifact_type",
                                                ds.mlflow_tag)

    for version, number in [(None, 2), (1, 1), ("2", 2)]:
        mlflow_version = client.get_model_version("tables", str(number))
        run = client.get_run(mlflow_version.run_id)
        assert read(version) == (mlflow_version.run_id, number, run.info.artifact_uri, run.info.experiment_id)
    # A folder whose name holds what a URI reads apart.
    odd = tmp_path / "odd?mode=rw#x%20"
    odd.mkdir()
    shutil.copyfile(database, odd / "vantor.db")
    assert mlflow_tables.registered_version(str(odd / "vantor.db"), templates, "tables", None, "artifact_type",
                                            ds.mlflow_tag) == read(None)
    # A deleted or unknown version, a number MLflow reads otherwise, no template of this release's
    # schema, a workspace setting, a version moved to a stage: MLflow answers.
    assert [read(version) for version in (3, 9, "02", "x")] == [None] * 4
    assert read(None, str(tmp_path)) is None
    monkeypatch.setenv("MLFLOW_WORKSPACE", "team")
    assert read(None) is None
    monkeypatch.delenv("MLFLOW_WORKSPACE")
    with pytest.warns(FutureWarning):
        client.transition_model_version_stage("tables", "1", "Staging")
    assert read(None) is None
    back = LocalDataSet()
    back.load_registered_data("tables")
    with pytest.warns(FutureWarning):
        assert back.version == int(client.get_latest_versions("tables")[0].version)


def test_extra_splits_of_other_dtypes_than_the_main_frame():
    main = pd.DataFrame({"i": np.arange(6), "b": [True, False] * 3, "t": ["", "a", "b"] * 2, "y": np.arange(6.0)})
    late = pd.DataFrame({"i": [1.0, np.nan, 3.0], "b": [True, None, False], "t": [None, "", "c"], "y": [0.5] * 3})
    ds = registered("late", main, set_raw_extra_data=("late", late))
    back = LocalDataSet()
    back.load_registered_data("late")
    for name in ("raw_extra_data", "extra_data"):
        pd.testing.assert_frame_equal(getattr(back, name)["late"], getattr(ds, name)["late"])
    pd.testing.assert_frame_equal(back.raw_data, main)


def test_a_preprocessed_data_set_registers_and_loads_back():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=60), "c": rng.choice(["u", "v", "w"], 60), "y": rng.integers(0, 2, 60)})
    frame.loc[3, "a"] = np.nan
    ds = LocalDataSet(name="prepared")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    ds.set_raw_extra_data("x", frame.iloc[:10])
    ds.impute_missing(features=["a"])
    ds.scale_numerical(features=["a"])
    ds.encode_categorical(features=["c"])
    ds.preprocess()
    ds.register()
    back = LocalDataSet()
    back.load_registered_data("prepared")
    for name in ("raw_data", "data"):
        pd.testing.assert_frame_equal(getattr(back, name), getattr(ds, name))
    pd.testing.assert_frame_equal(back.extra_data["x"], ds.extra_data["x"])
    assert back.raw_train_idx == list(ds.raw_train_idx)
    pd.testing.assert_frame_equal(back.transform(frame.iloc[:5]), ds.transform(frame.iloc[:5]))


def test_a_large_set_reads_back_exactly_in_a_new_process(store):
    """200,000 rows: the file is written, hashed and parsed in many blocks, on two threads."""
    build = textwrap.dedent("""
        import numpy as np, pandas as pd

        def large_frame(n=200_000):
            rng = np.random.default_rng(11)
            frame = pd.DataFrame(rng.normal(size=(n, 6)) * 10.0 ** rng.integers(-300, 300, (n, 6)),
                                 columns=[f"f{i}" for i in range(6)])
            frame.iloc[::97, 2] = np.nan
            frame["segment"] = np.array(["north", "south, east", 'say "west"', ""])[rng.integers(0, 4, n)]
            frame["count"] = rng.integers(-2**62, 2**62, n)
            frame["target"] = rng.integers(0, 2, n)
            return frame
    """)
    namespace = {}
    exec(build, namespace)
    ds = LocalDataSet(name="large")
    ds.load_dataframe(namespace["large_frame"]())
    ds.set_random_split()
    ds.register()
    child = build + textwrap.dedent("""
        from vantor.data.local_dataset import LocalDataSet
        back = LocalDataSet()
        back.load_registered_data("large")
        pd.testing.assert_frame_equal(back.raw_data, large_frame(), check_exact=True)
        assert back._data is back._raw_data and len(back.train_idx) == 160_000
        print("same")
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, MLFLOW_HOME=store, VANTOR_NUM_THREADS="2"))
    assert done.returncode == 0 and done.stdout.split()[-1:] == ["same"], done.stderr[-3000:]
