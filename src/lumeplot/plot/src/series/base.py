"""The root series class and the column helpers that series axis rules share.

A series holds the keys of one ECharts ``series`` entry as plain attributes
(see :mod:`lumeplot.plot.src.record`), derives axis information from its data
and offers figure hints.  Axis information is a new mapping from axis letter
("x", "y", "z") to an axis entry whose keys are keyword names of the chart
container's axis setter ("axis_type", "data", "lim", "ignored", "show", ...).
"""

from __future__ import annotations

from operator import itemgetter

import numpy as np
import pandas as pd

from lumeplot.plot.src.record import Record, field_names
from lumeplot.plot.src.series.property import Property
from lumeplot.plot.utils import auto_lim

__all__ = [
    "SeriesBase",
    "BuiltOnRequest",
    "PendingItems",
    "BASE_PARAMS",
    "shared_params",
    "field_names",
    "object_table",
    "item_table",
    "row_table",
    "column",
    "kind_by_number",
    "kind_by_text",
    "sorted_categories",
    "derive_axes",
    "limited_entry",
    "hidden_axes",
]

# Stored order of the series keys, which is also their order in the option.
_BASE_FIELDS = (
    ("id_", "id", None), ("type_", "type", "line"), ("name_", "name", None),
    ("colorBy", "series"), ("zlevel", None), ("z", 2),
    ("xAxisIndex", None), ("yAxisIndex", None), ("polarIndex", None),
    ("legendHoverLink", True), ("stack", None), ("stackStrategy", "samesign"),
    ("cursor", "pointer"), ("clip", True),
    ("label", None), ("labelLine", None), ("labelLayout", None),
    ("itemStyle", None), ("lineStyle", None), ("areaStyle", None),
    ("emphasis", None), ("blur", None), ("select", None), ("selectedMode", None),
    ("sampling", None), ("dimensions", None), ("encode", None),
    ("seriesLayoutBy", "column"), ("datasetIndex", None), ("dataGroupId", None),
    ("data", None), ("markPoint", None), ("markLine", None), ("markArea", None),
    ("silent", None), ("animation", True), ("animationThreshold", 2000),
    ("animationDuration", 1000), ("animationEasing", "linear"), ("animationDelay", None),
    ("animationDurationUpdate", 300), ("animationEasingUpdate", "cubicOut"),
    ("animationDelayUpdate", None), ("universalTransition", None),
    ("tooltip", None), ("color", None),
)

# Constructor order of the series keys (callers pass them by keyword, but the
# positional order is part of the signature).
BASE_PARAMS = (
    "type_", "id_", "name_", "colorBy", "xAxisIndex", "yAxisIndex", "polarIndex",
    "legendHoverLink", "stack", "stackStrategy", "cursor", "clip", "label", "labelLine",
    "labelLayout", "itemStyle", "lineStyle", "areaStyle", "emphasis", "blur", "select",
    "selectedMode", "sampling", "dimensions", "encode", "seriesLayoutBy", "datasetIndex",
    "dataGroupId", "data", "markPoint", "markLine", "markArea", "zlevel", "z", "silent",
    "animation", "animationThreshold", "animationDuration", "animationEasing",
    "animationDelay", "animationDurationUpdate", "animationEasingUpdate",
    "animationDelayUpdate", "universalTransition", "tooltip", "color",
)


def shared_params(without=(), coordinate_system=False) -> tuple[str, ...]:
    """Return the base constructor order minus ``without``.

    With ``coordinate_system`` true, "coordinateSystem" follows "colorBy", the
    place series kinds with their own coordinate system give it.
    """
    names = [name for name in BASE_PARAMS if name not in without]
    if coordinate_system:
        names.insert(names.index("colorBy") + 1, "coordinateSystem")
    return tuple(names)


# ---------------------------------------------------------------- columns


def object_table(rows) -> np.ndarray:
    """Turn rows into an array of generic elements, each keeping its own kind."""
    return np.array(rows, dtype=object)


class RowTable:
    """Rows of one length, read column by column: what `column` reads of an
    `object_table`, without first building a generic element per value."""

    def __init__(self, rows):
        self.rows = rows
        self.shape = (len(rows), len(rows[0]))

    def column(self, index) -> np.ndarray:
        return np.array(list(map(itemgetter(index), self.rows)))


class ColumnTable:
    """Columns already held as arrays, read like a `RowTable` of their rows."""

    def __init__(self, columns):
        self.columns = columns
        self.shape = (len(columns[0]), len(columns))

    def column(self, index) -> np.ndarray:
        return self.columns[index]


def row_table(rows):
    """A `RowTable` of `rows` when they are lists of one length, else their `object_table`."""
    if rows and set(map(type, rows)) == {list} and len(set(map(len, rows))) == 1:
        return RowTable(rows)
    return object_table(rows)


def item_table(items) -> np.ndarray:
    """Turn data items into a table of their "value" rows."""
    return object_table([item["value"] for item in items])


def column(table: np.ndarray, index: int) -> np.ndarray:
    """Return column ``index`` rebuilt with the element type NumPy picks for it.

    Numbers give a numeric array, any text makes every element text, and
    numbers mixed with None stay generic.
    """
    if isinstance(table, (RowTable, ColumnTable)):
        return table.column(index)
    return np.array(table[:, index].tolist())


def kind_by_number(col) -> str:
    """Return "value" when the column converts to numbers, else "category"."""
    if isinstance(col, np.ndarray) and col.dtype.kind in "biuf":
        return "value"
    try:
        pd.to_numeric(col, errors="raise")
    except Exception:
        return "category"
    return "value"


def kind_by_text(col) -> str:
    """Return "category" when the column is a text array, else "value"."""
    return "category" if col.dtype.kind == "U" else "value"


def sorted_categories(col) -> dict:
    """Return the category entry of the column's distinct values, ascending."""
    return {"axis_type": "category", "data": np.unique(col).tolist()}


def derive_axes(table, build, z_kind=kind_by_text, has_z=lambda n: n == 3) -> dict:
    """Build axis information from the columns of ``table``.

    Parameters
    ----------
    table : numpy.ndarray
        Two-dimensional table, one row per point.
    build : callable
        ``build(kind, column) -> entry`` for one axis.
    z_kind : callable
        Kind test of the third column (the first two use :func:`kind_by_number`).
    has_z : callable
        Given the number of columns, whether a "z" entry is derived.
    """
    axes = {}
    for letter, index in (("x", 0), ("y", 1)):
        col = column(table, index)
        axes[letter] = build(kind_by_number(col), col)
    if has_z(table.shape[1]):
        col = column(table, 2)
        axes["z"] = build(z_kind(col), col)
    return axes


def limited_entry(round_num=None):
    """Return a ``build`` for :func:`derive_axes` whose value entries carry only limits."""

    def build(kind, col):
        if kind == "category":
            return sorted_categories(col)
        return {"axis_type": "value", "lim": auto_lim(col, round_num=round_num)}

    return build


def hidden_axes() -> dict:
    """Return new axis information that hides both axes and their split lines."""
    return {letter: {"split_line_show": False, "show": False} for letter in ("x", "y")}


def _generic_entry(kind, col):
    if kind == "category":
        return sorted_categories(col)
    return {"axis_type": "value", "data": col.tolist(), "lim": auto_lim(col, round_num=4)}


# ---------------------------------------------------------------- data built on request


class PendingItems:
    """Data items of a series not built yet, kept as what they are built from.

    A series builds them once, when its data or its option is first asked
    for; a page written from a figure whose items nobody has seen yet (so
    nobody can have changed) may take `page_data` in their place.
    """

    def items(self) -> list:
        raise NotImplementedError

    def page_data(self):
        """What the page may encode instead of the items (to the same text), or None."""
        return None


class BuiltOnRequest:
    """Series whose ``data`` may hold `PendingItems` until it is read."""

    def _pending(self):
        value = self.__dict__.get("data")
        return value if isinstance(value, PendingItems) else None

    @property
    def data(self):
        pending = self._pending()
        if pending is not None:
            self.__dict__["data"] = pending.items()
        return self.__dict__.get("data")

    @data.setter
    def data(self, value):
        # Kept in the attribute store, where its place is its place in the option.
        self.__dict__["data"] = value

    def get_params(self) -> dict:
        self.data  # noqa: B018 - the items are built once, and the option holds them
        return super().get_params()

    def page_params(self) -> dict:
        pending = self._pending()
        stand_in = None if pending is None else pending.page_data()
        if stand_in is None:
            return self.get_params()
        params = super().get_params()
        params["data"] = stand_in
        return params


# ---------------------------------------------------------------- base class


class SeriesBase(Record):
    """One data series of an ECharts chart.

    Every constructor argument is stored unchanged as an attribute named like
    its option key (``id_``, ``type_`` and ``name_`` drop the underscore);
    None means "not set".  Attributes stay writable, and attributes added
    later follow the constructor keys in :meth:`get_params`.
    """

    fields = _BASE_FIELDS
    param_order = BASE_PARAMS

    def get_axis(self) -> dict:
        """Return axis information derived from the rows of ``data``.

        The first column gives "x", the second "y", and a third column (only
        when there are exactly three) "z".  A column that converts to numbers
        is a value axis carrying its values and limits; otherwise it is a
        category axis of its sorted distinct values.  The kind of "z" depends
        only on whether the column holds text.

        Returns
        -------
        dict
            New axis information.
        """
        return derive_axes(object_table(self.data), _generic_entry)

    def page_params(self) -> dict:
        """Return the option mapping a page written from the figure takes: `get_params` by default."""
        return self.get_params()

    def get_property(self) -> Property:
        """Return the figure hints of this series (none for the base).

        Returns
        -------
        Property
            A new record with every field None.
        """
        return Property()
