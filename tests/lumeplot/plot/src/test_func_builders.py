from types import SimpleNamespace

import pytest

from lumeplot.plot.src.component import Animation, Brush, Grid, Grid3D, Title
from lumeplot.plot.src.func import (
    animation_, brush_, datazoom_, event_, grid_, legend_, title_, toolbox_, tooltip_, visualmap_,
)
from lumeplot.plot.config import DEFAULT_SQUENCIAL_PALETTE

# ---------------------------------------------------------------- title


def test_title_single_form_and_rewrites_defaults(fig):
    title_(fig, text="T")
    held = fig.title
    params = held.get_params()
    assert params["text"] == "T" and params["textAlign"] == "center" and params["left"] == "50%"
    assert params["textStyle"]["fontSize"] == 15 and "color" not in params["textStyle"]
    assert list(params)[:6] == ["show", "text", "link", "target", "textStyle", "subtext"]
    held.left, held.show = "10%", False
    title_(fig, text=None, color="#111")
    again = fig.title.get_params()
    assert fig.title is held and list(again) == list(params)
    assert again["text"] == "T" and again["left"] == "50%" and again["show"] is True
    assert again["textStyle"]["color"] == "#111"


@pytest.mark.parametrize(
    "kwargs, left, align",
    [({"left": "center"}, "center", "auto"), ({"left": "center", "textAlign": "left"}, "center", "left"),
     ({"left": None}, "auto", "center"), ({"textAlign": "right"}, "50%", "right")],
)
def test_title_centre_rule(fig, kwargs, left, align):
    title_(fig, text="T", **kwargs)
    params = fig.title.get_params()
    assert (params["left"], params["textAlign"]) == (left, align)


def test_title_list_form(fig):
    two = ["a", "b"]
    title_(fig, text=two, left=["1%", "2%"], top=["t", "t"], right=["r", "r"], bottom=["b", "b"],
           fontsize=[10, 11], color=["#000", None], textAlign=["left", "right"])
    assert [t.get_params()["left"] for t in fig.title] == ["1%", "2%"]
    assert all(t.show is True for t in fig.title)
    assert fig.title[1].get_params()["textStyle"]["fontSize"] == 11
    title_(fig, text=[])
    assert fig.title == []


def test_title_failures_leave_figure(fig):
    title_(fig, text=["a"], left=["1%"], top=["t"], right=["r"], bottom=["b"], fontsize=[1], color=[None], textAlign=["l"])
    kept = fig.title
    with pytest.raises(AttributeError):
        title_(fig, text="single")
    assert fig.title is kept
    with pytest.raises(TypeError):
        title_(fig, text=["a"])
    with pytest.raises(AttributeError):
        title_(None, text="x")


# ---------------------------------------------------------------- legend


def test_legend_default_placement(make_fig):
    fig = make_fig(grid=Grid())
    legend_(fig, unselected=[])
    params = fig.legend.get_params()
    assert (params["top"], params["left"], params["right"], params["bottom"]) == ("10%", "1%", "auto", "auto")
    assert params["textStyle"] == {"overflow": "truncate", "fontSize": 12, "color": "#747475"}
    assert params["selected"] == {} and params["type"] == "plain" and params["orient"] == "horizontal"
    assert "data" not in params and "tooltip" not in params


def test_legend_unselected_none_is_an_empty_selection(make_fig):
    fig = make_fig(grid=Grid())
    legend_(fig)
    assert fig.legend.get_params()["selected"] == {}


@pytest.mark.parametrize(
    "loc, title, sides, heading",
    [
        ("outer right", None, {"top": "center", "right": "1%"}, None),
        ("outer right", "H", {"top": "53%", "right": "1%"},
         {"top_list": ["50%"], "left_list": ["auto"], "right_list": ["1%"], "bottom_list": []}),
        ("outer top center", None, {"top": "1%", "left": "center"}, None),
        ("outer top center", "H", {"top": "4%", "left": "center"}, {"top_list": ["1%"]}),
        ("outer bottom center", "H", {"bottom": "4%"}, {"bottom_list": ["1%"], "top_list": []}),
        ("top right", "H", {"top": "11%", "right": "5%"}, {"top_list": ["8%"]}),
        ("bottom left", None, {"bottom": "5%", "left": "5%", "top": "auto"}, None),
        ("center", None, {"top": "center", "left": "center"}, None),
    ],
)
def test_legend_locations(make_fig, loc, title, sides, heading):
    fig = make_fig(grid=Grid())
    legend_(fig, loc=loc, title=title, unselected=[])
    params = fig.legend.get_params()
    for side, value in sides.items():
        assert params[side] == value
    if heading is None:
        assert fig.annotations == []
    else:
        (call,) = fig.annotations
        assert call["text_list"] == [title] and call["fontsize"] == 12
        for key, value in heading.items():
            assert call[key] == value


def test_legend_invalid_loc_message_and_given_side(make_fig):
    fig = make_fig(grid=Grid())
    with pytest.raises(ValueError) as err:
        legend_(fig, loc="Outer Top Left", unselected=[])
    assert str(err.value).split("\n" + " " * 20) == [
        "loc should in ['outer top left', 'outer top right', 'outer bottom left',",
        "'outer bottom right', 'outer top center', 'outer bottom center',",
        "'outer center left', 'outer left','outer center right', 'outer right',",
        "'top left', 'top right', 'bottom left', 'bottom right', 'top center',",
        "'bottom center', 'center left', 'left', 'center right', 'right', 'center']",
    ]
    assert fig.legend is None
    legend_(fig, loc="nowhere", top="20%", unselected=[])
    params = fig.legend.get_params()
    assert (params["top"], params["left"], params["right"], params["bottom"]) == ("20%", "auto", "auto", "auto")


def test_legend_values_and_second_call(make_fig):
    fig = make_fig(grid=Grid())
    legend_(fig, data=["a"], text_width=80, tooltip_title="Group", unselected=["a", "b", "a"])
    params = fig.legend.get_params()
    assert list(params["textStyle"].items()) == [("overflow", "truncate"), ("width", 80), ("fontSize", 12), ("color", "#747475")]
    assert list(params["tooltip"].items()) == [("formatter", "Group: {a}"), ("show", True)]
    assert params["selected"] == {"a": False, "b": False}
    held, keys = fig.legend, list(params)
    held.itemGap = 99
    legend_(fig, legend_type="scroll", orient="vertical")
    again = fig.legend.get_params()
    assert fig.legend is held and list(again) == keys
    assert again["type"] == "scroll" and again["itemGap"] == 99 and again["data"] == ["a"]
    assert again["selected"] == {} and again["orient"] == "vertical"
    assert "type_" not in again


# ---------------------------------------------------------------- grid


def test_grid_new_kinds(make_fig, make_fig3d):
    fig = make_fig()
    grid_(fig, viewControl={"alpha": 1})
    assert fig.grid.get_params() == Grid().get_params()
    fig3 = make_fig3d()
    grid_(fig3, viewControl={"alpha": 1})
    assert isinstance(fig3.grid, Grid3D)
    params = fig3.grid.get_params()
    assert params["viewControl"] == {"alpha": 1} and "containLabel" not in params
    grid_(fig3)
    assert list(fig3.grid.get_params().items())[-1] == ("containLabel", True)
    empty = make_fig()
    grid_(empty, show=None, containLabel=None)
    assert empty.grid == {}


def test_grid_multi_plot_outermost_rule(make_subplots):
    grids = [{"left": "5%", "right": "55%", "top": "10%", "bottom": "10%"},
             {"left": "55%", "right": "5%", "top": "10.0%", "bottom": "10%"}]
    fig = make_subplots(grid=grids)
    grid_(fig, left="60%", right="8%", top="15%", show=False)
    assert [g["left"] for g in grids] == ["60%", "55%"]
    assert [g["right"] for g in grids] == ["55%", "8%"]
    assert [g["top"] for g in grids] == ["15%", "15%"]
    assert all(g["show"] is False and g["containLabel"] is True for g in grids)
    bad = make_subplots(grid=[{"left": "auto", "right": "5%", "top": "5%", "bottom": "5%"}])
    with pytest.raises(ValueError):
        grid_(bad, show=False)
    assert "show" not in bad.grid[0]


# ---------------------------------------------------------------- tooltip, toolbox, data zoom


def test_tooltip_builder(fig):
    tooltip_(fig, formatter="{b}", precision=0)
    params = fig.tooltip.get_params()
    assert list(params)[:4] == ["show", "custom_tooltip", "trigger", "axisPointer"]
    assert params["axisPointer"] == {"show": True, "type": "shadow"} and params["precision"] == 0
    held = fig.tooltip
    held.show = False
    tooltip_(fig, trigger="axis", type=None)
    again = fig.tooltip.get_params()
    assert fig.tooltip is held and again["trigger"] == "axis" and again["show"] is True
    assert again["axisPointer"] == {"show": True} and again["formatter"] == "{b}"
    empty = SimpleNamespace(tooltip={})
    tooltip_(empty)
    assert empty.tooltip.get_params()["trigger"] == "item"


def test_toolbox_builder(fig):
    toolbox_(fig)
    params = fig.toolbox.get_params()
    assert len(params) == 14 and params["right"] == "1%"
    assert list(params)[4:7] == ["showTitle", "feature", "z"]
    assert params["feature"] == {"dataZoom": {}, "dataView": {"readOnly": "false"}, "saveAsImage": {}}
    fig.toolbox.right = "9%"
    toolbox_(fig, tool_list=["magicType", "restore", "restore"], right=None, show=False)
    again = fig.toolbox.get_params()
    assert again["feature"] == {"magicType": {"type": ["line", "bar", "stack"]}, "restore": {}}
    assert again["right"] == "9%" and again["show"] is False
    toolbox_(fig, tool_list=[])
    assert fig.toolbox.get_params()["feature"] == {}
    with pytest.raises(TypeError):
        toolbox_(fig, tool_list=None)


@pytest.mark.parametrize(
    "switches, kinds",
    [({}, ["inside", "slider", "inside"]),
     ({"horizontal_slider": False}, ["inside", "inside"]),
     ({"vertical_slider": True}, ["inside", "slider", "inside", "slider"]),
     ({"horizontal_slider": False, "vertical_slider": True, "show": False}, ["inside", "inside", "slider"])],
)
def test_datazoom_builder(fig, switches, kinds):
    datazoom_(fig, **switches)
    mappings = [z.get_params() for z in fig.dataZoom]
    assert [m["type"] for m in mappings] == kinds
    assert mappings[0]["disabled"] is False and mappings[kinds.index("inside", 1)]["disabled"] is True
    vertical_inside = mappings[kinds.index("inside", 1)]
    assert list(vertical_inside)[:5] == ["type", "disabled", "filterMode", "end", "orient"]
    for m in mappings:
        if m["type"] == "slider":
            assert m["show"] is switches.get("show", True)
    if switches.get("vertical_slider"):
        last = list(mappings[-1].items())
        assert ("orient", "vertical") in last and last[-2] == ("left", "1%")


# ---------------------------------------------------------------- visual map


def test_visualmap_create_and_change(make_fig):
    fig = make_fig(grid=Grid())
    visualmap_(fig, top="auto", left="auto", right="auto", title="V")
    params = fig.visualmap.get_params()
    assert params["color"] == DEFAULT_SQUENCIAL_PALETTE and params["calculable"] is False
    assert (params["top"], params["right"], params["left"]) == ("11%", "1%", "auto")
    assert list(params["textStyle"].items()) == [("fontSize", 12), ("width", 35), ("overflow", "none"), ("ellipsis", "..")]
    assert params["text"] == ["V"]
    keys = list(params)
    assert keys.index("borderColor") + 1 == keys.index("textStyle")
    visualmap_(fig, min_=0, max_=1)
    changed = fig.visualmap.get_params()
    assert (changed["min"], changed["max"]) == (0, 1)
    assert "min_" not in changed and keys == [k for k in changed if k in keys]
    visualmap_(fig, type="piecewise", splitNumber=4)
    assert list(fig.visualmap.get_params().items())[-1] == ("splitNumber", 4)
    assert fig.visualmap.get_params()["type"] == "piecewise" and fig.visualmap.realtime is True


def test_visualmap_piecewise(fig):
    visualmap_(fig, type="piecewise", splitNumber=7, height=140, range_=[1, 2], calculable=True, left="5%", right="auto")
    params = fig.visualmap.get_params()
    assert params["splitNumber"] == 7 and params["itemHeight"] == 140 and params["right"] == "auto"
    assert "range" not in params and "calculable" not in params


# ---------------------------------------------------------------- brush, animation, event


def test_brush_builder(fig):
    brush_(fig)
    assert fig.brush.get_params() == Brush().get_params()
    keys = list(fig.brush.get_params())
    brush_(fig, brushMode="multiple", xAxisIndex=0, id_="b")
    params = fig.brush.get_params()
    assert params["brushMode"] == "multiple" and params["xAxisIndex"] == 0
    assert params["id"] == "b" and "id_" not in params
    assert [k for k in params if k in keys] == keys


def test_animation_builder():
    series = [SimpleNamespace(animation=True), SimpleNamespace(animation=True)]
    fig = SimpleNamespace(series=series, animation=None)
    animation_(fig, False)
    assert [s.animation for s in series] == [False, False]
    assert fig.animation.get_params() == {**Animation().get_params(), "animation": False}
    fig.animation.animationDelay = 50
    animation_(fig, None)
    assert [s.animation for s in series] == [None, None]
    assert fig.animation.animation is False and fig.animation.animationDelay == 50
    fresh = SimpleNamespace(series=[], animation={})
    animation_(fresh, None)
    assert fresh.animation.get_params() == Animation().get_params()


def test_event_builder(fig):
    event_(fig)
    assert fig.event.get_params() == {}
    event_(fig, type_="click", task="singleselect")
    event_(fig, link_id="out", type_=None)
    assert list(fig.event.get_params().items()) == [("type_", "click"), ("task", "singleselect"), ("link_id", "out")]
