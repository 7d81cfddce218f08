"""Radar charts: one polygon per label over the indicators of the first label."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series.radarseries import RadarSeries

from .utils import check_input

__all__ = ["radarplot"]


def radarplot(x, y, label, color=None):
    """Draw the values `y` of the indicators `x` as one closed polygon per label.

    Parameters
    ----------
    x : array-like
        Indicator name of each point; the first label's names, in input
        order, are the indicators of every polygon.
    y : array-like of numbers
        Value of each point.
    label : array-like
        Polygon of each point.
    color : list, optional
        Line colour of each polygon, in label order.

    Returns
    -------
    Figure

    Raises
    ------
    IndexError
        When a label has no point for one of the indicators.
    """
    x, y, label = check_input([x, y, label])
    x, y, label = np.asarray(x), np.asarray(y), np.asarray(label)
    _, first = np.unique(label, return_index=True)
    labels = label[np.sort(first)].tolist()
    indicators = x[label == labels[0]].tolist()
    polygons = []
    for k, name in enumerate(labels):
        mask = label == name
        xs, ys = x[mask].tolist(), y[mask].tolist()
        position = {}
        for i, xv in enumerate(xs):
            position.setdefault(xv, i)
        missing = [ind for ind in indicators if ind not in position]
        if missing:
            raise IndexError(f"the label {name!r} has no point for the indicator {missing[0]!r}")
        polygons.append(
            {
                "name": name,
                "value": [ys[position[ind]] for ind in indicators],
                "lineStyle": {} if color is None else {"color": color[k]},
            }
        )
    fig = Figure(series=[RadarSeries(data=polygons)])
    fig.set_radar(indicators)
    return fig
