"""Sub-components of an axis: line, ticks, labels, split lines and areas, pointer."""

from lumeplot.plot.src.component.axis.style import NameTextStyle
from lumeplot.plot.src.record import Record, field_names

__all__ = [
    "AxisLine",
    "MinorTick",
    "SplitLine",
    "MinorSplitLine",
    "SplitArea",
    "AxisTick",
    "AxisLabel",
    "AxisPointerLabel",
    "AxisPointer",
]


class _LineSlot(Record):
    # only the nested line style becomes a mapping; other values pass unchanged
    form = "slots"
    slots = ("lineStyle",)


class AxisLine(_LineSlot):
    """The axis line."""

    fields = (
        ("show", True),
        ("onZero", True),
        ("onZeroAxisIndex", None),
        ("symbol", "none"),
        ("symbolSize", [10, 15]),
        ("symbolOffset", [0, 0]),
        ("lineStyle", None),
    )


class MinorTick(_LineSlot):
    """Ticks between the major ticks."""

    fields = (("show", None), ("splitNumber", 5), ("length", 3), ("lineStyle", None))


class SplitLine(_LineSlot):
    """Grid lines across the plot at the ticks."""

    fields = (("show", True), ("interval", "auto"), ("lineStyle", None))


class MinorSplitLine(_LineSlot):
    """Grid lines at the minor ticks."""

    fields = (("show", None), ("lineStyle", None))


class SplitArea(Record):
    """Alternating bands between split lines."""

    form = "slots"
    slots = ("areaStyle",)
    fields = (("show", None), ("interval", "auto"), ("areaStyle", None))


class AxisTick(_LineSlot):
    """Major ticks."""

    fields = (
        ("show", True),
        ("alignWithLabel", None),
        ("interval", "auto"),
        ("inside", None),
        ("length", 5),
        ("lineStyle", None),
    )


# text settings in which both labels differ from an axis name's style; the
# font size is taken as ``fontsize``
_LABEL_TEXT = (
    ("color", None),
    ("fontsize", "fontSize", 12),
    ("backgroundColor", "transparent"),
)

# constructor order of the text settings of both labels
_LABEL_TEXT_PARAMS = (
    "color", "fontStyle", "fontWeight", "fontFamily", "fontsize", "align", "verticalAlign",
    "lineHeight", "backgroundColor", "borderColor", "borderWidth", "borderType",
    "borderDashOffset", "borderRadius", "padding", "shadowColor", "shadowBlur", "shadowOffsetX",
    "shadowOffsetY", "width", "height", "textBorderColor", "textBorderWidth", "textBorderType",
    "textBorderDashOffset", "textShadowColor", "textShadowBlur", "textShadowOffsetX",
    "textShadowOffsetY", "overflow", "ellipsis",
)

_AXIS_LABEL_OWN = (
    ("show", True),
    ("interval", "auto"),
    ("inside", None),
    ("rotate", None),
    ("margin", 8),
    ("formatter", None),
    ("formatter_func", None),
    ("showMinLabel", None),
    ("showMaxLabel", None),
    ("hideOverlap", None),
)

_POINTER_LABEL_OWN = (
    ("show", None),
    ("precision", "auto"),
    ("margin", 3),
    ("formatter", None),
)

# box settings a pointer label does not take: it keeps the text style's defaults
_POINTER_LABEL_FIXED = ("align", "verticalAlign", "borderType", "borderDashOffset", "borderRadius")


class AxisLabel(NameTextStyle):
    """Tick labels of an axis, with the text settings of :class:`NameTextStyle`.

    ``formatter_func`` is read by the chart page, not by the chart library:
    a mapping of "arguments" and "body" of a label function.  Only the system
    itself places code there, never text taken from data.
    """

    fields = _AXIS_LABEL_OWN + _LABEL_TEXT
    # the label's own settings come before the text settings
    key_order = field_names(_AXIS_LABEL_OWN)
    param_order = field_names(_AXIS_LABEL_OWN) + _LABEL_TEXT_PARAMS


class AxisPointerLabel(NameTextStyle):
    """Value label of an axis pointer, with the text settings of :class:`NameTextStyle`."""

    fields = _POINTER_LABEL_OWN + _LABEL_TEXT
    key_order = field_names(_POINTER_LABEL_OWN)
    param_order = field_names(_POINTER_LABEL_OWN) + tuple(
        name for name in _LABEL_TEXT_PARAMS if name not in _POINTER_LABEL_FIXED
    )


class AxisPointer(Record):
    """Pointer that follows the mouse along an axis."""

    form = "slots"
    slots = ("label", "lineStyle", "shadowStyle")
    fields = (
        ("show", True),
        ("type_", "type", "line"),
        ("snap", None),
        ("z", None),
        ("label", None),
        ("lineStyle", None),
        ("shadowStyle", None),
        ("value", None),
        ("status", None),
    )
