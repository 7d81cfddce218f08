"""Box-plot series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase, field_names, shared_params

__all__ = ["BoxSeries"]

_OWN = (
    ("hoverAnimation", True), ("coordinateSystem", "cartesian2d"), ("layout", None),
    ("boxWidth", None), ("x_value", None), ("orient", None), ("y_lim", None),
)


class BoxSeries(SeriesBase):
    """Boxes of one group (ECharts "boxplot").

    ``data`` holds one five-number row per category; the axes come from the
    category names ``x_value`` and the value limits ``y_lim`` given by the
    caller, never from ``data``.  ``orient`` "horizontal" puts the values on
    the x axis.  Colours come through ``itemStyle``.
    """

    fields = (("type_", "boxplot"), ("animationEasing", "cubicOut")) + _OWN
    param_order = shared_params(without=("color",)) + field_names(_OWN)

    def get_axis(self) -> dict:
        """Return a value axis with split areas and a category axis with a boundary gap.

        Returns
        -------
        dict
            New axis information with "x" and "y", placed by ``orient``.
        """
        values = {"axis_type": "value", "split_area_show": True, "lim": self.y_lim}
        categories = {
            "axis_type": "category", "data": self.x_value,
            "split_area_show": False, "split_line_show": False, "boundary_gap": True,
        }
        if self.orient == "horizontal":
            return {"x": values, "y": categories}
        return {"x": categories, "y": values}
