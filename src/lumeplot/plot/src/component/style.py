"""Text styles of the chart title."""

from lumeplot.plot.src.record import Record

__all__ = ["TextStyle", "SubTextStyle"]

# size of the text block, outline and shadow of the glyphs, and overflow:
# the last settings of every text style, axis text styles included
TEXT_BLOCK_FIELDS = (
    ("width", None),
    ("height", None),
    ("textBorderColor", None),
    ("textBorderWidth", None),
    ("textBorderType", "solid"),
    ("textBorderDashOffset", None),
    ("textShadowColor", "transparent"),
    ("textShadowBlur", None),
    ("textShadowOffsetX", None),
    ("textShadowOffsetY", None),
    ("overflow", "none"),
    ("ellipsis", "..."),
)

# settings after the font size, shared by both title text styles
_TEXT_TAIL = (("lineHeight", None),) + TEXT_BLOCK_FIELDS


class TextStyle(Record):
    """Style of a title's main text; values are handed out as stored."""

    form = "plain"
    fields = (
        ("color", "#333"),
        ("fontStyle", "normal"),
        ("fontWeight", "bolder"),
        ("fontFamily", "sans-serif"),
        ("fontSize", 18),
    ) + _TEXT_TAIL


class SubTextStyle(Record):
    """Style of a title's subtitle; values are handed out as stored."""

    form = "plain"
    fields = (
        ("color", "#aaa"),
        ("fontStyle", "normal"),
        ("fontWeight", "normal"),
        ("fontFamily", "sans-serif"),
        ("fontSize", 12),
        ("align", None),
        ("verticalAlign", None),
    ) + _TEXT_TAIL
