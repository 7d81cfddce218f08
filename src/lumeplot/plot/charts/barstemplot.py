"""Diverging bars around zero, with optional stems and a second axis of values."""

from __future__ import annotations

import copy

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import BarSeries, LineSeries
from lumeplot.plot.utils import auto_lim, auto_round

from .utils import check_input

__all__ = ["barstemplot"]

STEM_NEGATIVE_COLOR = "#27ae60"
STEM_POSITIVE_COLOR = "#e74c3c"


def _rows(parts, categories):
    return [[p, c] for p, c in zip(parts.tolist(), categories.tolist())]


def barstemplot(x, y, stem_value=None, value=None, pos_color="#ff7f0e", neg_color="#1f77b4", symmetric=True):
    """Draw signed contributions per category as horizontal bars around zero.

    Parameters
    ----------
    x : array-like
        Category of each bar, in the order of the category axis.
    y : array-like of numbers
        Signed length of each bar.
    stem_value : array-like of numbers, optional
        Signed stem per category: positive stems red to the right, others green to the left.
    value : array-like, optional
        Text per category shown on a second category axis on the right.
    pos_color, neg_color : str
        Colours of the positive and negative bar parts.
    symmetric : bool, default True
        Give the value axis the same reach on both sides of zero.

    Returns
    -------
    Figure
    """
    x, y, stem_value, value = check_input([x, y, stem_value, value])
    x = np.asarray(x)
    y = np.asarray(y)
    negative = np.where(y < 0, y, 0)
    positive = np.where(y > 0, y, 0)
    categories = x.tolist()
    series = [
        BarSeries(data=_rows(negative, x), name_="effect", stack="total", color=neg_color, x_value=categories),
        BarSeries(data=_rows(positive, x), name_="effect", stack="total", color=pos_color, x_value=categories),
    ]
    if stem_value is not None:
        stems = np.asarray(stem_value)
        green = np.where(stems <= 0, stems, 0)
        red = np.where(stems > 0, stems, 0)
        for i, (g, r) in enumerate(zip(green.tolist(), red.tolist())):
            series.append(LineSeries(data=[[0, i], [g, i]], name_="weight", color=STEM_NEGATIVE_COLOR))
            series.append(LineSeries(data=[[0, i], [r, i]], name_="weight", color=STEM_POSITIVE_COLOR))
        lower = round(float(min(np.min(green), np.min(y)) * 1.1), 6)
        upper = round(float(max(np.max(red), np.max(y)) * 1.1), 6)
    else:
        lower, upper = auto_lim(y)
    if symmetric:
        reach = max(abs(lower), abs(upper))
        lower, upper = -reach, reach
    fig = Figure(series=series)
    fig.set_xaxis(axis_type="value", lim=(float(lower), float(upper)))
    fig.set_yaxis(axis_type="category", data=categories, axis_label_overflow="none", axis_label_width=80)
    if value is not None:
        left = copy.deepcopy(fig.yAxis)
        shown = np.asarray(value)
        if shown.dtype == np.float64:
            shown = auto_round(shown, 4)
        # The second axis is the first one set anew in place: the figure's own axes, not copied.
        fig.set_yaxis(axis_type="category", data=shown.tolist(), axis_name="", axis_label_width=120)
        fig.yAxis = left + fig.yAxis
    return fig
