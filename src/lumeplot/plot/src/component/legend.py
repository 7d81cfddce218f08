"""Legend option component."""

from lumeplot.plot.src.record import Record

__all__ = ["Legend"]


class Legend(Record):
    """Legend of a chart; ``type_`` is stored as ``type``."""

    fields = (
        ("show", True),
        ("type_", "type", "plain"),
        ("data", None),
        ("zlevel", None),
        ("z", 4),
        ("left", "auto"),
        ("top", "auto"),
        ("right", "auto"),
        ("bottom", "auto"),
        ("width", "auto"),
        ("height", "auto"),
        ("orient", "horizontal"),
        ("align", "auto"),
        ("padding", 5),
        ("itemGap", 10),
        ("itemWidth", 25),
        ("itemHeight", 14),
        ("itemStyle", None),
        ("lineStyle", None),
        ("symbolRotate", "inherit"),
        ("formatter", None),
        ("selectedMode", True),
        ("inactiveColor", "#ccc"),
        ("inactiveBorderColor", "#ccc"),
        ("inactiveBorderWidth", "auto"),
        ("selected", None),
        ("textStyle", None),
        ("tooltip", None),
        ("icon", None),
        ("borderColor", "#ccc"),
        ("borderWidth", 1),
        ("borderRadius", None),
        ("shadowBlur", None),
        ("shadowColor", None),
        ("shadowOffsetX", None),
        ("shadowOffsetY", None),
        ("scrollDataIndex", None),
        ("pageButtonItemGap", 5),
        ("pageButtonGap", None),
        ("pageButtonPosition", "end"),
        ("pageFormatter", "{current}/{total}"),
        ("pageIcons", None),
        ("pageIconColor", "#2f4554"),
        ("pageIconInactiveColor", "#aaa"),
        ("pageIconSize", 15),
        ("pageTextStyle", None),
        ("animationDurationUpdate", 800),
        ("emphasis", None),
        ("selectorLabel", None),
        ("selectorItemGap", 7),
        ("selectorButtonGap", 10),
    )
    key_order = (
        "show", "data", "type", "width", "height", "orient", "align", "itemWidth",
        "itemHeight", "itemStyle", "lineStyle", "symbolRotate", "formatter", "selectedMode",
        "padding", "itemGap", "zlevel", "z", "left", "top", "right", "bottom", "borderColor",
        "borderWidth", "borderRadius", "shadowBlur", "shadowColor", "shadowOffsetX",
        "shadowOffsetY", "inactiveColor", "inactiveBorderColor", "inactiveBorderWidth",
        "selected", "textStyle", "tooltip", "icon", "scrollDataIndex", "pageButtonItemGap",
        "pageButtonGap", "pageButtonPosition", "pageFormatter", "pageIcons", "pageIconColor",
        "pageIconInactiveColor", "pageIconSize", "pageTextStyle", "animationDurationUpdate",
        "emphasis", "selectorLabel", "selectorItemGap", "selectorButtonGap",
    )
