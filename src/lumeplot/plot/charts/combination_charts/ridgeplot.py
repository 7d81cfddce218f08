"""Ridge plots: one density chart per group in overlapping rows."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE
from lumeplot.plot.container import SubPlots

from ..kdeplot import kdeplot
from ..utils import check_input

__all__ = ["ridgeplot"]


def ridgeplot(x, label, label_order=None, scatter=False, scatter_offset=0.02, mean=False):
    """Stack the density of each group in overlapping rows over one shared x range.

    Parameters
    ----------
    x : array-like of numbers
        The values.
    label : array-like
        Group of each value.
    label_order : array-like, optional
        The groups to draw, top row first; None draws all, ascending.
    scatter, scatter_offset, mean
        Passed to each row's density chart.

    Returns
    -------
    SubPlots
        One row per group; only the last row shows its x axis.
    """
    x, label = check_input([x, label])
    x, label = np.asarray(x), np.asarray(label)
    n = np.unique(label).size
    limits = getattr(kdeplot(x, label=label).series[0], "xlim", None)
    rows = list(np.unique(label) if label_order is None else label_order)
    plots, positions = [], []
    for i, group in enumerate(rows):
        plot = kdeplot(x[label == group], scatter=scatter, scatter_offset=scatter_offset, mean=mean)
        if i == len(rows) - 1:
            plot.set_xaxis(split_line_show=False, lim=limits, axis_type="value")
            plot.xAxis[0].axisLine = {"onZero": False}
        else:
            plot.set_xaxis(show=False, lim=limits, axis_type="value")
        plot.set_yaxis(axis_name=group, name_gap=5, split_line_show=False, axis_type="value")
        axis = plot.yAxis[0]
        axis.axisTick = {"show": False}
        axis.axisLabel = {"show": False}
        axis.nameRotate = 360
        colour = DEFAULT_QUALITATIVE_PALETTE[i % len(DEFAULT_QUALITATIVE_PALETTE)]
        for serie in plot.series:
            serie.name = group
            serie.color = colour
        plots.append(plot)
        positions.append([[1, 10], [i, i + 2]])
    fig = SubPlots(plots=plots, subplots_grid=[10, n + 1], subplots_position=positions)
    fig.set_legend()
    fig.set_toolbox()
    for grid in fig.grid:
        grid["left"] = "10%"
        grid["show"] = False
    return fig
