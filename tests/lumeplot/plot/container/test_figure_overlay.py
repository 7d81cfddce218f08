"""Overlays, reference lines, annotations, brush, events and radar settings."""

import time

import pytest

from lumeplot.plot.container import Figure
from lumeplot.plot.src.component import Axis, ContinuousVisualMap
from lumeplot.render.local_server.utils import get_resource


def _limits(axis):
    return axis.min_, axis.max_


def _with_limits(series, x, y):
    fig = Figure(series=[series])
    fig.set_xaxis(lim=x)
    fig.set_yaxis(lim=y)
    return fig


# ---------------------------------------------------------------- add


def test_add_merges_limits_and_keeps_one_axis_each(line):
    fig = _with_limits(line(), (0, 10), (-5, 5))
    other = _with_limits(line(), (2, 12), (0, 20))
    fig.add(other)
    assert _limits(fig.xAxis[0]) == (0, 12) and _limits(fig.yAxis[0]) == (-5, 20)
    assert len(fig.xAxis) == len(fig.yAxis) == 1
    assert [(s.xAxisIndex, s.yAxisIndex) for s in fig.series] == [(0, 0), (0, 0)]
    assert fig.series[1] is other.series[0]


@pytest.mark.parametrize("yaxis_idx", [1, 5])
def test_add_beyond_the_axes_appends_one(line, yaxis_idx):
    fig = Figure(series=[line()])
    other = Figure(series=[line(y=(100, 200))])
    fig.add(other, yaxis_idx=yaxis_idx)
    assert len(fig.yAxis) == 2 and fig.yAxis[1] is other.yAxis[0]
    assert [s.yAxisIndex for s in fig.series] == [0, 1]
    assert fig.yaxis_ind == {0: 0, 1: 1}
    assert fig.render()["series"][1]["yAxisIndex"] == 1


def test_add_limits_none_on_either_side(line):
    fig = Figure(series=[line()], yAxis=[Axis(type_="value")])
    fig.add(_with_limits(line(), (0, 1), (0, 1)))
    assert _limits(fig.yAxis[0]) == (0, 1)
    kept = _limits(fig.xAxis[0])
    fig.add(Figure(series=[line()], xAxis=[Axis(type_="value")]))
    assert _limits(fig.xAxis[0]) == kept


def test_add_keeps_own_categories(bar):
    fig = Figure(series=[bar()])
    other = Figure(series=[bar()])
    other.xAxis[0].data = ["z"]
    fig.add(other)
    assert fig.xAxis[0].data == ["a", "b"]


def test_empty_figure_adopts_the_first_overlay(line):
    fig = Figure()
    first, second = Figure(series=[line(), line()]), Figure(series=[line(y=(-50, 50))])
    fig.add(first)
    assert fig.yAxis is first.yAxis and fig.xaxis_ind == {0: 0, 1: 0}
    assert fig.toolbox is not None and fig.grid is not None and fig.tooltip is not None
    fig.add(second, serie_name="ref")
    assert fig.yAxis[0] is first.yAxis[0] and fig.yAxis[0].min_ <= -50
    assert [s.name for s in fig.series][2:] == ["ref"] and second.series[0].name == "ref"
    assert fig.series == first.series[:2] + second.series


def test_add_takes_the_visual_map_only_when_set(line):
    own = ContinuousVisualMap()
    fig = Figure(series=[line()], visualmap=own)
    fig.add(Figure(series=[line()]))
    assert fig.visualmap is own
    other = Figure(series=[line()], visualmap=ContinuousVisualMap())
    fig.add(other)
    assert fig.visualmap is other.visualmap


@pytest.mark.parametrize("plot, message", [
    ({"series": []}, "plot need to be Figure object"),
    ([1, 2], "plot need to be Figure object"),
])
def test_add_refuses_what_is_no_figure(line, plot, message):
    fig = Figure(series=[line()])
    with pytest.raises(ValueError, match=message):
        fig.add(plot)


def test_add_refuses_two_y_axes_and_changes_nothing(line):
    fig = Figure(series=[line()])
    other = Figure(series=[line()])
    other.add(Figure(series=[line()]), yaxis_idx=1)
    series, limits = list(fig.series), _limits(fig.yAxis[0])
    with pytest.raises(ValueError, match="Not support add combine plot for now"):
        fig.add(other)
    assert fig.series == series and _limits(fig.yAxis[0]) == limits


# ---------------------------------------------------------------- reference lines


def test_hline_inside_the_axis(bar):
    fig = _with_limits(bar(), None, (0, 0.9))
    fig.set_xaxis()
    fig.add_hline(0.8, line_type="dashed", color="red")
    assert fig.series[0].markLine == {
        "symbolSize": 0, "silent": True, "label": {"show": False},
        "data": [{"yAxis": 0.8, "lineStyle": {"type": "dashed", "color": "red"}}],
    }
    assert _limits(fig.yAxis[0]) == (0, 0.9)
    fig.add_hline(1.0, show_label=True, silent=False)
    mark = fig.series[0].markLine
    assert mark["label"] == {"show": False} and mark["silent"] is True
    assert mark["data"][1] == {"silent": False, "yAxis": 1.0, "lineStyle": {"type": "solid", "color": None}}
    assert _limits(fig.yAxis[0]) == (0, 1.01)
    assert fig.render()["series"][0]["markLine"] is mark


@pytest.mark.parametrize("method, value, start, expected", [
    ("add_vline", 3, (0, 2), (0, 3.03)),
    # a line below the axis widens it downwards past the line
    ("add_hline", -5, (0, 10), (-5.05, 10)),
    ("add_vline", -1, (-0.5, 0.5), (-1.01, 0.5)),
    ("add_hline", 0, (1, 2), (0, 2)),
    ("add_hline", 0, (-1, 2), (-1, 2)),
])
def test_lines_outside_widen_their_axis(line, method, value, start, expected):
    fig = _with_limits(line(), start, start)
    getattr(fig, method)(value)
    axis = fig.xAxis[0] if method == "add_vline" else fig.yAxis[0]
    assert _limits(axis) == pytest.approx(expected)
    lo, hi = _limits(axis)
    assert lo < value < hi or value == 0


def test_line_on_another_series_widens_that_series_axis(line):
    fig = Figure(series=[line()])
    fig.add(Figure(series=[line(y=(100, 200))]), yaxis_idx=1)
    top = fig.yAxis[1].max_
    fig.add_hline(500, series_ind=1)
    assert fig.yAxis[1].max_ == 505 and fig.yAxis[1].max_ > top and fig.yAxis[0].max_ < 500
    assert fig.series[1].markLine["data"][0]["yAxis"] == 500


def test_line_failures(line, bar):
    fig = Figure(series=[line()])
    with pytest.raises(IndexError):
        fig.add_hline(1, series_ind=3)
    assert fig.series[0].markLine is None
    categories = Figure(series=[bar()])
    with pytest.raises(TypeError):
        categories.add_vline(1)
    assert categories.series[0].markLine is not None  # the line was attached before


# ---------------------------------------------------------------- annotations


def test_annotation_elements_and_replacement():
    fig = Figure()
    fig.add_annotation(text_list=["t"], left_list=[5], top_list=[6], right_list=[7], bottom_list=[8], fontsize=14)
    (group,) = fig.graphic
    assert group == {
        "type": "group", "left": 5, "top": 6, "right": 7, "bottom": 8, "silent": True,
        "children": [{"type": "text", "z": 100, "style": {
            "fill": "#333", "width": 220, "overflow": "break", "text": "t", "font": "14px Microsoft YaHei"}}],
    }
    left = ["1%"]
    fig.add_annotation(text_list=["a", "b"], left_list=left, silent=False)
    assert [[g[s] for s in ("left", "top", "right", "bottom")] for g in fig.graphic] == [["auto"] * 4] * 2
    assert left == ["1%"] and fig.graphic[0]["silent"] is False
    fig.add_annotation()
    assert fig.graphic == []


# ---------------------------------------------------------------- brush, event, radar


def test_brush_puts_its_tool_first(line):
    fig = Figure(series=[line()])
    fig.set_brush()
    assert list(fig.toolbox.feature) == ["brush", "dataZoom", "saveAsImage"]
    params = fig.brush.get_params()
    assert params["toolbox"] == ["rect", "polygon", "keep", "clear"]
    assert params["brushStyle"] == {"borderWidth": 1, "borderColor": "Black"}
    fig.toolbox.feature["brush"] = {"kept": 1}
    fig.set_brush(brush_mode="multiple", toolbox=["rect", "clear"])
    fig.set_brush(brush_type="polygon")
    assert fig.toolbox.feature["brush"] == {"kept": 1} and list(fig.toolbox.feature)[0] == "brush"
    assert (fig.brush.brushMode, fig.brush.brushType) == ("multiple", "polygon")
    assert fig.brush.toolbox == ["rect", "polygon", "keep", "clear"]
    assert fig.render()["brush"]["brushType"] == "polygon"


def test_brush_without_toolbox_adds_none():
    fig = Figure()
    fig.set_brush()
    assert fig.toolbox is None and fig.brush is not None


def test_event_registers_its_payload():
    def callback(payload, record):
        return "ok"

    fig = Figure()
    fig.set_event(type_="click", func=callback, link_id="L", additional_info={"link_id": "X", "options": 1})
    stamp = fig.event.event_id
    float(stamp)  # a time-stamp text
    assert fig.render()["event"] == {"type_": "click", "task": "singleselect", "event_id": stamp, "link_id": "L"}
    payload = get_resource(stamp)
    assert payload == {"link_id": "L", "options": 1, "func": callback} and list(payload) == ["link_id", "options", "func"]
    fig.set_event(event_id="given-id")
    assert fig.event.event_id == "given-id" and fig.event.type_ == "click"
    assert get_resource("given-id") == {"func": None, "link_id": None}


def test_events_set_in_one_clock_tick_keep_their_own_payloads(monkeypatch):
    frozen = time.time()
    monkeypatch.setattr(time, "time", lambda: frozen)
    first, second = Figure(), Figure()
    first.set_event(func=len)
    second.set_event(func=abs)
    assert first.event.event_id != second.event.event_id
    assert get_resource(first.event.event_id)["func"] is len
    assert get_resource(second.event.event_id)["func"] is abs


def test_radar_indicators():
    fig = Figure()
    fig.set_radar(["A", "B", "C"])
    assert fig.radar == {"indicator": [{"name": "A"}, {"name": "B"}, {"name": "C"}]}
    fig.set_radar([])
    assert fig.render()["radar"] == {"indicator": []}
