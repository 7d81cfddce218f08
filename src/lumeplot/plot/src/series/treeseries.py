"""Tree series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase, field_names, hidden_axes, shared_params
from lumeplot.plot.src.series.property import Property

__all__ = ["TreeSeries"]

_OWN = (
    ("coordinateSystem", "cartesian2d"), ("left", "12%"), ("top", "12%"), ("right", "12%"),
    ("bottom", "12%"), ("width", None), ("height", None), ("center", None), ("zoom", 1),
    ("layout", "orthogonal"), ("orient", "LR"), ("symbol", "emptyCircle"), ("symbolSize", 7),
    ("symbolRotate", None), ("symbolKeepAspect", None), ("symbolOffset", [0, 0]),
    ("edgeShape", "curve"), ("edgeForkPosition", "50%"), ("roam", None),
    ("expandAndCollapse", True), ("initialTreeDepth", 2), ("leaves", None),
)


class TreeSeries(SeriesBase):
    """One hierarchy (ECharts "tree"); ``data`` holds the nested items."""

    fields = (("type_", "tree"), ("animationEasing", "cubicOut")) + _OWN
    param_order = shared_params(without=("color",), coordinate_system=True) + field_names(
        _OWN, skip=("coordinateSystem",)
    )

    def get_axis(self) -> dict:
        """Return new axis information hiding both axes and their split lines."""
        return hidden_axes()

    def get_property(self) -> Property:
        """Return hints hiding the grid frame and opening the tooltip on mouse moves."""
        return Property(grid={"show": False}, tooltip={"trigger_on": "mousemove"})
