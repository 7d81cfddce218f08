"""3-D scatter series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import (
    SeriesBase, derive_axes, field_names, item_table, kind_by_number, limited_entry,
    shared_params,
)

__all__ = ["Scatter3DSeries"]

_OWN = (
    ("grid3DIndex", None), ("geo3DIndex", None), ("globeIndex", None),
    ("blendMode", "source-over"), ("coordinateSystem", None), ("symbol", "circle"),
    ("symbolSize", 10), ("symbolRotate", None), ("symbolKeepAspect", None),
    ("symbolOffset", [0, 0]), ("large", None), ("largeThreshold", 2000),
    ("progressive", 400), ("progressiveThreshold", 3000),
)

_entry = limited_entry(round_num=4)


class Scatter3DSeries(SeriesBase):
    """Points in a 3-D grid (echarts-gl "scatter3D").

    ``data`` holds data items whose "value" lists start with x, y and z.
    """

    fields = (("type_", "scatter3D"), ("animationEasing", "cubicOut")) + _OWN
    param_order = (
        shared_params(without=("color",), coordinate_system=True)
        + field_names(_OWN, skip=("coordinateSystem",))
        + ("color",)
    )

    def get_axis(self) -> dict:
        """Return axis information from the items' values.

        Every axis, "z" included (given when the values have more than two
        entries), is a value axis with limits when its column converts to
        numbers, else a category axis of its sorted distinct values.

        Returns
        -------
        dict
            New axis information.
        """
        return derive_axes(item_table(self.data), _entry, z_kind=kind_by_number,
                           has_z=lambda n: n > 2)
