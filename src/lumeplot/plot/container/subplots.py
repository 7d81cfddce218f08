"""Several finished plots laid out on one canvas, with axes shared across them."""

from __future__ import annotations

import copy

from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE
from lumeplot.plot.container._layout import percent
from lumeplot.plot.container.figure import Figure

__all__ = ["SubPlots", "grid_template"]

# the drawing area is the central 80 percent, with 10 percent on every side
_AREA = 80
_MARGIN = 10

_NO_PLOTS: list = []


def _cell(position, width_col, width_row):
    """Return the (top, bottom, left, right) margins of a plot's rectangle, in percent."""
    (c0, c1), (r0, r1) = position
    top = r0 * width_row + _MARGIN
    bottom = (100 - r1 * width_row) - _MARGIN
    left = c0 * width_col + _MARGIN
    right = (100 - c1 * width_col) - _MARGIN
    return top, bottom, left, right


def _renumber(axes, plot_index, counter, collected):
    """Give the plot's axes their place in the container; return (old -> new index, counter)."""
    mapping = {}
    for k, axis in enumerate(axes):
        counter += 1
        mapping[k] = counter
        axis.gridIndex = plot_index
        collected.append(axis)
    return mapping, counter


# ---------------------------------------------------------------- shared axes


def _span_text(start, end):
    return f"{start}-{end}"


def _column_groups(positions):
    groups = {}
    for n, ((c0, c1), (r0, _)) in enumerate(positions):
        group = groups.setdefault(_span_text(c0, c1), {"idx": [], "last": n, "last_row": r0})
        group["idx"].append(n)
        if r0 > group["last_row"]:
            group["last"], group["last_row"] = n, r0
    return groups


def _row_groups(positions):
    groups = {}
    for n, ((c0, _), (r0, r1)) in enumerate(positions):
        group = groups.setdefault(_span_text(r0, r1), {"idx": [], "first": n, "first_col": c0})
        group["idx"].append(n)
        if c0 < group["first_col"]:
            group["first"], group["first_col"] = n, c0
    return groups


def _is_set(limit):
    return limit is not None and not (isinstance(limit, str) and limit == "null")


def _common_limits(axes):
    lows = [axis.min_ for axis in axes if _is_set(axis.min_)]
    highs = [axis.max_ for axis in axes if _is_set(axis.max_)]
    return (min(lows) if lows else None), (max(highs) if highs else None)


def _align(axis, limits, categories):
    if axis.type_ == "value":
        axis.min_, axis.max_ = limits
    elif axis.type_ == "category":
        axis.data = categories


def _hide_ticks(axis):
    axis.axisTick.show = False
    axis.axisLabel.show = False


def _share(axes, positions, mode, hides_within):
    """Align the axes of one direction; ``hides_within`` names the grouping that hides inner ticks."""
    if not mode:
        return
    if mode not in ("row", "col"):
        limits = _common_limits(axes)
        for axis in axes:
            _align(axis, limits, axes[0].data)
        return
    groups = _row_groups(positions) if mode == "row" else _column_groups(positions)
    for group in groups.values():
        members = [axes[n] for n in group["idx"]]
        limits = _common_limits(members)
        for axis in members:
            _align(axis, limits, axes[0].data)
        if mode == hides_within:
            outer = group["last"] if mode == "col" else group["first"]
            for n in group["idx"]:
                if n != outer:
                    _hide_ticks(axes[n])


def share_axes(x_axes, y_axes, positions, sharex, sharey):
    """Make the axes of several plots agree, in place.

    Value axes get common limits and category axes the categories of the
    first axis, across all plots (True) or within plots of one column span
    ("col") or one row span ("row").  Stacked plots sharing x by column show
    x ticks only on the lowest plot; plots sharing y by row show y ticks only
    on the leftmost.
    """
    _share(x_axes, positions, sharex, hides_within="col")
    _share(y_axes, positions, sharey, hides_within="row")


# ---------------------------------------------------------------- container


class _Collected:
    """What the plots hand the container while it lays them out, in plot order."""

    def __init__(self):
        self.series, self.x_axes, self.y_axes, self.grids, self.titles = [], [], [], [], []
        self.x_count = self.y_count = -1


class SubPlots(Figure):
    """Several plots on one canvas, one grid per plot.

    The plots are taken over, not copied: their series, axes, titles and
    tooltips are renumbered and placed in place.

    Parameters
    ----------
    plots : list
        Figures, or lists of series objects.
    subplots_grid : list, optional
        [columns, rows] of the coarse layout grid; one column and one row per
        plot by default.
    subplots_position : list, optional
        Per plot [[col_start, col_end], [row_start, row_end]] in grid units;
        by default one full-width row per plot, top to bottom.
    sharex, sharey : bool or {"row", "col"}, optional
        Axis sharing across all plots or within rows or columns.
    figsize : tuple, default (6, 8)
    """

    def __init__(self, plots: list = _NO_PLOTS, subplots_grid: list = None, subplots_position: list = None,
                 sharex: str | bool = None, sharey: str | bool = None, chart_id: str = None,
                 link_id: str = None, figsize: tuple = (6, 8), silent: bool = False, auto_size: bool = True):
        super().__init__(chart_id=chart_id, link_id=link_id, figsize=figsize, silent=silent,
                         auto_size=auto_size, color=DEFAULT_QUALITATIVE_PALETTE)
        if subplots_grid is None:
            subplots_grid = [1, len(plots)]
        if subplots_position is None:
            subplots_position = [[[0, 1], [n, n + 1]] for n in range(len(plots))]
        width_row = _AREA / subplots_grid[1]
        width_col = _AREA / subplots_grid[0]
        collected = _Collected()
        for i, plot in enumerate(plots):
            self._place(collected, i, plot, _cell(subplots_position[i], width_col, width_row))
        share_axes(collected.x_axes, collected.y_axes, subplots_position, sharex, sharey)
        self.xAxis, self.yAxis = collected.x_axes, collected.y_axes
        self.series, self.grid = collected.series, collected.grids
        if collected.titles:
            self.title = collected.titles[0] if len(collected.titles) == 1 else collected.titles
        if self.toolbox is None:
            Figure.set_toolbox(self)

    def _take_figure(self, collected, plot, cell):
        """Take over a figure's settings; return (series, x axes, y axes, is radar, is tree)."""
        top, bottom, left, right = cell
        series = plot.series
        kind = series[0].type
        if kind == "radar":
            self.radar = plot.radar
        if plot.visualmap is not None:
            self.visualmap = plot.visualmap
        if plot.tooltip is not None:
            # each plot keeps its own tooltip, carried by its series
            self.tooltip = {}
            for s in series:
                s.tooltip = plot.tooltip
        if plot.title is not None:
            plot.title.left = percent((100 - (left + right)) / 2 + left)
            plot.title.top = percent(top - 5)
            collected.titles.append(plot.title)
        return series, plot.xAxis, plot.yAxis, kind == "radar", kind == "tree"

    def _take_series(self, series):
        axis = series[0].get_axis()
        Figure.set_xaxis(self, **axis["x"])
        Figure.set_yaxis(self, **axis["y"])
        return series, copy.deepcopy(self.xAxis), copy.deepcopy(self.yAxis), False, False

    def _place(self, collected, i, plot, cell):
        top, bottom, left, right = cell
        if isinstance(plot, Figure):
            series, x_axes, y_axes, is_radar, is_tree = self._take_figure(collected, plot, cell)
        else:
            series, x_axes, y_axes, is_radar, is_tree = self._take_series(plot)
        x_map, collected.x_count = _renumber(x_axes, i, collected.x_count, collected.x_axes)
        y_map, collected.y_count = _renumber(y_axes, i, collected.y_count, collected.y_axes)
        for s in series:
            # an index that names none of the plot's axes takes its last one
            s.xAxisIndex = x_map.get(s.xAxisIndex, collected.x_count)
            s.yAxisIndex = y_map.get(s.yAxisIndex, collected.y_count)
            if is_tree:
                s.top, s.bottom, s.left, s.right = (percent(v) for v in cell)
            collected.series.append(s)
        if is_radar:
            width, height = 100 - right - left, 100 - bottom - top
            self.radar["radius"] = percent(min(width, height))
            self.radar["center"] = [percent(left + width / 2), percent(top + height / 2)]
        collected.grids.append({"top": percent(top), "bottom": percent(bottom), "left": percent(left),
                                "right": percent(right)})


def grid_template(subplots: list, cols: int = 2, sharex: bool = False, sharey: bool = False,
                  figsize: tuple = None) -> SubPlots:
    """Lay plots out row by row in ``cols`` columns of equal cells.

    Each cell spans two of three grid columns and three of four grid rows,
    leaving a gap to its right and below.  Without ``figsize`` the canvas is
    12 inches wide and 4.5 inches tall per row of plots.
    """
    rows = (len(subplots) - 1) // cols + 1
    if figsize is None:
        figsize = (12, rows * 9 / 2)
    grid = [3 * cols, 4 * rows]
    positions = [[[3 * (n % cols), 3 * (n % cols) + 2], [4 * (n // cols), 4 * (n // cols) + 3]]
                 for n in range(len(subplots))]
    return SubPlots(subplots, subplots_grid=grid, subplots_position=positions, figsize=figsize,
                    sharex=sharex, sharey=sharey)
