import pytest

from lumeplot.plot.src.component import (
    Animation, Axis, Event, Figsize, Grid, Grid3D, Legend, TextStyle, Title,
)
from lumeplot.plot.src.component.axis import AxisLabel, AxisPointer, AxisPointerLabel, LineStyle, ShadowStyle


def test_title_protocol():
    title = Title(id_="t", show=False, padding=0, text="", textStyle=TextStyle(fontSize=15, color=None))
    params = title.get_params()
    assert list(params)[:5] == ["id", "show", "text", "link", "target"]
    assert params["show"] is False and params["padding"] == 0 and params["text"] == ""
    assert list(params)[5] == "textStyle"
    assert params["textStyle"] == {
        "fontStyle": "normal", "fontWeight": "bolder", "fontFamily": "sans-serif", "fontSize": 15,
        "textBorderType": "solid", "textShadowColor": "transparent", "overflow": "none", "ellipsis": "...",
    }
    params["extra"] = 1
    del params["id"]
    assert title.get_params()["id"] == "t" and "extra" not in title.get_params()


def test_list_of_components_is_not_expanded():
    styles = [TextStyle()]
    params = Title(subtext=styles).get_params()
    assert params["subtext"] is styles


@pytest.mark.parametrize(
    "kwargs, expected_tail",
    [
        ({"gridIndex": 1}, [("dimension", "2d"), ("gridIndex", 1), ("ignored", False)]),
        ({"gridIndex": 0, "dimension": "3d"}, [("dimension", "3d"), ("grid3DIndex", 0), ("ignored", False)]),
        ({"gridIndex": 1, "dimension": "polar"}, [("logBase", 10), ("dimension", "polar"), ("ignored", False)]),
    ],
)
def test_axis_grid_index_by_dimension(kwargs, expected_tail):
    params = Axis(**kwargs).get_params()
    assert list(params.items())[-len(expected_tail):] == expected_tail


def test_axis_limits_renaming_and_set_params():
    axis = Axis(type_="value", min_=0, max_=10, show=False)
    keys = list(axis.get_params())
    assert keys[:2] == ["show", "type"]
    assert keys[keys.index("nameGap") + 1: keys.index("splitNumber")] == ["min", "max"]
    axis.set_params(type_="category", min_=None, gridIndex=2)
    params = axis.get_params()
    assert params["type"] == "category" and "min" not in params and params["max"] == 10
    # a 2-D axis already holds its (unset) grid index, so the write keeps its place
    assert list(params)[1] == "type" and list(params)[-2:] == ["gridIndex", "ignored"]
    three_d = Axis(dimension="3d")
    three_d.set_params(gridIndex=2)
    assert list(three_d.get_params().items())[-1] == ("gridIndex", 2)
    assert "grid3DIndex" not in three_d.get_params()


def test_axis_nested_values():
    label = AxisLabel(fontsize=14)
    params = Axis(axisLabel=label, axisPointer={"show": False}, axisLine={}).get_params()
    assert params["axisLabel"] == label.get_params() and params["axisLabel"]["fontSize"] == 14
    assert params["axisPointer"] == {"show": False}
    assert params["axisLine"] == {}


def test_axis_pointer_slots_and_formatter_func():
    pointer = AxisPointer(label=AxisPointerLabel(), lineStyle=LineStyle(), shadowStyle=ShadowStyle())
    params = pointer.get_params()
    assert list(params) == ["show", "type", "label", "lineStyle", "shadowStyle"]
    assert params["shadowStyle"] == {"color": "rgba(150,150,150,0.3)"}
    assert pointer.get_params() == params
    func = {"arguments": "value", "body": "return value;"}
    assert AxisLabel(formatter_func=func).get_params()["formatter_func"] is func
    with pytest.raises(TypeError):
        AxisPointerLabel(align="left")


@pytest.mark.parametrize(
    "args, expected",
    [((6.5, 4), {"height": 400, "width": 650.0}), (("100%", 5), {"height": 500, "width": "100%"}),
     ((0, 0), {"height": 0, "width": 0})],
)
def test_figsize(args, expected):
    params = Figsize(*args).get_params()
    assert list(params.items()) == list(expected.items())
    assert type(params["width"]) is type(expected["width"])


def test_records_with_own_storage_order():
    assert list(Legend(type_="scroll").get_params())[:2] == ["show", "type"]
    assert list(Legend(type_="scroll", data=["a"]).get_params())[:3] == ["show", "data", "type"]
    keys = list(Grid3D(light={}, environment="x").get_params())
    assert keys.index("light") < keys.index("environment")
    assert list(Grid(id_="g").get_params())[0] == "id"
    assert Animation(duration=None).get_params()["stateAnimation"] == {"duration": None, "easing": "cubicOut"}
    assert "animation" not in Animation(animation=None).get_params()
    assert list(Event(event_id="1", task="singleselect", type_="click").get_params()) == ["type_", "task", "event_id"]
