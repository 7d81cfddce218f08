"""Graph (network) series."""

from __future__ import annotations

from lumeplot.plot.src.series.base import SeriesBase, hidden_axes, shared_params
from lumeplot.plot.src.series.property import Property

__all__ = ["GraphSeries"]


class GraphSeries(SeriesBase):
    """Nodes and the links between them (ECharts "graph").

    Nodes come in ``data`` or ``nodes``, links in ``links`` or ``edges``;
    the chart has no Cartesian axes.
    """

    fields = (("type_", "graph"), ("animationEasing", "cubicOut")) + (
        ("geoIndex", None), ("coordinateSystem", None), ("calendarIndex", None),
        ("symbol", "circle"), ("symbolSize", 10), ("symbolRotate", None),
        ("symbolKeepAspect", None), ("symbolOffset", [0, 0]), ("center", None), ("zoom", 1),
        ("layout", "none"), ("circular", None), ("force", None), ("roam", None),
        ("scaleLimit", None), ("nodeScaleRatio", 0.6), ("draggable", None),
        ("edgeLabel", None), ("categories", None), ("autoCurveness", None), ("nodes", None),
        ("links", None), ("edges", None), ("left", "center"), ("top", "middle"),
        ("right", "auto"), ("bottom", "auto"), ("width", "auto"), ("height", "auto"),
    )
    param_order = shared_params(coordinate_system=True) + (
        "geoIndex", "calendarIndex", "center", "zoom", "layout", "circular", "force", "roam",
        "scaleLimit", "nodeScaleRatio", "draggable", "symbol", "symbolSize", "symbolRotate",
        "symbolKeepAspect", "symbolOffset", "edgeLabel", "categories", "autoCurveness",
        "nodes", "links", "edges", "left", "top", "right", "bottom", "width", "height",
    )

    def get_axis(self) -> dict:
        """Return new axis information hiding both axes and their split lines."""
        return hidden_axes()

    def get_property(self) -> Property:
        """Return a hint that hides the grid frame."""
        return Property(grid={"show": False})
