import importlib
import sys
import types

import numpy as np
import pandas as pd
import pytest

from vantor.testsuite.utils.slicing_utils import get_data_info, get_slicing_bins

N = 12


def test_default_names_and_uniform_edges():
    bins_dict, density = get_slicing_bins(np.arange(10.0)[:, None], bins=3)
    assert list(bins_dict) == ["X0"]
    np.testing.assert_array_equal(bins_dict["X0"], [0, 3, 6, 9])
    np.testing.assert_array_equal(density["X0"], [3, 3, 4])

    bins_dict, _ = get_slicing_bins(np.random.default_rng(0).normal(size=(5, 3)))
    assert list(bins_dict) == ["X0", "X1", "X2"] and all(len(e) == 11 for e in bins_dict.values())


@pytest.mark.parametrize(
    "method, edges, density",
    [("uniform", [5.0] * 11, [0] * 9 + [N]), ("quantile", [5.0], [N])],
)
def test_constant_column(method, edges, density):
    bins_dict, density_dict = get_slicing_bins(np.full((N, 1), 5.0), method=method, bins=10)
    np.testing.assert_array_equal(bins_dict["X0"], edges)
    np.testing.assert_array_equal(density_dict["X0"], density)


def test_quantile_edges_are_deduplicated():
    column = np.r_[np.zeros(8), 1.0, 2.0][:, None]
    bins_dict, density = get_slicing_bins(column, method="quantile", bins=4)
    np.testing.assert_allclose(bins_dict["X0"], np.unique(np.quantile(column, [0, 0.25, 0.5, 0.75, 1])))
    assert density["X0"].sum() == 10


def test_missing_numbers_are_ignored_by_edges_and_counted_in_the_last_bin():
    column = np.array([0.0, 1.0, np.nan, 2.0, 4.0])[:, None]
    for method in ("uniform", "quantile"):
        bins_dict, density = get_slicing_bins(column, method=method, bins=2)
        assert bins_dict["X0"][0] == 0 and bins_dict["X0"][-1] == 4
        assert density["X0"].sum() == 5
    bins_dict, density = get_slicing_bins(column, method="uniform", bins=2)
    np.testing.assert_array_equal(density["X0"], [2, 3])


def test_precompute():
    X = np.array([[-1.0, "a"], [5.0, "a"], [12.0, "c"], [7.0, "a"]], dtype=object)
    bins = {"num": [0, 10, 5, 10], "cat": ["b", "a", "z"]}
    bins_dict, density = get_slicing_bins(X, feature_names=["num", "cat"], feature_types=["numerical", "categorical"],
                                          method="precompute", bins=bins)
    np.testing.assert_array_equal(bins_dict["num"], [0.0, 5.0, 10.0])
    assert bins_dict["num"].dtype == np.float64
    # -1 counts below 5, 12 counts above 5: only the inner edge assigns rows.
    np.testing.assert_array_equal(density["num"], [1, 3])
    assert list(bins_dict["cat"]) == ["a", "b", "z"]
    assert list(density["cat"].items()) == [("b", 0), ("a", 3), ("z", 0)]

    # Trailing empty bins are not represented; features not listed get [min, max].
    X = np.c_[np.full(4, 3.0), np.arange(4.0)]
    bins_dict, density = get_slicing_bins(X, method="precompute", bins={"X0": [0, 10, 20, 30]})
    np.testing.assert_array_equal(density["X0"], [4])
    np.testing.assert_array_equal(bins_dict["X1"], [0.0, 3.0])


def test_categorical_and_mixed_features():
    X = np.array([["b", 1], ["a", 2], ["b", 3]], dtype=object)
    for method in ("uniform", "quantile", "precompute"):
        bins_dict, density = get_slicing_bins(X, feature_names=["c", "m"], feature_types=["categorical", "mixed"],
                                              method=method, bins={} if method == "precompute" else 10)
        assert list(bins_dict) == ["c"] and list(density) == ["c"]
        assert list(bins_dict["c"]) == ["a", "b"]
        np.testing.assert_array_equal(density["c"], [1, 2])


def test_missing_values_are_no_category():
    X = np.array([["b", 1.0], [None, np.nan], ["a", 2.0], [np.nan, 1.0]], dtype=object)
    names, types_ = ["t", "k"], ["categorical", "categorical"]
    for method, bins in (("uniform", 10), ("precompute", {"k": [2.0, np.nan, 1.0]})):
        bins_dict, density = get_slicing_bins(X, feature_names=names, feature_types=types_, method=method, bins=bins)
        assert list(bins_dict["t"]) == ["a", "b"] and list(density["t"]) == [1, 1]
        assert list(bins_dict["k"]) == [1.0, 2.0]
    assert density["k"] == {2.0: 1, 1.0: 2}


def test_date_edges():
    dates = pd.to_datetime(["2021-01-01", "2021-01-03", None, "2021-01-05"])
    X = np.array(dates.astype(object))[:, None]
    bins_dict, density = get_slicing_bins(X, feature_types=["date"], bins=2)
    assert bins_dict["X0"].dtype == np.dtype("datetime64[ns]")
    assert list(pd.to_datetime(bins_dict["X0"]).strftime("%Y-%m-%d")) == ["2021-01-01", "2021-01-03", "2021-01-05"]
    # The missing date falls in the first bin.
    np.testing.assert_array_equal(density["X0"], [2, 2])

    bins_dict, _ = get_slicing_bins(X, feature_types=["date"], method="quantile", bins=4)
    assert len(bins_dict["X0"]) == 5 and bins_dict["X0"][0] == np.datetime64("2021-01-01")

    bins_dict, density = get_slicing_bins(X, feature_types=["date"], method="precompute",
                                          bins={"X0": ["2021-01-01", "2021-01-04", "2021-02-01"]})
    assert bins_dict["X0"][1] == np.datetime64("2021-01-04")
    np.testing.assert_array_equal(density["X0"], [3, 1])


@pytest.mark.parametrize("method", ["Uniform", "quantiles", ""])
def test_unknown_method(method):
    with pytest.raises(ValueError, match=r"^'method' should be one of 'uniform', 'quantile', 'auto-xgb1' or "
                                         r"'precompute'\.$"):
        get_slicing_bins(np.zeros((3, 1)), method=method)


# --- "auto-xgb1" --------------------------------------------------------------------------------

def _standin_unwrapper_module():
    """Main effects read from the fitted booster's split table, in the form the unwrapper gives."""

    class InterpretEnsembleTree:
        def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001,
                     sample_size=1000):
            self.model, self.feature_names = model, list(feature_names)

        def fit(self, X):
            trees = self.model.get_booster().trees_to_dataframe()
            trees = trees[trees["Feature"] != "Leaf"]
            main = {}
            for i, name in enumerate(self.feature_names):
                thresholds = np.unique(trees.loc[trees["Feature"] == "f%d" % i, "Split"].to_numpy())
                if thresholds.size:
                    main[name] = {"fidx": [i], "splits": [np.r_[-np.inf, thresholds, np.inf]]}
            self.effects_ = {"main_effect": main} if main else {}
            self.intercept_ = 0.0
            return self

        def _predict_effect(self, fidx, X):
            raise NotImplementedError

    module = types.ModuleType("vantor.testsuite.interpret.fanova.tree_ensemble")
    module.InterpretEnsembleTree = InterpretEnsembleTree
    return module


@pytest.fixture(scope="module")
def unwrapper():
    """The tree-ensemble unwrapper, or a stand-in reading the booster's splits while it is not built."""
    name = "vantor.testsuite.interpret.fanova.tree_ensemble"
    try:
        importlib.import_module(name)
        yield
        return
    except ImportError:
        pass
    sys.modules[name] = _standin_unwrapper_module()
    yield
    del sys.modules[name]


def _steps():
    x0 = np.arange(20.0)
    x1 = np.arange(20.0) % 2
    return np.c_[x0, x1], np.where(x0 >= 10, -5.0, 0.0)


def test_auto_xgb1_reads_the_split_thresholds(unwrapper):
    X, residuals = _steps()
    bins_dict, density = get_slicing_bins(X, residuals=residuals, method="auto-xgb1", bins=32, n_estimators=3)
    edges = bins_dict["X0"]
    assert len(edges) == 3 and edges[0] == 0 and edges[-1] == 19 and 9 < edges[1] <= 10
    np.testing.assert_array_equal(density["X0"], [10, 10])
    # Never split on: the column's two extremes, each counted once.
    np.testing.assert_array_equal(bins_dict["X1"], [0.0, 1.0])
    np.testing.assert_array_equal(density["X1"], [1, 1])


def test_auto_xgb1_date_split_gets_even_date_edges(unwrapper):
    X, residuals = _steps()
    stamps = pd.Timestamp("2021-01-01").value + X[:, 0] * 86_400e9
    X = np.c_[stamps, X[:, 1]]
    types_ = ["date", "numerical"]
    bins_dict, _ = get_slicing_bins(X, residuals=residuals, feature_types=types_, method="auto-xgb1", bins=4,
                                    n_estimators=2)
    expected, _ = get_slicing_bins(X, feature_types=types_, method="uniform", bins=4)
    np.testing.assert_array_equal(bins_dict["X0"], expected["X0"])


def test_auto_xgb1_without_any_split(unwrapper):
    X, _ = _steps()
    with pytest.raises(ValueError, match=r"^Got a runtime error for 'auto-xgb1', please try other two methods\.$"):
        get_slicing_bins(X, residuals=np.ones(20), method="auto-xgb1", n_estimators=2)


# --- data info ----------------------------------------------------------------------------------

def _record(features, ids, weak, dataset="test"):
    keys = {"Feature": features} if isinstance(features, str) else {"Feature1": features[0], "Feature2": features[1]}
    return {**keys, "Sample_ID": np.array(ids, dtype=int), "Sample_Dataset": dataset, "Weak": weak}


def test_get_data_info_per_feature():
    records = [
        _record("b", [3, 1], True), _record("b", [], True), _record("b", [0, 2], False),
        _record("a", [5], False), _record("a", [7], False, dataset="train"),
    ]
    info = get_data_info(records)
    assert list(info) == ["a", "b"]
    assert info["b"] == {"dataset1": "test", "dataset2": "test", "sample_idx1": [3, 1], "sample_idx2": [0, 2],
                         "name1": "Weak Segments", "name2": "Remaining"}
    # "train" rows are left out: "test" is the first name.
    assert info["a"]["sample_idx1"] == [] and info["a"]["sample_idx2"] == [5]


def test_get_data_info_of_pairs():
    info = get_data_info([_record(("x", "y"), [0], True), _record(("x", "y"), [1, 2], True)])
    assert list(info) == [("x", "y")] and info[("x", "y")]["sample_idx1"] == [0, 1, 2]
    assert info[("x", "y")]["sample_idx2"] == []
