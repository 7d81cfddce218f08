import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from vantor.data.base import DataSetBase
from vantor.data.meta_info import positions_without
from vantor.data.utils.loading import BUILTIN_DATASETS, load_builtin_data
from vantor.exceptions import EmptyDataset

pytestmark = pytest.mark.pandas3


@pytest.fixture
def ten():
    """Ten rows: a numerical input, a text input, a weight and a numerical target."""
    ds = DataSetBase()
    ds.load_dataframe(
        pd.DataFrame(
            {
                "a": np.arange(10) * 1.0,
                "b": list("pqrstuvwxy"),
                "w": np.linspace(1, 2, 10),
                "y": np.arange(10) * 10.0,
            }
        )
    )
    return ds


class TestStorageAndLoading:
    def test_fresh_data_set(self):
        ds = DataSetBase()
        assert (ds.name, ds._experiment_name) == ("dataset", "vantor_dataset")
        assert ds.raw_data is None and ds.data is None and ds.to_df() is None
        assert not ds.is_built_in() and ds._repr_html_() is None
        for read in (lambda: ds.meta_info, lambda: ds.shape, lambda: ds.feature_names, lambda: ds.x):
            with pytest.raises(EmptyDataset, match="load data first"):
                read()

    def test_frame_gets_positions_and_text_labels(self):
        frame = pd.DataFrame({0: [1.0, 2.0, 3.0], 1: [4.0, 5.0, 6.0]}, index=[10, 20, 30])
        ds = DataSetBase()
        ds.load_dataframe(frame)
        assert ds.raw_data.index.tolist() == [0, 1, 2] and ds.raw_data.columns.tolist() == ["0", "1"]
        assert frame.index.tolist() == [10, 20, 30] and frame.columns.tolist() == [0, 1]
        assert ds._data is ds._raw_data and "<table" in ds._repr_html_()

    def test_array_columns_and_layers(self):
        ds = DataSetBase()
        ds.load_dataframe(np.random.default_rng(0).normal(size=(100, 3)))
        assert ds.all_feature_names == ["X1", "X2", "X3"] and ds.shape == (100, 3)
        other = ds.data.copy()
        ds._set_data(data=other)
        assert ds._data is other and ds.to_df(raw_data=1).equals(ds.raw_data)
        ds._set_data()
        assert ds._data is ds._raw_data

    @pytest.mark.parametrize("bad", [[1, 2], pd.Series([1, 2])])
    def test_bad_data_is_refused(self, ten, bad):
        meta = ten.meta_info
        with pytest.raises(TypeError, match=r"^No valid format detected for data \(pd.DataFrame or np.ndarray\).$"):
            ten.load_dataframe(bad)
        assert ten.data is None and ten.meta_info is meta

    def test_one_dimensional_array_is_refused(self):
        with pytest.raises(ValueError, match="two-dimensional"):
            DataSetBase().load_dataframe(np.arange(3))

    def test_new_data_discards_roles_and_split(self, ten):
        ten.set_target("a")
        ten.set_random_split()
        ten.load_dataframe(pd.DataFrame({"p": [1.0, 2.0], "q": ["u", "v"]}))
        assert ten.target_feature_name == "q" and ten.task_type == "Classification"
        assert ten.raw_train_idx is None and ten.random_state is None

    @pytest.mark.parametrize("name", BUILTIN_DATASETS)
    def test_builtin_sets_have_their_target_last(self, name):
        frame = load_builtin_data(name)
        ds = DataSetBase()
        ds.load(name)
        assert ds.name == name and ds.is_built_in() and ds.meta_info.name == "dataset"
        assert ds.target_feature_name == frame.columns[-1] and ds.shape == frame.shape
        expected = {"BikeSharing": "Regression", "CaliforniaHousing": "Regression"}.get(name, "Classification")
        assert ds.task_type == expected

    def test_taiwan_credit_and_unknown_names(self, tmp_path):
        ds = DataSetBase()
        ds.load("TaiwanCredit")
        assert ds.target_feature_name == "FlagDefault"
        assert 0.15 < ds.y.mean() < 0.3
        before = ds._data
        with pytest.raises(RuntimeError, match=r"^The specified data does not exist.$"):
            ds.load("taiwancredit")
        assert ds._data is before and ds.name == "TaiwanCredit" and ds.is_built_in()
        path = tmp_path / "small.csv"
        pd.DataFrame({"k": [1, 2], "v": [0.5, 1.5]}).to_csv(path, index=False)
        ds.load_csv(str(path), usecols=["v"])
        assert not ds.is_built_in() and ds.name == "TaiwanCredit" and ds.all_feature_names == ["v"]
        with pytest.raises(FileNotFoundError):
            ds.load_csv(str(tmp_path / "absent.csv"))
        assert ds.all_feature_names == ["v"]

    def test_load_spark_without_pyspark(self, ten, monkeypatch):
        import builtins

        real_import = builtins.__import__

        def refuse(name, *args, **kwargs):
            if name.startswith("pyspark"):
                raise ImportError(name)
            return real_import(name, *args, **kwargs)

        monkeypatch.setattr(builtins, "__import__", refuse)
        with pytest.raises(ValueError, match=r"^pyspark not installed.$"):
            ten.load_spark("data.parquet")
        assert ten.shape == (10, 4)


    @pytest.mark.parametrize("path, kind", [("Credit.csv", "csv"), ("frame.ORC", "orc"), ("rows.json", "json")])
    def test_load_spark_refuses_a_file_of_another_format_at_once(self, ten, path, kind):
        pytest.importorskip("pyspark")
        from pyspark.sql import SparkSession

        with pytest.raises(ValueError, match=rf"^load_spark reads files in the Spark session's default data-source "
                                             rf"format \('parquet'\), but '{path}' is named as a {kind} file: "):
            ten.load_spark(path)
        assert SparkSession.getActiveSession() is None and ten.shape == (10, 4)


class TestOddColumns:
    @pytest.mark.parametrize("frame, message", [
        (pd.DataFrame([[1, 2, 0], [3, 4, 1]], columns=["a", "a", "y"]),
         r"^Expected distinct column names, got the column name 'a' more than once \(as text, from the labels "
         r"\['a', 'a'\]\)\.$"),
        (pd.DataFrame([[1, 2, 0], [3, 4, 1]], columns=[0, "0", "y"]),
         r"got the column name '0' more than once \(as text, from the labels \[0, '0'\]\)"),
        (pd.DataFrame([[1, 2, 0], [3, 4, 1]], columns=pd.MultiIndex.from_tuples([("g", "a"), ("g", "b"), ("t", "y")])),
         r"^Expected one row of column names, got 2 levels \(the first column is \('g', 'a'\)\)"),
        (pd.DataFrame({"a": [[1, 2], [3]], "y": [0, 1]}),
         r"^Column 'a' holds cells that are collections such as \[1, 2\]: expected one number, text or date"),
        (pd.DataFrame({"a": [1.0, 2.0], "m": [{"k": 1}, {"k": 2}], "y": [0, 1]}),
         r"^Column 'm' holds cells that are collections such as \{'k': 1\}"),
    ])
    def test_loading_refuses_columns_that_are_no_single_named_values(self, ten, frame, message):
        with pytest.raises(ValueError, match=message):
            ten.load_dataframe(frame)
        assert ten.shape == (10, 4) and ten.all_feature_names == ["a", "b", "w", "y"]  # left as it was

    @pytest.mark.parametrize("target, feature_type, task", [
        (pd.Categorical(["lo", "hi"] * 4), "categorical", "Classification"),
        (pd.Categorical([1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5]), "categorical", "Classification"),
        (pd.array(["lo", "hi"] * 4, dtype="string"), "categorical", "Classification"),
        (pd.array(["1", "2", "x", "1", "2", "x", "1", "2"], dtype="string"), "mixed", None),
    ])
    def test_categorical_and_text_dtypes_are_typed_by_their_values(self, target, feature_type, task):
        ds = DataSetBase()
        ds.load_dataframe(pd.DataFrame({"x": np.arange(8.0), "y": target}))
        assert (ds.target_feature_type, ds.task_type) == (feature_type, task)

    @pytest.mark.parametrize("column, message", [
        ([1] * 8, r"^The column 'y' cannot be the target: expected at least two distinct values, got only 1\.$"),
        ([np.nan] * 8, r"expected at least two distinct values, got none \(every value is missing\)\.$"),
        ([2.5, np.nan] * 4, r"expected at least two distinct values, got only 2\.5\.$"),
        (["a"] * 8, r"expected at least two distinct values, got only 'a'\.$"),
        (pd.date_range("2020-01-01", periods=8),
         r"^The column 'y' cannot be the target: expected a numerical or categorical column, got a date one\.$"),
        (["1", "2", "x", "1", "2", "x", "1", "2"],
         r"got a mixed one \(set its type with set_feature_type first\)\.$"),
    ])
    def test_targets_no_task_learns_are_refused(self, column, message):
        ds = DataSetBase()
        ds.load_dataframe(pd.DataFrame({"x": np.arange(8.0), "y": column}))
        assert ds.task_type is None  # the automatic last-column target leaves the task open
        ds.set_target("x")
        with pytest.raises(ValueError, match=message):
            ds.set_target("y")
        assert (ds.target_feature_name, ds.task_type) == ("x", "Regression")

    def test_a_missing_target_is_refused_naming_its_rows(self):
        ds = DataSetBase()
        ds.load_dataframe(pd.DataFrame({"x": np.arange(8.0), "sex": ["f", None, "m", "f", "m", np.nan, "f", "m"],
                                        "y": np.arange(8.0)}))
        missing = (r"^The target 'sex' is missing in 2 row\(s\), at positions \[1, 5\]: .*set_inactive_samples"
                   r".*, then call set_target\('sex'\) again; until then the target stays 'y'\.$")
        with pytest.raises(ValueError, match=missing):
            ds.set_target("sex")
        assert ds.target_feature_name == "y"
        ds.set_inactive_samples(sample_idx=[1, 5])
        ds.set_target("sex")
        ds.set_random_split(test_ratio=0.5, random_state=0)
        assert ds.get_X_y_data("train")[1].tolist().count(None) == 0
        # Rows made active again are refused where a split is read.
        ds.set_active_samples()
        ds.set_train_idx([0, 1, 2, 3])
        ds.set_test_idx([4, 5, 6, 7])
        for split, positions in (("main", r"\[1, 5\]"), ("train", r"\[1\]"), ("test", r"\[5\]")):
            with pytest.raises(ValueError, match=r"^The target 'sex' is missing in \d row\(s\), at positions "
                                                 + positions):
                ds.get_X_y_data(split)

    def test_the_target_cannot_become_a_date_or_mixed(self, ten):
        for kind in ("date", "mixed"):
            with pytest.raises(ValueError, match=f"^The column 'y' is the target: expected the type 'numerical' or "
                                                 f"'categorical' for a target, got '{kind}'\\.$"):
                ten.set_feature_type("y", kind)
        assert ten.target_feature_type == "numerical"
        ten.set_feature_type("y", "categorical")
        assert ten.target_feature_type == "categorical"

    def test_date_inputs_are_refused_until_inactive(self):
        ds = DataSetBase()
        ds.load_dataframe(pd.DataFrame({"opened": pd.date_range("2020-01-01", periods=6), "x": np.arange(6.0),
                                        "y": [0, 1] * 3}))
        ds.set_random_split(test_ratio=0.5)
        with pytest.raises(ValueError, match=r"^The feature 'opened' holds dates, and models take numbers: make it "
                                             r"inactive with set_inactive_features\(\['opened'\]\)"):
            ds.get_X_y_data("train")
        ds.set_inactive_features(["opened"])
        X, y, _ = ds.get_X_y_data("train")
        assert X.shape == (3, 1) and X.dtype == float
        assert isinstance(ds.get_data()[0, 0], pd.Timestamp)  # still there for slicing and exploration


class TestColumnRoles:
    def test_views_and_arrays_follow_the_roles(self, ten):
        assert ten.feature_names == ["a", "b", "w"] and ten.n_features == 3
        assert ten.feature_names_categorical == ["b"] and ten.feature_names_numerical == ["a", "w"]
        ten.set_sample_weight("w")
        assert ten.sample_weight_index == 2 and ten.x.shape == (10, 2) and ten.x.dtype == object
        ten.set_inactive_samples("main", np.array([0, 9]))
        x, y, w = ten.get_X_y_data("main")
        assert x[:, 0].tolist() == list(range(1, 9)) and y.tolist() == [10.0 * i for i in range(1, 9)]
        assert w.shape == (8,) and w[0] == ten.data["w"][1]
        with pytest.raises(ValueError, match="read-only"):
            x[0, 0] = -1
        assert ten.data["a"][1] == 1.0 and np.array(x, copy=True).flags.writeable

    def test_held_arrays_are_handed_out_again_until_the_data_set_or_split_changes(self, ten):
        ten.set_random_split(test_ratio=0.3, random_state=0)
        held = ten.get_X_y_data("train")
        assert all(a is b for a, b in zip(held, ten.get_X_y_data("train")))
        assert held[0] is not ten.get_X_y_data("test")[0]

        def new_rows():
            ten.load_dataframe(ten.data.assign(a=ten.data["a"] + 1))
            ten.set_random_split(test_ratio=0.3, random_state=1)

        changes = [
            ("new split", lambda: ten.set_random_split(test_ratio=0.3, random_state=1)),
            ("inactive rows", lambda: ten.set_inactive_samples("train", [0])),
            ("rows edited in the stored list", lambda: ten.raw_train_idx.append(ten.raw_test_idx[0])),
            ("another input", lambda: ten.set_inactive_features(["b"])),
            ("weights", lambda: ten.set_sample_weight("w")),
            ("new rows", new_rows),
        ]
        for change, make in changes:
            make()
            fresh = ten.get_X_y_data("train")
            assert fresh[0] is not held[0], change
            expected = ten.data.iloc[ten.train_idx][ten.feature_names].to_numpy()
            assert fresh[0].shape == expected.shape and (fresh[0] == expected).all(), change
            held = fresh
        # The data set keeps none of them: once the readers drop them, they are freed.
        import gc
        import weakref

        gone = weakref.ref(held[0])
        del held, fresh
        gc.collect()
        assert gone() is None

    def test_each_held_array_is_handed_out_again_while_it_alone_is_held(self, ten):
        import gc
        import weakref

        ten.set_sample_weight("w")
        ten.set_random_split(test_ratio=0.3, random_state=0)
        X, y, w = ten.get_X_y_data("train")
        expected = [np.array(a, copy=True) for a in (X, y, w)]
        y_gone, w_gone = weakref.ref(y), weakref.ref(w)
        y = y.astype(float)  # the caller keeps X and its own y
        del w
        gc.collect()
        assert y_gone() is None and w_gone() is None
        again = ten.get_X_y_data("train")
        assert again[0] is X and again[1] is not y
        assert all(np.array_equal(a, b) for a, b in zip(again, expected))
        assert all(a is b for a, b in zip(again, ten.get_X_y_data("train")))  # the rebuilt ones held too
        X_gone = weakref.ref(X)
        del X, again
        gc.collect()
        assert X_gone() is None

    def test_roles_none_and_activity_defaults(self, ten):
        ten.set_active_features(["a"])
        assert ten.feature_names == ["a"] and ten.y.shape == (10,)  # inactive target still read
        ten.set_active_features()
        assert ten.feature_names == ["a", "b", "w"]
        ten.set_target(None)
        assert ten.y is None and ten.target_feature_name is None
        with pytest.raises(ValueError, match=r"has no target, .* set it with set_target\(name\), naming one of its columns \('a'"):
            ten.target_feature_index
        ten.set_sample_weight("w")
        with pytest.raises(RuntimeError, match="Cannot set sample_weight feature as inactive features"):
            ten.set_inactive_features(["a", "w"])
        assert ten.feature_names == ["a", "b", "y"]
        ten.set_inactive_features(["a", "b", "y"])
        assert ten.x is None and ten.n_features == 0
        ten.set_inactive_features()
        assert ten.n_features == 3

    def test_target_and_task_type(self, ten):
        ten.set_target("b")
        assert ten.task_type == "Classification"
        ten.set_task_type("Regression")
        assert ten.task_type == "Regression"
        ten.set_feature_type("b", "numerical")
        assert ten.feature_types == ["numerical", "numerical", "numerical"] and ten.data["b"][0] == "p"
        with pytest.raises(ValueError, match="Invalid feature name"):
            ten.set_target("tpyo")
        assert ten.target_feature_name == "b"


# (call, weight column set, the model inputs after it): one name given as text is that one column.
ONE_NAME = [
    (lambda ds: ds.set_active_features("x10"), False, ["x10"]),
    (lambda ds: ds.set_inactive_features("x10"), False, ["x1", "w"]),
    (lambda ds: ds.set_inactive_features("x10"), True, ["x1"]),
    (lambda ds: ds.set_active_features(("x10",)), True, ["x10"]),
]


@pytest.mark.parametrize("call, weighted, inputs", ONE_NAME)
def test_one_name_as_text_is_one_column_never_a_part_of_others(call, weighted, inputs):
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({name: np.arange(6.0) + i for i, name in enumerate(["x1", "x10", "w", "y"])}))
    if weighted:
        ds.set_sample_weight("w")
    call(ds)
    assert ds.feature_names == inputs
    read = ds.get_data(features="x10")
    assert np.isnan(read[:, [0, 2, 3]]).all() and read[:, 1].tolist() == ds.data["x10"].tolist()


@pytest.mark.parametrize("call", [lambda ds: ds.set_active_features(["a", "LOS"]),
                                  lambda ds: ds.set_inactive_features("LOS"), lambda ds: ds.set_target("LOS")])
def test_a_name_that_is_no_column_is_refused_naming_it_and_the_columns(ten, call):
    before = (ten.feature_names, ten.target_feature_name)
    with pytest.raises(ValueError, match=r"Invalid feature name: 'LOS' is no column of the data set, whose columns are "
                                         r"'a', 'b', 'w', 'y'\. Name one of them, or load a frame that holds 'LOS'\."):
        call(ten)
    assert (ten.feature_names, ten.target_feature_name) == before


class TestRowsAndSplits:
    def test_unsplit_data_set(self, ten):
        assert ten.active_sample_idx.tolist() == list(range(10)) and ten.main_idx.tolist() == list(range(10))
        assert ten.inactive_sample_idx is None and ten.train_idx.size == 0 and not ten.is_splitted()
        assert ten.get_X_y_data("train") == (None, None, None) and ten.train_x is None
        assert ten.get_raw_data("train") is None and ten.get_data("train", active_sample=True).shape == (0, 4)
        assert ten.get_data_list() == ["main"] and ten.random_state is None

    def test_main_activity(self, ten):
        ten.set_active_samples("main", [2, 5])
        assert ten.inactive_sample_idx == [0, 1, 3, 4, 6, 7, 8, 9] and ten.active_sample_idx.tolist() == [2, 5]
        ten.set_active_samples("main", [])
        assert ten.active_sample_idx.size == 0 and ten.x.shape == (0, 3)
        ten.set_inactive_samples("main", np.array([7, 3, 3]))
        assert ten.inactive_sample_idx == [7, 3, 3]
        assert ten.active_sample_idx.tolist() == [0, 1, 2, 4, 5, 6, 8, 9]

    def test_random_split_of_the_active_rows(self, ten):
        ten.set_inactive_samples("main", np.array([7, 3, 3]))
        ten.set_random_split()
        train, test = train_test_split(np.array([0, 1, 2, 4, 5, 6, 8, 9]), test_size=0.2, random_state=0)
        assert ten.raw_train_idx == train.tolist() and ten.raw_test_idx == test.tolist()
        assert ten.random_state == 0 and ten.is_splitted()
        assert ten.get_data_list() == ["main", "train", "test"]
        ten.set_random_split(random_state=3)
        assert ten.random_state == 3
        ten.set_train_idx(np.array([0, 1]))
        assert ten.random_state is None
        with pytest.raises(ValueError):
            ten.set_random_split(test_ratio=1.5)
        assert ten.raw_train_idx == [0, 1]

    def test_split_positions_and_activity(self, ten):
        ten.set_train_idx(np.array([8, 2, 5, 0]))
        assert not ten.is_splitted() and ten.train_idx.tolist() == [0, 2, 5, 8]
        ten.set_test_idx(np.array([1, 3]))
        ten.set_active_samples("train", [0, 2])
        assert ten.inactive_sample_idx_train == [0, 2] and ten.train_idx.tolist() == [5, 8]
        ten.set_inactive_samples("train", [1])
        assert ten.inactive_sample_idx_train == [2] and ten.train_idx.tolist() == [0, 5, 8]
        x, y, _ = ten.get_X_y_data("train")
        assert x[:, 0].tolist() == [0.0, 5.0, 8.0] and y.tolist() == [0.0, 50.0, 80.0]
        assert ten.get_raw_data("train")[:, 0].tolist() == [8.0, 2.0, 5.0, 0.0]
        assert ten.get_data("train").shape == (10, 4)
        ten.set_active_samples("main", [0])
        assert ten.train_idx.tolist() == [0, 5, 8]
        ten.set_active_samples("train", None)
        assert ten.train_idx.tolist() == [0, 2, 5, 8]

    @pytest.mark.parametrize(
        "call, error",
        [
            (lambda ds: ds.set_active_samples("train", [0]), ValueError),
            (lambda ds: ds.set_active_samples("oot", None), ValueError),
            (lambda ds: ds.set_inactive_samples("main", np.array([0.5])), TypeError),
            (lambda ds: ds.set_train_idx(None), TypeError),
        ],
    )
    def test_refused_row_calls_change_nothing(self, ten, call, error):
        before = ten.meta_info.to_dict()
        with pytest.raises(error):
            call(ten)
        assert ten.meta_info.to_dict() == before

    def test_positions_beyond_the_split(self, ten):
        ten.set_train_idx(np.array([4, 5]))
        ten.set_test_idx(np.array([6]))
        for bad in ([2], [-1]):
            with pytest.raises(IndexError):
                ten.set_inactive_samples("train", bad)
        assert ten.inactive_sample_idx_train is None

    def test_load_train_and_test(self):
        rng = np.random.default_rng(1)
        ds = DataSetBase()
        train = pd.DataFrame({"a": rng.normal(size=80), "y": rng.normal(size=80)}, index=range(100, 180))
        test = pd.DataFrame({"a": rng.normal(size=20), "y": rng.normal(size=20)})
        ds.load_dataframe_train_test(train, test)
        assert ds.raw_data.index.tolist() == list(range(100)) and ds.is_splitted()
        assert ds.raw_train_idx == list(range(80)) and ds.raw_test_idx == list(range(80, 100))
        with pytest.raises(ValueError, match=r"^Train and Test data should be of the same type"):
            ds.load_dataframe_train_test(train, test.to_numpy())
        assert ds.shape == (100, 2)
        ds.load_dataframe_train_test(np.ones((3, 2)), np.zeros((2, 2)))
        assert ds.raw_test_idx == [3, 4]

    @pytest.mark.parametrize("first, second", [
        ([8, 2, 5, 0], None), ([8, 2, 8, 5, 2], None), ([8, 2, 8, 5, 2], [2, 9]), ([0, 2, 5, 8], [5]),
        ([0, 2, 5, 8], []), (None, [1]), ([], None), ([3], [3]),
    ])
    def test_active_positions_match_a_set_difference(self, first, second):
        got = positions_without(first, second)
        expected = np.setdiff1d(np.asarray(first or [], dtype=int), np.asarray(second or [], dtype=int))
        assert got.dtype == expected.dtype and got.tolist() == expected.tolist()


class TestSplitAccess:
    def test_get_data_converts_dates_and_numbers_on_a_copy(self):
        ds = DataSetBase()
        ds.load_dataframe(
            pd.DataFrame({"d": ["2021-01-05", "nonsense", "2021-03-01"], "n": ["1", "abc", "3"], "c": ["u", "v", "w"]})
        )
        ds.set_feature_type("d", "date")
        ds.set_feature_type("n", "numerical")
        values = ds.get_data()
        assert values[0, 0] == pd.Timestamp("2021-01-05") and pd.isna(values[1, 0])
        assert values[0, 1] == 1 and np.isnan(values[1, 1]) and values[2, 2] == "w"
        assert ds.data["n"].tolist() == ["1", "abc", "3"]

    def test_get_data_rows_and_columns(self, ten):
        ten.set_sample_weight("w")
        ten.set_random_split()
        values = ten.get_data("test", active_sample=True, active_feature=True)
        assert values.shape == (2, 2) and values[:, 0].tolist() == ten.test_idx.astype(float).tolist()
        assert ten.get_active_feature_idx() == [0, 1]

    def test_unknown_split_names(self, ten):
        assert ten.get_X_y_data("nope") is None and ten.get_raw_data("nope") is None
        with pytest.raises(ValueError, match=r"^nope not found.$"):
            ten.get_data("nope")
        with pytest.raises(ValueError, match=r"^dataset nope not available.$"):
            ten.get_active_sample_idx("nope")

    def test_no_target_and_no_inputs_on_splits(self, ten):
        ten.set_random_split()
        ten.set_target(None)
        assert ten.get_X_y_data("main")[1] is None
        with pytest.raises(ValueError, match=r"The data set has no target, and this step learns or scores one: set it"):
            ten.get_X_y_data("train")
        ten.set_target("y")
        ten.set_active_features(["y"])
        assert ten.get_X_y_data("main")[0] is None and ten.get_X_y_data("train")[0].shape == (8, 0)


_RNG = np.random.default_rng(0)
_VALUES = _RNG.normal(size=(40, 4))
# Frames whose columns pandas lays out in different ways (one block either way round, blocks
# added column by column, a selection), and columns of other dtypes.
_FRAMES = {
    "one block": pd.DataFrame(_VALUES).copy(),
    "block of an array": pd.DataFrame(_VALUES),
    "column-major array": pd.DataFrame(np.asfortranarray(_VALUES)),
    "added by column": pd.DataFrame({i: _VALUES[:, i] for i in range(4)}).assign(t=list("ab") * 20),
    "selection": pd.DataFrame(_VALUES)[[3, 0, 2]],
    "mixed dtypes": pd.DataFrame({"f": _VALUES[:, 0], "i": np.arange(40), "s": ["a"] * 40, "b": _VALUES[:, 1] > 0,
                                  "n": pd.array([1, None] * 20, dtype="Int64"), "g": _VALUES[:, 2]}),
}


def _assert_pandas_rows(frame, index, rows):
    from vantor.data import base

    expected = frame.iloc[rows, index].to_numpy()
    got = base._rows_of_columns(frame, index, rows)
    assert (got.dtype, got.shape) == (expected.dtype, expected.shape)
    assert (got.flags.c_contiguous, got.flags.f_contiguous) == (expected.flags.c_contiguous,
                                                                expected.flags.f_contiguous)
    assert pd.DataFrame(got).equals(pd.DataFrame(expected))


@pytest.mark.parametrize("large", [True, False], ids=["probed", "told by pandas' first read"])
@pytest.mark.parametrize("name", list(_FRAMES))
def test_rows_of_columns_are_pandas_own(name, large, monkeypatch):
    from vantor.data import base

    if large:
        monkeypatch.setattr(base, "_COLUMN_BY_COLUMN_ROWS", 3)  # the column-by-column read on these small frames
    frame = _FRAMES[name]
    width = frame.shape[1]
    for index in [list(range(width)), list(range(width))[::-1], [0, width - 1], [width - 1], 0, width - 1]:
        # Twice: the second read of the same columns reads them one at a time on a small frame too.
        for rows in [np.arange(40), _RNG.permutation(40)[:15], np.array([3, 3, -1]), np.array([], dtype=int),
                     _RNG.permutation(40)[:15], np.array([3, 3, -1])]:
            _assert_pandas_rows(frame, index, rows)


def test_a_known_layout_of_columns_follows_the_frame_storage():
    # One block of a row-major array reads as rows; a column set anew splits the block, and
    # pandas then lays the same columns out column by column.
    frame = pd.DataFrame(_VALUES.copy())
    rows = np.array([5, 1, 7])
    for _ in range(2):
        _assert_pandas_rows(frame, [0, 1], rows)
    frame[0] = frame[0] * 2
    for _ in range(2):
        _assert_pandas_rows(frame, [0, 1], rows)
    # A frame at the address of a freed one is read as its own storage lays it out.
    del frame
    for layout in (_VALUES.copy(), np.asfortranarray(_VALUES)):
        for _ in range(2):
            _assert_pandas_rows(pd.DataFrame(layout), [0, 2], rows)


def test_rows_of_a_large_frame_are_read_without_a_copy_of_its_columns():
    import tracemalloc

    from vantor.data import base

    frame = pd.DataFrame(np.random.default_rng(1).normal(size=(base._COLUMN_BY_COLUMN_ROWS * 2, 8)))
    rows = np.arange(0, len(frame), 40)
    tracemalloc.start()
    try:
        got = base._rows_of_columns(frame, list(range(8)), rows)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    np.testing.assert_array_equal(got, frame.to_numpy()[rows])
    # The result and a column at a time, far below one copy of the columns read.
    assert peak < frame.to_numpy().nbytes / 4


class TestExtraAndProtected:
    def test_extra_split_arrays_line_up_with_the_standard_splits(self, ten):
        ten.set_sample_weight("w")
        extra = ten.raw_data.iloc[:5].copy()
        extra.index = range(10, 15)
        ten.set_raw_extra_data("oot", extra)
        assert ten.raw_extra_data["oot"].index.tolist() == list(range(5))
        assert ten._extra_data["oot"] is ten._raw_extra_data["oot"]
        x, y, w = ten.get_X_y_data("oot")
        assert x.shape == (5, 2) and y.shape == (5,) and w.shape == (5,)
        assert (y - ten.get_X_y_data("main")[1][:5]).shape == (5,)
        assert ten.get_active_sample_idx("oot").tolist() == list(range(5))
        assert ten.get_data("oot", active_sample=True).shape == (5, 4)

    def test_adding_refusals(self, ten):
        with pytest.raises(ValueError, match=r"^This name is already in use.$"):
            ten.set_raw_extra_data("test", 42)
        with pytest.raises(TypeError, match="No valid format"):
            ten.set_raw_extra_data("oot", 42)
        for bad in (ten.raw_data[["b", "a", "w", "y"]], ten.raw_data.assign(z=1), ten.raw_data.set_axis([0, 1, 2, 3], axis=1)):
            with pytest.raises(ValueError, match=r"^This data is inconsistent with the original data.$"):
                ten.set_raw_extra_data("oot", bad)
        with pytest.raises(ValueError, match="inconsistent"):
            ten.set_raw_extra_data("oot", np.ones((2, 3)))
        assert ten.get_extra_data_list() == []

    def test_names_order_and_deletion(self, ten):
        ten.set_random_split()
        ten.set_raw_extra_data("b", ten.raw_data.to_numpy()[:2])
        ten.set_raw_extra_data("a", ten.raw_data.iloc[:0])
        assert ten.raw_extra_data["b"].columns.tolist() == ten.raw_data.columns.tolist()
        assert ten.get_data_list() == ["main", "train", "test", "b", "a"]
        with pytest.raises(ValueError, match="already in use"):
            ten.set_raw_extra_data("b", ten.raw_data)
        ten.set_protected_extra_data("b", pd.DataFrame({"g": [0, 1]}))
        ten.delete_extra_data("b")
        ten.delete_extra_data("train")
        assert ten.protected_extra_data == {} and ten.get_extra_data_list() == ["a"]
        ten.set_raw_extra_data("b", ten.raw_data)
        assert ten.get_extra_data_list() == ["a", "b"]

    def test_preprocessing_hook_runs_over_every_extra_split(self, ten):
        calls = []
        ten._preprocess_data = lambda: calls.append(ten.get_extra_data_list())
        ten.set_raw_extra_data("one", ten.raw_data)
        ten._set_extra_data(name="one", data="processed")
        ten.set_raw_extra_data("two", ten.raw_data)
        assert calls == [["one"], ["one", "two"]] and ten._extra_data["one"] is ten._raw_extra_data["one"]

    def test_protected_data(self, ten):
        ten.set_protected_data(np.arange(30).reshape(10, 3))
        assert ten.protected_feature_names == ["Protected-X1", "Protected-X2", "Protected-X3"]
        with pytest.raises(ValueError, match=r"^The number of rows in protected data is inconsistent with raw data.$"):
            ten.set_protected_data(pd.DataFrame({"g": range(9)}))
        assert ten.protected_data.shape == (10, 3)
        ten.set_train_idx(np.array([6, 1, 4]))
        ten.set_test_idx(np.array([0]))
        assert ten.get_protected_data("train")[:, 0].tolist() == [3, 12, 18]
        with pytest.raises(ValueError, match=r"^This group of data does not exist.$"):
            ten.set_protected_extra_data("main", pd.DataFrame({"g": [1]}))
        ten.set_raw_extra_data("oot", ten.raw_data.iloc[:2])
        with pytest.raises(ValueError, match="oot"):
            ten.get_protected_data("oot")
        ten.set_protected_extra_data("oot", pd.DataFrame({"g": [5, 6]}, index=[7, 8]))
        assert ten.get_protected_data("oot").tolist() == [[5], [6]]
        with pytest.raises(ValueError, match="not available"):
            ten.get_protected_data("nope")

    def test_protected_data_missing(self, ten):
        with pytest.raises(ValueError):
            ten.get_protected_data()
        with pytest.raises(ValueError):
            ten.protected_feature_names

    def test_extra_data_colname(self, ten):
        assert ten._extra_data_colname == "Data-Name"
        clashing = DataSetBase()
        clashing.load_dataframe(pd.DataFrame({"Data-Name": [1.0, 2.0], "Data-Name-1": [3.0, 4.0], "y": [0, 1]}))
        assert clashing._extra_data_colname == "Data-Name-2"


@pytest.mark.parametrize(
    "frame",
    [
        # A text column makes the array of every column objects.
        pd.DataFrame({"a": np.arange(4, dtype=np.float32), "n": [2**60 + 1, 3, 4, 5], "s": list("wxyz")}),
        # Flags beside numbers make objects; integers beside floats make floats.
        pd.DataFrame({"a": np.arange(4, dtype=np.float32), "f": [True, False, True, True], "n": [1, 2, 3, 4]}),
        pd.DataFrame({"a": np.arange(4, dtype=np.float32), "n": [2**60 + 1, 3, 4, 5], "d": np.arange(4.0)}),
        # A date column (read as dates) turns the array of every column into objects.
        pd.DataFrame({"n": [2**60 + 1, 3, 4, 5], "t": pd.date_range("2024-01-01", periods=4), "m": ["1", "x", "3", "4"]}),
    ],
)
def test_reading_some_columns_gives_their_place_in_the_whole_read(frame):
    from vantor.data.base import typed_rows

    ds = DataSetBase(name="mixed")
    ds.load_dataframe(frame)
    types = ds.all_feature_types
    if "m" in frame:
        ds.set_feature_type("m", "numerical")
        types = ds.all_feature_types
    for rows in (None, np.array([3, 0, 2])):
        whole = typed_rows(ds.data, rows, types)
        for columns in ([0], [1, 0], list(range(frame.shape[1]))[::-1]):
            part = typed_rows(ds.data, rows, types, columns=columns)
            assert part.dtype == whole.dtype and part.shape == (whole.shape[0], len(columns))
            pd.testing.assert_frame_equal(pd.DataFrame(part), pd.DataFrame(whole[:, columns]))
            assert [type(v) for v in part.ravel()] == [type(v) for v in whole[:, columns].ravel()]


@pytest.mark.parametrize("columns", [
    ["a", "b", "c"],
    ["a", "b", "a"],  # a repeated name: read by position
    pd.MultiIndex.from_tuples([("x", 1), ("x", 2), ("y", 1)]),
    [2, 0, 1],  # whole-number names that are not the positions
])
def test_column_at_is_the_positional_column(columns):
    from vantor.data.base import column_at

    frame = pd.DataFrame([[1.0, 2, "u"], [4.0, 5, "v"]], columns=columns)
    for index in range(3):
        pd.testing.assert_series_equal(column_at(frame, index), frame.iloc[:, index])
