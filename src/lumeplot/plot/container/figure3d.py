"""The 3-D chart container: a box with three axes, drawn by echarts-gl."""

from __future__ import annotations

from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE
from lumeplot.plot.container._layout import place_titles, place_visualmap, render_value
from lumeplot.plot.container.figure import Figure, axis_options
from lumeplot.plot.src.func import UNPLACED_VISUALMAP_RIGHT, axis_, grid_, toolbox_

__all__ = ["Figure3D"]

# option-tree keys, in the order the page is written
_TREE_FIELDS = (
    ("chart_id", "chart_id"), ("link_id", "link_id"), ("figname", "figname"), ("title", "title"),
    ("grid3D", "grid"), ("legend", "legend"), ("xAxis3D", "xAxis"), ("yAxis3D", "yAxis"),
    ("zAxis3D", "zAxis"), ("brush", "brush"), ("series", "series"), ("visualMap", "visualmap"),
    ("toolbox", "toolbox"), ("tooltip", "tooltip"), ("dataZoom", "dataZoom"), ("radar", "radar"),
    ("event", "event"), ("graphic", "graphic"), ("figsize", "figsize"), ("color", "color"),
)
_AXIS_NAME_KEYS = (("xAxis3D", "xAxis"), ("yAxis3D", "yAxis"), ("zAxis3D", "zAxis"))

# shared defaults of their own, apart from the flat figure's
_NO_META_INFO: dict = {}
_PAGE_STYLE = {"overflow": "auto"}
_TOOLS = ["dataView", "saveAsImage"]
# a component's own default, and what the visual-map setter writes for a map placed nowhere
_UNPLACED_RIGHT = ("auto", UNPLACED_VISUALMAP_RIGHT)


class Figure3D(Figure):
    """Container of one 3-D chart (3-D scatter, line and surface series).

    Like :class:`Figure`, it derives the axes that were not given (x, y and
    z) from the series and adds a default 3-D box (``Grid3D``) and toolbox.
    It renders under the echarts-gl keys ``grid3D``, ``xAxis3D``, ``yAxis3D``
    and ``zAxis3D``.
    """

    def __init__(self, chart_id: str = None, link_id: str = None, title=None, grid=None, legend=None,
                 yAxis: list = None, xAxis: list = None, zAxis: list = None, series: list = None,
                 visualmap=None, toolbox=None, tooltip=None, brush=None, dataZoom: list = None, event=None,
                 graphic: list = None, radar: dict = None, figsize=(8, 6),
                 color: list = DEFAULT_QUALITATIVE_PALETTE, silent: bool = False,
                 meta_info: dict = _NO_META_INFO, auto_size: bool = True, style: dict = _PAGE_STYLE):
        # the initialisation at the end of the base constructor reads it
        self.zAxis = zAxis
        super().__init__(chart_id=chart_id, link_id=link_id, title=title, grid=grid, legend=legend,
                         yAxis=yAxis, xAxis=xAxis, series=series, visualmap=visualmap, toolbox=toolbox,
                         tooltip=tooltip, brush=brush, dataZoom=dataZoom, event=event, graphic=graphic,
                         color=color, radar=radar, figsize=figsize, silent=silent, meta_info=meta_info,
                         style=style, auto_size=auto_size)

    def _axis_directions(self):
        return (("x", "xAxis", self.set_xaxis), ("y", "yAxis", self.set_yaxis),
                ("z", "zAxis", self.set_zaxis))

    # ------------------------------------------------------------ rendering

    def _name_defaults(self, mapping):
        # a caller's "config" mapping shows the current axis names as defaults
        config = mapping.get("config")
        if config is None:
            return
        for key, field in _AXIS_NAME_KEYS:
            if key in config:
                name = getattr(self, field)[0].name_
                if name != "":
                    config[key]["default"] = name

    def _page_tree(self) -> dict:
        return self.render()

    def render(self) -> dict:
        """Return the 3-D chart option tree, built anew from the figure's fields.

        Titles and the visual map are placed against the 3-D box's margins;
        the palette is passed as it is.

        Returns
        -------
        dict
            The 23 keys from "chart_id" to "style", every one present.
        """

        def rule(value):
            return render_value(value, on_mapping=self._name_defaults)

        tree = self._base_tree(_TREE_FIELDS, rule)
        grid = tree["grid3D"]
        place_titles(tree["title"], grid)
        visualmap = tree["visualMap"]
        # A visual map not placed on the left goes against the box's right margin, unless the
        # caller gave it a right margin of its own.
        if visualmap is not None and visualmap["left"] == "auto" and visualmap["right"] in _UNPLACED_RIGHT:
            place_visualmap(visualmap, grid)
        return tree

    # ------------------------------------------------------------ setters

    def set_zaxis(self, show: bool = True, axis_type: str = None, axis_name: str = None, data=None,
                  fontsize: int = 12, lim=None, boundary_gap: bool = None, name_gap=None,
                  axis_label_width: int = None, axis_label_overflow="none", axis_label_rotate: int = None,
                  split_number: int = 3, split_area_show: bool = False, split_line_show: bool = True,
                  axis_tick_align: str = "none", axis_list: list = None, ignored: bool = False):
        """Set the z axis of the box; None leaves a setting out."""
        axis_(self, dimension="3d", **axis_options("z", locals()))

    def set_yaxis(self, show: bool = True, axis_type: str = None, axis_name: str = None, data=None,
                  fontsize: int = 12, lim=None, boundary_gap: bool = None, inverse: bool = None, name_gap=None,
                  axis_label_width: int = None, axis_label_overflow="none", axis_label_interval: int = None,
                  split_number: int = 3, split_area_show: bool = False, split_line_show: bool = True,
                  axis_tick_align: str = "none", axis_list: list = None, ignored: bool = False):
        """Set the y axis of the box; None leaves a setting out."""
        axis_(self, dimension="3d", **axis_options("y", locals()))

    def set_xaxis(self, show: bool = True, axis_type: str = None, axis_name: str = None, data=None,
                  fontsize: int = 12, lim=None, boundary_gap: bool = None, name_gap=None,
                  axis_label_width: int = None, axis_label_overflow="none", axis_label_interval: int = None,
                  axis_label_rotate: int = None, split_number: int = 3, split_area_show: bool = False,
                  split_line_show: bool = True, axis_tick_align: str = "none", axis_list: list = None,
                  ignored: bool = False):
        """Set the x axis of the box; None leaves a setting out."""
        axis_(self, dimension="3d", **axis_options("x", locals()))

    def set_grid(self, show: bool = True, left: str = "5%", top: str = "10%", right: str = "5%",
                 bottom: str = "5%", width: str = "auto", height: str = "auto", background_color: str = None,
                 alpha: float = 45, beta: float = 45, distance: float = 250):
        """Set the 3-D box's margins and the camera's view angles and distance."""
        view = {"alpha": alpha, "beta": beta, "maxAlpha": 360, "distance": distance}
        grid_(ax=self, show=show, top=top, left=left, bottom=bottom, right=right, height=height,
              width=width, backgroundColor=background_color, viewControl=view)

    def set_toolbox(self, show: bool = True, orient: str = "horizontal", right: str = "1%", top: str = "auto",
                    tool_list: list = _TOOLS, popup: bool = True):
        """Set the toolbox; by default with the data view and image saving tools."""
        toolbox_(ax=self, show=show, orient=orient, right=right, top=top, tool_list=tool_list, popup=popup)
