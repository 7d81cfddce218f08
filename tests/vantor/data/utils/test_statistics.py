"""Column statistics of the data summary, against pandas and the worked examples."""

import numpy as np
import pandas as pd
import pytest

from vantor.data.utils.statistics import (
    analyze_categorical, analyze_date, analyze_mixed, analyze_numerical, analyze_overview, column_counts)


def test_numerical_column():
    s = analyze_numerical("x", np.array([1, 2, np.nan, np.inf, 3]))
    assert list(s) == ["type", "name", "missing", "inf", "unique", "mean", "std", "min", "25%",
                       "median", "75%", "max"]
    assert (s["missing"], s["inf"], s["unique"]) == (1, 1, 3)
    assert s["mean"] == 2 and s["std"] == pytest.approx(np.sqrt(2 / 3))
    assert (s["min"], s["25%"], s["median"], s["75%"], s["max"]) == (1, 1.5, 2, 2.5, 3)
    empty = analyze_numerical("e", np.array([np.nan]))
    assert empty["unique"] == 0 and np.isnan(empty["mean"])
    values = pd.Series(np.random.default_rng(0).normal(size=50))
    r = analyze_numerical("n", values.to_numpy())
    assert r["std"] == pytest.approx(values.std(ddof=0)) and r["75%"] == pytest.approx(values.quantile(0.75))


def test_categorical_column():
    s = analyze_categorical("c", np.array(["b", "a", "b", "c", "c", "c", None], dtype=object))
    assert s["missing"] == 1 and s["unique"] == 3 and list(s["categories"]) == ["a", "b", "c"]
    assert list(s["counts"]) == [1, 2, 3] and np.allclose(s["percentage"], [1 / 6, 1 / 3, 1 / 2])
    assert (s["top1"], s["top1-counts"], s["top2"], s["top2-counts"], s["top3"], s["top3-counts"]) == \
        ("c", 3, "b", 2, "a", 1)
    two = analyze_categorical("c", np.array([1, 2, 2]))
    assert "top2" in two and "top3" not in two
    none = analyze_categorical("c", np.array([np.nan, np.nan]))
    assert none["unique"] == 0 and "top1" not in none


def test_mixed_and_date_columns():
    m = analyze_mixed("m", np.array(["x", 1, "2.5", "y", "x", np.nan], dtype=object))
    assert (m["missing"], m["inf"], m["unique"]) == (1, 0, 2)
    assert m["mean"] == 1.75 and m["std"] == 0.75 and m["25%"] == 1.375
    assert list(m["categories"]) == ["x", "y"] and list(m["counts"]) == [2, 1]
    d = analyze_date("d", np.array(["2020-01-01", "2020-01-03", "2020-01-03", "no date", None], dtype=object))
    assert (d["missing"], d["unique"], d["range_days"]) == (2, 2, 2)
    assert d["min"] == pd.Timestamp("2020-01-01")
    assert analyze_date("d", np.array(["2020-01-01 00:00", "2020-01-03 18:00"]))["range_days"] == 2
    assert analyze_date("d", np.array(["x"]))["min"] is None


def test_overview():
    data = np.array([[1.0, 2.0], [1.0, 2.0], [3.0, np.nan]])
    o = analyze_overview(data, feature_types=["numerical", "weird"])
    assert o["duplicated"] == 2 and o["missing cells"] == 1 and o["missing cells (%)"] == pytest.approx(1 / 6)
    assert (o["numerical"], o["categorical"]) == (1, 0)
    assert analyze_overview(data)["numerical"] == 0
    # Duplicates compare whole rows, missing cells equal to missing cells, as pandas does.
    mixed = np.array([[1, "a", np.nan], [1, "a", np.nan], [1, "b", np.nan], [2, "a", 0.5]], dtype=object)
    assert analyze_overview(mixed)["duplicated"] == int(pd.DataFrame(mixed).duplicated(keep=False).sum()) == 2


_NAN_PAYLOAD = np.array([0x7FF8000000000001], dtype=np.uint64).view(np.float64)[0]


@pytest.mark.parametrize("column", [
    np.array([0.0, -0.0, np.nan, _NAN_PAYLOAD, np.inf, -np.inf, np.inf, 1.5, 1.5]),
    np.array([3, -2, 3, 2**53 + 1, 2**53 + 2], dtype=np.int64),
    np.array([1.25, 1.25, np.nan, 7], dtype=np.float32),
    np.array([1, 2.5, None, np.nan, 2.5, -0.0, 0.0], dtype=object),
    np.array([True, False, True]),
    np.array([np.nan, np.nan]),
], ids=["floats", "large integers", "float32", "numbers as objects", "booleans", "all missing"])
def test_counts_read_as_pandas_hashing_reads_them(column):
    """Distinct, missing and infinite counts equal those of pandas' hashing (all not-a-numbers one
    value, 0.0 and -0.0 one value), also for the numerical column's distinct count."""
    frame = pd.DataFrame({"c": column, "d": np.zeros(len(column))})
    codes, distinct = pd.factorize(pd.Series(column).to_numpy(), use_na_sentinel=False)
    overview = analyze_overview(frame)
    numbers = pd.to_numeric(pd.Series(column), errors="coerce").astype(float).to_numpy()
    assert overview["missing cells"] == int(np.isnan(numbers).sum())
    assert overview["infinite cells"] == int(np.isinf(numbers).sum())
    assert overview["duplicated"] == int(pd.DataFrame({"c": codes, "d": 0}).duplicated(keep=False).sum())
    valid = numbers[np.isfinite(numbers)]
    for unique in (None, column_counts(frame)[0].valid):
        assert analyze_numerical("c", column, unique=unique)["unique"] == pd.unique(valid).size


def test_duplicated_rows_with_and_without_a_column_of_distinct_values():
    rng = np.random.default_rng(1)
    few = rng.integers(0, 3, (200, 2)).astype(float)
    few[rng.random(200) < 0.1, 0] = np.nan
    for data in (few, np.column_stack([few, np.arange(200.0)])):
        assert analyze_overview(data)["duplicated"] == int(pd.DataFrame(data).duplicated(keep=False).sum())


def _bits(stats):
    """A column's statistics with every float as its bits, arrays as lists."""
    return {key: (value.hex() if isinstance(value, float) else
                  value.tolist() if isinstance(value, np.ndarray) else value) for key, value in stats.items()}


@pytest.mark.parametrize("column", [
    np.random.default_rng(2).normal(size=1001),
    np.random.default_rng(3).integers(0, 5, 400) / 4.0,
    np.array([0.0, -0.0, -0.0, 0.0, 0.0, 1.0, -1.0]),
    np.array([-0.0, 0.0, 0.0, np.nan, np.inf]),
    np.array([np.inf, -np.inf, 2.0, np.nan, 2.0, 0.5]),
    np.array([1.25, 1.25, np.nan, 7, 0.1], dtype=np.float32),
    np.array([np.nan, np.inf]),
    np.array(["b", None, "a", np.nan, "b", "c", "c"], dtype=object),
    np.array([True, False, True]),
], ids=["normal", "ties", "signed zeros", "signed zeros and more", "infinities", "float32", "no valid value",
        "texts", "booleans"])
def test_the_counted_columns_statistics_are_those_counted_alone_bit_for_bit(column):
    counts = column_counts(pd.DataFrame({"c": column}))[0]
    analyze = analyze_categorical if column.dtype.kind in "Ob" else analyze_numerical
    assert _bits(analyze("c", column, counts=counts)) == _bits(analyze("c", column))
