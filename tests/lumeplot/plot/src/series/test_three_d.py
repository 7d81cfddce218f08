"""Axis rules of the 3-D scatter, 3-D line and surface series."""

import numpy as np
import pytest

from lumeplot.plot.src.series import Line3DSeries, Scatter3DSeries, Surface3DSeries
from lumeplot.plot.utils import auto_lim, combine_axis


def items(*values):
    return [{"value": list(v), "itemStyle": {"color": "red"}} for v in values]


def test_scatter3d_values_with_limits_and_sorted_text_categories():
    data = items((1, "b", 10), (3, "a", "9"), (2, "b", 9))
    axes = Scatter3DSeries(data=data).get_axis()
    assert axes == {
        "x": {"axis_type": "value", "lim": (0.8, 3.2)},
        "y": {"axis_type": "category", "data": ["a", "b"]},
        # numbers mixed with a numeric text still read as numbers
        "z": {"axis_type": "value", "lim": (8.9, 10.1)},
    }
    mixed = Scatter3DSeries(data=items((1, 2, 10), (2, 3, "x"), (3, 4, 9))).get_axis()
    assert mixed["z"] == {"axis_type": "category", "data": ["10", "9", "x"]}


@pytest.mark.parametrize("width, letters", [(2, ["x", "y"]), (3, ["x", "y", "z"]),
                                            (4, ["x", "y", "z"])])
def test_scatter3d_z_whenever_more_than_two_entries(width, letters):
    data = items(*[[i + k for k in range(width)] for i in range(3)])
    axes = Scatter3DSeries(data=data).get_axis()
    assert list(axes) == letters
    if width == 4:
        assert axes["z"]["lim"] == auto_lim([2, 3, 4], round_num=4)


def test_scatter3d_numeric_text_and_nan():
    axes = Scatter3DSeries(data=items(("1", np.nan, "5"), ("2", 4, "6"))).get_axis()
    assert axes["x"] == {"axis_type": "value", "lim": (0.9, 2.1)}
    assert axes["y"] == {"axis_type": "value", "lim": (3.0, 5.0)}
    assert axes["z"]["axis_type"] == "value"


def test_line3d_gives_axis_types_only():
    axes = Line3DSeries(data=items((1, "a", "1"), (2, "b", "2"))).get_axis()
    assert axes == {
        "x": {"axis_type": "value"},
        "y": {"axis_type": "category"},
        "z": {"axis_type": "category"},  # text, even numeric text
    }
    assert Line3DSeries(data=items(("1", 2, 3))).get_axis()["x"]["axis_type"] == "value"


@pytest.mark.parametrize("width, letters", [(2, ["x", "y"]), (3, ["x", "y", "z"]),
                                            (4, ["x", "y"])])
def test_line3d_z_only_for_exactly_three_entries(width, letters):
    data = items(*[[i + k for k in range(width)] for i in range(2)])
    assert list(Line3DSeries(data=data).get_axis()) == letters


def test_surface_rows_with_default_rounding_and_text_z_test():
    rows = [[0.123, "p", "1"], [0.456, "q", "2"]]
    axes = Surface3DSeries(data=rows).get_axis()
    assert axes == {
        "x": {"axis_type": "value", "lim": (0.09, 0.49)},
        "y": {"axis_type": "category", "data": ["p", "q"]},
        "z": {"axis_type": "category", "data": ["1", "2"]},
    }
    as_x = Surface3DSeries(data=[["1", 0], ["2", 1]]).get_axis()["x"]
    assert as_x == {"axis_type": "value", "lim": (0.9, 2.1)}


@pytest.mark.parametrize("rows, letters", [([[1, 2], [2, 3]], ["x", "y"]),
                                           ([[1, 2, 3, 4], [2, 3, 4, 5]], ["x", "y", "z"])])
def test_surface_z_whenever_more_than_two_entries(rows, letters):
    axes = Surface3DSeries(data=rows).get_axis()
    assert list(axes) == letters
    if "z" in axes:
        assert axes["z"]["lim"] == auto_lim([3, 4])


def test_surface_nan_and_mixed_columns():
    axes = Surface3DSeries(data=[[1, 10, 1], [np.nan, "9", 2], [3, "a", 3]]).get_axis()
    assert axes["x"]["lim"] == auto_lim([1, 3])
    assert axes["y"] == {"axis_type": "category", "data": ["10", "9", "a"]}


@pytest.mark.parametrize("cls, data, error", [
    (Scatter3DSeries, None, TypeError), (Scatter3DSeries, [{"v": 1}], KeyError),
    (Scatter3DSeries, [], IndexError), (Line3DSeries, items((1,)), IndexError),
    (Line3DSeries, items((1, 2), (1, 2, 3)), IndexError),
    (Surface3DSeries, None, IndexError), (Surface3DSeries, [[1, 2], [1]], IndexError),
])
def test_three_d_axis_failures(cls, data, error):
    with pytest.raises(error):
        cls(data=data).get_axis()


def test_surface_formula_passes_to_the_option_unchanged():
    equation = {"x": {"step": 0.1}, "z": "function"}
    params = Surface3DSeries(equation=equation, shading="lambert", parametric=True).get_params()
    assert params["equation"] is equation
    assert list(params)[-3:] == ["parametric", "equation", "shading"]


def test_line3d_entries_merge_with_the_scatter_entries():
    data = items(("a", 1, 2), ("b", 2, 3))
    line = Line3DSeries(data=data).get_axis()
    scatter = Scatter3DSeries(data=data).get_axis()
    assert combine_axis([line["x"]]) == {"axis_type": "category"}
    assert combine_axis([scatter["x"], line["x"]]) == {"axis_type": "category", "data": ["a", "b"]}
    assert combine_axis([line["y"], scatter["y"]])["lim"] == scatter["y"]["lim"]
