"""The figure's layout, text and visual-map setters."""

import pytest

from lumeplot.plot.config import DEFAULT_SQUENCIAL_PALETTE
from lumeplot.plot.container import Figure
from lumeplot.plot.src.component import ContinuousVisualMap, DatazoomInside, DatazoomSlider, PiecewiseVisualMap

SIDES = ("top", "right", "left", "bottom")


def _margins(fig):
    return {side: getattr(fig.grid, side) for side in SIDES}


@pytest.fixture
def fig(line):
    return Figure(series=[line()])


DEFAULT_MARGINS = {"top": "10%", "right": "10%", "left": "5%", "bottom": "5%"}


@pytest.mark.parametrize("loc, changed", [
    ("outer top right", {"right": "20%"}),
    ("outer bottom right", {"right": "20%"}),
    ("outer left", {"left": "20%"}),
    ("outer top center", {"top": "20%"}),
    ("outer bottom center", {"bottom": "20%"}),
    ("top right", {"right": "15%"}),
    ("center left", {"left": "15%"}),
    ("top center", {"top": "15%"}),
    ("bottom center", {"bottom": "15%"}),
    ("center", {}),
])
def test_legend_makes_room_on_its_side(fig, loc, changed):
    fig.set_grid(top="15%", right="12%")
    before = _margins(fig)
    fig.set_legend(loc=loc)
    # a widening call puts back the other grid defaults; "center" touches nothing
    expected = {**DEFAULT_MARGINS, **changed} if changed else before
    assert _margins(fig) == expected
    assert fig.legend is not None


def test_legend_with_explicit_side_leaves_the_grid(fig):
    fig.set_grid(top="15%")
    fig.set_legend(right="5%")
    assert fig.grid.top == "15%" and fig.legend.right == "5%" and fig.legend.top == "auto"


def test_hidden_legend_still_widens(fig):
    fig.set_legend(show=False)
    assert fig.grid.right == "20%" and fig.legend.show is False


def test_bad_location_fails_after_the_side_words_widened(fig):
    with pytest.raises(ValueError, match="loc should in"):
        fig.set_legend(loc="outer top")
    assert fig.grid.top == "20%"
    with pytest.raises(TypeError):
        fig.set_legend(loc=None)


def test_legend_heading_and_annotations_keep_each_other(fig):
    fig.add_annotation(text_list=["note"])
    fig.set_legend(title="Heading")
    texts = [element["children"][0]["style"]["text"] for element in fig.graphic]
    assert texts == ["note", "Heading"]
    fig.add_annotation(text_list=["other"])
    assert [e["children"][0]["style"]["text"] for e in fig.graphic] == ["other", "Heading"]
    fig.set_legend(title="New heading")
    assert [e["children"][0]["style"]["text"] for e in fig.graphic] == ["other", "New heading"]
    fig.add_annotation()
    assert [e["children"][0]["style"]["text"] for e in fig.graphic] == ["New heading"]


@pytest.mark.parametrize("kwargs, left, bottom", [
    ({}, "5%", "5%"),
    ({"contain_label": False}, "10%", "10%"),
    ({"left": "0%"}, "0%", "5%"),
])
def test_grid_margins_follow_contain_label(kwargs, left, bottom):
    fig = Figure()
    fig.set_grid(**kwargs)
    assert (fig.grid.left, fig.grid.bottom, fig.grid.top, fig.grid.right) == (left, bottom, "10%", "10%")
    assert fig.grid.containLabel is kwargs.get("contain_label", True)


def test_axis_setters_pass_only_what_is_set(fig):
    fig.set_yaxis(inverse=False, axis_name="y", fontsize=None)
    (y,) = fig.yAxis
    assert y.inverse is False and y.name_ == "y" and y.nameTextStyle.fontSize == 12
    assert y.type_ == "value"  # the derived type stays
    fig.set_xaxis(axis_name="", lim=(1, 2), axis_label_rotate=30)
    (x,) = fig.xAxis
    assert (x.name_, x.min_, x.max_, x.axisLabel.rotate) == ("", 1, 2, 30)
    with pytest.raises(TypeError):
        fig.set_xaxis(inverse=True)
    with pytest.raises(TypeError):
        fig.set_yaxis(axis_label_rotate=30)


def test_title_defaults_and_list_form():
    fig = Figure()
    fig.set_title()
    params = fig.title.get_params()
    assert params["left"] == "50%" and params["textAlign"] == "center"
    assert params["textStyle"]["fontSize"] == 15 and params["text"] == ""
    fig.set_title(["a", "b"], left=["25%", "75%"], top=["auto"] * 2, right=["auto"] * 2,
                  bottom=["auto"] * 2, fontsize=[10, 12], color=[None, "red"], text_align=["auto"] * 2)
    assert [t.text for t in fig.title] == ["a", "b"] and fig.title[1].left == "75%"


def test_tooltip_created_then_updated():
    fig = Figure()
    fig.set_tooltip()
    params = fig.tooltip.get_params()
    assert params["show"] is True and params["axisPointer"] == {"show": True}
    assert params["trigger"] == "item"  # the component's own default
    fig.set_tooltip(trigger="axis", type="line", trigger_on="click", extra_css_text="x")
    fig.set_tooltip(show=False)
    assert (fig.tooltip.trigger, fig.tooltip.triggerOn, fig.tooltip.extraCssText) == ("axis", "click", "x")
    assert fig.tooltip.show is False and fig.tooltip.axisPointer.get_params() == {"show": True}


def test_toolbox_defaults():
    fig = Figure()
    fig.set_toolbox()
    params = fig.toolbox.get_params()
    assert list(params["feature"]) == ["dataZoom", "saveAsImage"]
    assert (params["itemSize"], params["itemGap"], params["right"], params["popup"]) == (15, 8, "1%", True)
    fig.set_toolbox(tool_list=["dataView"], item_size=20)
    assert fig.toolbox.feature == {"dataView": {"readOnly": "false"}} and fig.toolbox.itemSize == 20


def test_datazoom_replaces_the_zoom_list():
    fig = Figure()
    fig.set_datazoom()
    inside, slider, vertical = fig.dataZoom
    assert isinstance(inside, DatazoomInside) and inside.disabled is False
    assert isinstance(slider, DatazoomSlider) and slider.show is True
    assert isinstance(vertical, DatazoomInside) and vertical.disabled is True and vertical.orient == "vertical"
    fig.set_datazoom(horizontal_slider=False, vertical_slider=True)
    assert [type(z).__name__ for z in fig.dataZoom] == ["DatazoomInside", "DatazoomInside", "DatazoomSlider"]


def test_animation_switch_reaches_every_series(line):
    fig = Figure(series=[line(), line()])
    fig.set_animation(False)
    assert [s.animation for s in fig.series] == [False, False] and fig.animation.animation is False
    assert fig.render()["animation"] is False


def test_visualmap_default_form():
    fig = Figure()
    fig.set_grid()
    fig.set_visualmap()
    vm = fig.visualmap
    assert isinstance(vm, ContinuousVisualMap)
    params = vm.get_params()
    assert params["type"] == "continuous" and params["color"] is DEFAULT_SQUENCIAL_PALETTE
    assert (params["calculable"], params["orient"], params["left"], params["bottom"]) == (False, "vertical", "auto", "auto")
    assert (params["right"], params["top"], params["itemHeight"], params["itemWidth"]) == ("1%", "10%", 140, 20)
    assert params["textStyle"] == {"fontSize": 12, "width": 35, "overflow": "none", "ellipsis": ".."}
    assert not {"min", "max", "range", "text"} & set(params)


def test_visualmap_piecewise_and_later_calls():
    fig = Figure()
    fig.set_grid()
    fig.set_visualmap(type="piecewise", map_range=[0, 1], calculable=True)
    params = fig.visualmap.get_params()
    assert isinstance(fig.visualmap, PiecewiseVisualMap) and params["splitNumber"] == 5
    assert "range" not in params and "calculable" not in params

    fig = Figure()
    fig.set_grid()
    fig.set_visualmap(map_min=0, map_max=1, color=["#000", "#fff"])
    fig.set_visualmap(title="T")
    params = fig.visualmap.get_params()
    assert (params["min"], params["max"], params["text"]) == (0, 1, ["T"])
    assert params["color"] == DEFAULT_SQUENCIAL_PALETTE  # the second call passes its default again
