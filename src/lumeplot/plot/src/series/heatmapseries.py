"""Heat-map series."""

from __future__ import annotations

from itertools import chain, cycle, repeat

import numpy as np

from lumeplot.plot.config import DEFAULT_SQUENCIAL_PALETTE
from lumeplot.plot.src.series.base import BuiltOnRequest, PendingItems, SeriesBase, shared_params
from lumeplot.plot.src.series.property import Property
from lumeplot.plot.utils import auto_round, auto_round_num, without_gc_pauses

__all__ = ["CellItems", "HeatmapSeries"]

# more distinct labels than this thin the shown labels out
_MAX_DENSE_LABELS = 5


def _ordered(names, order):
    return names if order is None else [names[i] for i in order]


def _extent_entry(cells, index, start, end, **settings) -> dict:
    """Return a category entry of evenly spaced labels from ``start`` to ``end``."""
    col = cells[:, index]
    distinct = np.unique(col).size
    labels = auto_round(np.linspace(start, end, int(col.max() + 1)), 4).tolist()
    entry = {"axis_type": "category", "split_area_show": False}
    if distinct > _MAX_DENSE_LABELS:
        entry["axis_label_interval"] = int(distinct / 4)
    return {**entry, **settings, "data": labels}


class CellItems(PendingItems):
    """The cells [row index, column index, value] of a matrix, row-major, kept as the matrix."""

    def __init__(self, matrix):
        # A copy: the cells are what the matrix held when the chart was drawn.
        self.matrix = np.array(matrix)

    def _columns(self):
        rows, cols = self.matrix.shape
        row_numbers = chain.from_iterable(map(repeat, range(rows), repeat(cols, rows)))
        return row_numbers, cycle(range(cols)), self.matrix.ravel().tolist()

    @without_gc_pauses
    def items(self) -> list:
        # Row by row: each cell's list is made at once, with no triple to copy it from.
        column_numbers = list(range(self.matrix.shape[1]))
        return [[i, j, value] for i, row in enumerate(self.matrix.tolist()) for j, value in zip(column_numbers, row)]

    @without_gc_pauses
    def page_data(self):
        # Triples encode as the lists they stand for, and cost less to make.
        return list(zip(*self._columns()))

    def values(self):
        """The cells' values, or None when the matrix holds anything but numbers."""
        return self.matrix.ravel() if self.matrix.dtype.kind in "iuf" else None


class HeatmapSeries(BuiltOnRequest, SeriesBase):
    """Cells of a matrix heat map on a Cartesian grid (ECharts "heatmap").

    ``data`` holds cells [row index, column index, value].  Matrix rows run
    along the x axis, columns down the y axis with column 0 on top.
    ``row_names`` / ``col_names`` label them (reordered by
    ``hierarchical_sorted_idx`` when the matrix was clustered), or ``extent``
    [x start, x end, y start, y end] labels them with evenly spaced numbers.
    ``map_range`` and ``visualmap_type`` shape the hinted colour scale.
    """

    fields = (("type_", "heatmap"), ("animationEasing", "cubicOut")) + (
        ("geoIndex", None), ("coordinateSystem", "cartesian2d"), ("calendarIndex", None),
        ("pointSize", 20), ("blurSize", 10), ("minOpacity", None), ("maxOpacity", 1),
        ("progressive", 400), ("progressiveThreshold", 3000), ("colsize", None),
        ("extent", None), ("visualmap_type", "continuous"), ("map_range", None),
        ("hierarchical_sorted_idx", None), ("row_names", None), ("col_names", None),
    )
    param_order = shared_params(without=("color",), coordinate_system=True) + (
        "geoIndex", "calendarIndex", "pointSize", "blurSize", "minOpacity", "maxOpacity",
        "progressive", "progressiveThreshold", "colsize", "extent", "map_range",
        "hierarchical_sorted_idx", "row_names", "col_names", "visualmap_type",
    )

    def _named_axes(self) -> dict:
        x = {"axis_type": "category", "split_area_show": False}
        y = {"axis_type": "category", "split_area_show": False, "inverse": True}
        if self.row_names is not None:
            x["data"] = _ordered(self.row_names, self.hierarchical_sorted_idx)
        if self.col_names is not None:
            y["data"] = _ordered(self.col_names, self.hierarchical_sorted_idx)
        return {"x": x, "y": y}

    def _extent_axes(self) -> dict:
        cells = np.array(self.data)
        x0, x1, y0, y1 = self.extent
        return {
            "x": _extent_entry(cells, 0, x0, x1),
            "y": _extent_entry(cells, 1, y0, y1, inverse=True),
        }

    def get_axis(self) -> dict:
        """Return two category axes labelled by names or by ``extent``.

        Returns
        -------
        dict
            New axis information with "x" and "y"; "y" is inverted so that
            matrix column 0 is the top row.
        """
        return self._named_axes() if self.extent is None else self._extent_axes()

    def get_property(self) -> Property:
        """Return a visual-map hint colouring the cells with the sequential palette.

        Returns
        -------
        Property
            A record with only ``visualmap`` set.
        """
        pending = self._pending()
        values = None if pending is None else pending.values()
        if values is None:
            values = [cell[-1] for cell in self.data]
        precision = auto_round_num(values, keep_original=True)
        return Property(visualmap={
            "type": self.visualmap_type,
            "map_min": self.map_range[0],
            "map_max": self.map_range[1],
            "calculable": True,
            "orient": "vertical",
            "top": "10%",
            "left": "auto",
            "precision": precision,
            "color": DEFAULT_SQUENCIAL_PALETTE,
        })
