"""Figure hints that a series offers to the chart container."""

from __future__ import annotations

from lumeplot.plot.src.record import Record

__all__ = ["Property"]


class Property(Record):
    """Figure-level settings a series suggests when it leads a figure.

    Every field is None ("no hint") or a mapping of keyword arguments for the
    figure setter of that component.  The chart container applies ``grid``,
    ``tooltip`` and ``visualmap`` of the first series and ignores the rest.
    """

    form = "plain"
    fields = tuple(
        (name, None)
        for name in (
            "title", "grid", "legend", "yAxis", "xAxis", "visualmap", "toolbox", "tooltip",
            "brush", "dataZoom", "event", "graphic", "radar", "animation", "figsize",
        )
    )
