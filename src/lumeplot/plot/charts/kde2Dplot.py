"""Contour rings of two-dimensional kernel densities, one set per label group."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import LineSeries

from .scatterplot import scatterplot
from .utils import ColorSetter, check_input

__all__ = ["kde2Dplot"]

#: Rings of this many vertices or fewer are dropped.
MIN_RING_VERTICES = 5


def _cut_positions(coordinates):
    steps = np.abs(np.diff(coordinates))
    if steps.size == 0:
        return np.array([], dtype=int)
    threshold = steps.mean() + 3 * steps.std()
    return np.where(steps > threshold)[0] + 1


def split_rings(vertices):
    """Cut a contour path into its rings where one step is far longer than the others."""
    vertices = np.asarray(vertices, dtype=float)
    cuts = np.unique(np.concatenate([_cut_positions(vertices[:, 0]), _cut_positions(vertices[:, 1])]))
    return np.split(vertices, cuts) if cuts.size else [vertices]


def _private_axes():
    # A figure of its own, outside pyplot: the caller's current figure and
    # axes are neither drawn on nor closed.
    from matplotlib.figure import Figure as MatplotlibFigure

    return MatplotlibFigure().add_subplot()


def _contour_sets(ax):
    from matplotlib.contour import QuadContourSet

    return [child for child in ax.get_children() if isinstance(child, QuadContourSet)]


def _group_names(ax, contour_sets):
    """Name each contour set by the legend entry of its colour (groups without a density have no set)."""
    from matplotlib.colors import to_rgba

    legend = ax.get_legend()
    entries = [(to_rgba(h.get_color()), t.get_text()) for h, t in zip(legend.legend_handles, legend.get_texts())]
    names = []
    for k, contour in enumerate(contour_sets):
        colour = to_rgba(np.asarray(contour.get_edgecolor())[0])
        matching = [text for rgba, text in entries if np.allclose(rgba, colour)]
        names.append(matching[0] if matching else entries[k][1])
    return names


def kde2Dplot(
    x,
    y,
    label=None,
    label_order=None,
    color=None,
    levels=6,
    threshold=0,
    bandwidth=1.0,
    line_type="solid",
    show_scatter=False,
):
    """Draw the density contours of the points (x, y), one set of rings per label.

    Parameters
    ----------
    x, y : array-like of numbers
        Coordinates of equal length.
    label : array-like, optional
        Group of each point.
    label_order : array-like, optional
        Group order; None is the order of first appearance.
    color : None, colour or list of colours, optional
        One colour per contour set.
    levels : int or list, default 6
        A count of iso-proportions from `threshold` to 1, or the
        iso-proportions themselves (each in [0, 1]).
    threshold : float, default 0
        Lowest iso-proportion when `levels` is a count.
    bandwidth : float, default 1.0
        Factor on Scott's bandwidth.
    line_type : {"solid", "dashed", "dotted"}, default "solid"
        Stroke of every ring.
    show_scatter : bool, default False
        Add a sampled scatter of the points on top.

    Returns
    -------
    Figure
        One line series per ring (of more than five vertices).

    Raises
    ------
    ValueError
        "levels must be in [0, 1]", or a colour list of another length than
        the number of contour sets.
    """
    x, y, label = check_input([x, y, label])
    keywords = {"x": x, "y": y, "levels": levels, "thresh": threshold, "bw_adjust": bandwidth}
    if label is not None:
        keywords.update(hue=label, hue_order=label_order)
    # Matplotlib and SciPy's statistics load with the first two-dimensional density, not with lumeplot.
    from lumeplot.calculation import vsk_utils

    ax = vsk_utils.kdeplot(ax=_private_axes(), **keywords)
    contour_sets = _contour_sets(ax)
    names = ["kde2D"] * len(contour_sets) if label is None else _group_names(ax, contour_sets)
    color_setter = ColorSetter(color=color, valid_length=len(contour_sets))
    series = []
    for k, contour in enumerate(contour_sets):
        ring_color = color_setter.get_color(k)
        for path in contour.get_paths():
            if len(path.vertices) == 0:
                continue
            for ring in split_rings(path.vertices):
                if len(ring) <= MIN_RING_VERTICES:
                    continue
                series.append(
                    LineSeries(
                        data=ring.tolist(),
                        name_=names[k],
                        type_="line",
                        symbol="none",
                        lineStyle={"type": line_type},
                        symbolSize=4,
                        sorted_axis=False,
                        step=None,
                        color=ring_color,
                    )
                )
    fig = Figure(series=series)
    if show_scatter:
        fig.add(scatterplot(x, y, label=label, sampling=True, symbol_size=5, color=color))
    fig.set_tooltip(trigger="item")
    return fig
