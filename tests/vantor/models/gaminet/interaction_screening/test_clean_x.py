import copy

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

from vantor.models.gaminet.interaction_screening import _clean_x as cx
from vantor.models.gaminet.interaction_screening._clean_x import (
    preclean_X,
    unify_columns,
    unify_feature_names,
)
from vantor.utils.adapters.pandas_parts import str_dtype

pytestmark = pytest.mark.pandas3

LOGGER = "vantor.models.gaminet.interaction_screening._clean_x"


def _walk(X, requests, names, types=None, min_unique_continuous=0):
    return list(unify_columns(X, requests, names, types, min_unique_continuous))


# --- pre-cleaning -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "X, names, n_samples, shape",
    [
        (np.arange(6.0), None, None, (6, 1)),
        (np.arange(6.0), ["a", "b", "c"], None, (1, 6)),
        (np.arange(6.0), None, 6, (6, 1)),
        (np.arange(6.0), None, 1, (1, 6)),
        (np.array([4.0]), None, 1, (1, 1)),
        (np.array(3.0), None, None, (0, 0)),
        (np.array([]), None, None, (0, 0)),
        ([1, 2, 3], None, None, (3, 1)),
        ([[1, 2], [3, 4], [5, 6]], None, None, (3, 2)),
    ],
)
def test_preclean_shapes_arrays_and_lists(X, names, n_samples, shape):
    cleaned, count = preclean_X(X, names, None, n_samples)
    assert cleaned.shape == shape
    assert count == shape[0]


@pytest.mark.parametrize(
    "X, names, types, n_samples, kind, message",
    [
        (np.arange(6.0), list("abcdefg"), None, None, ValueError, "X is 1 dimensional"),
        (np.arange(6.0), None, None, 4, ValueError, "y has 4 samples, but X has 6"),
        (np.array(3.0), None, None, 3, ValueError, "y has 3 samples, but X has 0"),
        (np.zeros((2, 2, 2)), None, None, None, ValueError, "X must have 2 dimensions, but has 3"),
        (None, list("abc"), ["continuous"] * 4 + ["ignore"], None, ValueError,
         "feature_names has length 3 which does not match the length of feature_types 5"),
        (pd.Series([1.0, 2.0]), ["a", "b"], None, None, ValueError,
         "X cannot be a pandas.Series unless there is only 1 feature"),
        ({}, None, None, 5, ValueError, "y has 5 samples, but X has 0"),
        ({"a": np.array(1.0)}, None, None, 5, ValueError, "y has 5 samples, but X has 0"),
        ([[1, 2], pd.DataFrame(np.zeros((2, 2)))], None, None, None, ValueError,
         "Cannot reshape to 1D. Original shape was (2, 2)"),
        (None, None, None, None, TypeError, "X cannot be None"),
        ("abc", None, None, None, TypeError, "X cannot be a str type"),
        (5, None, None, None, TypeError, "X must be an iterable"),
    ],
)
def test_preclean_refusals(X, names, types, n_samples, kind, message, error_records):
    with pytest.raises(kind) as info:
        preclean_X(X, names, types, n_samples)
    assert str(info.value) == message
    assert [(r.name, r.getMessage()) for r in error_records.records] == [(LOGGER, message)]


def test_preclean_accepts_names_that_leave_the_ignored_feature_out():
    types = ["continuous", "ignore", "continuous", "continuous", "continuous"]
    X, count = preclean_X(np.arange(8.0), list("abcd"), types)
    assert (X.shape, count) == ((1, 8), 1)
    series = pd.Series([1.0, 2.0])
    assert preclean_X(series, None, ["continuous", "ignore"]) == (series, 2)


def test_preclean_passes_arrays_frames_and_mappings_through():
    X = np.ma.masked_array(np.zeros((3, 2)), mask=[[0, 1], [0, 0], [1, 0]])
    cleaned, count = preclean_X(X, None, None, 3)
    assert cleaned is X and count == 3
    frame = pd.DataFrame({"a": [1, 2]})
    assert preclean_X(frame, None, None)[0] is frame
    sparse = scipy.sparse.csr_array(np.eye(3))
    assert preclean_X(sparse, None, None) == (sparse, 3)
    mapping = {"a": [1, 2, 3], "b": [1]}
    assert preclean_X(mapping, None, None) == (mapping, 3)
    assert preclean_X({}, None, None) == ({}, 0)


def test_preclean_never_modifies_the_callers_rows():
    rows = [
        [1.0, 2.0],
        pd.Series([3.0, 4.0]),
        np.ma.masked_array([5.0, 6.0], mask=[False, True]),
        pd.DataFrame([[7.0, 8.0]]),
        np.array([[9.0], [10.0]]),
    ]
    before = copy.deepcopy(rows)
    X, count = preclean_X(rows, None, None)
    assert X.dtype == object and X.shape == (5, 2) and count == 5
    np.testing.assert_array_equal(X[2].astype(float), [5.0, np.nan])
    assert X[3].tolist() == [7.0, 8.0] and X[4].tolist() == [9.0, 10.0]
    assert type(rows[1]) is pd.Series and rows[1].equals(before[1])
    assert isinstance(rows[2], np.ma.MaskedArray) and rows[2].mask.tolist() == [False, True]
    assert rows[4].shape == (2, 1)
    # A tuple of tuples needs no replaced row and becomes an object array all the same.
    X, _ = preclean_X(((1, 2), (3, 4)), None, None)
    assert X.shape == (2, 2) and X.dtype == object


def test_preclean_reads_frame_rows_of_one_row_and_empty_rows():
    X, _ = preclean_X([pd.DataFrame([[1, 2, 3]])], None, None)
    assert X.tolist() == [[1, 2, 3]]
    X, count = preclean_X([pd.DataFrame(np.zeros((0, 3)))], None, None)
    assert X.shape == (1, 0) and count == 1


# --- feature names ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "X, names, types, expected",
    [
        (np.zeros((2, 3)), None, None, ["feature_0000", "feature_0001", "feature_0002"]),
        (pd.DataFrame(np.zeros((1, 3)), columns=["a", "feature_0000", "b"]), None,
         ["continuous", "ignore", "continuous", "continuous"], ["a", "feature_0001", "feature_0000", "b"]),
        (np.zeros((2, 2)), ["x", "y"], ["continuous", "ignore", "nominal"], ["x", "feature_0000", "y"]),
        (pd.DataFrame(np.zeros((1, 2)), columns=["a", "a"]), None, ["ignore", "ignore"], ["a", "a"]),
        ({10: [1], 9: [2]}, None, None, ["10", "9"]),
        # Names found once among the labels are matched by name, whatever the column count.
        (pd.DataFrame(np.zeros((1, 4)), columns=list("abcd")), ["d", "b"], None, ["d", "b"]),
        (pd.Series([1.0]), [3], None, ["3"]),
    ],
)
def test_unify_feature_names(X, names, types, expected):
    assert unify_feature_names(X, names, types) == expected


@pytest.mark.parametrize(
    "X, names, types, message",
    [
        (pd.DataFrame(np.zeros((1, 2)), columns=["a", "a"]), None, None, "cannot have duplicate feature names"),
        (np.zeros((2, 2)), ["a", "a"], None, "cannot have duplicate feature names"),
        (np.zeros((2, 2)), None, ["continuous"] * 3, "There are 3 feature_types, but X has 2 columns"),
        (np.zeros((2, 2)), ["a", "b"], ["continuous"] * 3,
         "There are 3 feature_types and 2 feature_names which is a mismatch"),
        (np.zeros((2, 2)), ["a", "b", "c"], None, "There are 3 features, but X has 2 columns"),
        # A name missing from the labels sends the frame back to positions, and so to the count.
        (pd.DataFrame(np.zeros((1, 4)), columns=list("abcd")), ["d", "z"], None,
         "There are 2 features, but X has 4 columns"),
        ([[1.0]], None, None, "internal error"),
    ],
)
def test_unify_feature_names_refusals(X, names, types, message, error_records):
    with pytest.raises(ValueError) as info:
        unify_feature_names(X, names, types)
    assert str(info.value) == message
    assert error_records.records[-1].getMessage() == message


# --- column unification -------------------------------------------------------------------------

SEVEN_TYPES = ["continuous", "ignore", "nominal", "ignore", "continuous", "continuous", "nominal"]


def test_array_without_ignored_columns_is_read_through_the_column_map():
    X = np.arange(5.0) * 100 + np.arange(3.0)[:, None]  # column j holds 100 j, 100 j + 1, ...
    names = list("abcdefg")
    (kind, col, categories, bad), ignored = _walk(X, [(4, None), (1, None)], names, SEVEN_TYPES)
    assert kind == "continuous" and categories is None and bad is None
    np.testing.assert_array_equal(col, [200.0, 201.0, 202.0])
    # The ignored feature has no column here: nothing is read for it.
    assert ignored == ("ignore", None, None, None)
    nominal = _walk(X, [(6, None)], names, SEVEN_TYPES)[0]
    assert nominal[0] == "nominal" and nominal[2] == {"400.0": 1, "401.0": 2, "402.0": 3}


def test_array_with_one_column_per_feature_reads_by_index():
    X = np.array([[1.0, 2.0, 3.0]])
    items = _walk(X, [(2, None), (0, None), (2, None)], list("abc"), ["ignore", "continuous", "continuous"])
    assert items[0][1].tolist() == [3.0]
    assert items[1][:3] == ("ignore", None, None) and items[1][3].tolist() == ["1.0"]
    assert items[2][1].tolist() == [3.0]


@pytest.mark.parametrize(
    "X, requests, names, types, kind, message",
    [
        (np.zeros((2, 6)), [(0, None)], list("abcdefg"), SEVEN_TYPES, ValueError,
         "The model has 7 features, but X has 6 columns"),
        (np.zeros((2, 2), dtype=complex), [], ["a", "b"], None, TypeError, "Complex data not supported"),
        (np.zeros((2, 1), dtype="V8"), [], ["a"], None, TypeError, "np.void data not supported"),
        (pd.Series([1.0]), [(0, None)], ["a"], None, ValueError, "X as pandas.Series is unsupported"),
        ([[1.0]], [(0, None)], ["a"], None, ValueError, "internal error"),
        (pd.DataFrame(np.zeros((1, 3)), columns=["x", "y", "z"]), [], ["a", "b"], ["continuous", "nominal"],
         ValueError, "The model has 2 features, but X has 3 columns"),
        # Without types every feature needs a column.
        (pd.DataFrame(np.zeros((1, 3)), columns=["x", "y", "z"]), [(0, None)], ["a", "b"], None,
         ValueError, "The model has 2 features, but X has 3 columns"),
        (np.zeros((1, 3)), [(0, None)], ["a", "b"], None, ValueError, "The model has 2 features, but X has 3 columns"),
    ],
)
def test_unify_columns_refuses_at_the_first_item(X, requests, names, types, kind, message, error_records):
    walk = unify_columns(X, requests, names, types)  # nothing is examined yet
    assert error_records.records == []
    with pytest.raises(kind) as info:
        next(walk)
    assert str(info.value) == message
    assert error_records.records[-1].getMessage() == message


def test_frame_columns_are_matched_by_name_in_any_order():
    frame = pd.DataFrame({"b": [1.0, 2.0], "a": [3.0, 4.0], "c": ["x", "y"]})
    items = _walk(frame, [(0, None), (1, None)], ["a", "b"], ["continuous", "continuous"])
    assert [item[1].tolist() for item in items] == [[3.0, 4.0], [1.0, 2.0]]


def test_frame_falls_back_to_positions_when_names_cannot_be_used():
    # The number 0 and the text "0" print alike: neither can be found by name.
    frame = pd.DataFrame([[1.0, 2.0]], columns=[0, "0"])
    items = _walk(frame, [(1, None), (0, None)], ["0", "1"], ["continuous", "continuous"])
    assert [item[1].tolist() for item in items] == [[2.0], [1.0]]
    # Fewer columns than features: the non-ignored ones take the columns in order.
    items = _walk(frame, [(2, None)], ["p", "q", "r"], ["continuous", "ignore", "continuous"])
    assert items[0][1].tolist() == [2.0]


def test_frame_without_a_column_for_an_ignored_feature():
    frame = pd.DataFrame({"b": [1.0], "a": [2.0]})
    types = ["continuous", "ignore", "continuous"]
    walk = unify_columns(frame, [(2, None), (1, None)], ["a", "skip", "b"], types)
    assert next(walk)[1].tolist() == [1.0]
    with pytest.raises(KeyError):
        next(walk)


def test_mappings_and_sparse_matrices_yield_their_columns():
    mapping = {"a": [1.0, 2.0], "b": np.array(["u", "v"])}
    items = _walk(mapping, [(1, None), (0, None), (1, {"v": 1})], ["a", "b"], ["continuous", "nominal"])
    assert items[0][:1] == ("nominal",) and items[0][2] == {"u": 1, "v": 2}
    assert items[1][0] == "continuous" and items[1][1].tolist() == [1.0, 2.0]
    assert items[2][1].tolist() == [-1, 1] and items[2][3].tolist() == ["u", None]
    for sparse in (scipy.sparse.csr_matrix([[0.0, 1.0], [2.0, 0.0]]), scipy.sparse.coo_array([[0.0, 1.0], [2.0, 0.0]])):
        items = _walk(sparse, [(1, None), (0, None)], ["a", "b"], ["continuous", "continuous"])
        assert [item[1].tolist() for item in items] == [[1.0, 0.0], [0.0, 2.0]]


def test_known_categories_come_back_with_the_column():
    categories = {"1.0": 1, "2.0": 2}
    (kind, col, returned, bad), = _walk(np.array([[2.0], [1.0]]), [(0, categories)], ["a"], ["ordinal"])
    assert kind == "ordinal" and returned is categories and col.tolist() == [2, 1] and bad is None


# --- typing of a column seen for the first time -------------------------------------------------


@pytest.mark.parametrize(
    "values, processing, threshold, categories, codes",
    [
        ([1, 2, 10], None, None, {"1": 1, "2": 2, "10": 3}, [1, 2, 3]),
        ([1, 2, 10], "nominal_alphabetical", None, {"1": 1, "10": 2, "2": 3}, [1, 3, 2]),
        ([3, 3, 1, 1, 2], "nominal_prevalence", None, {"1": 1, "3": 2, "2": 3}, [2, 2, 1, 1, 3]),
        (["a", "b", "b"], "nominal_prevalence", None, {"b": 1, "a": 2}, [2, 1, 1]),
        ([True, False, True], None, 0, {"False": 1, "True": 2}, [2, 1, 2]),
        (["1", "1.0"], None, 2, {"1": 1, "1.0": 2}, [1, 2]),
        (["10", "9", "x"], None, None, {"10": 1, "9": 2, "x": 3}, [1, 2, 3]),
        (["nan", "2", "-1"], None, None, {"-1": 1, "2": 2, "nan": 3}, [3, 2, 1]),
        (np.array([2.0, 0.1], dtype=np.float32), None, None, {"0.10000000149011612": 1, "2.0": 2}, [2, 1]),
        (np.array([2.5, 2], dtype=object), None, None, {"2": 1, "2.5": 2}, [2, 1]),
    ],
)
def test_initial_typing_orders_categories(values, processing, threshold, categories, codes):
    found_codes, found = cx._process_column_initial(np.asarray(values), None, processing, threshold)
    assert found == categories
    assert list(found) == list(categories)
    assert found_codes.dtype == np.int64 and found_codes.tolist() == codes


def test_initial_typing_turns_numeric_columns_continuous_from_the_threshold():
    floats, categories = cx._process_column_initial(np.array(["1", "1.0", "2.5"]), None, None, 1)
    assert categories is None and floats.tolist() == [1.0, 1.0, 2.5]
    floats, categories = cx._process_column_initial(np.array([3, 1, 3]), None, None, 3)
    assert categories == {"1": 1, "3": 2}
    floats, categories = cx._process_column_initial(np.array([np.nan, np.nan]), None, None, 0)
    assert categories is None and np.isnan(floats).all() and len(floats) == 2
    codes, categories = cx._process_column_initial(np.array([np.nan, np.nan]), None, None, 1)
    assert categories == {} and codes.tolist() == [0, 0]


def test_results_span_every_row_whatever_was_missing():
    col = np.array([1.0, 2.0, np.nan, 1.0, np.nan])
    codes, _ = cx._process_column_initial(col, None, None, None)
    assert codes.tolist() == [1, 2, 0, 1, 0]
    floats, _ = cx._process_column_initial(col, None, None, 0)
    np.testing.assert_array_equal(floats, col)
    # A masked floating column that still holds NaN: masked and NaN rows are both missing.
    masked = np.ma.masked_array([1.0, 9.0, np.nan, 2.0], mask=[False, True, False, False])
    for kind, expected in [("nominal", [1, 0, 0, 2]), ("continuous", [1.0, np.nan, np.nan, 2.0])]:
        result = cx._process_numpy_column(masked, None, kind, 0)
        np.testing.assert_array_equal(result[1], expected)
    result = cx._process_numpy_column(masked, {"2.0": 1}, "nominal", 0)
    assert result[1].tolist() == [-1, 0, 0, 1] and result[3].tolist() == ["1.0", None, None, None]


def test_large_columns_find_the_same_categories_as_a_full_sort():
    rng = np.random.default_rng(0)
    col = rng.integers(0, 10, 200_000).astype(np.float64)
    col[123_457] = 77.0  # too rare for a sample to see
    for column in (col, col[: 150_000], col.astype(int).astype(str)):
        uniques, indexes, counts = np.unique(column, return_inverse=True, return_counts=True)
        found = cx._unique_inverse_counts(column)
        for ours, reference in zip(found, (uniques, indexes, counts)):
            np.testing.assert_array_equal(ours, reference)
    codes, categories = cx._process_column_initial(col, None, "nominal_prevalence", None)
    assert list(categories)[-1] == "77.0" and codes[123_457] == 11


# --- continuous conversion ----------------------------------------------------------------------


class _PrintsAsNumber:
    def __str__(self):
        return "2.5"


def test_continuous_conversion_reports_unreadable_values():
    floats, bad = cx._process_continuous(np.array(["1.5", "abc", "2"]), np.array([True, False, True, True]))
    np.testing.assert_array_equal(floats, [1.5, np.nan, 0.0, 2.0])
    assert bad.tolist() == [None, None, "abc", None]
    floats, bad = cx._process_continuous(np.array(["", "3"], dtype=object), None)
    assert floats.tolist() == [0.0, 3.0] and bad.tolist() == ["", None]
    floats, bad = cx._process_continuous(np.array([_PrintsAsNumber(), 1], dtype=object), None)
    assert floats.tolist() == [2.5, 1.0] and bad is None
    floats, bad = cx._process_continuous(np.array([True, False]), None)
    assert floats.tolist() == [1.0, 0.0] and bad is None
    floats, bad = cx._process_continuous(np.array([1.0, 3.0]), np.array([True, False, True]))
    np.testing.assert_array_equal(floats, [1.0, np.nan, 3.0])


# --- encoding against known categories ----------------------------------------------------------


@pytest.mark.parametrize(
    "values, categories, codes, bad",
    [
        ([2.0, np.nan, 5.0], {"2.0": 1, "3.0": 2}, [1, 0, -1], [None, None, "5.0"]),
        ([2.0, 3.0], {"2": 1}, [-1, -1], ["2.0", "3.0"]),
        (np.array(["a", "b"], dtype=object), {}, [-1, -1], ["a", "b"]),
        ([np.nan, 2.0], {"2.0": 1}, [0, 1], None),
    ],
)
def test_encoding_against_known_categories(values, categories, codes, bad):
    found_codes, found_bad = cx._encode_categorical_existing(np.asarray(values), None, categories)
    assert found_codes.tolist() == codes
    assert (found_bad if bad is None else found_bad.tolist()) == bad


@pytest.mark.parametrize(
    "processing, ordered, message",
    [
        ("ordinal", False, "ordinal type invalid for unordered pandas.CategoricalDtype"),
        ("nominal", True, "nominal type invalid for ordered pandas.CategoricalDtype"),
        ("continuous", False, "continuous type invalid for pandas.CategoricalDtype"),
        ("nominal_prevalence", False, "nominal_prevalence type invalid for pandas.CategoricalDtype"),
        (7, False, "7 type invalid for pandas.CategoricalDtype"),
        ([], False, "continuous type invalid for pandas.CategoricalDtype"),
        ([1, 2.5], True, "continuous type invalid for pandas.CategoricalDtype"),
        (["b", "a"], False, "ordinal type invalid for unordered pandas.CategoricalDtype"),
        (["b", "a"], True,
         "cannot specify ordinal categories for a pandas.CategoricalDtype which already has categories"),
        (["b", 1], True, "['b', 1] type invalid for pandas.CategoricalDtype"),
    ],
)
def test_pandas_categorical_refuses_types_that_contradict_its_dtype(processing, ordered, message, error_records):
    with pytest.raises(ValueError) as info:
        cx._encode_pandas_categorical_initial(np.array([0, -1]), np.array(["b", "a"]), ordered, processing)
    assert str(info.value) == message
    assert error_records.records[-1].getMessage() == message


@pytest.mark.parametrize("processing, ordered", [(None, False), ("auto", True), ("nominal", False), ("ordinal", True)])
def test_pandas_categorical_keeps_its_own_label_order(processing, ordered):
    codes, categories = cx._encode_pandas_categorical_initial(
        np.array([1, -1, 0], dtype=np.int8), np.array(["b", "a"]), ordered, processing
    )
    assert categories == {"b": 1, "a": 2} and codes.dtype == np.int64 and codes.tolist() == [2, 0, 1]


@pytest.mark.parametrize(
    "labels, dtype_codes, codes, bad",
    [
        (["b", "a"], [1, -1, 0], [2, 0, 1], None),
        (["b"], [0, -1], [1, 0], None),
        (["b", "a", "c"], [2, 0, -1], [-1, 1, 0], ["c", None, None]),
        (["b", "a", "c"], [1, 0], [2, 1], [None, None]),
        (["a", "b"], [0, 1, -1], [2, 1, 0], None),
        (["b", "x"], [1, 0, -1], [-1, 1, 0], ["x", None, None]),
    ],
)
def test_pandas_categorical_against_known_categories(labels, dtype_codes, codes, bad):
    found_codes, found_bad = cx._encode_pandas_categorical_existing(
        np.array(dtype_codes, dtype=np.int8), np.array(labels), {"b": 1, "a": 2}
    )
    assert found_codes.tolist() == codes
    assert (found_bad if bad is None else found_bad.tolist()) == bad


# --- object densification -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "elements, dtype, texts",
    [
        ([], np.uint8, None),
        ([True, False], np.bool_, None),
        ([True, 1], np.str_, ["True", "1"]),
        ([np.bool_(True)], np.str_, ["True"]),
        ([1, 2], np.int64, None),
        ([2**70, 1], np.str_, [str(2**70), "1"]),
        ([np.uint8(1), np.uint16(2)], np.uint16, None),
        ([np.uint32(1), np.uint64(2)], np.uint64, None),
        ([np.uint8(1), np.int8(2)], np.int16, None),
        ([np.uint16(1), np.int8(2)], np.int32, None),
        ([np.uint32(1), np.int8(2)], np.int64, None),
        ([np.float16(1), np.float32(2)], np.float32, None),
        ([1.5, np.float32(2)], np.float64, None),
        ([1, 2.5], np.str_, ["1", "2.5"]),
        (["a", np.float32(0.1)], np.str_, ["a", "0.10000000149011612"]),
        (["a", np.float64(0.1)], np.str_, ["a", "0.1"]),
        ([np.complex128(1 + 2j), "a"], np.str_, ["(1+2j)", "a"]),
    ],
)
def test_densify_chooses_the_narrowest_uniform_type(elements, dtype, texts):
    col = np.empty(len(elements), dtype=object)
    col[:] = elements
    result = cx._densify_object_ndarray(col)
    assert result.dtype.type is dtype
    if texts is not None:
        assert result.tolist() == texts


class _TextSubclass(str):
    pass


class _NoStr:
    __slots__ = ()


@pytest.mark.parametrize(
    "element, message",
    [
        ([1], "X contains the disallowed type <class 'list'>"),
        (np.array([1]), "X contains the disallowed iterable type <class 'numpy.ndarray'>"),
        (_TextSubclass("a"), f"X contains the disallowed iterable type {_TextSubclass}"),
        (None, "X contains the type <class 'NoneType'> which does not define a __str__ function"),
        (_NoStr(), f"X contains the type {_NoStr} which does not define a __str__ function"),
    ],
)
def test_densify_refuses_unusable_element_types(element, message, error_records):
    col = np.empty(2, dtype=object)
    col[0], col[1] = element, "a"
    with pytest.raises(TypeError) as info:
        cx._densify_object_ndarray(col)
    assert str(info.value) == message
    assert error_records.records[-1].getMessage() == message


# --- array column dispatch ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "processing, kind, column, categories",
    [
        (None, "continuous", [1.0, 2.0, 2.0], None),
        ("auto", "continuous", [1.0, 2.0, 2.0], None),
        (3, "nominal", [1, 2, 2], {"1": 1, "2": 2}),
        (True, "continuous", [1.0, 2.0, 2.0], None),
        ("quantile", "continuous", [1.0, 2.0, 2.0], None),
        ([], "continuous", [1.0, 2.0, 2.0], None),
        ([0.5, np.int32(2)], "continuous", [1.0, 2.0, 2.0], None),
        (["2", "1"], "ordinal", [2, 1, 1], {"2": 1, "1": 2}),
        ("nominal_alphabetical", "nominal", [1, 2, 2], {"1": 1, "2": 2}),
        ("ordinal", "ordinal", [-1, -1, -1], {"9": 1}),
        ("nominal", "nominal", [-1, -1, -1], {"9": 1}),
    ],
)
def test_requests_dispatch_columns(processing, kind, column, categories):
    result = cx._process_ndarray(np.array([1, 2, 2]), None, {"9": 1}, processing, 0)
    assert result[0] == kind and result[1].tolist() == column and result[2] == categories


@pytest.mark.parametrize(
    "processing, kind, message",
    [
        ("bogus", ValueError, "bogus type invalid"),
        (2.5, TypeError, "2.5 type invalid"),
        (["a", 1], TypeError, "['a', 1] type invalid"),
        (["a", None], TypeError, "['a', None] type invalid"),
    ],
)
def test_unusable_requests_are_refused(processing, kind, message, error_records):
    with pytest.raises(kind) as info:
        cx._process_ndarray(np.array([1, 2]), None, None, processing, 0)
    assert str(info.value) == message
    assert error_records.records[-1].getMessage() == message


def test_ignored_columns_come_back_as_texts_with_none_where_missing():
    result = cx._process_numpy_column(np.array(["b", None, 3, np.nan], dtype=object), None, "ignore", 0)
    assert result[:3] == ("ignore", None, None) and result[3].tolist() == ["b", None, "3", None]


def test_numpy_columns_drop_masked_and_missing_rows():
    unmasked = np.ma.masked_array([1.0, 2.0], mask=[False, False])
    assert cx._process_numpy_column(unmasked, None, "continuous", 0)[1].tolist() == [1.0, 2.0]
    col = np.ma.masked_array(np.array(["a", None, "b", np.nan, "c"], dtype=object), mask=[0, 0, 1, 0, 0])
    kind, codes, categories, _ = cx._process_numpy_column(col, None, "nominal", 0)
    assert codes.tolist() == [1, 0, 0, 0, 2] and categories == {"a": 1, "c": 2}


@pytest.mark.parametrize(
    "shape, n_items", [((1, 5), 5), ((5, 1), 5), ((1, 1), 1), ((0, 5), 0), ((), 0), ((4,), 4)]
)
def test_reshape_to_one_dimension(shape, n_items):
    col = np.zeros(shape)
    result = cx._reshape_1D_if_possible(col)
    assert result.shape == (n_items,) and result.dtype == col.dtype


def test_reshape_refuses_two_long_axes(error_records):
    with pytest.raises(ValueError, match=r"^Cannot reshape to 1D\. Original shape was \(2, 3\)$"):
        cx._reshape_1D_if_possible(np.zeros((2, 3)))


# --- data-frame, sparse and mapping columns ----------------------------------------------------


def test_frame_columns_of_every_accepted_dtype_cover_every_row():
    frame = pd.DataFrame(
        {
            "f": [1.5, np.nan, 2.5],
            "o": ["x", None, "y"],
            "c": pd.Categorical(["a", None, "b"], categories=["b", "a"]),
            "o2": pd.Categorical(["lo", "hi", "lo"], categories=["lo", "hi"], ordered=True),
            "i": pd.array([3, None, 4], dtype="Int64"),
            "b": pd.array([True, None, False], dtype="boolean"),
        }
    )
    items = _walk(frame, [(k, None) for k in range(6)], list(frame.columns), None, None)
    assert [item[0] for item in items] == ["nominal", "nominal", "nominal", "ordinal", "nominal", "nominal"]
    assert [item[1].tolist() for item in items] == [[1, 0, 2], [1, 0, 2], [2, 0, 1], [1, 2, 1], [1, 0, 2], [2, 0, 1]]
    assert items[2][2] == {"b": 1, "a": 2}
    continuous = _walk(frame, [(0, None), (4, None)], list(frame.columns), None, 0)
    np.testing.assert_array_equal(continuous[1][1], [3.0, np.nan, 4.0])
    ignored = cx._process_pandas_column(frame["c"], None, "ignore", 0)
    assert ignored[:3] == ("ignore", None, None) and ignored[3].tolist() == ["a", None, "b"]
    known = cx._process_pandas_column(frame["c"], {"b": 1}, None, 0)
    assert known[1].tolist() == [-1, 0, 1] and known[3].tolist() == ["a", None, None]


@pytest.mark.parametrize(
    "series",
    [pd.Series([1.5, None], dtype="Float64"), pd.Series(pd.to_datetime(["2024-01-01"])), pd.Series(["a"], dtype="string")],
)
def test_frame_columns_of_other_dtypes_are_refused(series, error_records):
    with pytest.raises(TypeError) as info:
        cx._process_pandas_column(series, None, None, 0)
    assert str(info.value) == f"{type(series.dtype)} not supported"


class _ObjectSparse:
    """Stands in for a sparse column of objects, which SciPy cannot hold."""

    def __init__(self, values):
        self.values = np.array(values, dtype=object).reshape(-1, 1)

    def toarray(self):
        return self.values


def test_sparse_object_columns_drop_missing_values():
    kind, codes, categories, _ = cx._process_scipy_column(_ObjectSparse(["a", None, "b"]), None, "nominal", 0)
    assert codes.tolist() == [1, 0, 2]
    result = cx._process_scipy_column(_ObjectSparse(["a", "b"]), None, "ignore", 0)
    assert result[3].tolist() == ["a", "b"]


@pytest.mark.parametrize(
    "value, column",
    [
        (pd.DataFrame({"a": [2.0]}), [2.0]),
        (pd.DataFrame([[1.0, 2.0]]), [1.0, 2.0]),
        (pd.DataFrame(np.zeros((0, 2))), []),
        (scipy.sparse.csr_matrix([[1.0], [3.0]]), [1.0, 3.0]),
        (scipy.sparse.csr_matrix(np.zeros((0, 3))), []),
        ("7.5", [7.5]),
        (7, [7.0]),
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        ((x for x in (4, 5)), [4.0, 5.0]),
        (np.array([[6.0, 8.0]]), [6.0, 8.0]),
        (pd.Series([1.0, 2.0]), [1.0, 2.0]),
    ],
)
def test_mapping_values_become_columns(value, column):
    kind, col, _, _ = cx._process_dict_column(value, None, "continuous", 0)
    assert kind == "continuous" and col.tolist() == column


@pytest.mark.parametrize(
    "value, shape",
    [(pd.DataFrame(np.zeros((3, 2))), "(3, 2)"), (scipy.sparse.csr_matrix(np.ones((2, 2))), "(2, 2)")],
)
def test_mapping_values_of_two_long_axes_are_refused(value, shape):
    with pytest.raises(ValueError, match=rf"^Cannot reshape to 1D\. Original shape was \{shape[:-1]}\)$"):
        cx._process_dict_column(value, None, None, 0)


def test_text_values_stay_whole_samples():
    result = cx._process_dict_column("abc", None, None, 0)
    assert result[0] == "nominal" and result[2] == {"abc": 1}


def test_without_pandas_missing_objects_are_found_by_comparison(monkeypatch):
    monkeypatch.setattr(cx, "_pandas_installed", False)
    kind, codes, _, _ = cx._process_numpy_column(np.array(["a", None, np.nan, "b"], dtype=object), None, None, 0)
    assert codes.tolist() == [1, 0, 0, 2]
    # A data frame is then just an object with an array form.
    X, count = preclean_X(pd.DataFrame({"a": [1.0, 2.0]}), None, None)
    assert type(X) is np.ndarray and X.shape == (2, 1) and count == 2


def test_text_columns_of_the_str_dtype_are_cleaned_as_object_columns():
    # pandas 3 reads texts as its str dtype; on pandas 2 the same texts are an object column.
    texts = ["x", None, "y", "x"]
    str_column = pd.Series(texts, dtype=str_dtype())
    object_column = pd.Series(texts, dtype=object)
    for feature_type in (None, "nominal", "ignore"):
        cleaned = cx._process_pandas_column(str_column, None, feature_type, 0)
        expected = cx._process_pandas_column(object_column, None, feature_type, 0)
        assert cleaned[0] == expected[0] and cleaned[2] == expected[2], feature_type
        for got, want in ((cleaned[1], expected[1]), (cleaned[3], expected[3])):
            assert (got is None and want is None) or got.tolist() == want.tolist(), feature_type
