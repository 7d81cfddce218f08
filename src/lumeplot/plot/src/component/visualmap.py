"""Continuous and piecewise visual-map option components."""

from lumeplot.plot.src.record import Record

__all__ = ["ContinuousVisualMap", "PiecewiseVisualMap"]

_DEFAULT_COLORS = ["#bf444c", "#d88273", "#f6efa6"]

# hover link, visual channels and drawing layer, alike in both kinds
_CHANNELS = (
    ("hoverLink", True),
    ("inRange", None),
    ("outOfRange", None),
    ("controller", None),
    ("zlevel", None),
    ("z", 4),
)


class ContinuousVisualMap(Record):
    """Colour bar over a continuous range of values, with drag handles."""

    fields = (
        ("type_", "type", "continuous"),
        ("id_", "id", None),
        ("show", True),
        ("color", _DEFAULT_COLORS),
        ("left", "auto"),
        ("top", "auto"),
        ("right", "auto"),
        ("bottom", "auto"),
        ("min_", "min", None),
        ("max_", "max", None),
        ("range_", "range", None),
        ("calculable", True),
        ("realtime", True),
        ("inverse", None),
        ("precision", None),
        ("itemWidth", 20),
        ("itemHeight", 140),
        ("align", "auto"),
        ("text", None),
        ("textGap", 10),
        ("dimension", None),
    ) + _CHANNELS + (
        ("padding", 0),
        ("backgroundColor", "rgba(0,0,0,0)"),
        ("borderColor", "#ccc"),
        ("borderWidth", None),
        ("textStyle", None),
        ("handleIcon", None),
        ("handleStyle", None),
        ("indicatorSize", "50%"),
        ("indicatorStyle", None),
        ("orient", "vertical"),
    )
    key_order = ("show",)
    changed_name_key = {"id_": "id", "type_": "type", "min_": "min", "max_": "max", "range_": "range"}


class PiecewiseVisualMap(Record):
    """Separate pieces: equal splits of the range, explicit pieces or categories."""

    fields = (
        ("type_", "type", "piecewise"),
        ("id_", "id", None),
        ("splitNumber", 5),
        ("pieces", None),
        ("categories", None),
        ("min_", "min", None),
        ("max_", "max", None),
        ("minOpen", None),
        ("maxOpen", None),
        ("selectedMode", "multiple"),
        ("inverse", None),
        ("precision", None),
        ("itemWidth", 20),
        ("itemHeight", 14),
        ("align", "auto"),
        ("text", None),
        ("textGap", 10),
        ("showLabel", None),
        ("itemGap", 10),
        ("itemSymbol", "roundRect"),
        ("show", True),
        ("dimension", None),
        ("seriesIndex", None),
    ) + _CHANNELS + (
        ("color", _DEFAULT_COLORS),
        ("left", "auto"),
        ("top", "auto"),
        ("right", "auto"),
        ("bottom", "auto"),
        ("orient", "vertical"),
        ("padding", 5),
        ("backgroundColor", "rgba(0,0,0,0)"),
        ("borderColor", "#ccc"),
        ("borderWidth", None),
        ("textStyle", None),
        ("formatter", None),
    )
    key_order = (
        "show", "type", "id", "color", "left", "top", "right", "bottom", "min", "max",
        "splitNumber", "pieces", "categories", "inverse", "precision", "itemWidth",
        "itemHeight", "align", "text", "textGap", "dimension", "hoverLink", "inRange",
        "outOfRange", "controller", "zlevel", "z", "padding", "backgroundColor", "borderColor",
        "borderWidth", "textStyle", "minOpen", "maxOpen", "selectedMode", "showLabel", "orient",
        "itemGap", "itemSymbol", "seriesIndex", "formatter",
    )
    changed_name_key = {"id_": "id", "type_": "type", "min_": "min", "max_": "max"}
