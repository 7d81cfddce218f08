"""Histograms over bins shared by all label groups."""

from __future__ import annotations

import numpy as np

from lumeplot.calculation.utils import cal_hist
from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import BarSeries

from .utils import ColorSetter, StyleSetter, check_input, get_unique_label, initialize_label

__all__ = ["histplot"]


def histplot(
    x, y=None, label=None, label_order=None, bins=10, color=None, stat="count", multiple="layer", show_label=None
):
    """Draw the distribution of `x` as bars, one bar series per label, over shared bins.

    Parameters
    ----------
    x : array-like of numbers
        The values to count.
    y : None
        Must stay None.
    label : None, str or array-like, optional
        Group of each value.
    label_order : array-like, optional
        Group order; must hold exactly the distinct labels.
    bins : int, default 10
        Number of bins over the range of all values.
    color : None, colour or list of colours, optional
        Group colours.
    stat : {"count", "percent", "density"}, default "count"
        What each bar shows, per group.
    multiple : {"layer", "stack", "dodge"}, default "layer"
        How the bars of several groups share a bin.
    show_label : str, optional
        ECharts position of each bar's value label.

    Returns
    -------
    Figure

    Raises
    ------
    ValueError
        "Not support input y with label" when `y` is given.
    """
    if label is None and label_order is None:
        # One unnamed group: no label per value is needed to count them all.
        x, y = check_input([x, y])
        x, without_name = np.asarray(x), True
        unique_label = initialize_label([None], None)[0]
    else:
        label, without_name = initialize_label(x, label)
        x, y, label = check_input([x, y, label])
        x, label = np.asarray(x), np.asarray(label)
        unique_label = get_unique_label(label, label_order)
    label_display = {} if show_label is None else {"show": True, "color": "black", "position": show_label}
    color_setter = ColorSetter(color=color, valid_length=len(unique_label))
    stack, bar_gap, bar_width, _, itemstyle = StyleSetter().set_bar_style(
        x=x, unique_label=unique_label, bar_width=None, multiple=multiple
    )
    if y is not None:
        raise ValueError("Not support input y with label")
    value_range = (np.nanmin(x), np.nanmax(x))
    _, edges = cal_hist(x, stat=stat, bins=bins, range=value_range)
    edges = np.asarray(edges, dtype=float)
    mids = np.round((edges[:-1] + edges[1:]) / 2, 4)
    series = []
    for i, uni in enumerate(unique_label):
        heights, _ = cal_hist(x if label is None else x[label == uni], stat=stat, bins=bins, range=value_range)
        rows = np.column_stack([mids, np.asarray(heights, dtype=float)]).tolist()
        series.append(
            BarSeries(
                name_=None if without_name else str(uni),
                data=rows,
                color=color_setter.get_color(i),
                barWidth=bar_width,
                barMaxWidth="100%",
                label=label_display,
                stack=stack,
                barGap=bar_gap,
                itemStyle=itemstyle,
                x_value=mids.tolist(),
                orient="vertical",
            )
        )
    return Figure(series=series)
