import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import TargetEncoder

import vantor
from vantor.data.preprocessing.binning import NumericalBinning
from vantor.data.preprocessing.encoding import CategoricalEncoding
from vantor.data.preprocessing.imputataion import DataImputation
from vantor.data.preprocessing.scaling import NumericalScaling


@pytest.fixture(scope="module")
def ds():
    """Numerical a (with a gap) and c, categorical b (text, with a gap), numerical target y."""
    rng = np.random.default_rng(3)
    n = 30
    a = rng.normal(size=n) * 3
    a[4] = np.nan
    b = rng.choice(["p", "q", "r"], size=n).astype(object)
    b[6] = None
    frame = pd.DataFrame({"a": a, "b": b, "c": rng.uniform(1, 5, size=n), "y": rng.normal(size=n)})
    data_set = vantor.DataSet(name="steps")
    data_set.load_dataframe(frame)
    data_set.set_target("y")
    data_set.set_train_idx(np.arange(20))
    data_set.set_test_idx(np.arange(20, n))
    return data_set


# --- imputation -------------------------------------------------------------------------------

def test_imputation_defaults(ds):
    step = DataImputation(ds)
    result = step.run()
    assert result.key == "data_preprocess_imputing" and result.data == "steps" and result.value == step.config
    assert result.inputs["features"] is None and list(result.inputs)[-1] == "add_indicators"
    # Every column but the target; the categorical column takes its most frequent value.
    assert list(step.config) == ["a", "b", "c"]
    assert step.all_feature_names_out_ == ["a", "a_missing_nan", "b", "b_missing_nan", "c", "y"]
    pieces = step.transform(ds.data)
    assert list(pieces) == ["a", "b", "c"] and list(pieces["a"].columns) == ["a", "a_missing_nan"]
    assert pieces["a"]["a"].iloc[4] == pytest.approx(np.nanmean(ds.data["a"]))
    assert pieces["b"]["b"].iloc[6] == ds.data["b"].value_counts().sort_index().idxmax()
    assert step.inverse_transform(ds.data) == {}


@pytest.mark.parametrize(
    "kwargs, error, message",
    [({"method": "constant"}, ValueError, "`fill_value` must be specified"),
     ({"method": "mode"}, ValueError, "expected 'mean', 'median', 'most_frequent' or 'constant'"),
     ({"dataset": "nowhere"}, ValueError, "^nowhere not found.$")],
)
def test_imputation_failures_leave_the_step_unfitted(ds, kwargs, error, message):
    step = DataImputation(ds)
    with pytest.raises(error, match=message):
        step.run(**kwargs)
    assert step.fitted_ is False


# --- scaling ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "method, forward",
    [("standardize", lambda x: (x - x.mean()) / x.std()),
     ("minmax", lambda x: (x - x.min()) / (x.max() - x.min())),
     ("log1p", np.log1p),
     ("square", np.square)],
)
def test_scaling_methods_map_and_map_back(ds, method, forward):
    step = NumericalScaling(ds)
    step.run(features=["c", "a", "zz"], method=method)
    assert list(step.config) == ["a", "c"] and step.all_feature_names_out_ == ds.all_feature_names
    pieces = step.transform(ds.data)
    np.testing.assert_allclose(pieces["c"]["c"], forward(ds.data["c"].to_numpy()))
    back = step.inverse_transform(pd.concat([pieces["a"], ds.data[["b"]], pieces["c"], ds.data[["y"]]], axis=1))
    np.testing.assert_allclose(back["c"]["c"], ds.data["c"])


def test_scaling_edges(ds):
    step = NumericalScaling(ds)
    step.run(method="quantile", n_quantiles=10)
    assert list(step.config) == ["a", "c"]  # the numerical target is left alone
    assert step.transform(ds.data)["c"]["c"].between(0, 1).all()
    step.run(features="c", method="square")
    assert NumericalScaling._trans_feature_names_out(None, ["c"]) == ["c"]
    frame = ds.data.assign(c=4.0)
    assert step.inverse_transform(frame)["c"]["c"].iloc[0] == 2.0
    wrong = NumericalScaling(ds)
    with pytest.raises(ValueError, match="'method' should be one of"):
        wrong.run(method="MinMax")
    assert wrong.fitted_ is False
    wrong.run(method="MinMax", features=[])
    assert wrong.fitted_ and wrong.config == {}


# --- binning ----------------------------------------------------------------------------------

def _binning_set(values):
    data_set = vantor.DataSet()
    data_set.load_dataframe(pd.DataFrame({"x": values, "y": np.arange(len(values), dtype=float) * 0.37}))
    data_set.set_target("y")
    data_set.set_feature_type("x", "numerical")  # few distinct values read as categories
    return data_set


@pytest.mark.parametrize(
    "values, method, bins, edges, numbers, centres",
    [([0.0] * 5 + [1.0] * 5, "quantile", 10, [0, 0.5, 1], [0] * 5 + [1] * 5, [0.25] * 5 + [0.75] * 5),
     ([2.0] * 12, "uniform", 4, [2.0] * 5, [3] * 12, [2.0] * 12),
     ([2.0] * 12, "quantile", 4, [2.0], [0] * 12, [2.0] * 12),
     (list(np.linspace(0, 1, 12)), "precompute", {"x": [0.9, 0.1, 0.5]}, [0.1, 0.5, 0.9],
      [0] * 6 + [1] * 6, [0.3] * 6 + [0.7] * 6),
     (list(np.linspace(0, 1, 12)), "precompute", {}, [0.0, 1.0], [0] * 12, [0.5] * 12)],
)
def test_binning_edges_and_centres(values, method, bins, edges, numbers, centres):
    data_set = _binning_set(values)
    step = NumericalBinning(data_set)
    step.run(method=method, bins=bins)
    assert list(step.config) == ["x"]  # the numerical target is not binned
    np.testing.assert_allclose(step.config["x"]["bins"], edges)
    binned = step.transform(data_set.data)["x"]
    assert binned["x"].dtype == np.int64
    np.testing.assert_array_equal(binned["x"], numbers)
    np.testing.assert_allclose(step.inverse_transform(binned.assign(y=0.0))["x"]["x"], centres)


def test_binning_refuses_columns_that_are_not_numerical(ds):
    step = NumericalBinning(ds)
    with pytest.raises(ValueError, match=r"Only numerical columns can be binned; \['b'\] is not numerical"):
        step.run(features=["a", "b"])
    result = step.run(features="a", dataset="train", bins=4)
    assert result.inputs == {"features": "a", "dataset": "train", "method": "uniform", "bins": 4}
    train = ds.data["a"].iloc[:20]
    np.testing.assert_allclose(step.config["a"]["bins"], np.linspace(train.min(), train.max(), 5))


def test_binning_only_names_that_are_no_columns_bins_nothing():
    frame = pd.DataFrame({"a": np.linspace(0, 1, 12), "c": ["p", "q"] * 6, "y": np.arange(12.0)})
    data_set = vantor.DataSet()
    data_set.load_dataframe(frame)
    data_set.set_target("y")
    # "c" is gone once one-hot encoded; "zzz" never was a column.
    data_set.encode_categorical(["c"], method="onehot")
    data_set.bin_numerical(["c", "zzz"])
    data_set.preprocess()
    assert list(data_set.data.columns) == ["a", "c_q", "y"]
    pd.testing.assert_series_equal(data_set.data["a"], frame["a"])


# --- encoding ---------------------------------------------------------------------------------

def test_ordinal_and_onehot_encodings(ds):
    step = CategoricalEncoding(ds)
    step.run()
    assert list(step.config) == ["b"]
    new = ds.data.iloc[:3].assign(b=["q", "unseen", None])
    codes = step.transform(new)["b"]["b"]
    assert list(codes[:2]) == [1.0, -1.0]
    back = step.inverse_transform(new.assign(b=[1.0, -1.0, 0.0]))["b"]["b"]
    assert back.iloc[0] == "q" and pd.isna(back.iloc[1]) and back.iloc[2] == "p"

    step.run(method="onehot", features="b")
    # The missing text is named as the frame holds it: None in an object column, NaN in pandas 3's str.
    assert step.all_feature_names_out_ == ["a", "b_q", "b_r", f"b_{ds.data['b'][6]}", "c", "y"]
    rows = step.transform(ds.data.iloc[:2].assign(b=["r", "q"]))["b"]
    np.testing.assert_array_equal(rows.to_numpy(), [[0, 1, 0], [1, 0, 0]])
    assert list(step.inverse_transform(rows.assign(a=0, c=0, y=0))["b"]["b"]) == ["r", "q"]
    # An unseen category would be coded as the dropped first one ("p"): refused, not hidden.
    with pytest.raises(ValueError, match=r"^Column 'b' holds categories its one-hot encoding never saw: \['unseen'\]; "
                                         r"their rows would read as the dropped first category 'p'\. Fit the "):
        step.transform(ds.data.iloc[:2].assign(b=["r", "unseen"]))


def test_numeric_categories_and_a_single_category():
    data_set = vantor.DataSet()
    data_set.load_dataframe(pd.DataFrame({"k": [1, 2, 3, 1, 2, 3] * 2, "one": ["s"] * 12, "y": np.arange(12.0)}))
    step = CategoricalEncoding(data_set)
    step.run(method="onehot")
    assert step.config["k"]["feature_names_out"] == ["k_2.0", "k_3.0"]
    assert step.config["one"]["feature_names_out"] == [] and "one" not in step.all_feature_names_out_


def test_target_encoding_learns_from_the_train_rows_only(ds):
    step = CategoricalEncoding(ds)
    step.run(method="target", dataset="train")
    train = ds.data.iloc[:20]
    peer = TargetEncoder().fit(train[["b"]].astype(object), train["y"])
    np.testing.assert_allclose(step.transform(ds.data)["b"]["b"], peer.transform(ds.data[["b"]]).ravel())
    with pytest.raises(ValueError, match="cannot be turned back"):
        step.inverse_transform(step.transform(ds.data)["b"].assign(a=0, c=0, y=0))


@pytest.mark.parametrize(
    "kwargs, message",
    [({"features": ["b", "y"]}, "^target feature overlap with features.$"),
     ({"target": "y", "features": "y"}, "^target feature overlap with features.$")],
)
def test_target_encoding_errors(ds, kwargs, message):
    with pytest.raises(ValueError, match=message):
        CategoricalEncoding(ds).run(method="target", **kwargs)


def test_target_encoding_of_a_text_target_and_without_target():
    data_set = vantor.DataSet()
    data_set.load_dataframe(pd.DataFrame({"g": list("uvwuvw") * 3, "t": list("aabbab") * 3}))
    data_set.set_target(None)
    with pytest.raises(ValueError, match="^target feature not specified.$"):
        CategoricalEncoding(data_set).run(method="target")
    data_set.set_target("t")
    step = CategoricalEncoding(data_set)
    step.run(method="target")  # the categorical target is not among the defaults
    assert list(step.config) == ["g"]
    with pytest.raises(ValueError, match="'method' should be one of 'ordinal', 'onehot', 'target'"):
        CategoricalEncoding(data_set).run(method="binary")
