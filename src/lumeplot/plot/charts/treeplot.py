"""Hierarchical trees, stacked from top to bottom on one canvas."""

from __future__ import annotations

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import TreeSeries

__all__ = ["treeplot"]


def _initial_depth(n):
    if n <= 2:
        return 2
    if n <= 4:
        return 1
    return 0


def treeplot(tree_diagram, orient="horizontal", edge_shape="curve"):
    """Draw one tree series per root node.

    Parameters
    ----------
    tree_diagram : dict or list of dict
        Root nodes in the chart library's tree form ("name", "children", ...),
        passed unchanged.
    orient : str, default "horizontal"
        Layout direction of every tree.
    edge_shape : str, default "curve"
        "curve" or "polyline".

    Returns
    -------
    Figure
        The trees in boxes of equal height; several trees get a horizontal legend.

    Raises
    ------
    ZeroDivisionError
        For an empty list of trees.
    """
    trees = tree_diagram if isinstance(tree_diagram, list) else [tree_diagram]
    n = len(trees)
    left = right = "15%"
    arange = int(75 / n)
    interval = int(10 / (n - 1)) if n > 1 else 0
    depth = _initial_depth(n)
    series = []
    for idx, root in enumerate(trees):
        top = 15 + arange * idx + interval * idx
        bottom = 85 - (arange + arange * idx + interval * idx)
        series.append(
            TreeSeries(
                data=[root],
                top=str(top) + "%",
                left=left,
                right=right,
                bottom=str(bottom) + "%",
                symbolSize=7,
                name_="tree: " + str(idx),
                initialTreeDepth=depth,
                label={
                    "position": "left",
                    "verticalAlign": "middle",
                    "align": "right",
                    "fontSize": 9,
                    # A node's label has several lines; without a line height of their own
                    # they are drawn over one another.
                    "lineHeight": 12,
                    "color": "black",
                    "backgroundColor": "transparent",
                    "borderWidth": 0.3,
                    "borderColor": "black",
                    "padding": 2,
                },
                edgeShape=edge_shape,
                orient=orient,
                leaves={"label": {"position": "right", "verticalAlign": "middle", "align": "left"}},
                emphasis={"focus": "descendant"},
                expandAndCollapse=True,
                animationDuration=550,
                animationDurationUpdate=750,
            )
        )
    fig = Figure(series=series)
    if len(series) > 1:
        fig.set_legend(orient="horizontal")
    return fig
