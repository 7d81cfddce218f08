"""Grid option components of 2-D and 3-D charts."""

from lumeplot.plot.src.record import Record

__all__ = ["Grid", "Grid3D"]


class Grid(Record):
    """Rectangle in which the cartesian axes of a 2-D plot are drawn."""

    fields = (
        ("id_", "id", None),
        ("show", True),
        ("zlevel", None),
        ("z", 2),
        ("left", "5%"),
        ("top", "10%"),
        ("right", "5%"),
        ("bottom", "5%"),
        ("width", "auto"),
        ("height", "auto"),
        ("containLabel", True),
        ("backgroundColor", "transparent"),
        ("borderColor", "#ccc"),
        ("borderWidth", 1),
        ("shadowBlur", None),
        ("shadowColor", None),
        ("shadowOffsetX", None),
        ("shadowOffsetY", None),
        ("tooltip", None),
    )
    key_order = (
        "id", "show", "width", "height", "zlevel", "z", "left", "top", "right", "bottom",
        "borderColor", "borderWidth", "shadowBlur", "shadowColor", "shadowOffsetX",
        "shadowOffsetY", "containLabel", "backgroundColor", "tooltip",
    )
    changed_name_key = {"id_": "id"}


class Grid3D(Record):
    """Box in which the three axes of a 3-D plot are drawn."""

    fields = (
        ("show", True),
        ("boxWidth", 100),
        ("boxHeight", 100),
        ("boxDepth", 100),
        ("axisLine", None),
        ("axisTick", None),
        ("axisLabel", None),
        ("splitLine", None),
        ("splitArea", None),
        ("axisPointer", None),
        ("environment", "auto"),
        ("light", None),
        ("postEffect", None),
        ("temporalSuperSampling", None),
        ("viewControl", None),
        ("zlevel", -10),
        ("left", "10%"),
        ("top", "10%"),
        ("right", "10%"),
        ("bottom", "auto"),
        ("width", "auto"),
        ("height", "auto"),
    )
    key_order = (
        "show", "width", "height", "zlevel", "left", "top", "right", "bottom", "boxWidth",
        "boxHeight", "boxDepth", "axisLine", "axisTick", "axisLabel", "splitLine", "splitArea",
        "axisPointer", "light", "environment", "postEffect", "temporalSuperSampling",
        "viewControl",
    )
    changed_name_key = {}
