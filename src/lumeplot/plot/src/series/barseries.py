"""Bar series."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.src.series.base import SeriesBase, field_names, shared_params
from lumeplot.plot.src.series.property import Property
from lumeplot.plot.utils import auto_lim

__all__ = ["BarSeries"]

_OWN = (
    ("roundCap", None), ("coordinateSystem", "cartesian2d"), ("realtimeSort", None),
    ("showBackground", None), ("backgroundStyle", None), ("barWidth", None),
    ("barMaxWidth", None), ("barMinWidth", None), ("barMinHeight", None),
    ("barMinAngle", None), ("barGap", "30%"), ("barCategoryGap", "20%"), ("large", None),
    ("largeThreshold", 400), ("progressive", 5000), ("progressiveThreshold", 3000),
    ("progressiveChunkMode", "mod"), ("orient", None), ("x_value", None),
    ("tooltip_type", "axis"), ("hist", False), ("data_value", None),
)

# a stack of this name is summed by the library, which then picks the limits
_TOTAL_STACK = "total"


def _bar_width(positions) -> float:
    gaps = np.diff(np.sort(positions))
    gaps = gaps[gaps != 0]
    # a single distinct position leaves no gap: the bar then has no width
    return float(gaps.min()) if gaps.size else 0.0


def _numeric_position_entry(positions) -> dict:
    half = _bar_width(positions) / 2
    high, low = float(positions.max()) + half, float(positions.min()) - half
    span = (high - low) or 0.1
    margin = 0.1 * span
    return {"axis_type": "value", "lim": (low - margin, high + margin)}


class BarSeries(SeriesBase):
    """Bars of one label in a Cartesian chart (ECharts "bar").

    ``orient`` "horizontal" lays the bars along the x axis; ``x_value`` holds
    the category labels in axis order; ``hist`` marks histogram bars on a
    category axis; ``data_value`` gives the points as plain rows when
    ``data`` holds data items.
    """

    fields = (("type_", "bar"), ("animationEasing", "cubicOut")) + _OWN
    param_order = (
        ("type_", "id_", "name_", "color")
        + shared_params(without=("type_", "id_", "name_", "color"), coordinate_system=True)
        + field_names(_OWN, skip=("coordinateSystem",))
    )

    def _value_entry(self, values, from_zero) -> dict:
        if self.stack == _TOTAL_STACK:
            return {"axis_type": "value"}
        return {"axis_type": "value", "lim": auto_lim(values, from_zero=from_zero)}

    def _position_entry(self, positions) -> dict:
        if positions.dtype == np.float64:
            return _numeric_position_entry(positions)
        entry = {"axis_type": "category", "data": self.x_value}
        if self.hist:
            entry["axis_tick_align"] = True
        return entry

    def get_axis(self) -> dict:
        """Return axis information for the bars.

        The first column of the table (``data_value`` or else ``data``) gives
        the positions, the last the values.  Vertical bars measure their value
        axis from zero, and bars at real positions get a value axis widened by
        half a bar; horizontal bars swap the axes.

        Returns
        -------
        dict
            New axis information with "x" and "y".
        """
        table = np.array(self.data_value if self.data_value is not None else self.data)
        values, positions = table[:, -1], table[:, 0]
        if self.orient == "horizontal":
            return {
                "x": self._value_entry(values, from_zero=False),
                "y": {"axis_type": "category", "data": self.x_value},
            }
        return {"y": self._value_entry(values, from_zero=True), "x": self._position_entry(positions)}

    def get_property(self) -> Property:
        """Return an item-triggered tooltip with a crosshair pointer."""
        return Property(tooltip={"trigger": "item", "type": "cross"})
