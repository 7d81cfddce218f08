"""3-D line series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase, derive_axes, item_table

__all__ = ["Line3DSeries"]


def _type_only(kind, col) -> dict:
    # no "data" key at all: a None there would break the merge of category entries
    return {"axis_type": kind}


class Line3DSeries(SeriesBase):
    """A line through points of a 3-D grid (echarts-gl "line3D").

    ``data`` holds data items whose "value" lists give x, y and z.  The
    series contributes axis types only, leaving limits to other series.
    """

    fields = (("type_", "line3D"), ("zlevel", -10), ("animationDurationUpdate", 500)) + (
        ("grid3DIndex", None), ("coordinateSystem", "cartesian3D"),
    )
    param_order = (
        "type_", "id_", "name_", "coordinateSystem", "grid3DIndex", "lineStyle", "data",
        "zlevel", "silent", "animation", "animationDurationUpdate", "animationEasingUpdate",
        "color",
    )

    def get_axis(self) -> dict:
        """Return the axis types of x, y and, for three-entry values, z.

        Returns
        -------
        dict
            New axis information whose entries hold only "axis_type".
        """
        return derive_axes(item_table(self.data), _type_only)
