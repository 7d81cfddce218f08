import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import precision_score, recall_score

from vantor.testsuite.utils import fairness_utils as fu

BAD_BOUNDS = "group_config is not properly specified regarding lower and upper bounds of features."
AGE = pd.DataFrame({"Age": [18.0, 30.0, 45.0, 60.0]})


@pytest.mark.parametrize(
    "data, config, label, weights",
    [
        (pd.DataFrame({"Region": [1, 2, 1]}), 1, "Region: 1", [1, 0, 1]),
        (pd.DataFrame({"Gender": ["Female", "Male", None]}), "Female", "Gender: Female", [1, 0, 0]),
        (AGE, {"lower": 30}, "Age: (30.0000, 60.0000)", [0, 0, 1, 1]),
        (AGE, {"lower": 30, "lower_inclusive": True}, "Age: [30.0000, 60.0000)", [0, 1, 1, 1]),
        (AGE, {"lower": 30, "upper": 45, "upper_inclusive": 1}, "Age: (30.0000, 45.0000]", [0, 0, 1, 0]),
        (AGE, {"upper": 18}, "Age: (18.0000, 18.0000)", [0, 0, 0, 0]),
        (pd.DataFrame({"Age": [18.0, np.nan, 60.0]}), {"upper": 100}, "Age: (18.0000, 100.0000)", [1, 0, 1]),
    ],
)
def test_grouping_variable(data, config, label, weights):
    stored = dict(config) if isinstance(config, dict) else config
    got_label, got_weights = fu.create_grouping_variable(data, config, data.columns[0])
    assert got_label == label
    assert got_weights.dtype == float and got_weights.tolist() == weights
    assert config == stored


def test_filled_bound_is_not_carried_to_the_next_split():
    config = {"A": {"feature": "Age", "protected": {"lower": 30}, "reference": {"upper": 30, "upper_inclusive": True}}}
    train = fu.parse_group_config(np.array([[18.0], [30.0], [60.0]]), ["Age"], config)
    test = fu.parse_group_config(np.array([[25.0], [70.0], [90.0]]), ["Age"], config)
    assert train["A"]["protected"].tolist() == [0, 0, 1]
    assert test["A"]["protected"].tolist() == [0, 1, 1]
    assert config["A"]["protected"] == {"lower": 30}


@pytest.mark.parametrize("definition", [{"lower_inclusive": True}, ["a", "b"], {}])
def test_bad_range_definitions(definition):
    with pytest.raises(ValueError, match=f"^{BAD_BOUNDS}$"):
        fu.create_grouping_variable(AGE, definition, "Age")


def test_parse_group_config_by_feature_and_by_weights():
    data = np.array([[1, 0.2, 0.9], [2, 0.7, 0.1], [1, 0.5, 0.5]])
    config = {
        "region": {"feature": "Region", "protected": 1, "reference": 2},
        "weights": {"by_weights": True, "protected": "p", "reference": "r"},
    }
    parsed = fu.parse_group_config(data, ["Region", "p", "r"], config)
    assert list(parsed) == ["region", "weights"]
    assert list(parsed["region"]) == ["by_weights", "protected", "reference"]
    assert parsed["region"]["by_weights"] is None and parsed["weights"]["by_weights"] is True
    assert isinstance(parsed["region"]["protected"], np.ndarray)
    assert parsed["region"]["protected"].tolist() == [1, 0, 1] and parsed["region"]["reference"].tolist() == [0, 1, 0]
    assert parsed["weights"]["protected"].tolist() == [0.2, 0.7, 0.5] and parsed["weights"]["reference"].tolist() == [0.9, 0.1, 0.5]


@pytest.mark.parametrize(
    "entry, error",
    [
        ({"feature": "Region", "protected": 1}, KeyError),
        ({"protected": 1, "reference": 2}, KeyError),
        ({"feature": "Nope", "protected": 1, "reference": 2}, ValueError),
        # the protected group is built first, so its error is the one seen
        ({"feature": "Region", "protected": {"lower_inclusive": 1}, "reference": "x"}, ValueError),
    ],
)
def test_parse_group_config_errors(entry, error):
    with pytest.raises(error):
        fu.parse_group_config(np.array([[1], [2]]), ["Region"], {"g": entry})


@pytest.mark.parametrize("entry, message", [
    # a category as the user reads it, where the data pads it with a space
    ({"feature": "Gender", "protected": "Female", "reference": "Male"},
     r"^Group 'g': no row of the protected column 'Gender' is 'Male'; its values are \[' Male', 'Female'\]\.$"),
    ({"feature": "Gender", "protected": "Femal", "reference": " Male"}, r"is 'Femal'; its values are "),
    ({"feature": "gender", "protected": "Female", "reference": " Male"},
     r"^Group 'g' names the column 'gender', which is not a protected column: the protected columns are "
     r"\['Gender', 'Age', 'p'\]\.$"),
    ({"by_weights": True, "protected": "p", "reference": "q"}, r"names the column 'q', which is not a protected"),
])
def test_groups_matching_no_row_are_refused_naming_what_exists(entry, message):
    frame = pd.DataFrame({"Gender": [" Male", "Female", " Male"], "Age": [20.0, 30.0, 40.0], "p": [1.0, 0, 1]})
    with pytest.raises(ValueError, match=message):
        fu.parse_group_config(frame.to_numpy(), list(frame.columns), {"g": entry})


def _group_weights_one_by_one(frame, config):
    """The weights of every definition as the column held as objects compares it, each on its own."""
    return {name: {side: fu.create_grouping_variable(frame.astype(object), entry[side], entry["feature"])[1].to_numpy()
                   for side in ("protected", "reference")} for name, entry in config.items()}


def test_groups_of_prepared_columns_equal_the_object_comparisons():
    # Text with missing values and numbers mixed in, numbers held as objects (ints, floats, NaN),
    # each column read by several definitions.
    frame = pd.DataFrame({"race": ["White", "Black", None, "Asian", 1, "Black", np.nan, "White"],
                          "age": [18, 70.5, np.nan, 62, 40, 62.0, 90, 25],
                          "flag": [True, False, True, True, False, False, True, False]}, dtype=object)
    config = {"black": {"feature": "race", "protected": "Black", "reference": "White"},
              "one": {"feature": "race", "protected": 1, "reference": 1.0},
              "asian": {"feature": "race", "protected": "Asian", "reference": "White"},
              "older": {"feature": "age", "protected": {"lower": 62, "lower_inclusive": True}, "reference": {"upper": 62}},
              "exact": {"feature": "age", "protected": 62, "reference": 18.0},
              "flag": {"feature": "flag", "protected": True, "reference": 0}}
    parsed = fu.parse_group_config(frame.to_numpy(), list(frame.columns), config)
    for name, sides in _group_weights_one_by_one(frame, config).items():
        for side, weights in sides.items():
            got = parsed[name][side]
            assert got.dtype == np.float64 and np.array_equal(got, weights.astype(float)), (name, side)


PROTECTED = np.array([1.0, 1, 1, 1, 1, 0, 0, 0, 0, 0])
REFERENCE = 1 - PROTECTED
# favourable rates 0.2 and 0.4 after the default label, 0.8 and 0.6 with label 0
PREDICTION = np.array([1, 0, 0, 0, 0, 1, 1, 0, 0, 0])


@pytest.mark.parametrize(
    "prediction, protected, reference, favorable_label, expected",
    [
        (PREDICTION, PROTECTED, REFERENCE, 1, 0.5),
        (PREDICTION, PROTECTED, REFERENCE, 0, 0.8 / 0.6),
        # weighted means of 0.3 and 0.6
        (np.array([0.3, 0.6]), np.array([1.0, 0]), np.array([0, 1.0]), 1, 0.5),
        (np.array([0.3, 0.6]), np.array([1.0, 0]), np.array([0, 1.0]), 0, 1.75),
        (PREDICTION, PROTECTED, REFERENCE * 0, 1, np.nan),
        (PREDICTION, PROTECTED * 0, REFERENCE, 1, np.nan),
        (np.zeros(10), PROTECTED, REFERENCE, 1, np.nan),
    ],
)
def test_air(prediction, protected, reference, favorable_label, expected):
    result = fu.calculate_metric("AIR", None, prediction, protected, reference, favorable_label)
    np.testing.assert_allclose(result, expected)


@pytest.mark.parametrize(
    "prediction, protected, reference, favorable_label, expected",
    [
        (np.array([1.0, 2, 3, 4]), np.array([1.0, 1, 0, 0]), np.array([0.0, 0, 1, 1]), 1, -154.919),
        (np.array([1.0, 2, 3, 4]), np.array([1.0, 1, 0, 0]), np.array([0.0, 0, 1, 1]), 0, 154.919),
        # the spread is taken over every row, also those in neither group
        (np.array([1.0, 2, 10, 3]), np.array([1.0, 0, 0, 0]), np.array([0.0, 1, 0, 0]), 1, -100 / np.std([1, 2, 10, 3], ddof=1)),
        (np.array([2.0, 2, 2]), np.array([1.0, 0, 0]), np.array([0.0, 1, 1]), 1, np.nan),
        (np.array([2.0]), np.array([1.0]), np.array([1.0]), 1, np.nan),
        (np.array([1.0, 2, 3, 4]), np.array([0.0, 0, 0, 0]), np.array([0.0, 0, 1, 1]), 1, np.nan),
    ],
)
def test_smd(prediction, protected, reference, favorable_label, expected):
    result = fu.calculate_metric("SMD", None, prediction, protected, reference, favorable_label)
    np.testing.assert_allclose(result, expected, atol=5e-4)


Y = np.array([1, 1, 0, 1, 0, 1, 1, 0, 1, 0])


@pytest.mark.parametrize("metric, score", [("PR", precision_score), ("RR", recall_score)])
def test_precision_and_recall_ratios(metric, score):
    ratio = fu.calculate_metric(metric, Y, PREDICTION, PROTECTED, REFERENCE)
    expected = score(Y, PREDICTION, sample_weight=PROTECTED) / score(Y, PREDICTION, sample_weight=REFERENCE)
    assert ratio == pytest.approx(expected)
    direct = fu.calculate_precision_ratio if metric == "PR" else fu.calculate_recall_ratio
    assert direct(Y, PREDICTION, PROTECTED, REFERENCE, favorable_label=0) == fu.calculate_metric(
        metric, Y, PREDICTION, PROTECTED, REFERENCE, 0
    )
    # With favourable label 0 the ratio is of the scores of class 0.
    flipped = (score(Y, PREDICTION, pos_label=0, sample_weight=PROTECTED)
               / score(Y, PREDICTION, pos_label=0, sample_weight=REFERENCE))
    assert direct(Y, PREDICTION, PROTECTED, REFERENCE, favorable_label=0) == pytest.approx(flipped)


def test_precision_ratio_without_reference_positives_is_nan():
    prediction = np.array([1, 1, 0, 0])
    assert np.isnan(fu.calculate_metric("PR", np.array([1, 0, 1, 0]), prediction, np.array([1.0, 1, 0, 0]), np.array([0.0, 0, 1, 1])))
    # a protected score of 0 is a ratio of 0
    assert fu.calculate_metric("PR", np.array([0, 0, 1, 0]), np.array([1, 0, 1, 0]), np.array([1.0, 1, 0, 0]), np.array([0.0, 0, 1, 1])) == 0


def test_unknown_metric_names_the_valid_ones():
    with pytest.raises(ValueError, match="'DI'.*AIR.*SMD.*PR.*RR"):
        fu.calculate_metric("DI", Y, PREDICTION, PROTECTED, REFERENCE)


def _split_data_set(protected):
    from vantor.data.base import DataSetBase

    n = len(protected)
    ds = DataSetBase(name="protected-rows")
    ds.load_dataframe(pd.DataFrame({"x": np.arange(n, dtype=float), "y": np.arange(n) % 2}))
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_train_idx(np.arange(0, n, 3))
    ds.set_test_idx(np.setdiff1d(np.arange(n), np.arange(0, n, 3)))
    ds.set_protected_data(protected)
    return ds


def _parsed_or_error(data, names, config):
    try:
        return fu.parse_group_config(data, names, config)
    except (TypeError, ValueError) as error:
        return f"{type(error).__name__}: {error}"


_TEXT = ["a", "b", None, "a", "c", "b", "a", np.nan, "b", "c", "a", "b"]
_KINDS = pd.DataFrame({"text": _TEXT, "int": np.arange(12) % 4, "float": np.r_[np.linspace(-1, 1, 11), np.nan],
                       "flag": np.arange(12) % 3 == 0, "mixed": np.array([1, "a", 2.5] * 4, dtype=object),
                       "category": pd.Categorical(_TEXT),
                       # float32 0.3 lies above 0.3: the column compares as its values read back do.
                       "narrow": np.linspace(0, 1.1, 12).astype(np.float32)})
_CONFIGS = [
    {"t": {"feature": "text", "protected": "a", "reference": "b"}, "c": {"feature": "text", "protected": "c", "reference": "a"}},
    {"t": {"feature": "text", "protected": "zz", "reference": "b"}},
    {"t": {"feature": "text", "protected": {"lower": "a"}, "reference": "b"}},
    {"i": {"feature": "int", "protected": 1, "reference": {"lower": 2}}},
    {"f": {"feature": "float", "protected": {"lower": 0}, "reference": {"upper": 0, "upper_inclusive": True}}},
    {"b": {"feature": "flag", "protected": True, "reference": False}},
    {"m": {"feature": "mixed", "protected": 1, "reference": "a"}},
    {"k": {"feature": "category", "protected": "a", "reference": "b"}},
    {"n": {"feature": "narrow", "protected": {"lower": 0.3}, "reference": {"upper": 0.3}}},
    {"w": {"by_weights": True, "protected": "float", "reference": "int"}},
]


@pytest.mark.parametrize("protected", [_KINDS, _KINDS[["int", "float"]], _KINDS.astype({"text": "string"})],
                         ids=["every-kind", "numbers-alone", "nullable-text"])
def test_split_columns_read_alone_give_the_groups_of_the_split_array(protected):
    # Each column taken from the held frame (text by codes found once) against the array of all
    # columns in their common type: the same weights, of the same type, and the same errors.
    ds = _split_data_set(protected)
    for split in ("test", "train", "main"):
        rows = fu.protected_rows(ds, split)
        assert isinstance(rows, fu.ProtectedRows)
        for config in _CONFIGS:
            if not {entry.get("feature", "float") for entry in config.values()} <= set(protected.columns):
                continue
            expected = _parsed_or_error(ds.get_protected_data(split), ds.protected_feature_names, config)
            got = _parsed_or_error(rows, ds.protected_feature_names, config)
            if isinstance(expected, str):
                assert got == expected
                continue
            for name, record in expected.items():
                for side in ("protected", "reference"):
                    assert got[name][side].dtype == record[side].dtype
                    assert pd.Series(got[name][side]).equals(pd.Series(record[side])), (split, name, side)


def test_codes_follow_protected_data_set_anew():
    ds = _split_data_set(pd.DataFrame({"text": _TEXT}))
    config = {"t": {"feature": "text", "protected": "a", "reference": "b"}}
    fu.parse_group_config(fu.protected_rows(ds, "test"), ["text"], config)
    ds.set_protected_data(pd.DataFrame({"text": _TEXT[::-1]}))
    got = fu.parse_group_config(fu.protected_rows(ds, "test"), ["text"], config)["t"]["protected"]
    assert np.array_equal(got, (ds.get_protected_data("test")[:, 0] == "a").astype(float))


_RANGES = [{"lower": 0.25}, {"upper": 0.25, "upper_inclusive": True}, {"lower": 0, "lower_inclusive": True, "upper": 2},
           {"lower": -1, "upper": 1, "upper_inclusive": True}, {"lower": 2}]


@pytest.mark.parametrize("values", [
    np.r_[np.linspace(-1, 3, 9), np.nan], np.arange(-3, 4), np.linspace(0, 1.1, 12).astype(np.float32),
    np.arange(6) % 3 == 0, np.arange(5, dtype=np.uint8), np.full(4, np.nan), np.array([], dtype=float),
], ids=["float-nan", "int", "float32", "bool", "uint8", "all-nan", "empty"])
def test_ranges_of_number_columns_are_those_of_the_series(values):
    # A column of numbers compares its array, where the groups were compared as a Series:
    # bit for bit the same weights, bounds filled in from the column included.
    column = pd.Series(values, name="c")
    for config in _RANGES:
        expected = fu.create_grouping_variable(pd.DataFrame({"c": column}), config, "c")[1].to_numpy()
        got = fu._PreparedColumn(column).in_range(config)
        assert got.dtype == expected.dtype == np.float64
        assert got.tobytes() == expected.tobytes(), config
