"""The rows a model was trained on are known by what they hold: whatever object, load or process
holds the data set, and whatever array of its rows the model was fitted on, a "test" split
holding training rows is refused naming how many, or the test scores rows the model never saw."""

import copy
import json
import os
import pickle
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

from vantor import TestSuite
from vantor.data.local_dataset import LocalDataSet
from vantor.models import LocalModelZoo, VtLogisticRegression
from vantor import _native
from vantor.utils.training_rows import RowKeys, _keys_of_words, _weights, _words, array_row_keys, row_keys

INPUTS = ["x1", "x2", "k"]
TRAINED_ON = r"test\" split holds \d+ of the \d+ rows|rows of the data set's \"test\" split hold the values of rows"


@pytest.fixture(scope="module", autouse=True)
def own_store(tmp_path_factory):
    store = tmp_path_factory.mktemp("training-rows-store")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", str(store))
        yield store


def _frame(n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n), "k": rng.integers(0, 50, size=n)})
    frame["y"] = (frame.x1 - frame.x2 + rng.normal(0, 0.7, size=n) > 0).astype(int)
    return frame


def _load(frame, split_seed=0):
    ds = LocalDataSet(name="rows")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(random_state=split_seed)
    return ds


def _csv_copy(ds, tmp_path):
    path = tmp_path / "rows.csv"
    ds.data.to_csv(path, index=False)
    again = LocalDataSet(name="rows")
    again.load_csv(str(path))
    again.set_target("y")
    again.set_task_type("Classification")
    return again


_registered = iter(range(10_000))


def _registered_and_loaded(ds, tmp_path):
    name = f"rows-{next(_registered)}"
    ds.register(name=name)
    loaded = LocalDataSet()
    loaded.load_registered_data(name)
    return loaded


def _pipeline_run():
    """The data set a run of one pipeline makes, as the README's does: a step loads the rows and
    splits them, and the pipeline registers what it returns."""
    from vantor.automation.pipeline import Pipeline

    pipe = Pipeline("rows-pipeline")
    pipe.add_step("prepare", lambda: _load(_frame()), save_data=True)
    pipe.run()
    return pipe.ds


# Each road to the data set tested: the fitted one itself, or another object of the same rows.
DATA = {
    "the pipeline's next run": lambda ds, tmp_path: _pipeline_run(),
    "a registered version loaded": _registered_and_loaded,
    "same data set": lambda ds, tmp_path: ds,
    "fresh load": lambda ds, tmp_path: _load(_frame()),
    "load_csv of its exported copy": _csv_copy,
    "deepcopy": lambda ds, tmp_path: copy.deepcopy(ds),
    "pickle round trip": lambda ds, tmp_path: pickle.loads(pickle.dumps(ds)),
}


def _fit(X, y):
    return VtLogisticRegression(name="m").fit(X, y)


def _in_worker(X, y):
    import joblib

    return joblib.Parallel(n_jobs=2, backend="loky")([joblib.delayed(_fit)(X, y)])[0]


def _trained_zoo(ds):
    zoo = LocalModelZoo(ds, experiment_name="training-rows")
    zoo.add_model(VtLogisticRegression(name="m"))
    zoo.train("m")
    return zoo


# Each way a model is fitted on the train rows (or some of them): the model, the train positions.
FITS = {
    "get_X_y_data": lambda ds: _fit(*ds.get_X_y_data("train")[:2]),
    "train_x": lambda ds: _fit(ds.train_x, ds.train_y),
    "a float32 cast": lambda ds: _fit(ds.train_x.astype("float32"), ds.train_y),
    "np.array": lambda ds: _fit(np.array(ds.train_x), np.array(ds.train_y)),
    "a named frame": lambda ds: _fit(pd.DataFrame(ds.train_x, columns=INPUTS), pd.Series(ds.train_y, name="y")),
    "a slice": lambda ds: _fit(ds.train_x[:120], ds.train_y[:120]),
    "a joblib worker": lambda ds: _in_worker(np.array(ds.train_x), np.array(ds.train_y)),
    "the zoo": lambda ds: _trained_zoo(ds).get_model("m"),
}
TRAINED = {"a slice": 120}
# The data set a road's model is fitted on, where it is not a load of its own: the first run of
# the pipeline whose next run is tested.
FITTED = {"the pipeline's next run": _pipeline_run}


def _refused_count(message):
    return int(message.split(" of the ")[0].rsplit(" ", 1)[-1])


@pytest.mark.parametrize("fit", list(FITS))
@pytest.mark.parametrize("data", list(DATA))
def test_a_new_split_is_refused_naming_the_rows_or_scores_unseen_rows(data, fit, tmp_path):
    ds = FITTED.get(data, lambda: _load(_frame()))()
    model = FITS[fit](ds)
    trained = set(np.asarray(ds.train_idx)[: TRAINED.get(fit)].tolist())
    tested = DATA[data](ds, tmp_path)
    tested.set_random_split(random_state=7)
    seen = len(trained & set(np.asarray(tested.test_idx).tolist()))
    assert seen > len(tested.test_idx) // 10  # the cell holds the fault it is there for
    with pytest.raises(ValueError, match=TRAINED_ON) as refused:
        TestSuite(tested, model).diagnose_accuracy_table()
    assert _refused_count(str(refused.value)) == seen
    # The split the model was fitted on is scored as it comes, on every road.
    tested.set_random_split(random_state=0)
    TestSuite(tested, model).diagnose_accuracy_table()


# Loads the registered data set and the model in a process of its own, splits the data set anew
# and tests the model: prints the refusal (or null) and the new split's test rows, then tests the
# model on the split it was fitted on.
IN_A_NEW_PROCESS = textwrap.dedent("""
    import json, pickle, sys
    from vantor import TestSuite
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import LocalModelZoo

    data_name, model_name, model_file = sys.argv[1:]
    ds = LocalDataSet()
    ds.load_registered_data(data_name)
    if model_file:
        with open(model_file, "rb") as file:
            model = pickle.load(file)
    else:
        model = LocalModelZoo(ds).load_registered_model(model_name)
    ds.set_random_split(random_state=7)
    try:
        TestSuite(ds, model).diagnose_accuracy_table()
        refused = None
    except ValueError as error:
        refused = str(error)
    test_idx = [int(i) for i in ds.test_idx]
    ds.set_random_split(random_state=0)
    TestSuite(ds, model).diagnose_accuracy_table()
    print(json.dumps({"refused": refused, "test_idx": test_idx}))
""")


# A process per cell is slow: this road runs for a fit on the handed-out arrays and on some of
# them, each pickled to a file, and for the zoo's fit, filed in its registry.
@pytest.mark.parametrize("fit, filed", [("train_x", "a pickle file"), ("a slice", "a pickle file"),
                                        ("the zoo", "the zoo's registry")])
def test_a_registered_version_loaded_in_a_new_process_is_refused_naming_the_rows(fit, filed, own_store, tmp_path):
    ds = _load(_frame())
    data_name = f"rows-{next(_registered)}"
    model_name = model_file = ""
    if filed == "the zoo's registry":
        zoo = _trained_zoo(ds)
        ds.register(name=data_name)
        model_name = data_name + "-m"
        zoo.register("m", register_name=model_name)
    else:
        model = FITS[fit](ds)
        ds.register(name=data_name)
        model_file = str(tmp_path / "model.pkl")
        (tmp_path / "model.pkl").write_bytes(pickle.dumps(model))
    trained = set(np.asarray(ds.train_idx)[: TRAINED.get(fit)].tolist())
    # The new process reads the module's temporary store, never the user's.
    env = {**os.environ, "MLFLOW_HOME": str(own_store)}
    ran = subprocess.run([sys.executable, "-c", IN_A_NEW_PROCESS, data_name, model_name, model_file], env=env,
                         capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr
    found = json.loads(ran.stdout.strip().splitlines()[-1])
    seen = len(trained & set(found["test_idx"]))
    assert seen > len(found["test_idx"]) // 10  # the cell holds the fault it is there for
    assert re.search(TRAINED_ON, found["refused"] or "")
    assert _refused_count(found["refused"]) == seen


def test_rows_the_data_repeats_across_its_splits_are_no_sign_of_training_rows():
    # Every row stands twice: a split leaves about a fifth of the test rows beside their twin
    # among the train rows, which a model fitted on the train split was trained on.
    frame = _frame(150)
    ds = _load(pd.concat([frame, frame], ignore_index=True))
    model = _fit(*ds.get_X_y_data("train")[:2])
    other = _load(pd.concat([frame, frame], ignore_index=True))
    twins = other.data.iloc[other.test_idx][INPUTS].merge(other.data.iloc[other.train_idx][INPUTS]).shape[0]
    assert twins > 10
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TestSuite(other, model).diagnose_accuracy_table()


def test_a_few_test_rows_trained_on_are_said_with_their_count():
    ds = _load(_frame(2000))
    model = _fit(*ds.get_X_y_data("train")[:2])
    other = _load(_frame(2000))
    test = np.asarray(other.test_idx).copy()
    train = np.asarray(other.train_idx).copy()
    test[:4], train[:4] = train[:4].copy(), test[:4].copy()  # four training rows trade places
    other.set_train_idx(train)
    other.set_test_idx(test)
    with pytest.warns(UserWarning, match="4 of the 400 rows of the data set's \"test\" split hold the values"):
        TestSuite(other, model).diagnose_accuracy_table()


def test_row_keys_read_the_values_a_model_reads():
    rng = np.random.default_rng(1)
    X = np.column_stack([rng.normal(size=50), rng.integers(0, 9, size=50)])
    keys = array_row_keys(X)
    same = [X.astype("float32"), pd.DataFrame(X, columns=["a", "b"]), np.asfortranarray(X), X.tolist(),
            pd.DataFrame({"a": X[:, 0], "b": X[:, 1].astype(int)})]
    for other in same:
        assert np.array_equal(array_row_keys(other), keys)
    assert np.array_equal(row_keys([X[:, 0], X[:, 1]], 50), keys)
    assert not np.isin(array_row_keys(X[:, ::-1]), keys).any()  # the columns in another order
    # texts, gaps and negative zeros
    mixed = pd.DataFrame({"a": ["u", "v", None], "b": [np.nan, -0.0, 1.0]})
    again = pd.DataFrame({"a": ["u", "v", None], "b": [float("nan"), 0.0, 1.0]})
    assert np.array_equal(array_row_keys(mixed), array_row_keys(again))
    assert len(set(array_row_keys(mixed).tolist())) == 3


def test_row_keys_find_every_training_row_and_few_others_in_two_bytes_a_row():
    rng = np.random.default_rng(2)
    trained = array_row_keys(rng.normal(size=(20_000, 4)))
    held = RowKeys(trained, 4)
    assert held.holds(trained).all()
    others = held.holds(array_row_keys(rng.normal(size=(20_000, 4))))
    assert others.mean() < 3 * held.chance
    assert len(pickle.dumps(held)) < 2 * 20_000
    back = pickle.loads(pickle.dumps(held))
    assert np.array_equal(back.holds(trained[:100]), held.holds(trained[:100]))
    assert not RowKeys(trained[:0], 4).holds(trained[:3]).any()


def _kinds_frame(n=400, seed=4):
    """Columns of every kind a key reads: floats with gaps, infinities and negative zeros, float32,
    ints, bools, nullable ints, texts, categories, dates, numbers and texts held as objects."""
    rng = np.random.default_rng(seed)
    floats = rng.normal(size=n) * 1e3
    floats[::7], floats[1::11], floats[2::13], floats[3] = np.nan, -0.0, np.inf, 1e300
    return pd.DataFrame({"f": floats, "g": rng.normal(size=n), "f32": rng.normal(size=n).astype(np.float32),
                         "i": rng.integers(-9, 9, n), "b": rng.random(n) > 0.5,
                         "ni": pd.array(np.where(rng.random(n) > 0.9, None, rng.integers(0, 3, n)), dtype="Int64"),
                         "t": rng.choice(["a", "b"], n), "c": pd.Categorical(rng.choice(["u", "v"], n)),
                         "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 99, n), unit="D"),
                         "o": np.array([1.5 if k % 3 else "x" for k in range(n)], dtype=object)})


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")  # 1e300 as float32
@pytest.mark.parametrize("names", [["f"], ["f", "g", "f32"], ["f", "i", "b"], ["ni", "t", "c", "d"], ["o", "f"], None])
def test_compiled_row_keys_equal_the_numpy_reference_bit_for_bit(names):
    frame = _kinds_frame()
    names = list(frame.columns) if names is None else names
    columns = [frame[name].to_numpy() for name in names]
    rows = np.random.default_rng(0).integers(0, len(frame), 150)
    reference = _keys_of_words(_words(rows.size, [column[rows] for column in columns]))
    assert np.array_equal(row_keys(columns, rows.size, rows), reference)
    assert np.array_equal(row_keys(columns, len(frame)), _keys_of_words(_words(len(frame), columns)))
    assert np.array_equal(array_row_keys(frame[names]), _keys_of_words(_words(len(frame), columns)))
    numeric = np.flatnonzero(np.arange(len(frame)) % 3)[:50]  # rows whose objects are all numbers
    assert np.array_equal(row_keys([frame["o"].to_numpy()], 50, numeric),
                          _keys_of_words(_words(50, [frame["o"].to_numpy()[numeric]])))


def test_compiled_row_keys_read_strided_arrays_and_refuse_what_they_cannot_read():
    X = np.random.default_rng(3).normal(size=(300, 10))
    for view in (X, np.asfortranarray(X), X[::2, ::3], X[:, :7].astype(np.float32), X[:0]):
        assert np.array_equal(array_row_keys(view), _keys_of_words(_words(len(view), list(view.T))))
    column = X[:, 0]
    with pytest.raises(ValueError, match="every column must have shape"):
        _native.row_keys([column, column[:5]], None, _weights(1))
    with pytest.raises(ValueError, match="rows holds 300, outside 0 .. 300 - 1"):
        _native.row_keys([column], np.array([0, 300]), _weights(1))
    with pytest.raises(ValueError, match="one weight a pair of columns"):
        _native.row_keys([column] * 3, None, _weights(1))
    with pytest.raises(TypeError, match="column 0 must be a 1-D float64, float32 or uint32 array"):
        _native.row_keys([column.astype(np.int64)], None, _weights(1))


def test_row_keys_are_found_as_the_held_codes_hold_them():
    rng = np.random.default_rng(6)
    trained = rng.integers(0, 2**64, 5_000, dtype=np.uint64)
    held = RowKeys(trained, 2)
    sought = np.concatenate([trained[::3], rng.integers(0, 2**64, 5_000, dtype=np.uint64)])
    assert np.array_equal(held.holds(sought), np.isin(held._codes(sought), held._held_codes()))


def test_the_overlap_counts_the_trained_rows_among_any_positions():
    # Against a boolean mask of the training rows: positions repeated, out of range either way,
    # few of many or as many as the data set's, and none.
    from vantor.utils.training_rows import TrainingRows

    rng = np.random.default_rng(5)
    for n_rows in (0, 1, 13, 1000):
        trained = rng.choice(n_rows, size=min(n_rows, max(1, n_rows // 3)), replace=False)
        mask = np.zeros(n_rows, dtype=bool)
        mask[trained] = True
        rows = TrainingRows(dataset=None, positions=trained, n_rows=n_rows)
        for positions in (np.arange(n_rows), rng.integers(-5, n_rows + 5, 3 * n_rows), trained[:1],
                          rng.integers(0, max(n_rows, 1), 2), np.array([], dtype=np.int64), [n_rows, -1],
                          np.arange(n_rows, dtype=np.int32)[::-1]):
            positions = np.asarray(positions, dtype=np.int64)
            inside = positions[(positions >= 0) & (positions < n_rows)]
            assert rows.overlap(positions) == np.count_nonzero(mask[inside]), (n_rows, positions)
