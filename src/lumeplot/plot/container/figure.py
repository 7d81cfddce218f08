"""The flat chart container: one chart's components and series, rendered to one option tree."""

from __future__ import annotations

import contextlib
import math
import time

from lumeplot.plot import config
from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE, DEFAULT_SQUENCIAL_PALETTE, DEFAULT_TITLE_SIZE
from lumeplot.plot.container._layout import is_mapping, place_titles, place_visualmap, render_value
from lumeplot.plot.src.component import Figsize
from lumeplot.plot.src.func import (
    animation_,
    axis_,
    brush_,
    datazoom_,
    event_,
    grid_,
    legend_,
    title_,
    toolbox_,
    tooltip_,
    visualmap_,
)
from lumeplot.plot.utils import combine_axis
from lumeplot.render.local_server.local_storage import LocalStorage
from lumeplot.render.local_server.utils import add_share_data
from lumeplot.render.utils import lumeplot_plot, lumeplot_save

__all__ = ["Figure", "axis_options", "not_none"]

# keys of the option tree, in the order the page is written
_TREE_FIELDS = (
    ("chart_id", "chart_id"), ("link_id", "link_id"), ("figname", "figname"), ("title", "title"),
    ("grid", "grid"), ("legend", "legend"), ("brush", "brush"), ("yAxis", "yAxis"),
    ("xAxis", "xAxis"), ("parallelAxis", "parallelAxis"), ("series", "series"),
    ("visualMap", "visualmap"), ("toolbox", "toolbox"), ("tooltip", "tooltip"),
    ("dataZoom", "dataZoom"), ("event", "event"), ("graphic", "graphic"), ("radar", "radar"),
    ("figsize", "figsize"), ("color", "color"),
)
# values copied into the tree as they are
_RAW_FIELDS = ("save_img", "auto_size")

_BRUSH_BUTTONS = ("rect", "polygon", "keep", "clear")
_LINE_MARGIN = 0.01

# shared defaults: made once and handed to every figure that leaves them out
_NO_META_INFO: dict = {}
_PAGE_STYLE = {"overflow": "auto"}
_NO_UNSELECTED: list = []
_TOOLS = ["dataZoom", "saveAsImage"]


def not_none(pairs: dict) -> dict:
    return {name: value for name, value in pairs.items() if value is not None}


# axis setter argument -> keyword of the axis builder
_AXIS_OPTIONS = {
    "show": "show", "axis_type": "axis_type", "axis_name": "axis_name", "data": "data",
    "fontsize": "fontsize", "name_location": "nameLocation", "split_number": "splitNumber", "lim": "lim",
    "boundary_gap": "boundaryGap", "inverse": "inverse", "name_gap": "nameGap",
    "axis_label_overflow": "axisLabel_overflow", "axis_label_width": "axisLabel_width",
    "axis_label_interval": "axisLabel_interval", "split_area_show": "splitArea_show",
    "split_line_show": "splitLine_show", "axis_label_rotate": "axisLabel_rotate",
    "axis_tick_align": "axisTick_align", "axis_list": "axis_list", "ignored": "ignored",
}


def axis_options(axis_dim, arguments) -> dict:
    """Return the axis builder's keywords for a setter's ``arguments``, None left out."""
    options = {"axis_dim": axis_dim}
    for name, key in _AXIS_OPTIONS.items():
        if name in arguments and arguments[name] is not None:
            options[key] = arguments[name]
    return options


def _repeat_palette(color, n_series):
    # a palette no longer than the series list is repeated so that every
    # series (and one more) has a colour of the caller's own palette
    k = len(color)
    if n_series >= k:
        return list(color) * (n_series // k + 1)
    return color


def _first_grid(grid):
    return grid[0] if isinstance(grid, list) else grid


def _fit_y_labels(axes, figsize, grid):
    for axis in axes:
        label = axis["axisLabel"]
        if label.get("width") is not None:
            continue
        if not isinstance(figsize["width"], str):
            label["width"] = figsize["width"] / 100 * 5
        else:
            label["width"] = 80 if _first_grid(grid).get("containLabel") else 60


def _fit_x_labels(axes, figsize):
    height = figsize["height"]
    for axis in axes:
        label = axis["axisLabel"]
        if label.get("width") is None:
            rotate = label.get("rotate")
            if rotate is None or rotate == 0:
                label["width"] = None
            elif not isinstance(height, str):
                label["width"] = height / 100 * 8
            else:
                label["width"] = 80
        if isinstance(height, int) and not isinstance(height, bool) and height < 400:
            axis["nameGap"] = min(20, axis["nameGap"])


def _widen(axis, value):
    # the margin follows the size of the value, so that a negative line is
    # drawn inside the axis too
    margin = _LINE_MARGIN * abs(value)
    axis.min_ = min(axis.min_, value - margin)
    axis.max_ = max(axis.max_, value + margin)


def _merge_limits(axis, other):
    if other.min_ is not None:
        axis.min_ = other.min_ if axis.min_ is None else min(axis.min_, other.min_)
    if other.max_ is not None:
        axis.max_ = other.max_ if axis.max_ is None else max(axis.max_, other.max_)


def _page_series(series):
    if series is None:
        return None
    return [item.page_params() if hasattr(item, "page_params") else render_value(item) for item in series]


def _event_stamp():
    """Return a time-stamp id that no shared record holds yet.

    Two events set within one tick of the clock would otherwise share an
    id, and the second payload would replace the first.  The caller holds
    the store's lock until the id is registered.
    """
    stamp = time.time()
    while repr(stamp) in LocalStorage.resources:
        stamp = math.nextafter(stamp, math.inf)
    return repr(stamp)


def _annotation(text, left, top, right, bottom, silent, fontsize):
    return {
        "type": "group",
        "left": left,
        "top": top,
        "right": right,
        "bottom": bottom,
        "silent": silent,
        "children": [{
            "type": "text",
            "z": 100,
            "style": {
                "fill": "#333",
                "width": 220,
                "overflow": "break",
                "text": text,
                "font": f"{fontsize}px Microsoft YaHei",
            },
        }],
    }


class Figure:
    """Container of one chart: option components, series and page settings.

    The constructor stores what it is given, unchecked and uncopied, and then
    derives the axes that were not given from the series' data, applies the
    grid, tooltip and visual-map hints of the first series and adds a default
    toolbox and grid.  Setters, :meth:`add` and the reference-line methods
    change the figure in place; :meth:`render` turns it into the option tree
    that :meth:`show` and :meth:`save` hand to the renderer.

    Parameters
    ----------
    chart_id, link_id : str, optional
        Ids of the chart's page element and of the element a callback fills.
    title, grid, legend, visualmap, toolbox, tooltip, brush, event, animation : component, optional
    yAxis, xAxis, parallelAxis, dataZoom, graphic : list, optional
    series : list, optional
        Series objects (or finished series mappings); stored, not copied.
    radar : dict, optional
    figsize : tuple, default (8, 6)
        Width and height in units of 100 pixels; a text such as "100%" stays.
    color : list of str
        Palette; by default the shared ``DEFAULT_QUALITATIVE_PALETTE`` list.
    silent : bool, default False
        When true, a notebook showing the figure's value draws nothing.
    meta_info, style : dict
        Free information (not rendered) and CSS settings of the chart element.
    auto_size : bool, default True
    """

    def __init__(self, chart_id: str = None, link_id: str = None, title=None, grid=None, legend=None,
                 yAxis: list = None, xAxis: list = None, parallelAxis: list = None, series: list = None,
                 visualmap=None, toolbox=None, tooltip=None, brush=None, dataZoom: list = None, event=None,
                 graphic: list = None, radar: dict = None, animation=None, figsize=(8, 6),
                 color: list = DEFAULT_QUALITATIVE_PALETTE, silent: bool = False,
                 meta_info: dict = _NO_META_INFO, auto_size: bool = True, style: dict = _PAGE_STYLE):
        self.chart_id = chart_id
        self.link_id = link_id
        self.figname = ""
        self.title = title
        self.grid = grid
        self.legend = legend
        self.yAxis = yAxis
        self.xAxis = xAxis
        self.parallelAxis = parallelAxis
        self.visualmap = visualmap
        self.toolbox = toolbox
        self.tooltip = tooltip
        self.brush = brush
        self.dataZoom = dataZoom
        self.event = event
        self.graphic = graphic
        self.radar = radar
        self.animation = animation
        self.figsize = Figsize(figsize[0], figsize[1])
        self.color = color
        self.silent = silent
        self.save_img = False
        self.meta_info = meta_info
        self.style = style
        self.auto_size = auto_size
        self.series = [] if series is None else series
        self.xaxis_ind = {i: 0 for i in range(len(self.series))}
        self.yaxis_ind = {i: 0 for i in range(len(self.series))}
        # graphic elements that form the legend heading, kept apart from the
        # caller's annotations so that neither replaces the other
        self._legend_heading = []
        self._writing_heading = False
        self._initialization()

    def __repr__(self):
        if not self.silent:
            self.show()
        return ""

    # ------------------------------------------------------------ initialisation

    def _axis_directions(self):
        """Return (letter, field, setter) for every direction the figure derives."""
        return (("x", "xAxis", self.set_xaxis), ("y", "yAxis", self.set_yaxis))

    def _derive_axes(self):
        infos = None
        for letter, field, setter in self._axis_directions():
            if getattr(self, field) is not None:
                continue
            if infos is None:
                infos = [s.get_axis() for s in self.series if not is_mapping(s)]
            setter(**combine_axis([info[letter] for info in infos]))

    def _initialization(self):
        """Derive missing axes, apply the first series' hints and add the defaults."""
        if not self.series:
            return
        self._derive_axes()
        first = self.series[0]
        if not is_mapping(first):
            self._check_property(first.get_property())
        if self.figsize is None:
            self.figsize = Figsize()
        if self.toolbox is None:
            self.set_toolbox()
        if self.grid is None:
            self.set_grid()

    def _check_property(self, property):
        """Apply the grid, tooltip and visual-map hints of one series."""
        if property.grid is not None:
            self.set_grid(**property.grid)
        if property.tooltip is not None:
            self.set_tooltip(**property.tooltip)
        if property.visualmap is not None:
            self.set_visualmap(**property.visualmap)

    def set_figsize(self, figsize):
        """Set the size, given as (width, height) in units of 100 pixels."""
        self.figsize = Figsize(figsize[0], figsize[1])

    # ------------------------------------------------------------ rendering

    def _base_tree(self, fields, rule, series_rule=None):
        series_rule = rule if series_rule is None else series_rule
        tree = {key: (series_rule if key == "series" else rule)(getattr(self, field)) for key, field in fields}
        for field in _RAW_FIELDS:
            tree[field] = getattr(self, field)
        tree["style"] = rule(self.style)
        return tree

    def render(self) -> dict:
        """Return the chart option tree, built anew from the figure's fields.

        Components and series are converted by their ``get_params``; titles,
        the visual map and axis labels are then fitted to the grid and size.

        Returns
        -------
        dict
            The 23 keys from "chart_id" to "style", every one present,
            followed by the animation settings when the figure has any.
        """
        return self._render_tree()

    def _render_tree(self, series_rule=None):
        rule = render_value
        tree = self._base_tree(_TREE_FIELDS, rule, series_rule)
        if rule(self.animation) is not None:
            tree.update(rule(self.animation))
        tree["color"] = _repeat_palette(tree["color"], len(tree["series"]))
        grid = tree["grid"]
        place_titles(tree["title"], grid)
        visualmap = tree["visualMap"]
        if visualmap is not None and visualmap["right"] == "auto":
            place_visualmap(visualmap, grid)
        if tree["yAxis"] is not None:
            _fit_y_labels(tree["yAxis"], tree["figsize"], grid)
        if tree["xAxis"] is not None:
            _fit_x_labels(tree["xAxis"], tree["figsize"])
        return tree

    def _page_tree(self) -> dict:
        """The option tree as a page written from the figure takes it: `render`'s tree,
        except that a series may hand over its data already packed for the page."""
        return self._render_tree(_page_series)

    def show(self, options: dict = None, return_html: bool = False, silent: bool = False):
        """Show the chart (or the given option tree) in the notebook.

        Returns
        -------
        str or None
            The page text when ``return_html`` is true.
        """
        if options is None:
            options = self._page_tree()
        return lumeplot_plot(options, return_html=return_html, silent=silent)

    def save(self, options: dict = None, file_name: str = "lumeplot", format: str = "png"):
        """Save the chart (or the given option tree) as a PNG image or HTML page.

        Parameters
        ----------
        file_name : str, default "lumeplot"
            Path without extension.
        format : {"png", "html"}, default "png"
        """
        if options is None:
            options = self._page_tree()
        lumeplot_save(options=options, file_name=file_name, format=format)

    # ------------------------------------------------------------ overlays

    def _overlay_axis(self, field, other_axes, index):
        """Merge the other figure's first axis into ours; return the index its series use."""
        axes = getattr(self, field)
        if axes is None:
            setattr(self, field, other_axes)
            return index
        if len(axes) > index:
            _merge_limits(axes[index], other_axes[0])
            return index
        axes.append(other_axes[0])
        return len(axes) - 1

    def add(self, plot, serie_name: str = None, xaxis_idx: int = 0, yaxis_idx: int = 0):
        """Draw the series of another figure into this one.

        The other figure's first y and x axes are merged into the axes at
        ``yaxis_idx`` and ``xaxis_idx`` (their limits widen ours), or appended
        when there is no axis at that index; its visual map, when it has one,
        replaces ours.  Series are shared, not copied.

        Raises
        ------
        ValueError
            When ``plot`` is not a figure, or has more than one y axis.
        """
        if not isinstance(plot, Figure):
            raise ValueError("plot need to be Figure object")
        other_series = plot.series
        if len(plot.yAxis) > 1:
            raise ValueError("Not support add combine plot for now")
        if plot.visualmap is not None:
            self.visualmap = plot.visualmap
        yaxis_idx = self._overlay_axis("yAxis", plot.yAxis, yaxis_idx)
        xaxis_idx = self._overlay_axis("xAxis", plot.xAxis, xaxis_idx)
        n = len(self.series)
        for i, series in enumerate(other_series):
            self.xaxis_ind[n + i] = xaxis_idx
            self.yaxis_ind[n + i] = yaxis_idx
            if serie_name is not None:
                series.name = serie_name
        self.series.extend(other_series)
        for j, series in enumerate(self.series):
            series.xAxisIndex = self.xaxis_ind[j]
            series.yAxisIndex = self.yaxis_ind[j]
        self._initialization()

    # ------------------------------------------------------------ reference lines, annotations

    def _add_line(self, key, value, series_ind, color, line_type, show_label, silent, axis_field, index_field):
        series_ind = 0 if series_ind is None else series_ind
        line_type = "solid" if line_type is None else line_type
        series = self.series[series_ind]
        style = {"type": line_type, "color": color}
        if series.markLine is None:
            series.markLine = {"symbolSize": 0, "silent": silent, "label": {"show": show_label},
                               "data": [{key: value, "lineStyle": style}]}
        else:
            series.markLine["data"].append({"silent": silent, key: value, "lineStyle": style})
        # the line widens the axis its series is drawn on
        axis_index = getattr(series, index_field, None) or 0
        _widen(getattr(self, axis_field)[axis_index], value)

    def add_hline(self, y, series_ind: int = None, color: str = None, line_type: str = None,
                  show_label: bool = False, silent: bool = True):
        """Draw a horizontal line at ``y`` on a series (the first by default).

        The series' y axis widens by 1 percent of ``|y|`` around the line
        when the line lies outside it.
        """
        self._add_line("yAxis", y, series_ind, color, line_type, show_label, silent, "yAxis", "yAxisIndex")

    def add_vline(self, x, series_ind: int = None, color: str = None, line_type: str = None,
                  show_label: bool = False, silent: bool = True):
        """Draw a vertical line at ``x`` on a series (the first by default); see :meth:`add_hline`."""
        self._add_line("xAxis", x, series_ind, color, line_type, show_label, silent, "xAxis", "xAxisIndex")

    def add_annotation(self, text_list: list = [], left_list: list = [], top_list: list = [],  # noqa: B006
                       right_list: list = [], bottom_list: list = [], silent: bool = True,  # noqa: B006
                       fontsize: int = 12):
        """Place text boxes on the canvas, replacing earlier annotations.

        A position list whose length differs from ``text_list`` places every
        text at "auto" on that side.  A legend heading stays.
        """
        n = len(text_list)
        sides = [side if len(side) == n else ["auto"] * n
                 for side in (left_list, top_list, right_list, bottom_list)]
        elements = [_annotation(text, *(side[i] for side in sides), silent, fontsize)
                    for i, text in enumerate(text_list)]
        self._place_graphic(elements, heading=self._writing_heading)

    def _is_heading(self, element):
        return any(element is mark for mark in self._legend_heading)

    def _place_graphic(self, elements, heading):
        # the caller's annotations come first, the legend heading after them
        kept = [element for element in (self.graphic or []) if self._is_heading(element) != heading]
        if heading:
            self._legend_heading = elements
            self.graphic = kept + elements
        else:
            self.graphic = elements + kept

    @contextlib.contextmanager
    def _heading_annotations(self):
        self._writing_heading = True
        try:
            yield
        finally:
            self._writing_heading = False

    # ------------------------------------------------------------ brush, event, radar

    def set_brush(self, toolbox: list = None, brush_type: str = None, brush_mode: str = None,
                  brush_style: dict = None, remove_on_click: bool = None, in_brush: dict = None,
                  out_of_brush: dict = None):
        """Switch on area selection; the toolbox (when there is one) gains the brush tool first."""
        if toolbox is None:
            toolbox = list(_BRUSH_BUTTONS)
        if brush_style is None:
            brush_style = {"borderWidth": 1, "borderColor": "Black"}
        settings = not_none({
            "toolbox": toolbox, "brushType": brush_type, "brushMode": brush_mode,
            "brushStyle": brush_style, "removeOnClick": remove_on_click, "inBrush": in_brush,
            "outOfBrush": out_of_brush,
        })
        if self.toolbox is not None:
            feature = self.toolbox.feature
            self.toolbox.feature = {"brush": feature.get("brush", {}), **feature}
        brush_(self, **settings)

    def set_event(self, event_id: str = None, link_id: str = None, type_: str = None,
                  task: str = "singleselect", plot_type: str = None, func=None,
                  additional_info: dict = None):
        """Bind a browser event of the chart to ``func``, called through the local server.

        Without ``event_id`` the event gets a new time-stamp id.  The payload
        (``additional_info``, ``func`` and ``link_id``) is registered under the
        id, replacing a payload registered under the same id.
        """
        with LocalStorage.lock:
            if event_id is None:
                event_id = _event_stamp()
            if additional_info is None:
                additional_info = {}
            settings = not_none({"type_": type_, "plot_type": plot_type, "task": task,
                                 "event_id": event_id, "link_id": link_id})
            event_(self, **settings)
            payload = {**additional_info, "func": func, "link_id": link_id}
            add_share_data(id=event_id, data=payload)

    def set_radar(self, names):
        """Set the radar indicators, one per name, in order."""
        self.radar = {"indicator": [{"name": name} for name in names]}

    # ------------------------------------------------------------ layout, text and visual map

    def set_animation(self, allow_animation: bool = True):
        """Switch the animation of the chart and of every series it holds."""
        animation_(self, allow_animation)

    def set_title(self, text: str = None, show: bool = True, left: str = "50%", right: str = "auto",
                  top: str = "auto", bottom: str = "auto", fontsize: int = DEFAULT_TITLE_SIZE,
                  color: str = None, text_align: str = "auto"):
        """Set the title; a list of texts (with lists of positions) gives one title each."""
        title_(ax=self, show=show, text=text, left=left, right=right, top=top, bottom=bottom,
               fontsize=fontsize, color=color, textAlign=text_align)

    def _legend_margin(self, loc):
        margin = config.DEFAULT_RIGHT_MARGIN if "outer" in loc else config.DEFAULT_MARGIN_WIDTH
        if "left" in loc:
            self.set_grid(left=margin)
        elif "right" in loc:
            self.set_grid(right=margin)
        else:
            if "top" in loc:
                self.set_grid(top=margin)
            if "bottom" in loc:
                self.set_grid(bottom=margin)

    def set_legend(self, show: bool = True, data=None, loc: str = "outer top right", left: str = None,
                   right: str = None, top: str = None, bottom: str = None, width: str = "auto",
                   height: str = "auto", orient: str = "vertical",
                   unselected: list = _NO_UNSELECTED, legend_type: str = "plain", text_width: int = None,
                   tooltip_title: str = None, title: str = None):
        """Place the legend; without explicit sides the grid makes room on the side of ``loc``.

        Raises
        ------
        ValueError
            When no side is given and ``loc`` is not a legend location word.
        """
        if left is None and right is None and top is None and bottom is None:
            self._legend_margin(loc)
        with self._heading_annotations():
            legend_(ax=self, show=show, data=data, loc=loc, width=width, height=height, orient=orient,
                    top=top, bottom=bottom, left=left, right=right, unselected=unselected,
                    legend_type=legend_type, text_width=text_width, tooltip_title=tooltip_title,
                    title=title)

    def set_grid(self, show: bool = True, left: str = None, top: str = "10%", right: str = "10%",
                 bottom: str = None, width: str = "auto", height: str = "auto",
                 contain_label: bool = True, background_color: str = None):
        """Set the grid; left and bottom default to "5%" with contained labels, else "10%"."""
        margin = "5%" if contain_label else "10%"
        grid_(ax=self, show=show, top=top, right=right, height=height, width=width,
              left=margin if left is None else left, bottom=margin if bottom is None else bottom,
              containLabel=contain_label, backgroundColor=background_color)

    def set_yaxis(self, show: bool = True, axis_type: str = None, axis_name: str = None, data=None,
                  fontsize: int = None, lim=None, boundary_gap: bool = None, inverse: bool = None,
                  name_location: str = None, name_gap=None, axis_label_width: int = None,
                  axis_label_overflow="none", axis_label_interval: int = None, split_number: int = None,
                  split_area_show: bool = False, split_line_show: bool = True,
                  axis_tick_align: str = "none", axis_list: list = None, ignored: bool = False):
        """Set the first y axis (or, with ``axis_list``, every y axis); None leaves a setting out."""
        axis_(self, **axis_options("y", locals()))

    def set_xaxis(self, show: bool = True, axis_type: str = None, axis_name: str = None, data=None,
                  fontsize: int = None, lim=None, boundary_gap: bool = None, name_gap=None,
                  name_location: str = None, axis_label_interval: int = None, axis_label_width: int = None,
                  axis_label_overflow: str = "none", axis_label_rotate: int = None, split_number: int = None,
                  split_area_show: bool = False, split_line_show: bool = True,
                  axis_tick_align: str = "none", axis_list: list = None, ignored: bool = False):
        """Set the first x axis (or, with ``axis_list``, every x axis); None leaves a setting out."""
        axis_(self, **axis_options("x", locals()))

    def set_toolbox(self, show: bool = True, orient: str = "horizontal", left: str = "auto",
                    right: str = "1%", bottom: str = "auto", top: str = "auto", tool_list: list = _TOOLS,
                    item_size: float = 15, item_gap: float = 8, popup: bool = True):
        """Set the toolbox and its tools, in ``tool_list`` order."""
        toolbox_(ax=self, show=show, orient=orient, right=right, top=top, left=left, bottom=bottom,
                 tool_list=tool_list, popup=popup, itemSize=item_size, itemGap=item_gap)

    def set_tooltip(self, show: bool = True, trigger: str = None, trigger_on: str = None, type: str = None,
                    formatter: str = None, precision: int = None, custom_tooltip: bool = None,
                    extra_css_text: str = None):
        """Set the tooltip; ``type`` is the kind of its axis pointer."""
        tooltip_(ax=self, show=show, trigger=trigger, type=type, formatter=formatter, precision=precision,
                 custom_tooltip=custom_tooltip, triggerOn=trigger_on, extraCssText=extra_css_text)

    def set_datazoom(self, show: bool = True, horizontal_inside: bool = True, vertical_inside: bool = False,
                     horizontal_slider: bool = True, vertical_slider: bool = False):
        """Replace the data zooms: inside zooms and sliders in either direction."""
        datazoom_(ax=self, show=show, horizontal_inside=horizontal_inside, vertical_inside=vertical_inside,
                  horizontal_slider=horizontal_slider, vertical_slider=vertical_slider)

    def set_visualmap(self, type: str = "continuous", color: list = DEFAULT_SQUENCIAL_PALETTE,
                      map_min=None, map_max=None, map_range: list = None, split_number: int = 5,
                      calculable: bool = False, orient: str = "vertical", left: str = "auto",
                      bottom: str = "auto", right: str = "auto", top: str = "auto", height=140, width=20,
                      title: str = None, dimension: int = None, precision: int = None):
        """Set the visual map: continuous for ``type`` "continuous", else piecewise."""
        visualmap_(self, **not_none({
            "type": type, "color": color, "min_": map_min, "max_": map_max, "range_": map_range,
            "splitNumber": split_number, "calculable": calculable, "orient": orient, "left": left,
            "bottom": bottom, "right": right, "top": top, "height": height, "width": width,
            "title": title, "dimension": dimension, "precision": precision,
        }))
