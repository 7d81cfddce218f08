"""Axis rules and hints of the box, pictorial-bar, heat-map and axis-less series."""

import pytest

from lumeplot.plot.config import DEFAULT_SQUENCIAL_PALETTE
from lumeplot.plot.src.series import (
    BoxSeries, GraphSeries, HeatmapSeries, ParallelSeries, PictorialBarSeries, TreeSeries,
    WordcloudSeries,
)
from lumeplot.plot.src.series.radarseries import RadarSeries

# ---------------------------------------------------------------- box / pictorial bar

VALUES = {"axis_type": "value", "split_area_show": True, "lim": (0, 10)}
CATEGORIES = {"axis_type": "category", "data": ["A", "B"], "split_area_show": False,
              "split_line_show": False, "boundary_gap": True}


@pytest.mark.parametrize("orient, expected", [
    ("horizontal", {"x": VALUES, "y": CATEGORIES}),
    (None, {"x": CATEGORIES, "y": VALUES}),
    ("vertical", {"x": CATEGORIES, "y": VALUES}),
    ("Horizontal", {"x": CATEGORIES, "y": VALUES}),
])
def test_box_axes_follow_orient(orient, expected):
    series = BoxSeries(orient=orient, x_value=["A", "B"], y_lim=(0, 10), data=[[1, 2, 3, 4, 5]])
    assert series.get_axis() == expected


def test_box_without_limits_or_names_passes_them_on_absent():
    axes = BoxSeries().get_axis()
    assert axes["y"]["lim"] is None and axes["x"]["data"] is None


def test_pictorial_bar_gives_fresh_empty_entries():
    series = PictorialBarSeries(data=[[0, 9]], barGap="30%")
    first = series.get_axis()
    assert first == {"y": {}, "x": {}} and list(first) == ["y", "x"]
    first["x"]["lim"] = (0, 1)
    assert series.get_axis() == {"y": {}, "x": {}}


@pytest.mark.parametrize("cls", [BoxSeries, PictorialBarSeries, RadarSeries, ParallelSeries,
                                 WordcloudSeries])
def test_kinds_without_hints_give_an_empty_property(cls):
    assert all(v is None for v in vars(cls().get_property()).values())

# ---------------------------------------------------------------- heat map


def cells(rows, cols, value=lambda r, c: r + c):
    return [[r, c, value(r, c)] for r in range(rows) for c in range(cols)]


def test_heatmap_without_names_or_extent():
    assert HeatmapSeries(data=cells(2, 2)).get_axis() == {
        "x": {"axis_type": "category", "split_area_show": False},
        "y": {"axis_type": "category", "split_area_show": False, "inverse": True},
    }


def test_heatmap_names_follow_the_clustering_order():
    series = HeatmapSeries(data=cells(3, 3), row_names=["a", "b", "c"],
                           col_names=["p", "q", "r"], hierarchical_sorted_idx=[2, 0, 1])
    axes = series.get_axis()
    assert axes["x"]["data"] == ["c", "a", "b"] and axes["y"]["data"] == ["r", "p", "q"]
    unsorted = HeatmapSeries(row_names=["a", "b"], col_names=[]).get_axis()
    assert unsorted["x"]["data"] == ["a", "b"] and unsorted["y"]["data"] == []
    with pytest.raises(IndexError):
        HeatmapSeries(row_names=["a"], hierarchical_sorted_idx=[3]).get_axis()


def test_heatmap_extent_labels_ignore_names():
    series = HeatmapSeries(data=cells(3, 2), extent=[0, 1, 10, 20], row_names=["a", "b", "c"])
    assert series.get_axis() == {
        "x": {"axis_type": "category", "split_area_show": False, "data": [0.0, 0.5, 1.0]},
        "y": {"axis_type": "category", "split_area_show": False, "inverse": True,
              "data": [10.0, 20.0]},
    }
    four = HeatmapSeries(data=cells(4, 1), extent=[0, 1, 0, 1]).get_axis()
    assert four["x"]["data"] == [0.0, 0.3333, 0.6667, 1.0]


@pytest.mark.parametrize("rows, interval", [(5, None), (6, 1), (8, 2), (11, 2)])
def test_heatmap_label_interval_thins_more_than_five_labels(rows, interval):
    axes = HeatmapSeries(data=cells(rows, rows), extent=[0, 1, 0, 1]).get_axis()
    for entry in axes.values():
        assert entry.get("axis_label_interval") == interval
        assert list(entry)[-1] == "data" and len(entry["data"]) == rows
    assert list(axes["y"])[-2] == "inverse"


def test_heatmap_extent_fails_on_empty_cells():
    with pytest.raises(IndexError):
        HeatmapSeries(data=[], extent=[0, 1, 0, 1]).get_axis()


@pytest.mark.parametrize("low, high, precision", [
    (0, 1, 2), (-1, 1, 1), (0, 100, 1), (0, 1000, 0), (0, 0.02, 3), (0, 0.000003, 7),
    (0, 0, 2), (5, 5, 1),
])
def test_heatmap_visualmap_precision(low, high, precision):
    data = [[0, 0, low], [0, 1, high]]
    hints = HeatmapSeries(data=data, map_range=[low, high]).get_property()
    assert hints.visualmap["precision"] == precision


def test_heatmap_visualmap_hint():
    hints = HeatmapSeries(data=cells(2, 2), map_range=[0, 2],
                          visualmap_type="piecewise").get_property()
    assert list(hints.visualmap.items()) == [
        ("type", "piecewise"), ("map_min", 0), ("map_max", 2), ("calculable", True),
        ("orient", "vertical"), ("top", "10%"), ("left", "auto"), ("precision", 1),
        ("color", DEFAULT_SQUENCIAL_PALETTE),
    ]
    assert hints.visualmap["color"] is DEFAULT_SQUENCIAL_PALETTE
    assert [k for k, v in vars(hints).items() if v is not None] == ["visualmap"]
    assert HeatmapSeries(data=[[0, 0, "x"]], map_range=[0, 1]).get_property() \
        .visualmap["precision"] is None
    with pytest.raises(TypeError):
        HeatmapSeries(data=cells(1, 1)).get_property()


def test_heatmap_option_carries_its_derivation_keys():
    params = HeatmapSeries(data=cells(1, 1), map_range=[0, 1], colsize=1, name_="heatmap",
                           extent=[0, 1, 0, 1]).get_params()
    assert params["colsize"] == 1 and params["map_range"] == [0, 1]
    assert params["extent"] == [0, 1, 0, 1] and "color" not in params

# ---------------------------------------------------------------- axis-less kinds

HIDDEN = {"x": {"split_line_show": False, "show": False},
          "y": {"split_line_show": False, "show": False}}


@pytest.mark.parametrize("cls, expected", [
    (GraphSeries, HIDDEN), (TreeSeries, HIDDEN), (RadarSeries, HIDDEN),
    (WordcloudSeries, HIDDEN), (ParallelSeries, {"x": {}, "y": {}}),
])
def test_axis_less_kinds_give_fixed_fresh_axes_whatever_the_data(cls, expected):
    for data in (None, [[1, 2]], [{"value": [1, 2, 3]}]):
        series = cls(data=data)
        first = series.get_axis()
        assert first == expected
        first["x"]["show"] = True
        assert series.get_axis() == expected


def test_graph_and_tree_hints():
    graph = vars(GraphSeries().get_property())
    assert {k: v for k, v in graph.items() if v is not None} == {"grid": {"show": False}}
    tree = vars(TreeSeries().get_property())
    assert {k: v for k, v in tree.items() if v is not None} == {
        "grid": {"show": False}, "tooltip": {"trigger_on": "mousemove"}}
