"""Default option keys (set and order) and constructor signatures of every series kind."""

import inspect

import pytest

import lumeplot.plot.src.series as package
from lumeplot.plot.src.series import (
    BarSeries, BoxSeries, GraphSeries, HeatmapSeries, Line3DSeries, LineSeries,
    ParallelSeries, PictorialBarSeries, Scatter3DSeries, ScatterSeries, Surface3DSeries,
    TreeSeries, WordcloudSeries,
)
from lumeplot.plot.src.series.base import SeriesBase
from lumeplot.plot.src.series.radarseries import RadarSeries


def head(type_, easing="linear", color_by="series", zlevel=None, duration_update=300):
    """The base keys present by default, in option order."""
    items = [("type", type_), ("colorBy", color_by)]
    if zlevel is not None:
        items.append(("zlevel", zlevel))
    items += [
        ("z", 2), ("legendHoverLink", True), ("stackStrategy", "samesign"),
        ("cursor", "pointer"), ("clip", True), ("seriesLayoutBy", "column"),
        ("animation", True), ("animationThreshold", 2000), ("animationDuration", 1000),
        ("animationEasing", easing), ("animationDurationUpdate", duration_update),
        ("animationEasingUpdate", "cubicOut"),
    ]
    return items


SYMBOL = [("symbol", "circle"), ("symbolSize", 10), ("symbolOffset", [0, 0])]
MARGINS = [("left", "12%"), ("top", "12%"), ("right", "12%"), ("bottom", "12%")]

DEFAULTS = [
    (SeriesBase, head("line")),
    (BarSeries, head("bar", "cubicOut") + [
        ("coordinateSystem", "cartesian2d"), ("barGap", "30%"), ("barCategoryGap", "20%"),
        ("largeThreshold", 400), ("progressive", 5000), ("progressiveThreshold", 3000),
        ("progressiveChunkMode", "mod"), ("tooltip_type", "axis"), ("hist", False)]),
    (LineSeries, head("line") + [
        ("symbol", "emptyCircle"), ("coordinateSystem", "cartesian2d"), ("symbolSize", 4),
        ("symbolOffset", [0, 0]), ("showSymbol", True), ("showAllSymbol", "auto"),
        ("tooltip_trigger", "axis")]),
    (ScatterSeries, head("scatter", "cubicOut") + [("coordinateSystem", "cartesian2d")]
        + SYMBOL + [("largeThreshold", 2000), ("progressive", 400),
                    ("progressiveThreshold", 3000), ("is_text", False), ("ignore_axis", False)]),
    (BoxSeries, head("boxplot", "cubicOut") + [
        ("hoverAnimation", True), ("coordinateSystem", "cartesian2d")]),
    (PictorialBarSeries, head("pictorialBar", "cubicOut") + [
        ("hoverAnimation", True), ("coordinateSystem", "cartesian2d"),
        ("symbolPosition", "end"), ("symbolSize", 8)]),
    (HeatmapSeries, head("heatmap", "cubicOut") + [
        ("coordinateSystem", "cartesian2d"), ("pointSize", 20), ("blurSize", 10),
        ("maxOpacity", 1), ("progressive", 400), ("progressiveThreshold", 3000),
        ("visualmap_type", "continuous")]),
    (GraphSeries, head("graph", "cubicOut") + SYMBOL + [
        ("zoom", 1), ("layout", "none"), ("nodeScaleRatio", 0.6), ("left", "center"),
        ("top", "middle"), ("right", "auto"), ("bottom", "auto"), ("width", "auto"),
        ("height", "auto")]),
    (TreeSeries, head("tree", "cubicOut") + [("coordinateSystem", "cartesian2d")] + MARGINS + [
        ("zoom", 1), ("layout", "orthogonal"), ("orient", "LR"), ("symbol", "emptyCircle"),
        ("symbolSize", 7), ("symbolOffset", [0, 0]), ("edgeShape", "curve"),
        ("edgeForkPosition", "50%"), ("expandAndCollapse", True), ("initialTreeDepth", 2)]),
    (RadarSeries, head("radar", "cubicOut", color_by="data") + [
        ("symbol", "circle"), ("symbolSize", 4), ("symbolOffset", [0, 0])]),
    (ParallelSeries, head("parallel") + [
        ("coordinateSystem", "parallel"), ("inactiveOpacity", 0.05), ("activeOpacity", 1),
        ("realtime", True), ("progressive", 500), ("progressiveThreshold", 3000),
        ("progressiveChunkMode", "sequential")]),
    (WordcloudSeries, head("wordCloud", "cubicOut") + [("shape", "circle")] + MARGINS + [
        ("keepAspect", False), ("sizeRange", [12, 60]), ("rotationRange", [-90, 90]),
        ("rotationStep", 45), ("gridSize", 8), ("drawOutOfBound", False),
        ("shrinkToFit", False), ("layoutAnimation", True)]),
    (Scatter3DSeries, head("scatter3D", "cubicOut") + [("blendMode", "source-over")] + SYMBOL
        + [("largeThreshold", 2000), ("progressive", 400), ("progressiveThreshold", 3000)]),
    (Line3DSeries, head("line3D", zlevel=-10, duration_update=500)
        + [("coordinateSystem", "cartesian3D")]),
    (Surface3DSeries, head("surface", zlevel=-10, duration_update=500)
        + [("coordinateSystem", "cartesian3D")]),
]


@pytest.mark.parametrize("cls, expected", DEFAULTS, ids=[c.__name__ for c, _ in DEFAULTS])
def test_default_option_keys_values_and_order(cls, expected):
    assert list(cls().get_params().items()) == expected


def test_list_defaults_are_not_shared_between_series():
    a, b = ScatterSeries(), ScatterSeries()
    a.symbolOffset.append(1)
    assert b.symbolOffset == [0, 0]


SIGNATURES = [
    (Line3DSeries, ["type_", "id_", "name_", "coordinateSystem", "grid3DIndex", "lineStyle",
                    "data", "zlevel", "silent", "animation", "animationDurationUpdate",
                    "animationEasingUpdate", "color"]),
    (Surface3DSeries, ["type_", "id_", "name_", "coordinateSystem", "grid3DIndex",
                       "parametric", "wireframe", "equation", "parametricEquation",
                       "itemStyle", "data", "shading", "realisticMaterial", "lambertMaterial",
                       "colorMaterial", "zlevel", "silent", "animation",
                       "animationDurationUpdate", "animationEasingUpdate"]),
    (RadarSeries, ["type_", "id_", "name_", "colorBy", "symbol", "symbolSize", "symbolRotate",
                   "symbolKeepAspect", "symbolOffset", "label", "dataGroupId", "data",
                   "zlevel", "z", "silent", "blur", "animation", "animationThreshold",
                   "animationDuration", "animationEasing", "animationDelay",
                   "animationDurationUpdate", "animationEasingUpdate", "animationDelayUpdate",
                   "universalTransition", "tooltip"]),
    (ParallelSeries, ["type_", "id_", "name_", "colorBy", "coordinateSystem", "parallelIndex",
                      "lineStyle", "emphasis", "inactiveOpacity", "activeOpacity", "realtime",
                      "smooth", "progressive", "progressiveThreshold", "progressiveChunkMode",
                      "data", "zlevel", "z", "silent", "animation", "animationThreshold",
                      "animationDuration", "animationEasing", "animationDelay",
                      "animationDurationUpdate", "animationEasingUpdate",
                      "animationDelayUpdate"]),
]


@pytest.mark.parametrize("cls, expected", SIGNATURES, ids=[c.__name__ for c, _ in SIGNATURES])
def test_short_constructors_take_exactly_their_arguments(cls, expected):
    assert list(inspect.signature(cls).parameters) == expected


def params(cls):
    return list(inspect.signature(cls).parameters)


def test_positional_orders_of_long_constructors():
    assert params(SeriesBase)[:4] == ["type_", "id_", "name_", "colorBy"]
    assert len(params(SeriesBase)) == 46 and params(SeriesBase)[-1] == "color"
    assert params(BarSeries)[:6] == ["type_", "id_", "name_", "color", "colorBy",
                                     "coordinateSystem"]
    assert len(params(BarSeries)) == 68 and params(BarSeries)[-1] == "data_value"
    for cls in (HeatmapSeries, TreeSeries, GraphSeries, Scatter3DSeries):
        assert params(cls)[4] == "coordinateSystem"
    assert params(HeatmapSeries)[-1] == "visualmap_type"
    assert params(Scatter3DSeries)[-2:] == ["progressiveThreshold", "color"]
    wc = params(WordcloudSeries)
    assert wc[0] == "colorBy" and wc[-3:] == ["emphasis", "data", "tooltip"]
    assert wc.index("type_") == wc.index("universalTransition") + 1


@pytest.mark.parametrize("cls, argument", [
    (TreeSeries, "color"), (HeatmapSeries, "color"), (BoxSeries, "color"),
    (PictorialBarSeries, "color"), (WordcloudSeries, "color"),
    (WordcloudSeries, "coordinateSystem"), (RadarSeries, "legendHoverLink"),
    (ParallelSeries, "tooltip"),
])
def test_arguments_a_kind_does_not_take_are_rejected(cls, argument):
    with pytest.raises(TypeError):
        cls(**{argument: 1})


def test_graph_passes_color_and_line_renames_endlabel():
    assert GraphSeries(color=["red"]).get_params()["color"] == ["red"]
    params_ = LineSeries(endlabel={"show": True}).get_params()
    assert params_["endLabel"] == {"show": True} and "endlabel" not in params_


def test_package_exports_thirteen_kinds_in_order():
    assert package.__all__ == [
        "ScatterSeries", "LineSeries", "BarSeries", "HeatmapSeries", "BoxSeries",
        "TreeSeries", "GraphSeries", "Scatter3DSeries", "Line3DSeries", "WordcloudSeries",
        "Surface3DSeries", "PictorialBarSeries", "ParallelSeries",
    ]
    assert not hasattr(package, "RadarSeries")
