"""Line series."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.src.series.base import SeriesBase, column, kind_by_number, row_table
from lumeplot.plot.src.series.property import Property
from lumeplot.plot.utils import auto_lim

__all__ = ["LineSeries"]


def _first_appearance(col) -> list:
    _, first = np.unique(col, return_index=True)
    return col[np.sort(first)].tolist()


class LineSeries(SeriesBase):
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

    def _entry(self, col, fixed) -> dict:
        if kind_by_number(col) == "category":
            labels = np.unique(col).tolist() if self.sorted_axis else _first_appearance(col)
            return {"axis_type": "category", "data": labels}
        if fixed is None:
            lim = auto_lim(col)
        else:
            lower, upper = fixed
            lim = (lower, upper)
        return {"axis_type": "value", "lim": lim, "data": col.tolist()}

    def get_axis(self) -> dict:
        """Return axis information from the first two columns of ``data``.

        Returns
        -------
        dict
            New axis information with "x" and "y".
        """
        table = row_table(self.data)
        return {
            "x": self._entry(column(table, 0), self.xlim),
            "y": self._entry(column(table, 1), self.ylim),
        }

    def get_property(self) -> Property:
        """Return a tooltip hint with a line pointer and the series' trigger."""
        return Property(tooltip={"trigger": self.tooltip_trigger, "type": "line"})
