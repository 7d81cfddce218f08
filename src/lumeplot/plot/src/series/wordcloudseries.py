"""Word-cloud series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import BASE_PARAMS, SeriesBase, hidden_axes

__all__ = ["WordcloudSeries"]

_OWN = (
    ("shape", "circle"), ("left", "12%"), ("top", "12%"), ("right", "12%"), ("bottom", "12%"),
    ("width", None), ("height", None), ("keepAspect", False), ("sizeRange", [12, 60]),
    ("rotationRange", [-90, 90]), ("rotationStep", 45), ("gridSize", 8),
    ("drawOutOfBound", False), ("shrinkToFit", False), ("layoutAnimation", True),
    ("textStyle", None),
)
# the identity, the words and their styles come after the common settings
_LATE = ("type_", "id_", "name_", "shape", "keepAspect", "left", "top", "right", "bottom",
         "width", "height", "sizeRange", "rotationRange", "rotationStep", "gridSize",
         "drawOutOfBound", "shrinkToFit", "layoutAnimation", "textStyle", "emphasis", "data",
         "tooltip")


class WordcloudSeries(SeriesBase):
    """A word cloud drawn by the echarts-wordcloud extension (ECharts "wordCloud").

    ``data`` holds the word items; the four margins place the cloud unless
    ``width`` and ``height`` are given.  A word cloud has no coordinate axes.
    """

    fields = (("type_", "wordCloud"), ("animationEasing", "cubicOut")) + _OWN
    param_order = tuple(p for p in BASE_PARAMS if p not in _LATE + ("color",)) + _LATE

    def get_axis(self) -> dict:
        """Return new axis information hiding both axes and their split lines."""
        return hidden_axes()
