"""Bar charts, one bar series per label group."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import BarSeries

from .utils import ColorSetter, StyleSetter, check_input, get_unique_label, initialize_label

__all__ = ["barplot"]

ORIENT_ERROR = "Orient should be either vertical or horizontal"


def _complete_grid(x, y, label):
    """Append a zero row for every (category, label) pair that has no row.

    Categories ascending in the outer loop, labels ascending in the inner
    one; once a row is appended, the categories are held as text.
    """
    present = set(zip(x.tolist(), label.tolist()))
    missing = [(xv, lv) for xv in np.unique(x).tolist() for lv in np.unique(label).tolist() if (xv, lv) not in present]
    if not missing:
        return x, y, label
    x = np.concatenate([x.astype(str), np.array([str(xv) for xv, _ in missing])])
    y = np.concatenate([y, np.zeros(len(missing), dtype=np.asarray(y).dtype)])
    label = np.concatenate([label, np.array([lv for _, lv in missing], dtype=label.dtype)])
    return x, y, label


def _bar_item(category, value, orient, name, color, support_visualmap):
    if orient == "vertical":
        item = {"value": [category, value]}
    elif orient == "horizontal":
        item = {"value": [value, category]}
    else:
        raise ValueError(ORIENT_ERROR)
    if name is not None:
        item["name"] = name
    item["itemStyle"] = {"color": color}
    if not support_visualmap:
        item["visualMap"] = False
    return item


def barplot(
    x,
    y,
    label=None,
    label_order=None,
    orient="vertical",
    multiple="dodge",
    color=None,
    bar_color=None,
    bar_name=[],  # noqa: B006 - only read
    bar_width=None,
    support_visualmap=False,
    show_label=None,
):
    """Draw bars of `y` over the categories `x`, one series per label.

    Parameters
    ----------
    x : array-like
        Category (or numeric position) of each bar.
    y : array-like
        Value of each bar.
    label : None, str or array-like, optional
        Group of each bar; every group gets a bar (0 where it has none) in
        every category.
    label_order : array-like, optional
        Series order; must hold exactly the distinct labels.
    orient : {"vertical", "horizontal"}, default "vertical"
        "horizontal" lays the bars along the horizontal axis.
    multiple : str, default "dodge"
        "dodge" (side by side), "layer" (overlapping) or "stack".
    color : None, colour or list of colours, optional
        Series colours, used when `bar_color` is empty.
    bar_color : list, optional
        Colour by bar position within each series.
    bar_name : list, default []
        Name by bar position within each series.
    bar_width : str, optional
        Bar width; ignored for "dodge".
    support_visualmap : bool, default False
        When false every bar is kept out of a visual map's colouring.
    show_label : str, optional
        ECharts position of a value label on every bar.

    Returns
    -------
    Figure

    Raises
    ------
    ValueError
        For another `orient`, a `label_order` that does not match the labels,
        or a colour list of another length than the number of labels.
    """
    label, without_name = initialize_label(x, label)
    x, y, label, label_order = check_input([x, y, label, label_order])
    x, y, label = np.asarray(x), np.asarray(y), np.asarray(label)
    x, y, label = _complete_grid(x, y, label)
    unique_label = get_unique_label(label, label_order)
    color_setter = ColorSetter(color=color, valid_length=len(unique_label), single_color=bar_color)
    if orient == "horizontal":
        x = x.astype(str)
    if x.dtype == np.dtype(int):
        x = x.astype(float)
    stack, bar_gap, width, show_background, itemstyle = StyleSetter().set_bar_style(
        x=x, unique_label=unique_label, bar_width=bar_width, multiple=multiple
    )
    value_label = {"show": bool(show_label), "color": "black", "position": show_label, "fontSize": 12}
    x_value = x[label == unique_label[0]].tolist()
    series = []
    for i, uni in enumerate(unique_label):
        mask = label == uni
        categories, values = x[mask].tolist(), y[mask].tolist()
        items = []
        for idx, (category, value) in enumerate(zip(categories, values)):
            name = bar_name[idx] if len(bar_name) > 0 else None
            bar_colour = color_setter.get_color(label_idx=i, single_idx=idx)
            items.append(_bar_item(category, value, orient, name, bar_colour, support_visualmap))
        series.append(
            BarSeries(
                data=items,
                data_value=np.column_stack([x[mask], y[mask]]).tolist(),
                name_=None if without_name else str(uni),
                stack=stack,
                barGap=bar_gap,
                type_="bar",
                showBackground=show_background,
                backgroundStyle={"color": "rgba(180, 180, 180, 0.2)"},
                barWidth=width,
                color=items[-1]["itemStyle"]["color"] if items else None,
                itemStyle=itemstyle,
                orient=orient,
                x_value=x_value,
                label=value_label,
            )
        )
    return Figure(series=series)
