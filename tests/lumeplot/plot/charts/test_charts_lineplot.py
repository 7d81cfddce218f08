import datetime

import numpy as np
import pandas as pd
import pytest

from lumeplot.plot.charts.lineplot import lineplot


def _series(fig):
    return fig.render()["series"]


def test_numeric_x_is_sorted_and_unlabelled_line_has_no_name():
    fig = lineplot([3, 1, 2], [30, 10, 20])
    (serie,) = _series(fig)
    assert serie["data"] == [[1, 10], [2, 20], [3, 30]]
    assert "name" not in serie and "Serie 0" not in str(fig.render())
    assert serie["lineStyle"] == {"type": "solid"} and "step" not in serie and "areaStyle" not in serie


@pytest.mark.parametrize("x, y", [
    ([3, 1, 2], [0.5, 0.25, 0.125]),  # ints beside floats stay ints
    ([3.5, 1.0, 2.25], [1.0, 3.0, 2.0]),
    ([2, 1], [True, False]),
    (np.array([3, 1], dtype=np.int32), np.array([4, 5], dtype=np.int64)),
])
def test_points_keep_each_column_s_own_numbers(x, y):
    (serie,) = _series(lineplot(x, y))
    order = np.argsort(x, kind="stable")
    expected = [[a, b] for a, b in zip(np.asarray(x)[order].tolist(), np.asarray(y)[order].tolist())]
    assert serie["data"] == expected
    assert [[type(a), type(b)] for a, b in serie["data"]] == [[type(a), type(b)] for a, b in expected]


def test_numbers_written_as_text_sort_by_value():
    (serie,) = _series(lineplot(np.array(["10", "9", "100"], dtype=object), [1, 2, 3]))
    assert [p[0] for p in serie["data"]] == ["9", "10", "100"]


@pytest.mark.parametrize("sorted_axis, categories", [(False, ["b", "a", "c"]), (True, ["a", "b", "c"])])
def test_text_x_keeps_input_order(sorted_axis, categories):
    fig = lineplot(["b", "a", "c"], [1, 2, 3], sorted_axis=sorted_axis)
    assert _series(fig)[0]["data"] == [["b", 1], ["a", 2], ["c", 3]]
    assert fig.render()["xAxis"][0]["data"] == categories


@pytest.mark.parametrize(
    "dates",
    [
        np.array(["2024-01-03", "2024-01-01"], dtype="datetime64[D]"),
        [datetime.date(2024, 1, 3), datetime.date(2024, 1, 1)],
        pd.Series([datetime.date(2024, 1, 3), datetime.date(2024, 1, 1)]),
        [datetime.datetime(2024, 1, 3), datetime.datetime(2024, 1, 1)],
    ],
    ids=["datetime64", "date list", "date series", "datetime list"],
)
def test_dates_become_categories(dates):
    fig = lineplot(dates, [1, 2], label=["a", "b"])
    assert [s["data"] for s in _series(fig)] == [[["2024-01-03", 1]], [["2024-01-01", 2]]]
    axis = fig.render()["xAxis"][0]
    assert axis["type"] == "category" and axis["data"] == ["2024-01-03", "2024-01-01"]


def test_same_x_aligns_text_lines_to_the_first():
    series = _series(lineplot(["a", "b", "b", "a", "c"], [1, 2, 3, 4, 5], label=["p", "p", "q", "q", "q"], same_x=True))
    assert series[1]["data"] == [["a", 4], ["b", 3]]
    with pytest.raises(IndexError, match="'q'"):
        lineplot(["a", "b", "a"], [1, 2, 3], label=["p", "p", "q"], same_x=True)


def test_options_reach_every_line():
    series = _series(
        lineplot([1, 2, 1, 2], [1, 2, 3, 4], label=["x", "x", "y", "y"], fill_area=True, step="middle", line_type="dashed")
    )
    assert [s["name"] for s in series] == ["x", "y"]
    assert [s["color"] for s in series] == ["#1f77b4", "#ff7f0e"]
    assert all(s["areaStyle"] == {} and s["step"] == "middle" and s["lineStyle"] == {"type": "dashed"} for s in series)
    assert _series(lineplot([1], [2], label="train"))[0]["name"] == "train"


@pytest.mark.parametrize("xs, ys", [
    (np.array([0.1, 0.25, np.nan]), np.array([1.0, 2.0, 3.0])),
    (np.array([1, 2, 3]), np.array([0.5, 0.25, 0.125])),
    (np.array([1, 2], dtype=np.uint64), np.array([2**63, 1], dtype=np.uint64)),
    (np.array([0.1, 0.3], dtype=np.float32), np.array([1, 2], dtype=np.int8)),
    (np.array([1.0, 2.0]), np.array([True, False])),
    # Arrays of one kind, whose points are their stacked rows' `tolist()`.
    (np.array([0.5, -1e-300, 3e8]), np.array([1.0, np.inf, -0.0])),
    (np.array([0.1, 0.3], dtype=np.float32), np.array([1.5, 2.5], dtype=np.float32)),
    (np.array([-3, 2**62]), np.array([1, 0])),
    (np.array([True, False]), np.array([False, False])),
])
def test_axes_read_from_the_arrays_equal_those_read_from_the_points(xs, ys):
    # A line keeps its arrays until its points are asked for; its axes, read from the arrays,
    # are what reading the points back gives.
    from lumeplot.plot.src.series.lineseries import LinePoints, LineSeries, line_points

    pending, built = LineSeries(data=LinePoints(xs, ys)), LineSeries(data=line_points(xs, ys))
    # As text: a NaN equals no other NaN.
    assert repr(pending.get_axis()) == repr(built.get_axis())
    assert repr(pending.get_params()) == repr(built.get_params())
    # The points asked for first, then the axes: the same.
    first = LineSeries(data=LinePoints(xs, ys))
    assert repr(first.get_params()) == repr(built.get_params())
    assert repr(first.get_axis()) == repr(built.get_axis())
    # An axis' values are a list of their own: writing into it leaves the points as they are.
    other = LineSeries(data=LinePoints(xs, ys))
    axis = other.get_axis()
    if "data" in axis["x"]:
        axis["x"]["data"].append("written")
        axis["y"]["data"].clear()
    assert repr(other.get_params()) == repr(built.get_params())


@pytest.mark.parametrize("label, label_order", [
    (["a"] * 4 + ["b"] * 4, None),  # each line one run, as lines given one after another
    (["a"] * 4 + ["b"] * 4, ["b", "a"]),
    (["a", "b"] * 4, None),  # interleaved
    (["a"] * 3 + ["b"] * 2 + ["a"] * 3, None),  # a line coming back after another
    (["a"] * 8, None),
])
@pytest.mark.parametrize("x", [
    [0.1, 0.2, 0.2, 0.5, 0.3, 0.6, 0.6, 0.9],  # each run ascending, ties kept in their order
    [0.5, 0.1, np.nan, 0.2, 0.9, 0.9, 0.3, 0.0],
])
def test_each_line_holds_its_label_s_points_sorted_by_x(label, label_order, x):
    y = np.arange(8.0)
    series = _series(lineplot(np.array(x), y, label=label, label_order=label_order))
    names = label_order or list(dict.fromkeys(label))
    assert [s["name"] for s in series] == names
    for serie, name in zip(series, names):
        rows = np.flatnonzero(np.array(label) == name)
        rows = rows[np.argsort(np.array(x)[rows], kind="stable")]
        assert repr(serie["data"]) == repr([[np.array(x)[i].item(), y[i].item()] for i in rows])


def test_no_point_is_refused():
    with pytest.raises(IndexError, match="at least one point"):
        lineplot([], [])


def _finish_lines(figure):
    figure.set_xaxis(axis_name="prediction")
    figure.set_yaxis(axis_name="cdf")
    figure.set_tooltip(precision=4)
    figure.set_legend()
    figure.set_title(text="t")


LINE_STENCIL_CASES = {
    "two steps of other lengths": (["Reference", "Protected"], "end",
                                   [([0.1, 0.2, 0.35, 0.9], [0.25, 0.5, 0.75, 1.0]), ([0.05, 0.6], [0.5, 1.0])]),
    # `lineplot` sorts each line by x (stably): the stencil must too.
    "unsorted x with ties, no step": (["a", "b"], None, [([3.0, -1.0, 2.0, 2.0], [1.0, 2.0, 3.0, 4.0]),
                                                          ([1e-9, 0.0], [-5.0, 7.5])]),
    "one point a line, three lines": (["p", "q", "r"], "start", [([1.0], [0.0]), ([2.0], [2.0]), ([-3.0], [1e6])]),
    "one line of equal values": (["only"], "middle", [([0.5, 0.5, 0.5], [0.2, 0.2, 0.2])]),
}


@pytest.mark.parametrize("case", list(LINE_STENCIL_CASES))
def test_line_stencil_gives_the_rendered_figure(case, typed_tree):
    from lumeplot.plot.charts.lineplot import LineStencil

    names, step, lines = LINE_STENCIL_CASES[case]
    lines = [(np.array(xs), np.array(ys)) for xs, ys in lines]
    figure = lineplot(np.concatenate([xs for xs, _ in lines]), np.concatenate([ys for _, ys in lines]),
                      label=np.repeat(names, [len(xs) for xs, _ in lines]), step=step)
    _finish_lines(figure)
    stencil = LineStencil(names, step=step, finish=_finish_lines)
    tree = stencil.tree(lines)
    assert typed_tree(tree) == typed_tree(figure.render())
    # Each tree is its own: changing one changes neither the pattern nor the caller's arrays.
    tree["series"][0]["data"][0][0] = tree["xAxis"][0]["data"][0] = "changed"
    tree["title"]["text"] = "other"
    assert typed_tree(stencil.tree(lines)) == typed_tree(figure.render())


def _figure_tree(names, step, lines):
    figure = lineplot(np.concatenate([xs for xs, _ in lines]), np.concatenate([ys for _, ys in lines]),
                      label=np.repeat(names, [len(xs) for xs, _ in lines]), step=step)
    _finish_lines(figure)
    return figure.render()


def test_line_stencil_fills_many_charts_at_once_as_their_figures(typed_tree):
    from lumeplot.plot.charts.lineplot import LineStencil

    rng = np.random.default_rng(4)
    # Lines whose limits take the common rounding, and others each limit of which takes the
    # scalar one: equal values, a value of zero, a missing value, a huge range, a tiny one.
    charts = [[(np.sort(rng.random(n)), np.linspace(1 / n, 1.0, n)) for n in (7, 40)],
              [(np.array([0.5, 0.5]), np.array([0.2, 0.2])), (np.array([0.0, 1e-300]), np.array([-1e300, 1e300]))],
              [(np.array([np.nan, 2.0, 1.0]), np.array([1.0, np.nan, 3.0])), (np.array([1e-9, 2e-9]), np.array([5.0, 5.0 + 1e-12]))],
              [(np.array([3.0, -1.0, 2.0, 2.0]), np.array([1.0, 2.0, 3.0, 4.0])), (np.array([1.0]), np.array([np.nan]))]]
    stencil = LineStencil(["Reference", "Protected"], step="end", finish=_finish_lines)
    # A chart the stencil leaves to the figure among them keeps the others' places.
    unfilled = [(np.array([1.0]), np.array([1.0])), (np.array([], dtype=float), np.array([], dtype=float))]
    trees = stencil.trees(charts[:2] + [unfilled] + charts[2:])
    assert trees[2] is None
    expected = [_figure_tree(["Reference", "Protected"], "end", lines) for lines in charts]
    assert typed_tree(trees[:2] + trees[3:]) == typed_tree(expected)
    assert typed_tree([stencil.tree(lines) for lines in charts]) == typed_tree(expected)
    assert stencil.trees([]) == []
    # Lines told to be in the chart's order already: ascending, a missing value last.
    ordered = [(np.array([0.1, 0.4, np.nan]), np.array([0.2, 0.9, 1.0])), (np.array([2.0, 3.0]), np.array([0.5, 1.0]))]
    assert typed_tree(stencil.trees([charts[0], ordered], ordered=True)) == typed_tree(
        [expected[0], _figure_tree(["Reference", "Protected"], "end", ordered)])


def test_line_stencil_leaves_other_lines_to_the_figure():
    from lumeplot.plot.charts.lineplot import LineStencil

    stencil = LineStencil(["p", "q"])
    points = (np.array([1.0, 2.0]), np.array([3.0, 4.0]))
    assert stencil.tree([points, (np.array([], dtype=float), np.array([], dtype=float))]) is None
    assert stencil.tree([points, (np.array([1, 2]), np.array([3.0, 4.0]))]) is None
    assert stencil.tree([points, (np.array([1.0, 2.0], dtype=np.float32), np.array([3.0, 4.0]))]) is None
    with pytest.raises(ValueError, match=r"draws 2 line\(s\); got 1"):
        stencil.tree([points])
    with pytest.raises(ValueError, match="distinct names"):
        LineStencil(["p", "p"])
