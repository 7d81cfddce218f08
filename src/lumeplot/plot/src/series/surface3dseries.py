"""3-D surface series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase, derive_axes, limited_entry, object_table

__all__ = ["Surface3DSeries"]

_entry = limited_entry()


class Surface3DSeries(SeriesBase):
    """A surface in a 3-D grid (echarts-gl "surface").

    The surface is given by ``data`` rows [x, y, z] or by a formula
    (``equation``, or ``parametric`` with ``parametricEquation``); only data
    rows yield axis information.
    """

    fields = (("type_", "surface"), ("zlevel", -10), ("animationDurationUpdate", 500)) + (
        ("grid3DIndex", None), ("coordinateSystem", "cartesian3D"), ("parametric", None),
        ("wireframe", None), ("equation", None), ("parametricEquation", None),
        ("shading", None), ("realisticMaterial", None), ("lambertMaterial", None),
        ("colorMaterial", None),
    )
    param_order = (
        "type_", "id_", "name_", "coordinateSystem", "grid3DIndex", "parametric", "wireframe",
        "equation", "parametricEquation", "itemStyle", "data", "shading", "realisticMaterial",
        "lambertMaterial", "colorMaterial", "zlevel", "silent", "animation",
        "animationDurationUpdate", "animationEasingUpdate",
    )

    def get_axis(self) -> dict:
        """Return axis information from the columns of the data rows.

        "z" (given when the rows have more than two entries) is a category
        axis when its column holds text; limits use the rounding that suits
        the values' spread.

        Returns
        -------
        dict
            New axis information.
        """
        return derive_axes(object_table(self.data), _entry, has_z=lambda n: n > 2)
