import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from lumeplot.plot.utils import (
    auto_bound,
    auto_lim,
    auto_round,
    auto_round_num,
    auto_round_num_by_bound,
    calculate_gridrelated_margin,
    combine_axis,
    combined_value_lims,
    get_ax_grid_property,
    get_decimal_length,
    get_integer_length,
    get_itemheight,
    get_relative_left,
    lim_of_extremes,
    lims_of_extremes,
)

NAN, INF = math.nan, math.inf


def same(a, b):
    return all((x == y) or (isinstance(x, float) and math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


@pytest.mark.parametrize(
    "data, kwargs, expected",
    [
        ([0, 100], {}, (-10.0, 110.0)),
        ([0, 100], {"round_num": 4}, (-10.0, 110.0)),
        ([1.0, 1.0], {}, (0.0, 2.0)),
        ([5, 5], {}, (4.0, 6.0)),
        ([25, 25], {}, (23.0, 27.0)),
        ([-37, -37], {}, (-40.0, -34.0)),
        ([0, 0], {}, (-0.1, 0.1)),
        ([0.5, 0.5], {}, (0.45, 0.55)),
        # an end rounded to the nearest that would cut a value gets one more digit
        ([-3.2, -1.1], {}, (-3.4, -0.9)),
        ([0.9, 1.1254], {"from_zero": True}, (-0.1, 1.2)),
        ([-3.2, -1.1], {"round_num": 4}, (-3.41, -0.89)),
        ([0.123, 0.456], {"round_num": 4}, (0.0897, 0.4893)),
        ([1e-05, 3e-05], {}, (8e-06, 3.2e-05)),
        ([1e6, 5e6], {}, (6e5, 5.4e6)),
        ([1.00001, 1.00002], {}, (1.00001, 1.00002)),
        # the retries stop at 11 digits with the ends equal; the upper end then takes the digits
        # that hold the larger value
        ([1.0, 1.000000000001], {}, (1.0, 1.000000000001)),
        ([2, 8], {}, (1.0, 9.0)),
        ([2, 8], {"from_zero": True}, (-0.8, 9.0)),
        ([-5, 3], {"from_zero": True}, (-6.0, 4.0)),
        ([NAN, 1, 3], {}, (0.8, 3.0)),
        ([NAN, NAN], {}, (NAN, NAN)),
        ([NAN, NAN], {"from_zero": True}, (-0.1, NAN)),
        ([1, INF], {}, (-INF, INF)),
        (["a", "b"], {}, (None, None)),
        (["1", "2.5"], {}, auto_lim([1, 2.5])),
        (np.array([[0, 50], [100, 20]]), {}, (-10.0, 110.0)),
        (pd.Series([0, 100]), {}, (-10.0, 110.0)),
    ],
)
def test_auto_lim_table(data, kwargs, expected):
    assert same(auto_lim(data, **kwargs), expected)


def test_auto_lim_holds_every_value_of_random_bar_charts():
    import lumeplot

    rng = np.random.default_rng(0)
    for _ in range(300):
        scale = 10.0 ** rng.integers(-6, 7)
        values = rng.uniform(-0.2, 1.3, size=3) * scale
        for kwargs in ({}, {"round_num": 4}, {"from_zero": True}):
            lower, upper = auto_lim(values, **kwargs)
            assert lower <= values.min() and upper >= values.max(), (values, kwargs, lower, upper)
            assert lower <= 0 or not kwargs.get("from_zero")
        axis = lumeplot.barplot(x=np.array(["a", "b", "c"]), y=values, orient="vertical").render()["yAxis"][0]
        assert axis["min"] <= min(values.min(), 0) and axis["max"] >= values.max(), (values, axis)


def test_the_merged_axis_of_a_bar_chart_holds_values_far_from_zero():
    # Bars of close values far from zero: the figure's merge of the series limits rounds them
    # afresh, and must not pull an end inside the bars.
    import lumeplot

    rng = np.random.default_rng(1)
    for _ in range(300):
        values = -168.39 + rng.normal(0, rng.choice([1e-3, 1e-2, 1e-1, 1.0]), size=3)
        axis = lumeplot.barplot(x=np.array(["a", "b", "c"]), y=values, orient="vertical").render()["yAxis"][0]
        assert axis["min"] <= values.min() and axis["max"] >= values.max(), (values.tolist(), axis)
    # a rounding inside the record is replaced by the record's end floored or ceiled
    assert combine_axis([{"axis_type": "value", "lim": (-168.5, -168.29)}])["lim"] == (-168.5, -168.2)
    assert combine_axis([{"axis_type": "value", "lim": (-4.151183, 4.354013)}])["lim"] == (-4.152, 4.355)


def test_auto_lim_empty_data_fails():
    with pytest.raises(ValueError):
        auto_lim([])


@pytest.mark.parametrize(
    "x, n, expected",
    [(0.0, 4, 0.0), (-0.0, 4, 0.0), (123.456, 2, 123.0), (0.0123456, 3, 0.0123),
     (-4321.5, 2, -4322.0), (2.5, 1, 2.0), (0.125, 2, 0.12), ("label", 3, "label"), (None, 3, None)],
)
def test_auto_round_scalars(x, n, expected):
    assert auto_round(x, n) == expected


@pytest.mark.parametrize("x, n", [(-0.3, 0), (0.3, 0), (-0.5, 0), (3.5e307, 4), (-2.5e-300, 2), (7.25, 3)])
def test_auto_round_scalars_as_numpy_rounds_them(x, n):
    """Half to even, and the sign of a value rounded to zero kept, as NumPy's rounding gives."""
    decimals = max(0, n - 1 - int(np.floor(np.log10(abs(x)))))
    expected = float(np.round(x * 10.0**decimals) / 10.0**decimals)
    assert auto_round(x, n) == expected and np.signbit(auto_round(x, n)) == np.signbit(expected)


def test_subnormal_values_round_on_their_decimal_digits():
    """Their powers of ten are past the largest float: rounded as their decimal texts read, the
    limits holding them, where the scaled rounding overflowed (or gave NaN in an array)."""
    assert auto_round(1.23456e-315, 3) == 1.23e-315
    assert auto_round(-4.94e-322, 2) == -4.9e-322
    assert auto_round(np.array([2.5e-320, 1.5, 0.0]), 2).tolist() == [2.5e-320, 1.5, 0.0]
    assert combine_axis([{"axis_type": "value", "lim": (9.88e-322, 1.4822e-320)}])["lim"] == (9.88e-322, 1.482e-320)
    low, high = auto_lim([5e-324, 1.5e-323, 2.96e-322])
    assert low <= 5e-324 and high >= 2.96e-322


def test_auto_round_arrays():
    result = auto_round([0, 0.012345, 12.345, -0.5], 3)
    assert isinstance(result, np.ndarray)
    assert result.tolist() == [0.0, 0.0123, 12.3, -0.5]
    assert auto_round([0.0, 1.5], 12).tolist() == [0.0, 1.5]
    ints = np.array([12345, 7])
    assert auto_round(ints, 2).tolist() == [12345, 7]
    assert auto_round(ints, 2).dtype.kind == "i"
    with pytest.raises(TypeError):
        auto_round(5, 2)


@pytest.mark.parametrize(
    "bound, keep, expected",
    [(0, False, 4), (1e-6, False, 4), (1e-6, True, 7), (0.001, False, 4), (0.05, False, 2),
     (0.5, False, 1), (1, False, 1), (2, False, 1), (10, False, 1), (11, False, 0), (100, False, 0)],
)
def test_auto_round_num_by_bound(bound, keep, expected):
    assert auto_round_num_by_bound(bound, keep) == expected


@pytest.mark.parametrize(
    "max_, min_, expected",
    [(5, 5, 1), (25, 25, 2), (-37, -37, 3), (0, 0, 0.1), (0.5, 0.5, 0.05), (-0.5, -0.5, 0.05),
     (10, 0, 1.0), (NAN, NAN, 0.1)],
)
def test_auto_bound(max_, min_, expected):
    assert auto_bound(max_, min_) == pytest.approx(expected)


def test_auto_round_num_and_digit_lengths():
    assert auto_round_num([0, 0.37]) == 2
    assert auto_round_num([100, 2000]) == 0
    assert auto_round_num([1e-7, 3e-7]) == 4
    assert auto_round_num([1e-7, 3e-7], keep_original=True) == 8
    assert auto_round_num(["x", "y"]) is None
    assert get_decimal_length(3.14159) == 5
    assert get_decimal_length(42) == 0
    assert get_decimal_length(1.5e-05) == 5
    assert get_integer_length(-123.45) == 3
    assert get_integer_length(1e-05) == 4


# ------------------------------------------------------------ combine_axis


def value(lo, hi, **extra):
    return {"axis_type": "value", "lim": (lo, hi), **extra}


@pytest.mark.parametrize(
    "records, expected_lim",
    [
        ([value(0.8, 3.2), value(1.2, 10.8)], (0.1, 10.9)),
        ([value(-10.0, 110.0), value(-1.0, 11.0)], (-10.0, 110.0)),
        ([value(0.8, 3.0)], (0.8, 3.0)),
        # the fresh rounding of the merge lands at 1.11e-16, inside the record: its own end holds
        ([value(0, 10)], (0, 10.0)),
        ([value(None, None)], (None, None)),
        ([value(None, 5)], auto_lim([5], round_num=4)),
    ],
)
def test_combine_axis_limits(records, expected_lim):
    assert combine_axis(records)["lim"] == expected_lim


def _extremes_of_many_kinds():
    """(largest, smallest) pairs of many kinds: curves' heights and spans at every magnitude,
    ends and margins at powers of ten, ends rounding to one value or inside the values, zeros,
    equal pairs, subnormal and huge values, infinities and NaN."""
    rng = np.random.default_rng(3)
    low = rng.normal(size=400) * 10.0 ** rng.integers(-12, 12, 400)
    high = low + np.abs(rng.normal(size=400)) * 10.0 ** rng.integers(-14, 12, 400)
    powers = 10.0 ** np.arange(-8, 9)
    pairs = [(h, l) for h, l in zip(high, low)]
    pairs += [(p, 0.0) for p in powers] + [(p * 10, 0.0) for p in powers] + [(p, -p) for p in powers]
    pairs += [(np.nextafter(p, 0), 0.0) for p in powers] + [(np.nextafter(p, 2 * p), 0.0) for p in powers]
    pairs += [(0.1234567, 0.1234566), (1.0000001, 1.0), (3.0, 3.0), (0.0, 0.0), (-2.0, -2.0), (0.4, 0.0),
              (0.045, 0.0), (12345.678, 12345.6), (99.99, 0.01), (5e-324, 0.0), (1e308, -1e308), (1e300, 1e299),
              (INF, 0.0), (1.0, -INF), (NAN, NAN), (NAN, 1.0), (2.0, 5.0)]
    return pairs


@pytest.mark.parametrize("round_num", [None, 4, 0, 2])
def test_lims_of_extremes_are_each_pairs_own(round_num):
    """Side by side, every pair's limits are the very floats `lim_of_extremes` gives it."""
    pairs = _extremes_of_many_kinds()
    highest, lowest = np.array([h for h, _ in pairs]), np.array([l for _, l in pairs])
    expected = []
    for h, l in pairs:
        try:
            expected.append(lim_of_extremes(float(h), float(l), round_num))
        except ValueError:  # a negative margin has no logarithm
            expected.append(None)
    kept = [i for i, lim in enumerate(expected) if lim is not None]
    lowers, uppers = lims_of_extremes(highest[kept], lowest[kept], round_num)
    assert all(type(v) is float for v in lowers + uppers)
    for i, lo, hi in zip(kept, lowers, uppers):
        assert same((lo, hi), expected[i]) and math.copysign(1, lo) == math.copysign(1, expected[i][0]), pairs[i]


def test_combined_value_lims_are_the_merged_records():
    """The merged limits of two or three value records are `combine_axis`'s, widened where its
    rounding pulls them inside a record, NaN and infinite limits among them."""
    rng = np.random.default_rng(5)
    pairs = _extremes_of_many_kinds()
    for records in (2, 3):
        lows = rng.normal(size=(300, records)) * 10.0 ** rng.integers(-6, 6, (300, 1))
        highs = lows + np.abs(rng.normal(size=(300, records))) * 10.0 ** rng.integers(-8, 6, (300, 1))
        # Limits that are themselves rounded ends, as the heights' are.
        lows[:100], highs[:100] = np.round(lows[:100], 2), np.round(lows[:100], 2) + np.round(highs[:100] - lows[:100], 1)
        for row, (h, l) in enumerate(pairs[:150]):
            lows[100 + row, 0], highs[100 + row, 0] = l, h
        merged = combined_value_lims(lows, highs)
        for row in range(len(lows)):
            expected = combine_axis([value(lo, hi) for lo, hi in zip(lows[row].tolist(), highs[row].tolist())])["lim"]
            assert same(merged[row], expected), (lows[row], highs[row])


def test_combine_axis_ignored_and_empty():
    assert combine_axis([]) == {}
    assert combine_axis([value(0, 1, ignored=True), value(0, 5)]) == {}
    a, b, c = value(0.8, 3.0, a=1), value(0, 100, ignored=True), value(0, 50, c=1)
    assert combine_axis([a, b, c]) == combine_axis([a])


def test_combine_axis_categories():
    cats = [{"axis_type": "category", "data": ["b", "a"]}, {"axis_type": "category", "data": ["a", "c"]}]
    merged = combine_axis(cats)
    assert merged == {"axis_type": "category", "data": ["b", "a", "c"]}
    v, k = value(-1.0, 11.0), {"axis_type": "category", "data": ["x", "y"]}
    assert combine_axis([v, k]) == {"axis_type": "category", "lim": None, "data": ["x", "y"]}
    assert combine_axis([k, v]) == {"axis_type": "category", "data": ["x", "y"], "lim": (-1.0, 11.0)}
    assert combine_axis([{"axis_type": "category", "data": [1, "a"]}])["data"] == ["1", "a"]
    assert cats[0] == {"axis_type": "category", "data": ["b", "a"]}


@pytest.mark.parametrize("data, expected", [
    (["f3", "f1", "f2"], ["f3", "f1", "f2"]),  # distinct texts keep their order
    (["b", "a", "b", "c"], ["b", "a", "c"]),
    (["a\0", "a", "b"], ["a", "b"]),  # NumPy's texts drop a trailing NUL: one category with "a"
    ([np.str_("a"), "b"], ["a", "b"]),
    ([2.0, "2.0"], ["2.0"]),
])
def test_combine_axis_distinct_categories(data, expected):
    record = {"axis_type": "category", "data": list(data)}
    merged = combine_axis([record])["data"]
    assert merged == expected and all(type(category) is str for category in merged)
    merged.append("z")
    assert record["data"] == data


def test_combine_axis_copies_keys_last_wins():
    merged = combine_axis([value(0, 1, first=1, both="a"), value(0, 1, both="b")])
    assert merged["first"] == 1 and merged["both"] == "b"
    assert list(merged)[:4] == ["axis_type", "lim", "first", "both"]


# ------------------------------------------------------------ grid layout


def fig(grid):
    return SimpleNamespace(grid=grid)


@pytest.mark.parametrize(
    "grid, pos, title, expected",
    [
        (SimpleNamespace(top="10%"), "top", None, "10%"),
        (SimpleNamespace(top="10%"), "top", "T", "11%"),
        (SimpleNamespace(top="12.5%"), "top", None, "12.5%"),
        (SimpleNamespace(top="12.5%"), "top", "T", "13%"),
        ([{"top": "55%"}, {"top": "10%"}, {"top": "32.5%"}], "top", None, "10%"),
        ([{"top": "55%"}, {"top": "10%"}, {"top": "32.5%"}], "top", "T", "11%"),
        ([{"left": "auto"}, {"left": "5%"}], "left", None, "15%"),
        ([], "left", "T", "16%"),
        (None, "left", None, "15%"),
        ({}, "left", None, "15%"),
    ],
)
def test_calculate_gridrelated_margin(grid, pos, title, expected):
    assert calculate_gridrelated_margin(fig(grid), pos, title=title) == expected


def test_calculate_gridrelated_margin_title_needs_percent_text():
    with pytest.raises(ValueError):
        calculate_gridrelated_margin(fig(SimpleNamespace(top="auto")), "top", title="T")


def test_get_ax_grid_property():
    assert get_ax_grid_property({"left": "5%"}, "left") == "5%"
    assert get_ax_grid_property([{"right": "12.9%"}, {"right": "20%"}], "right") == "12%"
    assert get_ax_grid_property(SimpleNamespace(left="7.9%"), "left") == "7%"
    assert get_ax_grid_property([{"left": "auto"}], "left") == "auto"
    with pytest.raises(TypeError):
        get_ax_grid_property([{"left": "auto"}, {"left": "5%"}], "left")


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (("50%", "10%", "10%"), {}, "52.5%"),
        (("auto", "10%", "10%"), {"containlabel": False}, "50.0%"),
        (("auto", "auto", "auto"), {}, "52.5%"),
        (("25%", "8%", "auto"), {}, "34.75%"),
        (("7%", "0%", "auto"), {}, "11.649999999999999%"),
    ],
)
def test_get_relative_left(args, kwargs, expected):
    assert get_relative_left(*args, **kwargs) == expected


def test_get_relative_left_errors():
    with pytest.raises(ValueError):
        get_relative_left("center", "5%", "5%")
    with pytest.raises(ZeroDivisionError):
        get_relative_left("0%", "5%", "5%")


def test_get_itemheight():
    assert get_itemheight(500, top="20%", bottom="20%") == 300.0
    assert get_itemheight(500, top="20%", bottom="20%", with_title=True) == 280.0
    assert get_itemheight(400) == 320.0
    with pytest.raises(ValueError):
        get_itemheight(400, top="12.5%")
