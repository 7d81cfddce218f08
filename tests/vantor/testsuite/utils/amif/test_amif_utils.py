import numpy as np
import pandas as pd
import pytest

from vantor.testsuite.utils.amif.utils import ensure_dataframe, is_categorical, quantile_bins, split_columns

pytestmark = pytest.mark.pandas3


@pytest.mark.parametrize("series, expected", [
    (pd.Series(np.arange(50)), True),             # 50 distinct integers: at the bound
    (pd.Series(np.arange(51)), False),
    (pd.Series([0.0, 1.0] * 5), False),           # floats never are
    (pd.Series([str(i) for i in range(200)]), True),
    (pd.Series(["a", "b"], dtype="category"), True),
    (pd.Series([1, 2, None, 2], dtype="Int64"), True),  # missing values are not counted
])
def test_is_categorical(series, expected):
    assert is_categorical(series) is expected


def test_split_columns_keeps_frame_order():
    df = pd.DataFrame({"a": [0.5, 1.5, 2.5], "b": ["x", "y", "x"], "c": [1, 2, 3]})
    assert split_columns(df) == (["b", "c"], ["a"])
    assert split_columns(df, max_cat_unique=2) == (["b"], ["a", "c"])


def test_ensure_dataframe_names_array_columns_and_copies_frames():
    out = ensure_dataframe(np.zeros((2, 3)))
    assert list(out.columns) == ["x0", "x1", "x2"] and list(out.index) == [0, 1]
    df = pd.DataFrame({"a": [1.0, 2.0]}, index=[5, 9])
    copy = ensure_dataframe(df)
    pd.testing.assert_frame_equal(copy, df)
    copy.iloc[0, 0] = 99.0
    assert df.iloc[0, 0] == 1.0
    with pytest.raises(IndexError):
        ensure_dataframe(np.zeros(3))


@pytest.mark.parametrize("values, q, expected", [
    (np.repeat([1.0, 2.0, 3.0], [30, 40, 30]), 10, np.repeat(np.arange(10), 10)),  # rank path, ties split
    ([5, 1, 3, 2, 4], 10, [4, 0, 2, 1, 3]),                                          # n / q below 1: the ranks
    (np.arange(10.0), 10, np.arange(10)),                                            # quantile path
    ([0, 0, 0, 1, 1, 2, 3, 4, 5, 6], 3, [0, 0, 0, 0, 0, 1, 1, 2, 2, 2]),            # edge values go down
])
def test_quantile_bins(values, q, expected):
    out = quantile_bins(values, q)
    assert np.array_equal(out, expected)
    assert np.issubdtype(out.dtype, np.integer)


def test_quantile_bins_refuses_missing_values():
    with pytest.raises(ValueError, match="missing values"):
        quantile_bins([1.0, np.nan, 3.0], 2)
