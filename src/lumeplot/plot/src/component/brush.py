"""Brush option component."""

from lumeplot.plot.src.record import Record

__all__ = ["Brush"]


class Brush(Record):
    """Selection of items or axis ranges by drawing a shape over the chart."""

    fields = (
        ("id_", "id", None),
        ("toolbox", ["rect", "polygon", "keep", "clear"]),
        ("brushLink", None),
        ("seriesIndex", "all"),
        ("geoIndex", None),
        ("xAxisIndex", None),
        ("yAxisIndex", None),
        ("brushType", "rect"),
        ("brushMode", "single"),
        ("transformable", True),
        ("brushStyle", None),
        ("throttleType", "fixRate"),
        ("throttleDelay", 0),
        ("removeOnClick", True),
        ("inBrush", None),
        ("outOfBrush", None),
        ("z", 10000),
    )
    changed_name_key = {"id_": "id"}
