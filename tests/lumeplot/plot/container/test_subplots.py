"""Multi-panel layout, shared axes and the grid template."""

import pytest

from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE
from lumeplot.plot.container import Figure, SubPlots, grid_template
from lumeplot.plot.container.subplots import _column_groups, _row_groups
from lumeplot.plot.src.component import ContinuousVisualMap
from lumeplot.plot.src.series import TreeSeries
from lumeplot.plot.src.series.radarseries import RadarSeries

SIDES = ("top", "bottom", "left", "right")


def _grid(entry):
    return tuple(entry[side] for side in SIDES)


@pytest.fixture
def plot(line):
    def build(title=None, **kwargs):
        fig = Figure(series=[line(**kwargs)])
        if title:
            fig.set_title(title)
        return fig

    return build


# ---------------------------------------------------------------- layout


def test_single_plot_fills_the_drawing_area(plot):
    inner = plot(title="T")
    sub = SubPlots([inner])
    assert [_grid(g) for g in sub.grid] == [("10.0%",) * 4]
    assert list(sub.grid[0]) == list(SIDES)
    assert sub.figsize.get_params() == {"height": 800, "width": 600}
    assert sub.title is inner.title and (sub.title.left, sub.title.top) == ("50.0%", "5.0%")
    assert list(sub.toolbox.feature) == ["dataZoom", "saveAsImage"]
    assert sub.color is DEFAULT_QUALITATIVE_PALETTE and sub.xaxis_ind == {} and sub.yaxis_ind == {}
    assert sub.tooltip == {}
    for field in ("legend", "brush", "dataZoom", "event", "graphic", "visualmap", "radar"):
        assert getattr(sub, field) is None


def test_three_plots_stack_in_rows_and_are_renumbered(plot):
    plots = [plot(), plot(), plot()]
    sub = SubPlots(plots)
    edges = [(float(g["top"].rstrip("%")), float(g["bottom"].rstrip("%"))) for g in sub.grid]
    # Equal rows that fill the canvas inside its 10 % margins, each starting where the last ends.
    assert [100 - top - bottom for top, bottom in edges] == pytest.approx([80 / 3] * 3)
    assert edges[0][0] == pytest.approx(10) and edges[-1][1] == pytest.approx(10)
    assert all(below[0] == pytest.approx(100 - above[1]) for above, below in zip(edges, edges[1:]))
    assert all((g["left"], g["right"]) == ("10.0%", "10.0%") for g in sub.grid)
    assert [a.gridIndex for a in sub.xAxis] == [0, 1, 2] == [a.gridIndex for a in sub.yAxis]
    assert [(s.xAxisIndex, s.yAxisIndex) for s in sub.series] == [(0, 0), (1, 1), (2, 2)]
    assert sub.xAxis[2] is plots[2].xAxis[0]  # taken over, not copied
    tree = sub.render()
    assert isinstance(tree["grid"], list) and len(tree["grid"]) == 3
    assert tree["grid"][0] is sub.grid[0]


def test_positions_on_a_fine_grid_place_grids_and_titles(plot):
    plots = [plot(title="A"), plot(title="B")]
    sub = SubPlots(plots, subplots_grid=[10, 10], subplots_position=[[[1, 10], [0, 6.5]], [[1, 10], [7, 10]]])
    assert [_grid(g) for g in sub.grid] == [("10.0%", "38.0%", "18.0%", "10.0%"), ("66.0%", "10.0%", "18.0%", "10.0%")]
    assert [(t.left, t.top) for t in sub.title] == [("54.0%", "5.0%"), ("54.0%", "61.0%")]
    # rendering places the titles against the outermost margins of all grids
    lefts = [t["left"] for t in sub.render()["title"]]
    assert lefts == ["59.18%"] * 2


def test_a_plot_with_two_axes_brings_both(line, plot):
    double = Figure(series=[line()])
    double.add(Figure(series=[line(y=(100, 200))]), yaxis_idx=1)
    stray = line()
    double.series.append(stray)
    stray.yAxisIndex = 7  # names no axis of its plot
    sub = SubPlots([plot(), double])
    assert [a.gridIndex for a in sub.yAxis] == [0, 1, 1]
    assert [s.yAxisIndex for s in sub.series] == [0, 1, 2, 2]


def test_series_lists_get_axes_of_their_own(line):
    first, second = [line()], [line(x=(100, 200))]
    sub = SubPlots([first, second])
    assert len(sub.xAxis) == 2 and sub.xAxis[0] is not sub.xAxis[1]
    assert sub.xAxis[0].max_ < sub.xAxis[1].min_
    assert [s.xAxisIndex for s in sub.series] == [0, 1] and sub.title is None


def test_tooltips_move_to_the_series_and_the_last_visual_map_wins(plot):
    with_tip, without = plot(), plot()
    without.tooltip = None
    own_tip = without.series[0].tooltip
    maps = [ContinuousVisualMap(), ContinuousVisualMap()]
    with_tip.visualmap, without.visualmap = maps
    sub = SubPlots([with_tip, without])
    assert sub.tooltip == {} and with_tip.series[0].tooltip is with_tip.tooltip
    assert without.series[0].tooltip is own_tip
    assert sub.visualmap is maps[1]
    assert sub.render()["series"][0]["tooltip"]["trigger"] == "axis"


def test_radar_and_tree_plots_are_placed_in_their_cells():
    radar = Figure(series=[RadarSeries(data=[{"value": [1, 2, 3]}])])
    radar.set_radar(["a", "b", "c"])
    tree = Figure(series=[TreeSeries(data=[{"name": "root"}])])
    sub = SubPlots([radar, tree], subplots_grid=[2, 1], subplots_position=[[[0, 1], [0, 1]], [[1, 2], [0, 1]]])
    assert sub.radar is radar.radar
    assert radar.radar["radius"] == "40.0%" and radar.radar["center"] == ["30.0%", "50.0%"]
    branch = tree.series[0]
    assert (branch.top, branch.bottom, branch.left, branch.right) == ("10.0%", "10.0%", "50.0%", "10.0%")
    assert len(sub.grid) == 2 and len(sub.xAxis) == 2
    single = Figure(series=[RadarSeries(data=[{"value": [1]}])])
    single.set_radar(["a"])
    SubPlots([single])
    assert single.radar["radius"] == "80.0%" and single.radar["center"] == ["50.0%", "50.0%"]


def test_legend_on_the_layout_widens_only_the_outer_grids(plot):
    sub = SubPlots([plot(), plot()], subplots_grid=[2, 1], subplots_position=[[[0, 1], [0, 1]], [[1, 2], [0, 1]]])
    sub.set_legend()
    assert [g["right"] for g in sub.grid] == ["50.0%", "20%"]
    assert [g["left"] for g in sub.grid] == ["5%", "50.0%"]


@pytest.mark.parametrize("kwargs, error", [
    ({"plots": []}, ZeroDivisionError),
    ({"plots": "two", "subplots_position": [[[0, 1], [0, 1]]]}, IndexError),
    ({"plots": "fig", "subplots_grid": [1, 0]}, ZeroDivisionError),
])
def test_layout_failures(plot, kwargs, error):
    if kwargs["plots"] == "two":
        kwargs["plots"] = [plot(), plot()]
    elif kwargs["plots"] == "fig":
        kwargs["plots"] = [plot()]
    with pytest.raises(error):
        SubPlots(**kwargs)


def test_plot_without_series_fails():
    with pytest.raises(IndexError):
        SubPlots([Figure()])


# ---------------------------------------------------------------- shared axes

STACKED = [[[0, 10], [0, 6]], [[0, 10], [6.5, 9]]]
SIDE_BY_SIDE = [[[1, 5], [0, 9]], [[6, 10], [0, 9]]]


def _two(line, positions, **share):
    plots = [Figure(series=[line(x=(0, 5), y=(0, 5))]), Figure(series=[line(x=(-2, 3), y=(-2, 3))])]
    for fig in plots:
        fig.set_xaxis(lim=(fig.series[0].data[0][0], fig.series[0].data[1][0]))
        fig.set_yaxis(lim=(fig.series[0].data[0][1], fig.series[0].data[1][1]))
    return SubPlots(plots, subplots_grid=[10, 10], subplots_position=positions, **share)


def _shown(axes):
    return [(a.axisTick.show, a.axisLabel.show) for a in axes]


@pytest.mark.parametrize("positions, share, x_limits, y_limits, x_shown, y_shown", [
    (STACKED, {"sharex": True}, [(-2, 5)] * 2, [(0, 5), (-2, 3)], [(True, True)] * 2, [(True, True)] * 2),
    (STACKED, {"sharex": "col"}, [(-2, 5)] * 2, [(0, 5), (-2, 3)], [(False, False), (True, True)], [(True, True)] * 2),
    (STACKED, {"sharex": "row"}, [(0, 5), (-2, 3)], [(0, 5), (-2, 3)], [(True, True)] * 2, [(True, True)] * 2),
    (SIDE_BY_SIDE, {"sharey": "row"}, [(0, 5), (-2, 3)], [(-2, 5)] * 2, [(True, True)] * 2, [(True, True), (False, False)]),
    (SIDE_BY_SIDE, {"sharey": "col"}, [(0, 5), (-2, 3)], [(0, 5), (-2, 3)], [(True, True)] * 2, [(True, True)] * 2),
    (SIDE_BY_SIDE, {"sharex": "yes", "sharey": False}, [(-2, 5)] * 2, [(0, 5), (-2, 3)], [(True, True)] * 2, [(True, True)] * 2),
])
def test_sharing_modes(line, positions, share, x_limits, y_limits, x_shown, y_shown):
    sub = _two(line, positions, **share)
    assert [(a.min_, a.max_) for a in sub.xAxis] == x_limits
    assert [(a.min_, a.max_) for a in sub.yAxis] == y_limits
    assert _shown(sub.xAxis) == x_shown and _shown(sub.yAxis) == y_shown


def test_unset_limits_and_categories_under_sharing(line, bar):
    values = [Figure(series=[line()]), Figure(series=[line()])]
    for fig in values:
        fig.yAxis[0].min_, fig.yAxis[0].max_ = None, "null"
    sub = SubPlots(values, sharey=True)
    assert [(a.min_, a.max_) for a in sub.yAxis] == [(None, None)] * 2

    mixed = [Figure(series=[bar()]), Figure(series=[line(x=(-2, 3))])]
    categories, limits = mixed[0].xAxis[0].data, (mixed[1].xAxis[0].min_, mixed[1].xAxis[0].max_)
    sub = SubPlots(mixed, sharex=True)
    # the category axis has no limits, so the value axis keeps its own
    assert sub.xAxis[0].data == categories and (sub.xAxis[1].min_, sub.xAxis[1].max_) == limits

    grouped = [Figure(series=[bar()]), Figure(series=[bar()])]
    grouped[1].xAxis[0].data = ["z"]
    sub = SubPlots(grouped, sharex="row")
    assert sub.xAxis[1].data == categories  # the first axis of the whole figure


def test_groups_are_keyed_by_the_span_texts():
    positions = [[[1, 10], [0, 3]], [[1.0, 10.0], [4, 7]], [[0, 10], [4, 7]], [[0, 9], [0, 3]], [[0, 10], [4, 9]]]
    assert list(_column_groups(positions)) == ["1-10", "1.0-10.0", "0-10", "0-9"]
    assert _column_groups(positions)["0-10"] == {"idx": [2, 4], "last": 2, "last_row": 4}
    rows = _row_groups(positions)
    assert list(rows) == ["0-3", "4-7", "4-9"] and rows["4-7"] == {"idx": [1, 2], "first": 2, "first_col": 0}


def test_equal_row_starts_keep_the_earlier_plot_as_last(line):
    positions = [[[0, 10], [0, 5]], [[0, 10], [0, 5]]]
    sub = SubPlots([Figure(series=[line()]), Figure(series=[line()])], subplots_grid=[10, 10],
                   subplots_position=positions, sharex="col")
    assert _shown(sub.xAxis) == [(True, True), (False, False)]


# ---------------------------------------------------------------- grid template


def test_grid_template_lays_out_rows_of_two(plot):
    sub = grid_template([plot(), plot(), plot()])
    assert isinstance(sub, SubPlots)
    assert sub.figsize.get_params() == {"height": 900.0, "width": 1200}
    assert [_grid(g) for g in sub.grid] == [
        ("10.0%", "60.0%", "10.0%", "63.33333333333333%"),
        ("10.0%", "60.0%", "50.0%", "23.33333333333333%"),
        ("50.0%", "20.0%", "10.0%", "63.33333333333333%"),
    ]


@pytest.mark.parametrize("n_plots, cols, height, last_cell", [
    (1, 2, 450.0, ("10.0%", "30.0%", "10.0%", "63.33333333333333%")),
    (5, 2, 1350.0, ("63.333333333333336%", "16.666666666666657%", "10.0%", "63.33333333333333%")),
    (2, 4, 450.0, ("10.0%", "30.0%", "30.0%", "56.66666666666666%")),
])
def test_grid_template_sizes(plot, n_plots, cols, height, last_cell):
    sub = grid_template([plot() for _ in range(n_plots)], cols=cols)
    assert sub.figsize.get_params()["height"] == height and _grid(sub.grid[-1]) == last_cell


def test_grid_template_passes_size_and_sharing(line):
    stacked = [Figure(series=[line(x=(0, 5))]), Figure(series=[line(x=(-2, 3))])]
    sub = grid_template(stacked, cols=1, figsize=(4, 4), sharex="col")
    assert sub.figsize.get_params() == {"height": 400, "width": 400}
    assert [(a.min_, a.max_) for a in sub.xAxis][0] == [(a.min_, a.max_) for a in sub.xAxis][1]
    assert _shown(sub.xAxis) == [(False, False), (True, True)]


@pytest.mark.parametrize("subplots, cols", [([], 2), ([None], 0)])
def test_grid_template_failures(subplots, cols):
    with pytest.raises(ZeroDivisionError):
        grid_template(subplots, cols=cols)
