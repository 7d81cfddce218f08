"""Line series."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.src.series.base import (
    BuiltOnRequest,
    PendingItems,
    SeriesBase,
    column,
    kind_by_number,
    row_table,
)
from lumeplot.plot.src.series.property import Property
from lumeplot.plot.utils import auto_lim, without_gc_pauses
from lumeplot.render.page_data import _as_read_back

__all__ = ["LinePoints", "LineSeries", "value_entry"]


def line_points(xs, ys) -> list:
    """[[x, y], ...] of two arrays, the values as their own ``tolist`` gives them."""
    if xs.dtype == ys.dtype and xs.dtype.kind in "biuf":
        return np.column_stack([xs, ys]).tolist()
    return [[xv, yv] for xv, yv in zip(xs.tolist(), ys.tolist())]


class LinePoints(PendingItems):
    """The points of a line series, kept as the x and y arrays they are built from: the axes
    read the arrays (as reading the points back gives them) and the points are built once,
    when the series' data or option is first asked for.

    The points and the axes' values hold the same Python numbers: each array's ``tolist`` is
    made once, and the points pair its numbers (a pair of two arrays' ``tolist`` is what their
    stacked rows' ``tolist`` gives), where building them twice would make every number twice.
    """

    def __init__(self, xs, ys):
        # Copies: the points are what the arrays held when the chart was drawn.
        self.xs, self.ys = np.array(xs), np.array(ys)
        self._lists = None

    def listed(self):
        """The x and y values as their ``tolist`` gives them, made once."""
        if self._lists is None:
            self._lists = (self.xs.tolist(), self.ys.tolist())
        return self._lists

    @without_gc_pauses
    def items(self) -> list:
        return list(map(list, zip(*self.listed())))

    def axis_columns(self):
        """The x and y columns as reading them back from the points gives, or None."""
        columns = [_as_read_back(col) for col in (self.xs, self.ys)]
        return None if any(col is None for col in columns) else columns


def value_entry(col, fixed, data) -> dict:
    """The axis entry a line series gives for a column of numbers `col` (its limits `fixed`, or
    found from the values) whose values the axis holds as `data`."""
    if fixed is None:
        lim = auto_lim(col)
    else:
        lower, upper = fixed
        lim = (lower, upper)
    return {"axis_type": "value", "lim": lim, "data": data}


def _first_appearance(col) -> list:
    _, first = np.unique(col, return_index=True)
    return col[np.sort(first)].tolist()


class LineSeries(BuiltOnRequest, SeriesBase):
    """One line in a Cartesian chart (ECharts "line").

    ``xlim`` / ``ylim`` fix an axis' limits, ``sorted_axis`` sorts category
    labels (they otherwise keep their first-appearance order) and
    ``tooltip_trigger`` is the trigger of the hinted tooltip.  ``endlabel`` is
    stored under the option key ``endLabel``.
    """

    fields = (
        ("symbol", "emptyCircle"), ("coordinateSystem", "cartesian2d"), ("symbolSize", 4),
        ("symbolRotate", None), ("symbolKeepAspect", None), ("symbolOffset", [0, 0]),
        ("showSymbol", True), ("showAllSymbol", "auto"), ("connectNulls", None),
        ("triggerLineEvent", None), ("step", None), ("endlabel", "endLabel", None),
        ("smooth", None), ("smoothMonotone", None), ("xlim", None), ("ylim", None),
        ("sorted_axis", None), ("tooltip_trigger", "axis"),
    )

    def _entry(self, col, fixed, listed=None) -> dict:
        # `listed`: the column's `tolist()`, when it is made already.
        if kind_by_number(col) == "category":
            labels = np.unique(col).tolist() if self.sorted_axis else _first_appearance(col)
            return {"axis_type": "category", "data": labels}
        return value_entry(col, fixed, col.tolist() if listed is None else list(listed))

    def get_axis(self) -> dict:
        """Return axis information from the first two columns of ``data``.

        Returns
        -------
        dict
            New axis information with "x" and "y".
        """
        pending = self._pending()
        known = pending.axis_columns() if isinstance(pending, LinePoints) and len(pending.xs) else None
        if known is not None:
            # The read-back columns are numbers, whose `tolist()` is the arrays' own.
            xs, ys = pending.listed()
            return {"x": self._entry(known[0], self.xlim, xs), "y": self._entry(known[1], self.ylim, ys)}
        table = row_table(self.data)
        return {
            "x": self._entry(column(table, 0), self.xlim),
            "y": self._entry(column(table, 1), self.ylim),
        }

    def get_property(self) -> Property:
        """Return a tooltip hint with a line pointer and the series' trigger."""
        return Property(tooltip={"trigger": self.tooltip_trigger, "type": "line"})
