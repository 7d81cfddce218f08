"""Axis option component."""

from lumeplot.plot.src.record import Record

__all__ = ["Axis"]

_GRID_INDEX_KEYS = (("2d", "gridIndex"), ("3d", "grid3DIndex"))


class Axis(Record):
    """One x, y or z axis of a 2-D or 3-D grid.

    Settings are stored under their parameter names (``type_``, ``min_``, ...)
    and renamed to option keys only in :meth:`get_params`.  The grid index
    goes under "gridIndex" for a "2d" axis, "grid3DIndex" for a "3d" one and
    is dropped for any other ``dimension``.
    """

    form = "renaming"
    fields = (
        ("show", True),
        ("data", None),
        ("type_", "category"),
        ("position", "bottom"),
        ("name_", ""),
        ("gridIndex", None),
        ("nameLocation", "center"),
        ("nameTextStyle", None),
        ("nameGap", 30),
        ("nameRotate", None),
        ("inverse", None),
        ("boundaryGap", None),
        ("min_", None),
        ("max_", None),
        ("scale", None),
        ("splitNumber", 5),
        ("minInterval", None),
        ("maxInterval", None),
        ("interval", None),
        ("logBase", 10),
        ("silent", None),
        ("triggerEvent", None),
        ("zlevel", None),
        ("z", None),
        ("axisLine", None),
        ("axisTick", None),
        ("minorTick", None),
        ("axisLabel", None),
        ("splitLine", None),
        ("minorSplitLine", None),
        ("splitArea", None),
        ("textStyle", None),
        ("axisPointer", None),
        ("dimension", "2d"),
        ("ignored", False),
    )
    changed_name_key = {"min_": "min", "max_": "max", "type_": "type", "name_": "name"}

    def _prepare(self, values):
        grid_index = values.pop("gridIndex")
        ignored = values.pop("ignored")
        for dimension, key in _GRID_INDEX_KEYS:
            if values["dimension"] == dimension:
                values[key] = grid_index
        values["ignored"] = ignored
        return values

    def set_params(self, **kwargs):
        """Overwrite settings in place; a name not yet stored is added at the end.

        Names are stored as given: nothing is renamed or routed.
        """
        for name, value in kwargs.items():
            setattr(self, name, value)
