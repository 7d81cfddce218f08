"""Axis rules and hints of the bar, line and scatter series."""

import pytest

from lumeplot.plot.src.series import BarSeries, LineSeries, ScatterSeries
from lumeplot.plot.utils import auto_lim, combine_axis

# ---------------------------------------------------------------- bar

REAL_BARS = [[0.0, 3], [0.5, 5], [2.0, 10]]


def test_vertical_bars_at_real_positions_widen_by_half_a_bar():
    axes = BarSeries(data=REAL_BARS).get_axis()
    assert axes["y"] == {"axis_type": "value", "lim": (-1.0, 11.0)}
    assert axes["x"] == {"axis_type": "value", "lim": (-0.5, 2.5)}


def test_horizontal_bars_swap_the_axes_and_do_not_start_at_zero():
    axes = BarSeries(data=REAL_BARS, orient="horizontal", x_value=["p", "q", "r"]).get_axis()
    assert axes["x"] == {"axis_type": "value", "lim": auto_lim([3, 5, 10])}
    assert axes["x"]["lim"] == (2.0, 11.0)
    assert axes["y"] == {"axis_type": "category", "data": ["p", "q", "r"]}


def test_repeated_real_position_does_not_set_the_bar_width():
    x = BarSeries(data=[[1.0, 3], [1.0, 5], [2.0, 10]]).get_axis()["x"]
    # w = 1: low 0.5, high 2.5, margin 0.2
    assert x["lim"] == pytest.approx((0.3, 2.7))


def test_single_real_position_gets_a_narrow_axis_around_it():
    x = BarSeries(data=[[1.5, 3]]).get_axis()["x"]
    assert x["lim"] == pytest.approx((1.49, 1.51))


@pytest.mark.parametrize("data, hist, expected_x", [
    ([[0, 3], [1, 5], [2, 1]], False, {"axis_type": "category", "data": ["A", "B", "C"]}),
    ([["a", 3], ["b", 5], ["c", 1]], True,
     {"axis_type": "category", "data": ["A", "B", "C"], "axis_tick_align": True}),
])
def test_non_real_positions_give_the_category_labels(data, hist, expected_x):
    x_value = ["A", "B", "C"]
    axes = BarSeries(data=data, x_value=x_value, hist=hist).get_axis()
    assert axes["x"] == expected_x
    assert axes["x"]["data"] is x_value
    assert axes["y"] == {"axis_type": "value", "lim": (-0.5, 6.0)}


def test_hist_changes_nothing_for_real_positions_or_horizontal_bars():
    assert "axis_tick_align" not in BarSeries(data=REAL_BARS, hist=True).get_axis()["x"]
    horizontal = BarSeries(data=[[0, 1], [1, 2]], hist=True, orient="horizontal").get_axis()
    assert "axis_tick_align" not in horizontal["y"]


def test_data_value_is_read_instead_of_the_items():
    items = [{"value": ["a", 1]}, {"value": ["b", 2]}]
    axes = BarSeries(data=items, data_value=[["a", 1], ["b", 2]]).get_axis()
    assert axes["y"]["lim"] == (-0.2, 2.0)
    with pytest.raises(IndexError):
        BarSeries(data=items).get_axis()


@pytest.mark.parametrize("orient, letter", [(None, "y"), ("horizontal", "x")])
def test_total_stack_leaves_the_value_limits_to_the_library(orient, letter):
    total = BarSeries(data=REAL_BARS, stack="total", orient=orient).get_axis()
    assert total[letter] == {"axis_type": "value"}
    other = BarSeries(data=REAL_BARS, stack="other", orient=orient).get_axis()
    assert "lim" in other[letter]


def test_bar_hint_is_an_item_tooltip_with_crosshair():
    hints = BarSeries(tooltip_type="item").get_property()
    assert hints.tooltip == {"trigger": "item", "type": "cross"}
    assert hints.grid is None and hints.visualmap is None

# ---------------------------------------------------------------- line


@pytest.mark.parametrize("sorted_axis, expected", [(None, ["b", "a", "c"]), (1, ["a", "b", "c"])])
def test_line_category_order(sorted_axis, expected):
    series = LineSeries(data=[["b", 1], ["a", 2], ["b", 3], ["c", 4]], sorted_axis=sorted_axis)
    assert series.get_axis()["x"] == {"axis_type": "category", "data": expected}


def test_line_fixed_limits_are_taken_unchanged():
    axes = LineSeries(data=[[3, 1], [1, 2], [2, 3]], xlim=(0, 10)).get_axis()
    assert axes["x"] == {"axis_type": "value", "lim": (0, 10), "data": [3, 1, 2]}
    assert axes["y"]["lim"] == auto_lim([1, 2, 3])
    assert LineSeries(data=[[1, 1], [2, 2]], ylim=[5, -5]).get_axis()["y"]["lim"] == (5, -5)
    with pytest.raises(ValueError):
        LineSeries(data=[[1, 1]], xlim=(1, 2, 3)).get_axis()


@pytest.mark.parametrize("col, expected", [
    ([3, 1, 2], {"axis_type": "value", "lim": (0.8, 3.0), "data": [3, 1, 2]}),
    ([0.123, 0.456], {"axis_type": "value", "lim": (0.09, 0.49), "data": [0.123, 0.456]}),
    ([1, None, 3], {"axis_type": "value", "lim": (0.8, 3.0), "data": [1, None, 3]}),
    (["1", "2"], {"axis_type": "value", "lim": (0.9, 2.1), "data": ["1", "2"]}),
    ([1, 2.5], {"axis_type": "value", "lim": (0.8, 3.0), "data": [1.0, 2.5]}),
    ([1, "a"], {"axis_type": "category", "data": ["1", "a"]}),
])
def test_line_axis_uses_default_rounding_and_keeps_values(col, expected):
    data = [[v, 0, "extra"] for v in col]
    axes = LineSeries(data=data).get_axis()
    assert axes["x"] == expected
    assert set(axes) == {"x", "y"}


def test_line_hint_uses_the_series_trigger():
    assert LineSeries().get_property().tooltip == {"trigger": "axis", "type": "line"}
    hints = LineSeries(tooltip_trigger="item").get_property()
    assert hints.tooltip == {"trigger": "item", "type": "line"}


def test_line_axis_fails_on_missing_columns():
    for data in (None, [], [[1]]):
        with pytest.raises(IndexError):
            LineSeries(data=data).get_axis()

# ---------------------------------------------------------------- scatter


def items(*values):
    return [{"value": list(v), "itemStyle": {}} for v in values]


def test_scatter_value_entries_carry_limits_and_ignored_but_no_values():
    axes = ScatterSeries(data=items((1, 2), (3, 4))).get_axis()
    assert axes == {
        "x": {"axis_type": "value", "lim": (0.8, 3.2), "ignored": False},
        "y": {"axis_type": "value", "lim": (1.8, 4.2), "ignored": False},
    }


def test_scatter_categories_are_sorted_and_extra_columns_ignored():
    data = items(("b", 1, 8, "p"), ("a", 2, 9, "q"), ("b", 3, 7, "r"))
    axes = ScatterSeries(data=data, data_dict={"size": 2, "label": 3}).get_axis()
    assert axes["x"] == {"axis_type": "category", "data": ["a", "b"], "ignored": False}
    assert axes["y"]["lim"] == (0.8, 3.2)
    assert ScatterSeries(data_dict={"size": 2}).get_params()["data_dict"] == {"size": 2}


def test_scatter_text_mode_places_axes_by_the_first_item():
    text = ScatterSeries(data=items((1, 1), (5, 5)), is_text=True).get_axis()
    single = ScatterSeries(data=items((1, 1))).get_axis()
    assert text == single
    assert text["x"]["lim"] == (0.0, 2.0)


def test_scatter_single_numbers_become_one_row():
    axes = ScatterSeries(data=[{"value": 1}, {"value": 5}]).get_axis()
    assert axes["x"]["lim"] == auto_lim([1]) and axes["y"]["lim"] == auto_lim([5])


def test_scatter_missing_value_is_skipped_by_the_limits():
    axes = ScatterSeries(data=items((1, 0), (None, 0), (3, 0))).get_axis()
    assert axes["x"]["lim"] == (0.8, 3.2)


def test_ignored_scatter_stops_the_merge_of_later_series():
    first = ScatterSeries(data=items((0, 0), (1, 1))).get_axis()
    ignored = ScatterSeries(data=items((50, 50), (60, 60)), ignore_axis=True).get_axis()
    later = ScatterSeries(data=items((100, 100), (200, 200))).get_axis()
    assert ignored["x"]["ignored"] is True and ignored["y"]["ignored"] is True
    for letter in ("x", "y"):
        merged = combine_axis([first[letter], ignored[letter], later[letter]])
        assert merged == combine_axis([first[letter]])


@pytest.mark.parametrize("data, error", [
    (None, TypeError), ([{"x": 1}], KeyError), ([], IndexError), (items((1,)), IndexError),
])
def test_scatter_axis_failures(data, error):
    with pytest.raises(error):
        ScatterSeries(data=data).get_axis()


def test_scatter_hint_ignores_the_series_tooltip():
    hints = ScatterSeries(tooltip={"show": False}).get_property()
    assert hints.tooltip == {"trigger": "item", "type": "line"}
    assert ScatterSeries().get_property().tooltip is not hints.tooltip


def test_axis_results_are_fresh_and_leave_the_series_unchanged():
    series = LineSeries(data=[["b", 1], ["a", 2]])
    before = series.get_params()
    first = series.get_axis()
    first["x"]["data"].append("zzz")
    assert series.get_axis() == {"x": {"axis_type": "category", "data": ["b", "a"]},
                                 "y": first["y"]}
    assert series.get_params() == before
