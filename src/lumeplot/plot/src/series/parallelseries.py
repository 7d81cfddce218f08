"""Parallel-coordinates series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase

__all__ = ["ParallelSeries"]


class ParallelSeries(SeriesBase):
    """One polyline per data item across the figure's parallel axes (ECharts "parallel")."""

    fields = (("type_", "parallel"),) + (
        ("parallelIndex", None), ("smooth", None), ("coordinateSystem", "parallel"),
        ("inactiveOpacity", 0.05), ("activeOpacity", 1), ("realtime", True),
        ("progressive", 500), ("progressiveThreshold", 3000),
        ("progressiveChunkMode", "sequential"),
    )
    param_order = (
        "type_", "id_", "name_", "colorBy", "coordinateSystem", "parallelIndex", "lineStyle",
        "emphasis", "inactiveOpacity", "activeOpacity", "realtime", "smooth", "progressive",
        "progressiveThreshold", "progressiveChunkMode", "data", "zlevel", "z", "silent",
        "animation", "animationThreshold", "animationDuration", "animationEasing",
        "animationDelay", "animationDurationUpdate", "animationEasingUpdate",
        "animationDelayUpdate",
    )

    def get_axis(self) -> dict:
        """Return two new empty axis entries: the chart keeps its parallel axes only."""
        return {"x": {}, "y": {}}
