"""Pictorial-bar series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase, field_names, shared_params

__all__ = ["PictorialBarSeries"]

_OWN = (
    ("hoverAnimation", True), ("coordinateSystem", "cartesian2d"), ("layout", None),
    ("symbolPosition", "end"), ("symbolSize", 8), ("barGap", None),
)


class PictorialBarSeries(SeriesBase):
    """Symbols drawn as bars (ECharts "pictorialBar"), used for outlier marks.

    Its axis entries are empty, so the marks sit on the axes other series
    define.  Colours come through ``itemStyle``.
    """

    fields = (("type_", "pictorialBar"), ("animationEasing", "cubicOut")) + _OWN
    param_order = shared_params(without=("color",)) + field_names(_OWN)

    def get_axis(self) -> dict:
        """Return two new empty axis entries."""
        return {"y": {}, "x": {}}
