"""Box-and-whisker charts with outlier marks."""

from __future__ import annotations

import warnings

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import BoxSeries, PictorialBarSeries
from lumeplot.plot.utils import auto_lim, auto_round

from .utils import ColorSetter, check_input, get_unique_label, initialize_label

__all__ = ["boxplot", "get_box_value"]

EMPTY_BOX = [0, 0, 0, 0, 0]


def _round(values):
    return auto_round(np.asarray(values, dtype=float), 4)


def _whisker_box(values):
    """[lower whisker end, first quartile, median, third quartile, upper whisker end], unrounded.

    The whisker ends are the 1.5 IQR fences clipped to the data range.
    """
    q1, median, q3 = np.quantile(values, [0.25, 0.5, 0.75])
    iqr = q3 - q1
    upper = min(q3 + 1.5 * iqr, np.max(values))
    lower = max(q1 - 1.5 * iqr, np.min(values))
    return [lower, q1, median, q3, upper]


def _present(values):
    values = np.asarray(values, dtype=float)
    return values[~np.isnan(values)]


def get_box_value(value):
    """Return [lower whisker end, first quartile, median, third quartile, upper whisker end].

    The whisker ends are the 1.5 IQR fences clipped to the data range. Missing
    values (NaN) take no part. Each number is rounded to four significant
    digits; values that are all missing give five NaN.
    """
    values = _present(value)
    if values.size == 0:
        return [np.nan] * 5
    return _round(_whisker_box(values)).tolist()


def _outliers(values, box):
    """Values strictly outside the whisker ends of the unrounded `box`, in input order.

    Rounding the ends for the chart must not turn a value at the end, such as
    the smallest one, into an outlier of its own box.
    """
    lower, upper = box[0], box[4]
    return values[(values < lower) | (values > upper)]


def _limits(boxes, found):
    """The pair (lowest, highest) of the whisker ends and outliers; NaN boxes take no part."""
    lows = [box[0] for box in boxes] + found
    highs = [box[4] for box in boxes] + found
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return [float(np.nanmin(lows)), float(np.nanmax(highs))]


def _gap_text(n_labels):
    return repr(100 / n_labels) + "%"


def _category_order(categories, order):
    if order is None:
        return categories
    position = {}
    for i, v in enumerate(order):
        position.setdefault(float(v), i)
    keyed = []
    for cat in categories:
        if cat not in position:
            raise KeyError(cat)
        keyed.append((position[cat], cat))
    return [cat for _, cat in sorted(keyed)]


def boxplot(x, y=None, order=None, label=None, label_order=None, orient="horizontal", color=None, outliers=True):
    """Draw one box per category and label, with outlying values as marks.

    Parameters
    ----------
    x : array-like
        With `y`: the numeric category of each value; without `y`: the values.
    y : array-like, optional
        The values; None draws one box of all values of `x` at category 0.0.
    order : list, optional
        Category order along the axis; None sorts them ascending.
    label : None, str or array-like, optional
        One box series per distinct label.
    label_order : array-like, optional
        Label order; must hold exactly the distinct labels.
    orient : str, default "horizontal"
        "horizontal" puts the categories on the y axis; anything else on the x axis.
    color : None, colour or list of colours, optional
        Box colours, by label position.
    outliers : bool, default True
        Find, draw and make room for outlying values.

    Returns
    -------
    Figure
        Per label a box series (its "y_lim" holds its value-axis limits) and,
        when it has outliers, an outlier series. Missing values (NaN) are left
        out; a category whose values are all missing gets the empty box.

    Raises
    ------
    ValueError
        For text that does not read as a number, or a `label_order` that
        does not match the labels.
    KeyError
        For an `order` that misses a category.
    """
    label, without_name = initialize_label(x, label)
    x, y, label = check_input([x, y, label])
    label = np.asarray(label)
    x = _round(x)
    if y is None:
        y = x.copy()
        x = np.zeros_like(x)
    y = np.asarray(y, dtype=float)
    unique_label = get_unique_label(label, label_order)
    color_setter = ColorSetter(color=color, valid_length=len(unique_label))
    gap = _gap_text(len(unique_label))
    categories = _category_order(np.unique(x).tolist(), order)
    category_index = {cat: i for i, cat in enumerate(categories)}

    series = []
    for k, uni in enumerate(unique_label):
        in_label = label == uni
        boxes, points, found = [], [], []
        for cat in categories:
            values = _present(y[in_label & (x == cat)])
            if values.size == 0:
                boxes.append(list(EMPTY_BOX))
                continue
            box = _whisker_box(values)
            boxes.append(_round(box).tolist())
            if outliers:
                for v in _outliers(values, box).tolist():
                    found.append(v)
                    idx = category_index[cat]
                    points.append([v, idx] if orient == "horizontal" else [idx, v])
        y_lim = auto_lim(_limits(boxes, found if outliers else []))
        name = None if without_name else str(uni)
        fill, border = color_setter.get_box_colors(label_idx=k)
        series.append(
            BoxSeries(
                name_=name,
                data=boxes,
                itemStyle={"color": fill, "borderColor": border},
                x_value=list(categories),
                orient=orient,
                y_lim=y_lim,
            )
        )
        if outliers and points:
            series.append(
                PictorialBarSeries(
                    name_=name,
                    type_="pictorialBar",
                    data=points,
                    symbolPosition="end",
                    symbolSize=8,
                    barGap=gap,
                    itemStyle={"color": border},
                )
            )
    return Figure(series=series)
