"""Matrix heat maps with a visual map."""

from __future__ import annotations

import numpy as np

from lumeplot.calculation.utils import hierarchical_heatmap
from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import HeatmapSeries
from lumeplot.plot.src.series.heatmapseries import CellItems

from .utils import check_input, without_gc_pauses

__all__ = ["heatmap"]


@without_gc_pauses
def heatmap(
    data,
    map_min=None,
    map_max=None,
    extent=None,
    show_label=False,
    clustermap=False,
    row_names=None,
    col_names=None,
    visualmap_type="continuous",
):
    """Draw one coloured cell per element of a matrix.

    Rows run along the x axis and columns down the y axis, column 0 on top.

    Parameters
    ----------
    data : 2-D array or nested list
        The matrix.
    map_min, map_max : float, optional
        Range of the visual map; None takes the smallest / largest non-NaN cell.
    extent : list, optional
        [x start, x end, y start, y end]: label the axes with evenly spaced
        numbers instead of names.
    show_label : bool, default False
        Write each value on its cell.
    clustermap : bool, default False
        Reorder rows and columns (together) by hierarchical clustering of the rows.
    row_names, col_names : list, optional
        Labels of the rows (x axis) and columns (y axis).
    visualmap_type : {"continuous", "piecewise"}, default "continuous"
        Kind of visual map.

    Returns
    -------
    Figure
        One heat-map series.

    Raises
    ------
    ValueError
        For data that is not two-dimensional, or clustering of a matrix that
        is not square (the row order would be applied to its columns too).
    """
    data = check_input([data])
    matrix = np.asarray(data)
    if matrix.ndim != 2:
        raise ValueError(f"heatmap expects a two-dimensional matrix, got {matrix.ndim} dimension(s)")
    if map_max is None:
        map_max = np.nanmax(matrix).item()
    if map_min is None:
        map_min = np.nanmin(matrix).item()
    order = None
    if clustermap:
        if matrix.shape[0] != matrix.shape[1]:
            raise ValueError(f"clustermap reorders rows and columns alike and needs a square matrix, got {matrix.shape}")
        order = np.asarray(hierarchical_heatmap(matrix)).astype(int).tolist()
        matrix = matrix[order, :][:, order]
    series = HeatmapSeries(
        name_="heatmap",
        data=CellItems(matrix),
        colsize=1,
        label={"show": show_label, "fontSize": 12},
        row_names=row_names,
        col_names=col_names,
        visualmap_type=visualmap_type,
        extent=extent,
        map_range=(map_min, map_max),
        hierarchical_sorted_idx=order,
    )
    return Figure(series=[series])
