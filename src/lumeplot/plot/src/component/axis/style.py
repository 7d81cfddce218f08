"""Name-text, line, area and shadow styles of axes."""

from lumeplot.plot.src.component.style import TEXT_BLOCK_FIELDS
from lumeplot.plot.src.record import Record

__all__ = ["NameTextStyle", "LineStyle", "AreaStyle", "ShadowStyle"]


class NameTextStyle(Record):
    """Text style of an axis name (and base of the axis label styles)."""

    form = "plain"
    fields = (
        ("color", "#747475"),
        ("fontStyle", "normal"),
        ("fontWeight", "normal"),
        ("fontFamily", "sans-serif"),
        ("fontSize", 12),
        ("align", None),
        ("verticalAlign", None),
        ("lineHeight", None),
        ("backgroundColor", ""),
        ("borderColor", None),
        ("borderWidth", None),
        ("borderType", "solid"),
        ("borderDashOffset", None),
        ("borderRadius", None),
        ("padding", None),
        ("shadowColor", "transparent"),
        ("shadowBlur", None),
        ("shadowOffsetX", None),
        ("shadowOffsetY", None),
    ) + TEXT_BLOCK_FIELDS


# the last settings of the line, area and shadow styles
_SHADOW_AND_OPACITY = (
    ("shadowBlur", None),
    ("shadowColor", None),
    ("shadowOffsetX", None),
    ("shadowOffsetY", None),
    ("opacity", None),
)


class LineStyle(Record):
    """Style of a drawn line; ``type`` is the line type itself."""

    form = "plain"
    fields = (
        ("color", "#333"),
        ("width", 1),
        ("type", "solid"),
        ("dashOffset", None),
        ("cap", "butt"),
        ("join", "bevel"),
        ("miterLimit", 10),
    ) + _SHADOW_AND_OPACITY


class AreaStyle(Record):
    """Fill of split-area bands; ``color`` may list colours used in turn."""

    form = "plain"
    fields = (("color", ["rgba(250,250,250,0.3)", "rgba(200,200,200,0.3)"]),) + _SHADOW_AND_OPACITY


class ShadowStyle(Record):
    """Fill of the band drawn by a shadow-type axis pointer."""

    form = "plain"
    fields = (("color", "rgba(150,150,150,0.3)"),) + _SHADOW_AND_OPACITY
