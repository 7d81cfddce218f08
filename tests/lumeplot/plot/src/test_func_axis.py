import numpy as np
import pytest

from lumeplot.plot.src.component import Axis
from lumeplot.plot.src.func import _axis_base, _check_axis_param, axis_
from lumeplot.plot.utils import auto_lim


def test_axis_defaults_x_and_y(fig):
    axis_(fig, "x")
    axis_(fig, "y")
    x, y = fig.xAxis[0].get_params(), fig.yAxis[0].get_params()
    assert list(x) == [
        "show", "type", "position", "name", "nameLocation", "nameTextStyle", "nameGap", "splitNumber",
        "logBase", "axisLine", "axisTick", "axisLabel", "splitLine", "splitArea", "axisPointer",
        "dimension", "ignored",
    ]
    assert x["nameGap"] == 30 and y["nameGap"] == "auto"
    assert x["axisLine"] == {} and x["axisPointer"] == {"show": False}
    assert x["axisTick"] == {"show": True, "alignWithLabel": "none", "interval": "auto", "length": 5}
    assert list(x["axisLabel"])[:4] == ["show", "margin", "showMinLabel", "showMaxLabel"]
    assert x["axisLabel"]["showMinLabel"] is False and x["axisLabel"]["showMaxLabel"] is False
    assert x["splitLine"] == {"show": True, "interval": "auto"}
    assert x["splitArea"] == {"show": False, "interval": "auto"}


def test_axis_hidden_and_category(fig):
    axis_(fig, "x", show=False, axis_type="category", splitLine_show=True)
    params = fig.xAxis[0].get_params()
    assert params["show"] is False and params["axisLine"] == {"lineStyle": {"opacity": 0}}
    assert params["axisLabel"]["show"] is False and params["axisTick"]["show"] is False
    assert params["splitLine"]["show"] is False
    assert params["axisLabel"]["showMinLabel"] is True and "showMaxLabel" not in params["axisLabel"]


def test_axis_value_limits_from_data_and_category_drops_limits(fig):
    data = np.array([0.123, 0.456])
    axis_(fig, "x", axis_type="value", data=data)
    axis = fig.xAxis[0]
    assert (axis.min_, axis.max_) == auto_lim(data, round_num=4)
    assert axis.data == [0.123, 0.456] and type(axis.data) is list
    axis_(fig, "y", axis_type="category", lim=(0, 1))
    assert "min" not in fig.yAxis[0].get_params()


def test_axis_second_call_keeps_type_limits_and_label(fig):
    axis_(fig, "x", axis_type="value", lim=(0, 5), data=[1, 2], axisLabel_width=40,
          axisLabel_rotate=30, axisLabel_interval=2, fontsize=20)
    axis = fig.xAxis[0]
    axis_(fig, "x", axis_name="N")
    params = fig.xAxis[0].get_params()
    assert fig.xAxis[0] is axis and params["name"] == "N" and params["type"] == "value"
    assert (params["min"], params["max"], params["data"]) == (0, 5, [1, 2])
    label = params["axisLabel"]
    assert (label["width"], label["rotate"], label["interval"]) == (40, 30, 2)
    assert params["nameTextStyle"]["fontSize"] == 12
    axis_(fig, "x", axis_type="category")
    assert "min" not in fig.xAxis[0].get_params() and "max" not in fig.xAxis[0].get_params()


def test_axis_list_changes_and_appends(fig):
    axis_(fig, "x")
    entries = [{"axis_type": "category", "splitNumber": 3, "nameLocation": "end", "axisLabel_interval": 0},
               {"axis_type": "category", "splitNumber": 4, "nameLocation": "end", "axisLabel_interval": 0}]
    axis_(fig, "x", axis_list=entries)
    assert len(fig.xAxis) == 2
    assert [a.splitNumber for a in fig.xAxis] == [3, 4]
    assert entries[0]["dimension"] == "2d" and entries[0]["show"] is True
    fig2 = type(fig)()
    axis_(fig2, "y", axis_list=[dict(entries[0])])
    params = fig2.yAxis[0].get_params()
    assert "fontSize" not in params["nameTextStyle"] and params["nameGap"] == 30
    with pytest.raises(KeyError, match="splitNumber"):
        axis_(fig2, "y", axis_list=[{"axis_type": "value", "nameLocation": "end", "axisLabel_interval": 0}])


def test_axis_base_appends_beyond_the_list(fig):
    fig.xAxis = [Axis(type_="value", min_=1, max_=2)]
    _axis_base(fig, "xAxis", ax_idx=5, type_="value")
    assert len(fig.xAxis) == 2 and fig.xAxis[1].min_ is None


def test_check_axis_param_keeps_present_keys():
    entry = {"show": None}
    assert _check_axis_param(entry) is entry
    assert entry["show"] is None and entry["axisTick_align"] == "none" and entry["dimension"] == "2d"
    assert list(entry)[1:4] == ["data", "axis_name", "boundaryGap"]
