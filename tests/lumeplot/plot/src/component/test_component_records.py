"""The option mappings of every record with its defaults: keys, order and values."""

import pytest

from lumeplot.plot.src import component as comp
from lumeplot.plot.src.component import axis as axis_pkg
from lumeplot.plot.src.component.axis.component import (
    AxisLabel, AxisLine, AxisPointer, AxisPointerLabel, AxisTick, MinorSplitLine, MinorTick,
    SplitArea, SplitLine,
)
from lumeplot.plot.src.component.axis.style import AreaStyle, LineStyle, NameTextStyle, ShadowStyle

TEXT_TAIL = {"textBorderType": "solid", "textShadowColor": "transparent", "overflow": "none", "ellipsis": "..."}
VM_COLORS = ["#bf444c", "#d88273", "#f6efa6"]
AUTO4 = {"left": "auto", "top": "auto", "right": "auto", "bottom": "auto"}

DEFAULTS = {
    comp.Title: {
        "show": True, "text": "", "link": "", "target": "blank", "subtext": "", "sublink": "",
        "subtarget": "blank", "textAlign": "auto", "textVerticalAlign": "auto", "padding": 0,
        "itemGap": 10, "z": 2, **AUTO4, "backgroundColor": "transparent", "borderColor": "#ccc",
    },
    comp.TextStyle: {
        "color": "#333", "fontStyle": "normal", "fontWeight": "bolder", "fontFamily": "sans-serif",
        "fontSize": 18, **TEXT_TAIL,
    },
    comp.SubTextStyle: {
        "color": "#aaa", "fontStyle": "normal", "fontWeight": "normal", "fontFamily": "sans-serif",
        "fontSize": 12, **TEXT_TAIL,
    },
    comp.Legend: {
        "show": True, "type": "plain", "width": "auto", "height": "auto", "orient": "horizontal",
        "align": "auto", "itemWidth": 25, "itemHeight": 14, "symbolRotate": "inherit",
        "selectedMode": True, "padding": 5, "itemGap": 10, "z": 4, **AUTO4, "borderColor": "#ccc",
        "borderWidth": 1, "inactiveColor": "#ccc", "inactiveBorderColor": "#ccc",
        "inactiveBorderWidth": "auto", "pageButtonItemGap": 5, "pageButtonPosition": "end",
        "pageFormatter": "{current}/{total}", "pageIconColor": "#2f4554",
        "pageIconInactiveColor": "#aaa", "pageIconSize": 15, "animationDurationUpdate": 800,
        "selectorItemGap": 7, "selectorButtonGap": 10,
    },
    comp.Grid: {
        "show": True, "width": "auto", "height": "auto", "z": 2, "left": "5%", "top": "10%",
        "right": "5%", "bottom": "5%", "borderColor": "#ccc", "borderWidth": 1,
        "containLabel": True, "backgroundColor": "transparent",
    },
    comp.Grid3D: {
        "show": True, "width": "auto", "height": "auto", "zlevel": -10, "left": "10%", "top": "10%",
        "right": "10%", "bottom": "auto", "boxWidth": 100, "boxHeight": 100, "boxDepth": 100,
        "environment": "auto",
    },
    comp.Figsize: {"height": 600, "width": 800},
    comp.Brush: {
        "toolbox": ["rect", "polygon", "keep", "clear"], "seriesIndex": "all", "brushType": "rect",
        "brushMode": "single", "transformable": True, "throttleType": "fixRate", "throttleDelay": 0,
        "removeOnClick": True, "z": 10000,
    },
    comp.Tooltip: {
        "show": True, "custom_tooltip": False, "trigger": "item", "showContent": True,
        "triggerOn": "mousemove|click", "hideDelay": 100, "enterable": True, "renderMode": "html",
        "confine": True, "transitionDuration": 0.4, "borderColor": "#333", "padding": 5,
        "order": "seriesAsc",
    },
    comp.Toolbox: {
        "show": True, "orient": "horizontal", "itemSize": 15, "itemGap": 8, "showTitle": True,
        "z": 2, **AUTO4, "width": "auto", "height": "auto", "popup": True,
    },
    comp.DatazoomInside: {
        "type": "inside", "filterMode": "filter", "end": 100, "throttle": 100,
        "zoomOnMouseWheel": True, "moveOnMouseMove": True, "preventDefaultMouseMove": True,
    },
    comp.DatazoomSlider: {
        "type": "slider", "filterMode": "filter", "end": 100, "throttle": 100, "show": True,
        "borderColor": "#ddd", "handleSize": "100%", "moveHandleSize": 7, "labelPrecision": "auto",
        "showDetail": True, "showDataShadow": "auto", "realtime": True, "z": 2, "brushSelect": True,
    },
    comp.Animation: {
        "animation": True, "animationThreshold": 2000, "animationDuration": 1000,
        "animationEasing": "cubicOut", "animationDelay": 0, "animationDurationUpdate": 300,
        "animationEasingUpdate": "cubicOut", "animationDelayUpdate": 0,
        "stateAnimation": {"duration": 300, "easing": "cubicOut"},
    },
    comp.Event: {},
    comp.Axis: {
        "show": True, "type": "category", "position": "bottom", "name": "", "nameLocation": "center",
        "nameGap": 30, "splitNumber": 5, "logBase": 10, "dimension": "2d", "ignored": False,
    },
    comp.ContinuousVisualMap: {
        "show": True, "type": "continuous", "color": VM_COLORS, **AUTO4, "calculable": True,
        "realtime": True, "itemWidth": 20, "itemHeight": 140, "align": "auto", "textGap": 10,
        "hoverLink": True, "z": 4, "padding": 0, "backgroundColor": "rgba(0,0,0,0)",
        "borderColor": "#ccc", "indicatorSize": "50%", "orient": "vertical",
    },
    comp.PiecewiseVisualMap: {
        "show": True, "type": "piecewise", "color": VM_COLORS, **AUTO4, "splitNumber": 5,
        "itemWidth": 20, "itemHeight": 14, "align": "auto", "textGap": 10, "hoverLink": True, "z": 4,
        "padding": 5, "backgroundColor": "rgba(0,0,0,0)", "borderColor": "#ccc",
        "selectedMode": "multiple", "orient": "vertical", "itemGap": 10, "itemSymbol": "roundRect",
    },
    NameTextStyle: {
        "color": "#747475", "fontStyle": "normal", "fontWeight": "normal", "fontFamily": "sans-serif",
        "fontSize": 12, "backgroundColor": "", "borderType": "solid", "shadowColor": "transparent",
        **TEXT_TAIL,
    },
    LineStyle: {"color": "#333", "width": 1, "type": "solid", "cap": "butt", "join": "bevel", "miterLimit": 10},
    AreaStyle: {"color": ["rgba(250,250,250,0.3)", "rgba(200,200,200,0.3)"]},
    ShadowStyle: {"color": "rgba(150,150,150,0.3)"},
    AxisLine: {"show": True, "onZero": True, "symbol": "none", "symbolSize": [10, 15], "symbolOffset": [0, 0]},
    MinorTick: {"splitNumber": 5, "length": 3},
    SplitLine: {"show": True, "interval": "auto"},
    MinorSplitLine: {},
    SplitArea: {"interval": "auto"},
    AxisTick: {"show": True, "interval": "auto", "length": 5},
    AxisLabel: {
        "show": True, "interval": "auto", "margin": 8, "fontStyle": "normal", "fontWeight": "normal",
        "fontFamily": "sans-serif", "fontSize": 12, "backgroundColor": "transparent",
        "borderType": "solid", "shadowColor": "transparent", **TEXT_TAIL,
    },
    AxisPointerLabel: {
        "precision": "auto", "margin": 3, "fontStyle": "normal", "fontWeight": "normal",
        "fontFamily": "sans-serif", "fontSize": 12, "backgroundColor": "transparent",
        "borderType": "solid", "shadowColor": "transparent", **TEXT_TAIL,
    },
    AxisPointer: {"show": True, "type": "line"},
}


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=lambda c: c.__name__)
def test_default_mapping_keys_order_and_values(cls):
    params = cls().get_params()
    assert list(params.items()) == list(DEFAULTS[cls].items())


RENAMING = {
    comp.Axis: {"min_": "min", "max_": "max", "type_": "type", "name_": "name"},
    comp.Brush: {"id_": "id"},
    comp.DatazoomInside: {"type_": "type"},
    comp.Grid: {"id_": "id"},
    comp.Grid3D: {},
    comp.Title: {"id_": "id"},
    comp.Toolbox: {"id_": "id"},
    comp.ContinuousVisualMap: {"id_": "id", "type_": "type", "min_": "min", "max_": "max", "range_": "range"},
    comp.PiecewiseVisualMap: {"id_": "id", "type_": "type", "min_": "min", "max_": "max"},
}


@pytest.mark.parametrize("cls", list(DEFAULTS), ids=lambda c: c.__name__)
def test_renaming_table_is_last_own_copy_and_hidden(cls):
    first, second = cls(), cls()
    if cls not in RENAMING:
        assert "changed_name_key" not in vars(first)
        return
    assert list(vars(first))[-1] == "changed_name_key"
    assert first.changed_name_key == RENAMING[cls]
    assert first.changed_name_key is not second.changed_name_key
    assert "changed_name_key" not in first.get_params()


def test_catalogues():
    names = comp.get_all_supported_components()
    assert names == sorted(comp.__all__) and names is not comp.get_all_supported_components()
    assert comp.__all__[:3] == ["Title", "TextStyle", "SubTextStyle"] and len(comp.__all__) == 17
    names.append("x")
    assert "x" not in comp.__all__
    assert axis_pkg.get_all_supported_axis_components() == [
        "AreaStyle", "Axis", "AxisLabel", "AxisLine", "AxisPointer", "AxisPointerLabel", "AxisTick",
        "LineStyle", "NameTextStyle", "ShadowStyle", "SplitArea", "SplitLine",
    ]
