import dill
import numpy as np
import pandas as pd
import pytest
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import MinMaxScaler, OneHotEncoder

import vantor
from vantor.data.preprocessing.base import Preprocessing
from vantor.exceptions import DatasetNotSplitted

N = 40


def _frame():
    rng = np.random.default_rng(0)
    a = rng.normal(size=N)
    a[[1, 5]] = np.nan
    b = rng.uniform(size=N) * 10
    b[[2, 7, 9]] = np.nan
    return pd.DataFrame({
        "a": a, "b": b, "g": rng.choice(["u", "v", "w"], size=N), "t": rng.choice(["yes", "no"], size=N),
    })


def _data_set(frame=None, target="t"):
    ds = vantor.DataSet()
    ds.load_dataframe(_frame() if frame is None else frame)
    if target is not None:
        ds.set_target(target)
    return ds


def test_queueing_records_the_call_and_changes_nothing():
    ds = _data_set()
    meta, data = ds.meta_info.to_dict(), ds._data
    ds.impute_missing()
    ds.bin_numerical()
    ds.encode_categorical()
    pending = ds.get_preprocessor().get_status()["pending_steps"]
    assert [s["name"] for s in pending] == ["impute_missing", "numerical_binning", "categorical_encoding"]
    kwargs = pending[0]["kwargs"]
    assert list(kwargs) == ["features", "dataset", "method", "fill_value", "missing_values", "special_values",
                            "add_indicators"]
    assert kwargs["dataset"] == "main" and kwargs["method"] == "mean" and np.isnan(kwargs["missing_values"])
    assert kwargs["add_indicators"] is True and kwargs["features"] is kwargs["fill_value"] is None
    assert kwargs["special_values"] is None and pending[0]["test_obj"].fitted_ is False
    assert ds._data is data and ds.meta_info.to_dict() == meta


@pytest.fixture(scope="module")
def processed():
    """Numerical a, b with gaps, text g and a text target, imputed, min-max scaled and one-hot
    encoded, beside the same column transformer."""
    frame = _frame()
    ds = _data_set(frame)
    ds.impute_missing(add_indicators=False)
    ds.scale_numerical()
    ds.encode_categorical(method="onehot")
    ds.preprocess()
    peer = ColumnTransformer([
        ("num", make_pipeline(SimpleImputer(), MinMaxScaler()), ["a", "b"]),
        ("cat", OneHotEncoder(drop="first", handle_unknown="ignore"), ["g"]),
    ], sparse_threshold=0).fit(frame)
    return frame, ds, peer


def test_the_queue_matches_the_column_transformer(processed):
    frame, ds, peer = processed
    assert ds.all_feature_names == ["a", "b", "g_v", "g_w", "t"]
    np.testing.assert_allclose(ds.data[["a", "b", "g_v", "g_w"]].to_numpy(float), peer.transform(frame))
    # The target keeps its values and its role; the steps' defaults leave it alone.
    assert list(ds.data["t"]) == list(frame["t"]) and ds.target_feature_name == "t"
    new = frame.iloc[:6].copy()
    new.loc[1, "a"] = 100.0
    replayed = ds.transform(new)
    np.testing.assert_allclose(replayed[["a", "b", "g_v", "g_w"]].to_numpy(float), peer.transform(new))
    # Where the peer codes an unseen category as the dropped first one, the queue refuses it.
    new.loc[0, "g"] = "unseen"
    with pytest.raises(ValueError, match=r"'g' holds categories its one-hot encoding never saw: \['unseen'\]"):
        ds.transform(new)


def test_inverse_transform_restores_the_raw_columns(processed):
    frame, ds, _ = processed
    restored = ds.inverse_transform(ds.data)
    assert list(restored.columns) == ["a", "b", "g", "t"]
    present = frame["a"].notna()
    np.testing.assert_allclose(restored["a"][present], frame["a"][present])
    np.testing.assert_allclose(restored["a"][~present], frame["a"].mean())
    np.testing.assert_allclose(restored["b"].dropna(), restored["b"])
    assert list(restored["g"]) == list(frame["g"]) and list(restored["t"]) == list(frame["t"])


def test_the_rebuild_retypes_columns_and_keeps_roles(processed):
    _, ds, _ = processed
    features = ds.meta_info.features_to_dict()
    assert [f["id"] for f in features.values()] == [0, 1, 2, 3, 4]
    assert ds.all_feature_types == ["numerical", "numerical", "categorical", "categorical", "categorical"]
    assert features["t"]["target"] and not features["g_v"]["target"] and features["g_v"]["active"]
    # An unsplit data set stays unsplit.
    assert not ds.is_splitted() and ds.raw_train_idx is None


def test_one_step_replaces_a_column_in_place():
    class Split:
        fitted_ = True

        def transform(self, data):
            return {"B": pd.DataFrame({"B_1": data["B"] * 2, "B_2": data["B"] * 3}), "zz": pd.DataFrame()}

    data = pd.DataFrame({"A": [1, 2], "B": [3, 4], "C": [5, 6]}, index=[7, 9])
    out = Preprocessing.preprocess_one_step(data, {"name": "x", "test_obj": Split(), "kwargs": {}})
    assert list(out.columns) == ["A", "B_1", "B_2", "C"] and list(out.index) == [0, 1]
    assert out.to_dict("list") == {"A": [1, 2], "B_1": [6, 8], "B_2": [9, 12], "C": [5, 6]}
    assert list(data.columns) == ["A", "B", "C"]


@pytest.fixture
def binned():
    values = [-5, 0, 0.99, 1, 2.5, 3, 7, np.nan]
    frame = pd.DataFrame({"x": values, "w": np.arange(8.0) * 1.5, "y": np.arange(8.0)})
    ds = _data_set(frame, target="y")
    ds.bin_numerical(features="x", method="precompute", bins={"x": [0, 1, 2, 3]})
    ds.preprocess()
    return ds


def test_binning_through_the_queue(binned):
    np.testing.assert_array_equal(binned.data["x"], [0, 0, 0, 1, 2, 2, 2, np.nan])
    np.testing.assert_array_equal(binned.data["w"], np.arange(8.0) * 1.5)
    restored = binned.inverse_transform(binned.data)
    np.testing.assert_array_equal(restored["x"], [0.5, 0.5, 0.5, 1.5, 2.5, 2.5, 2.5, np.nan])


def test_a_failing_step_stays_first_in_the_queue(binned):
    data, meta = binned.data.copy(), binned.meta_info
    binned.scale_numerical(method="MinMax")
    binned.impute_missing()
    with pytest.raises(ValueError, match="'method' should be one of 'standardize'"):
        binned.preprocess()
    status = binned.get_preprocessor().get_status()
    assert [s["name"] for s in status["pending_steps"]] == ["scale_numerical", "impute_missing"]
    assert [s["name"] for s in status["executed_steps"]] == ["numerical_binning"]
    pd.testing.assert_frame_equal(binned.data, data)
    assert binned.meta_info is meta


def test_save_load_replays_alike_and_reset_restores_the_meta_information(binned, tmp_path):
    queue = binned.get_preprocessor()
    path = tmp_path / "queue.pkl"
    path.write_bytes(b"old")
    queue.save(path)
    with open(path, "rb") as handle:
        stored = dill.load(handle)
    # The file holds fitted state, not the data set with its tracking client.
    assert stored["executed_steps"][0]["test_obj"].dataset is None
    assert not list(tmp_path.glob(".*"))

    other = Preprocessing(binned)
    other.load(path)
    assert other.get_status()["executed_steps"][0]["test_obj"].dataset is binned
    pd.testing.assert_frame_equal(other.transform(binned.raw_data), binned.data)
    pd.testing.assert_frame_equal(other.inverse_transform(binned.data), queue.inverse_transform(binned.data))

    raw_meta = queue.get_status()["raw_meta_info"]
    binned.set_inactive_features(["w"])
    binned.reset_preprocess()
    assert binned.meta_info is raw_meta and binned._data is binned._raw_data
    assert queue.get_status()["executed_steps"] == [] and queue.get_status()["raw_meta_info"] is raw_meta


def test_a_second_batch_replays_the_executed_steps():
    once = _data_set()
    once.impute_missing(add_indicators=False)
    once.scale_numerical(method="standardize")
    once.preprocess()

    twice = _data_set()
    twice.impute_missing()
    twice.preprocess()
    raw_meta = twice.get_preprocessor().get_status()["raw_meta_info"]
    twice.scale_numerical(method="standardize", features=["a", "b"])
    twice.preprocess()
    assert twice.get_preprocessor().get_status()["raw_meta_info"] is raw_meta
    assert twice.all_feature_names == ["a", "a_missing_nan", "b", "b_missing_nan", "g", "t"]
    pd.testing.assert_frame_equal(twice.data[["a", "b", "g", "t"]], once.data)


def test_train_steps_fit_on_the_active_train_rows():
    frame = pd.DataFrame({"x": np.arange(20.0), "y": np.arange(20.0) % 2})
    ds = _data_set(frame, target="y")
    ds.scale_numerical(dataset="train")
    with pytest.raises(DatasetNotSplitted):
        ds.preprocess()
    assert ds.get_preprocessor().get_status()["pending_steps"][0]["name"] == "scale_numerical"
    ds.set_train_idx(np.arange(10))
    ds.set_test_idx(np.arange(10, 20))
    ds.set_inactive_samples("train", [9])
    ds.preprocess()
    # Fitted on 0 .. 8: the inactive train row and the test rows lie above the range.
    np.testing.assert_allclose(ds.data["x"], np.arange(20.0) / 8)
    assert list(ds.data["y"]) == list(frame["y"])


def test_extra_splits_follow_the_main_frame():
    ds = _data_set()
    ds.set_raw_extra_data("oot", _frame().iloc[:5])
    ds.impute_missing()
    ds.encode_categorical(method="onehot")
    ds.preprocess()
    assert list(ds.extra_data["oot"].columns) == ds.all_feature_names
    pd.testing.assert_frame_equal(ds.extra_data["oot"], ds.data.iloc[:5])


def test_a_registered_data_set_brings_its_queue_back(processed):
    frame, ds, _ = processed
    ds.register(name="queued", override=True)
    back = vantor.DataSet(experiment_name="queue-back")
    back.load_registered_data("queued")
    executed = back.get_preprocessor().get_status()["executed_steps"]
    assert [s["name"] for s in executed] == ["impute_missing", "scale_numerical", "categorical_encoding"]
    assert all(s["test_obj"].dataset is back for s in executed)
    pd.testing.assert_frame_equal(back.transform(frame), ds.data)


def test_a_loaded_state_replays_on_a_fresh_data_set(processed, tmp_path):
    frame, ds, _ = processed
    ds.get_preprocessor().save(tmp_path / "state.pkl")
    fresh = _data_set(frame)
    fresh.load_preprocessing(tmp_path / "state.pkl")
    fresh.preprocess()
    assert fresh.all_feature_names == ds.all_feature_names and fresh.target_feature_name == "t"
    pd.testing.assert_frame_equal(fresh.data, ds.data)


def _penguin_like():
    """Text categories, a year of three values (typed categorical by its values) and a target."""
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"species": rng.choice(["Adelie", "Gentoo"], N), "island": rng.choice(["Biscoe", "Dream"], N),
                          "year": rng.choice([2007, 2008, 2009], N), "mass": rng.normal(4000, 500, N),
                          "sex": rng.choice(["male", "female"], N)})
    ds = _data_set(frame, target="sex")
    assert ds.meta_info.get_feature("year").type == "categorical"
    return ds


def test_a_type_set_by_hand_survives_the_steps_before_it_is_read():
    ds = _penguin_like()
    ds.set_feature_type("year", "numerical")
    ds.encode_categorical(["species", "island"], method="onehot")
    ds.bin_numerical("year", method="uniform", bins=2)
    ds.preprocess()
    assert ds.meta_info.get_feature("year").type == "numerical"
    assert set(ds.data["year"].unique()) <= {0, 1} and "species" not in ds.data.columns
    assert ds.meta_info.get_feature("mass").type == "numerical"


def test_a_failed_run_leaves_the_data_set_as_it_was():
    ds = _penguin_like()
    data, meta = ds._data, ds.meta_info
    ds.encode_categorical(["species", "island"], method="onehot")
    ds.bin_numerical("year")  # categorical by its values: refused, after the encoding has run
    with pytest.raises(ValueError, match=r"Only numerical columns can be binned; \['year'\] is not numerical"):
        ds.preprocess()
    assert ds._data is data and ds.meta_info is meta
    status = ds.get_preprocessor().get_status()
    assert [s["name"] for s in status["pending_steps"]] == ["categorical_encoding", "numerical_binning"]
    assert status["executed_steps"] == []
    # Mended, the same queue runs whole, the encoding fitted afresh.
    ds.set_feature_type("year", "numerical")
    ds.preprocess()
    assert [s["name"] for s in ds.get_preprocessor().get_status()["executed_steps"]] == [
        "categorical_encoding", "numerical_binning"]
    assert "species" not in ds.data.columns and "year" in ds.data.columns


# Steps refused before they change anything: what they are given, and the words naming it.
REFUSED_STEPS = [
    ("one-hot level beside a column of its name",
     lambda ds: ds.encode_categorical(["g"], method="onehot"),
     r"two columns the name 'g_v', the column 'g_v' the encoding of 'g' makes and the data set's column 'g_v'.*"
     r"rename the data set's column 'g_v'.*or leave 'g' out of the encoding"),
    ("one-hot levels of two columns alike",
     lambda ds: ds.encode_categorical(["k", "k_b"], method="onehot"),
     r"two columns the name 'k_b_c', the column 'k_b_c' the encoding of 'k' makes and the column 'k_b_c' the "
     r"encoding of 'k_b' makes.*leave 'k' or 'k_b' out of the encoding"),
    ("median of a mixed column",
     lambda ds: ds.impute_missing(["a", "m"], method="median"),
     r"The column 'm' is 'mixed' and holds texts: the 'median' imputation takes numbers\. Impute it with "
     r"method='most_frequent' or method='constant'"),
]


@pytest.mark.parametrize("step", [case[1:] for case in REFUSED_STEPS], ids=[case[0] for case in REFUSED_STEPS])
def test_a_step_whose_columns_would_be_lost_or_cannot_be_averaged_is_refused_naming_them(step):
    queue, message = step
    frame = _frame().assign(g_v=["x", "y"] * (N // 2), m=(["1", "2", "x", None] * N)[:N],
                            k=["a", "b_c"] * (N // 2), k_b=["a", "c"] * (N // 2))
    ds = _data_set(frame)
    data, meta = ds._data, ds.meta_info
    queue(ds)
    with pytest.raises(ValueError, match=message):
        ds.preprocess()
    assert ds._data is data and ds.meta_info is meta
    assert ds.get_preprocessor().get_status()["executed_steps"] == []
