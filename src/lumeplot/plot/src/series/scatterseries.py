"""Scatter series."""

from __future__ import annotations

from operator import itemgetter

import numpy as np

from lumeplot.plot.src.series.base import (
    BuiltOnRequest,
    ColumnTable,
    PendingItems,
    SeriesBase,
    derive_axes,
    limited_entry,
    row_table,
)
from lumeplot.plot.src.series.property import Property
from lumeplot.plot.utils import without_gc_pauses
from lumeplot.render.page_data import _as_read_back, packed_point_items

__all__ = ["PointItems", "ScatterSeries"]

_entry = limited_entry(round_num=4)


def _shared_values(values):
    """`values.tolist()`, its entries one Python object when the array holds one value throughout
    (equal, of one sign): a chart's single opacity, which 100,000 points would otherwise each make
    and free as a float of its own. Numbers are immutable, so the items are the same."""
    if values.ndim == 1 and values.size and values.dtype.kind in "iuf":
        first = values[0]
        same = values == first
        if values.dtype.kind == "f":
            same &= np.signbit(values) == np.signbit(first)
        if same.all():
            return values[:1].tolist() * values.size
    return values.tolist()


class PointItems(PendingItems):
    """The data items of a scatter series, kept as the columns they are built from.

    Items are ``{"value": [x, y, ...], "itemStyle": {"opacity": o}}``, one per
    row of `columns`; a page packs them from the columns.
    """

    def __init__(self, columns, opacity):
        # Copies: the items are what the arrays held when the chart was drawn, even when
        # the caller changes its arrays before the items are built.
        self.columns = [np.array(col) for col in columns]
        self.opacity = np.array(opacity)

    @without_gc_pauses
    def items(self) -> list:
        columns = self.columns
        if len({col.dtype for col in columns}) == 1 and columns[0].dtype.kind in "iuf":
            # One numeric type: NumPy writes the rows as lists itself, with the same numbers.
            rows = np.column_stack(columns).tolist()
        else:
            rows = [list(row) for row in zip(*(col.tolist() for col in columns))]
        return [{"value": row, "itemStyle": {"opacity": o}} for row, o in zip(rows, _shared_values(self.opacity))]

    def axis_columns(self):
        """The x and y columns as reading them back from the items gives, or None."""
        columns = [_as_read_back(col) for col in self.columns[:2]]
        return None if any(col is None for col in columns) else columns

    def page_data(self):
        return packed_point_items(self.columns, self.opacity)


class ScatterSeries(BuiltOnRequest, SeriesBase):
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
        pending = self._pending()
        if isinstance(pending, PointItems) and not self.is_text:
            known = pending.axis_columns()
            if known is not None:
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
