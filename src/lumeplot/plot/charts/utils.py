"""Input, label, colour and style helpers shared by the chart functions."""

from __future__ import annotations

import datetime

import numpy as np
import pandas as pd

from lumeplot.plot.config import DEFAULT_OPACITY_PALETTE, DEFAULT_QUALITATIVE_PALETTE
from lumeplot.plot.utils import without_gc_pauses

__all__ = [
    "check_input",
    "handle_datetime_array",
    "format_datetime",
    "initialize_opacity",
    "initialize_label",
    "get_unique_label",
    "ColorSetter",
    "StyleSetter",
    "without_gc_pauses",
]

#: Label of every point of a chart drawn without labels; its series carry no name.
UNNAMED_LABEL = "Serie 0"


def format_datetime(dt):
    """Return a date-time as text, a missing value as NaN and anything else unchanged.

    A date, or a date-time at midnight, prints as "%Y-%m-%d", any other
    date-time as "%Y-%m-%d %H:%M:%S".
    """
    if pd.isna(dt):
        return np.nan
    if isinstance(dt, (pd.Timestamp, datetime.datetime)):
        if dt.hour == 0 and dt.minute == 0 and dt.second == 0:
            return dt.strftime("%Y-%m-%d")
        return dt.strftime("%Y-%m-%d %H:%M:%S")
    if isinstance(dt, datetime.date):
        return dt.strftime("%Y-%m-%d")
    return dt


def handle_datetime_array(arr):
    """Return a numeric array itself, else a new object array with dates as text."""
    if pd.api.types.is_numeric_dtype(arr):
        return arr
    if arr.ndim == 1 and arr.dtype.kind in "US":
        # Plain texts come back unchanged from the element-wise mapping;
        # converting at once spares a Python call per element.
        if arr.size and arr[0] == arr[-1] and (arr == arr[0]).all():
            # One text in every place (the label of a chart without labels): the conversion
            # would make a text object of each, where one object can stand in every place.
            texts = np.empty(arr.shape, dtype=object)
            texts.fill(arr[:1].astype(object)[0])
            return texts
        return arr.astype(object)
    try:
        # An object array on either pandas major (pandas 3 would infer its str dtype for texts).
        return pd.Series(arr).apply(format_datetime).to_numpy(dtype=object)
    except Exception:
        # Arrays a Series cannot hold (two-dimensional ones) pass unchanged.
        return arr


def _convert(item):
    if isinstance(item, list):
        item = np.array(item)
    elif isinstance(item, pd.Series):
        # pandas 3's text (its str dtype) as the object array pandas 2 gives for text.
        text = isinstance(item.dtype, pd.StringDtype) and item.dtype.na_value is not pd.NA
        item = item.to_numpy(dtype=object) if text else item.values
    if isinstance(item, np.ndarray):
        item = handle_datetime_array(item)
    return item


def check_input(check_list):
    """Turn lists and pandas Series into arrays and date-times into text.

    Parameters
    ----------
    check_list : iterable
        The columns; None and other kinds of objects pass unchanged.

    Returns
    -------
    list or object
        The converted columns in the same order, or the converted column
        itself when exactly one was given.
    """
    converted = [_convert(item) for item in check_list]
    if len(converted) == 1:
        return converted[0]
    return converted


def initialize_opacity(x, opacity, opacity_default):
    """Expand one opacity into one value per point; per-point values pass unchanged."""
    if opacity is None:
        opacity = opacity_default
    if isinstance(opacity, (float, int)):
        return np.full(len(x), float(opacity))
    return opacity


def initialize_label(x, label):
    """Give every point a text label.

    Returns
    -------
    tuple
        (label array of texts, `without_name`): `without_name` is true when
        no label was given, every point then carrying "Serie 0".
    """
    without_name = False
    if label is None:
        label = UNNAMED_LABEL
        without_name = True
    if isinstance(label, str):
        label = np.full(len(x), label)
    else:
        # One copy: texts are text already, and their copy is what `astype(str)` would make.
        label = np.array(label)
        if label.dtype.kind != "U":
            label = label.astype(str)
    return label, without_name


# Up to this many runs of equal labels, their first labels are told apart without hashing them in pandas.
_FEW_RUNS = 64


def get_unique_label(label, label_order=None):
    """Return the distinct labels in drawing order.

    Without `label_order` the order is that of first appearance; a given
    `label_order` must hold exactly the set of distinct labels.

    Raises
    ------
    ValueError
        "value of label_order should be match to label value".
    """
    # Hashing instead of sorting: the labels of large charts are generic
    # objects, which NumPy would sort by Python comparisons.
    label = np.asarray(label)
    flat = label.ravel()
    starts = None
    if label.ndim == 1 and label.dtype.kind in "US" and label.size > 1:
        # Texts compare exactly: a label first appears where a run of equal labels starts,
        # so only the runs' first labels are hashed (two for the two lines of a chart).
        starts = np.flatnonzero(np.concatenate(([True], flat[1:] != flat[:-1])))
        if len(starts) <= _FEW_RUNS:
            first_at = {}
            for position, text in zip(starts.tolist(), flat[starts].tolist()):
                first_at.setdefault(text, position)
            distinct = label[list(first_at.values())]
            return distinct if label_order is None else _ordered(label_order, distinct)
        flat = flat[starts]
    codes, _ = pd.factorize(flat, use_na_sentinel=False)
    first = np.unique(codes, return_index=True)[1]
    distinct = label[first if starts is None else starts[first]]
    if label_order is None:
        return distinct
    return _ordered(label_order, distinct)


def _ordered(label_order, distinct):
    label_order = np.array(label_order).astype(str)
    if set(label_order.tolist()) != set(distinct.tolist()):
        raise ValueError("value of label_order should be match to label value")
    return label_order


class ColorSetter:
    """Hands out one colour per label group, or one per bar.

    Parameters
    ----------
    color : None, colour or list of colours
        One colour for every group, or one per group.
    valid_length : int
        The number of groups; a colour list must have this length.
    single_color : list, optional
        One colour per bar position; overrides `color` when non-empty.
    default_palette, opacity_palette : list
        Colours cycled by group index when no colour is given.
    """

    def __init__(
        self,
        color,
        valid_length,
        single_color=None,
        default_palette=DEFAULT_QUALITATIVE_PALETTE,
        opacity_palette=DEFAULT_OPACITY_PALETTE,
    ):
        self.color = color
        self.single_color = single_color
        self.valid_length = valid_length
        self.default_palette = default_palette
        self.opacity_palette = opacity_palette

    def get_color(self, label_idx, single_idx=None):
        """Return the colour of group `label_idx` (or of bar `single_idx`).

        Raises
        ------
        ValueError
            "Color list length must match unique labels" for a colour list of
            another length than the number of groups.
        """
        if self.single_color:
            return self.single_color[single_idx]
        if isinstance(self.color, list):
            if len(self.color) != self.valid_length:
                raise ValueError("Color list length must match unique labels")
            return self.color[label_idx]
        if self.color:
            return self.color
        return self.default_palette[label_idx % len(self.default_palette)]

    def get_box_colors(self, label_idx):
        """Return (fill, border) of a box: the border opaque, the fill at alpha 0xb3."""
        from matplotlib.colors import to_hex

        if self.color:
            base = to_hex(self.color[label_idx] if isinstance(self.color, list) else self.color)
            return base + "b3", base
        return (
            self.opacity_palette[label_idx % len(self.opacity_palette)],
            self.default_palette[label_idx % len(self.default_palette)],
        )


class StyleSetter:
    """Bar layout and density-area styles; holds no state."""

    @staticmethod
    def set_bar_style(x, unique_label, bar_width, multiple):
        """Return (stack, bar gap, bar width, show background, item style) of a bar chart.

        Parameters
        ----------
        x : numpy.ndarray
            Bar positions; bars over 64-bit floats (histogram bins) get no
            background and fill their slot.
        unique_label : sequence
            The label groups.
        bar_width : str, optional
            Width text; ignored for "dodge", which shares 90 % of a slot.
        multiple : str
            "dodge", "layer", "stack" or any other text (a plain layout).
        """
        stack = "total" if multiple == "stack" else ""
        bar_gap = "-100%" if multiple == "layer" else "0"
        show_background = bool(x.dtype != float)
        if multiple == "dodge":
            bar_width = str(int(90 / len(unique_label))) + "%"
        elif bar_width is None:
            bar_width = "80%" if show_background else "100%"
        itemstyle = {"opacity": 0.8} if multiple == "layer" and len(unique_label) > 1 else {}
        return stack, bar_gap, bar_width, show_background, itemstyle

    @staticmethod
    def get_kde_style(fill_area, unique_label):
        """Return the area style of density curves, or None for unfilled curves."""
        if not fill_area or len(unique_label) == 0:
            return None
        if len(unique_label) > 1:
            return {"opacity": 0.8}
        return {}
