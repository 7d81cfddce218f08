"""Radar series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase, hidden_axes

__all__ = ["RadarSeries"]


class RadarSeries(SeriesBase):
    """Polygons on the figure's radar component (ECharts "radar").

    Each data item gets its own palette colour (``colorBy`` "data").
    """

    fields = (("type_", "radar"), ("colorBy", "data"), ("animationEasing", "cubicOut")) + (
        ("symbol", "circle"), ("symbolSize", 4), ("symbolRotate", None),
        ("symbolKeepAspect", None), ("symbolOffset", [0, 0]),
    )
    param_order = (
        "type_", "id_", "name_", "colorBy", "symbol", "symbolSize", "symbolRotate",
        "symbolKeepAspect", "symbolOffset", "label", "dataGroupId", "data", "zlevel", "z",
        "silent", "blur", "animation", "animationThreshold", "animationDuration",
        "animationEasing", "animationDelay", "animationDurationUpdate",
        "animationEasingUpdate", "animationDelayUpdate", "universalTransition", "tooltip",
    )

    def get_axis(self) -> dict:
        """Return new axis information hiding both Cartesian axes."""
        return hidden_axes()
