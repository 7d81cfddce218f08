"""Parallel-coordinate charts."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import ParallelSeries
from lumeplot.plot.utils import auto_lim

from .utils import check_input

__all__ = ["parallel"]


def parallel(data, axis_list, labels=None, emphasis=True):
    """Draw every row of `data` as a line across one axis per column.

    Parameters
    ----------
    data : 2-D array or list of rows
        One row per line, one column per axis.
    axis_list : list of dict
        ECharts parallel-axis mappings in column order. Every value axis (one
        whose "type" is not "category") gets "min" and "max" written into
        it: the caller's mappings are changed and become the figure's axes.
    labels : array-like, optional
        Name of each line.
    emphasis : bool, default True
        Highlight the line under the pointer.

    Returns
    -------
    Figure
        One parallel series, the axis list as its parallel axes and no Cartesian axes.
    """
    data, labels = check_input([data, labels])
    matrix = np.asarray(data)
    for i in range(matrix.shape[1]):
        axis = axis_list[i]
        if axis.get("type") != "category":
            axis["min"], axis["max"] = auto_lim(matrix[:, i])
    lines = []
    for r, row in enumerate(matrix.tolist()):
        lines.append({"value": row} if labels is None else {"name": _plain(labels[r]), "value": row})
    series = ParallelSeries(
        data=lines, emphasis={"disabled": not emphasis, "lineStyle": {"color": "red"}}, lineStyle={"width": 2}
    )
    fig = Figure(series=[series])
    fig.parallelAxis = axis_list
    fig.xAxis = []
    fig.yAxis = []
    return fig


def _plain(value):
    return value.item() if isinstance(value, np.generic) else value
