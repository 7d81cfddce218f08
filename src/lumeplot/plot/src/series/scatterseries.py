"""Scatter series."""

from __future__ import annotations

from operator import itemgetter

from lumeplot.plot.src.series.base import (
    ColumnTable,
    SeriesBase,
    derive_axes,
    limited_entry,
    recall_columns,
    row_table,
)
from lumeplot.plot.src.series.property import Property

__all__ = ["ScatterSeries"]

_entry = limited_entry(round_num=4)


class ScatterSeries(SeriesBase):
    """Points of a Cartesian chart (ECharts "scatter").

    ``data`` holds data items whose "value" rows start with x and y.
    ``is_text`` places the axes by the first item alone (a text label
    series); ``ignore_axis`` marks every axis entry as not to be merged;
    ``data_dict`` names the positions of extra per-point columns.
    """

    fields = (("type_", "scatter"), ("animationEasing", "cubicOut")) + (
        ("geoIndex", None), ("calendarIndex", None), ("coordinateSystem", "cartesian2d"),
        ("symbol", "circle"), ("symbolSize", 10), ("symbolRotate", None),
        ("symbolKeepAspect", None), ("symbolOffset", [0, 0]), ("large", None),
        ("largeThreshold", 2000), ("progressive", 400), ("progressiveThreshold", 3000),
        ("data_dict", None), ("is_text", False), ("ignore_axis", False),
    )

    def _points(self):
        known = recall_columns(self)
        if known is not None and not self.is_text:
            return ColumnTable(known)
        rows = [self.data[0]["value"]] if self.is_text else list(map(itemgetter("value"), self.data))
        points = row_table(rows)
        return points.reshape(1, -1) if getattr(points, "ndim", 2) == 1 else points

    def _build(self, kind, col) -> dict:
        return {**_entry(kind, col), "ignored": self.ignore_axis}

    def get_axis(self) -> dict:
        """Return axis information from the points' first two columns.

        Returns
        -------
        dict
            New axis information with "x" and "y"; every entry carries
            "ignored" and value entries carry limits but no values.
        """
        return derive_axes(self._points(), self._build, has_z=lambda n: False)

    def get_property(self) -> Property:
        """Return an item-triggered tooltip with a line pointer."""
        return Property(tooltip={"trigger": "item", "type": "line"})
