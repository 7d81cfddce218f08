"""Bar charts, one bar series per label group."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import BarSeries
from lumeplot.plot.src.series.barseries import _numeric_position_entry
from lumeplot.plot.utils import auto_lim, combine_axis

from .utils import ColorSetter, StyleSetter, check_input, get_unique_label, initialize_label

__all__ = ["barplot", "BarStencil"]

ORIENT_ERROR = "Orient should be either vertical or horizontal"


def _complete_grid(x, y, label):
    """Append a zero row for every (category, label) pair that has no row.

    Categories ascending in the outer loop, labels ascending in the inner
    one; once a row is appended, the categories are held as text.
    """
    present = set(zip(x.tolist(), label.tolist()))
    labels = np.unique(label).tolist()
    missing = [(xv, lv) for xv in np.unique(x).tolist() for lv in labels if (xv, lv) not in present]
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


class BarStencil:
    """Bar charts of `barplot` for one set of label groups, as option trees.

    A chart of the stencil's kind is `barplot(x, y, label, label_order=names, orient=orient)`
    with every group holding one bar at each of the same categories, in the same order, and the
    other settings left at their defaults. The tree of one such figure, finished by `finish`, is
    taken once (on made-up bars); each chart then fills a copy of it with its bars and the axes
    they span, as the figure derives them: byte for byte the figure's ``render()``, at a small
    part of its cost.

    Parameters
    ----------
    names : list of str or None
        The label groups in order; None for one group without a name (no `label`).
    orient : {"vertical", "horizontal"}
    positions : {"value", "category"}
        Whether the categories are numbers (64-bit floats) or texts.
    finish : callable, optional
        ``finish(figure)`` sets what every chart of the stencil has alike; it must not read or
        change the series or the axes' limits and categories.
    """

    def __init__(self, names, orient="vertical", positions="value", finish=None):
        from lumeplot.plot.container.stencil import TreeStencil, chart_settings

        if orient not in ("vertical", "horizontal"):
            raise ValueError(ORIENT_ERROR)
        if positions not in ("value", "category"):
            raise ValueError(f"positions should be 'value' or 'category', got {positions!r}")
        self.names, self.orient, self.positions = names, orient, positions
        self._settings = chart_settings()
        groups = 1 if names is None else len(names)
        categories = np.array([0.0, 1.0]) if positions == "value" else np.array(["a", "b"])
        x, y = np.tile(categories, groups), np.arange(2.0 * groups) + 1
        label = None if names is None else np.repeat(np.array(names, dtype=object), 2)
        figure = barplot(x, y, label=label, label_order=names, orient=orient)
        if finish is not None:
            finish(figure)
        tree = figure.render()
        for series in tree["series"]:
            series["data"] = series["data_value"] = series["x_value"] = series["color"] = None
        for axis in tree["xAxis"] + tree["yAxis"]:
            for key in ("data", "min", "max"):
                if key in axis:
                    axis[key] = None
        self._colors = [ColorSetter(color=None, valid_length=groups).get_color(label_idx=i) for i in range(groups)]
        self._stencil = TreeStencil(tree)

    def current(self):
        """Whether the package's defaults are those the stencil was taken under."""
        from lumeplot.plot.container.stencil import chart_settings

        return chart_settings() == self._settings

    def tree(self, categories, values):
        """The option tree of the finished chart of bars at `categories` (an array of 64-bit
        floats, or of texts) of heights ``values[i]`` for group i, or None for a chart of no bars.

        Raises
        ------
        ValueError
            When the categories are of the other kind, or there are not as many rows of
            heights as groups.
        """
        categories = np.asarray(categories)
        kind = "value" if categories.dtype == np.float64 else ("category" if categories.dtype.kind == "U" else None)
        if kind != self.positions:
            raise ValueError(f"The stencil draws bars at {self.positions} positions; got {categories.dtype} ones.")
        if len(values) != len(self._colors):
            raise ValueError(f"The stencil draws {len(self._colors)} group(s) of bars; got {len(values)}.")
        if not len(categories):
            return None
        tree = self._stencil.tree()
        vertical = self.orient == "vertical"
        if kind == "category" and vertical:
            # Texts are held as objects (`check_input`); horizontal bars hold them as texts again.
            categories = categories.astype(object)
        x_value = categories.tolist()
        value_entries, position_entries = [], []
        # Every group's bars stand at the same numeric positions: one record for all (read only).
        positions = _numeric_position_entry(categories) if vertical and kind == "value" else None
        for series, heights, colour in zip(tree["series"], values, self._colors):
            heights = np.asarray(heights)
            series["data"] = [
                {"value": [category, height] if vertical else [height, category], "itemStyle": {"color": colour},
                 "visualMap": False}
                for category, height in zip(x_value, heights.tolist())
            ]
            series["data_value"] = data_value = np.column_stack([categories, heights]).tolist()
            series["x_value"], series["color"] = list(x_value), colour
            # What the series gives its axes (`BarSeries.get_axis`), from the table of its pairs:
            # floats read back from it are the heights themselves where they are 64-bit floats
            # (a text table writes each float in the digits that read back to it).
            if heights.dtype == np.float64:
                heights_read = heights
            else:
                heights_read = np.array(data_value)[:, -1]
            value_entries.append({"axis_type": "value", "lim": auto_lim(heights_read, from_zero=vertical)})
            if positions is not None:
                position_entries.append(positions)
            else:
                position_entries.append({"axis_type": "category", "data": series["x_value"]})
        value_axis, position_axis = (tree["yAxis"][0], tree["xAxis"][0]) if vertical else (tree["xAxis"][0], tree["yAxis"][0])
        value_axis["min"], value_axis["max"] = combine_axis(value_entries)["lim"]
        merged = combine_axis(position_entries)
        if merged["axis_type"] == "category":
            position_axis["data"] = merged["data"]
        else:
            position_axis["min"], position_axis["max"] = merged["lim"]
        return tree
