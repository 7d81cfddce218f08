"""Two-dimensional scatter charts."""

from __future__ import annotations

import functools
import numbers

import numpy as np

from lumeplot.calculation.sampler import Sampler
from lumeplot.calculation.utils import smooth_fit
from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import LineSeries, ScatterSeries
from lumeplot.plot.src.series.scatterseries import PointItems

from .utils import (
    ColorSetter,
    check_input,
    get_unique_label,
    initialize_label,
    initialize_opacity,
    without_gc_pauses,
)

__all__ = ["scatterplot"]

SMOOTHER_WARNING = "Warning: Smoother order is not valid for the data. Please check the data type and value."


def clean_quotes(values):
    """Replace double quotes and backquotes in every text of `values` by single quotes.

    The page hands these texts to formatter strings, where either quote
    would end the string early.
    """
    cleaned = [v.replace('"', "'").replace("`", "'") if isinstance(v, str) else v for v in values]
    return np.array(cleaned, dtype=object)


def default_sampler():
    """The stratified sampler that thins a scatter chart of many points."""
    return Sampler(
        sample_ratio=0.1, sample_max=500, sample_min=100, bins=50, random_state=0, sample_method="rosenblatt"
    )


def sample_rows(sampling, n, default):
    """Return the kept row numbers of `n` rows, or None when nothing is thinned.

    `sampling` False keeps every row, True uses `default()`, any other value
    is the sampler itself (an object with a `sample` operation). The rows of
    `default()` are held read-only (`_default_rows`).
    """
    if sampling is False:
        return None
    if sampling is True:
        return _default_rows(n, default)
    return np.asarray(sampling.sample(np.arange(n).reshape(-1, 1))).flatten()


@functools.lru_cache(maxsize=32)
def _default_rows(n, default):
    """The rows that `default()`, a maker of a fresh sampler of fixed settings, keeps of `n`
    row numbers: they depend on `n` alone, so they are drawn once for every chart of that many
    rows (a chart and the caller that labels its rows first each drew them, 0.2 ms a draw of
    5,000 rows), read-only."""
    rows = np.asarray(default().sample(np.arange(n).reshape(-1, 1))).flatten()
    rows.flags.writeable = False
    return rows


# Rows kept at each end of every numeric axis when a chart is thinned.
EXTREMES_PER_END = 5


def with_extremes(rows, coordinates):
    """The sampled `rows` followed by the rows holding the EXTREMES_PER_END smallest and largest
    values of each numeric coordinate that the sample left out, so that a thinned chart keeps
    its outliers and its axes span every value. None (nothing thinned) stays None."""
    if rows is None:
        return None
    rows = np.asarray(rows).astype(np.intp).ravel()
    extremes = []
    for values in coordinates:
        values = np.asarray(values).ravel()
        if values.dtype.kind not in "biuf" or values.size == 0:
            continue
        values = values.astype(float)
        present = np.flatnonzero(~np.isnan(values))
        order = present[np.argsort(values[present], kind="stable")]
        extremes.extend([order[:EXTREMES_PER_END], order[-EXTREMES_PER_END:]])
    if not extremes:
        return rows
    added = np.setdiff1d(np.concatenate(extremes), rows)
    return np.concatenate([rows, added])


def sample_note(figure, shown, total):
    """Say under the chart's title that it draws a sample, when it does."""
    from lumeplot.plot.src.component.title import Title

    if shown >= total:
        return
    note = f"A sample of {shown} of {total} points, the extremes of each axis included"
    if isinstance(figure.title, Title):
        figure.title.subtext = note
    else:
        figure.title = Title(subtext=note)


def take(values, rows):
    """Keep the `rows` of a column, flattened; None stays None."""
    if values is None or rows is None:
        return values
    return np.asarray(values)[rows].flatten()


def _is_one_size(symbol_size):
    return isinstance(symbol_size, numbers.Real)


def _add_smooth_line(series, smooth_line, uni_name, single_color):
    """Append the fitted line of one group to `series` and return `series`."""
    series.append(
        LineSeries(data=smooth_line, name_=uni_name, type_="line", symbolSize=0, z=5, color=single_color)
    )
    return series


def _add_label(data, series, uni_label, single_color):
    """Append a text marker naming the group at the mean of its points; return `series`."""
    points = np.array([item["value"][:2] for item in data], dtype=float)
    centre = points.mean(axis=0).tolist()
    label = {
        "show": True,
        "color": "#ffffff",
        "formatter": uni_label,
        "fontSize": 14,
        "textBorderColor": single_color,
        "fontWeight": "bold",
        "textBorderWidth": 2,
    }
    series.append(
        ScatterSeries(
            data=[{"value": centre, "label": label}],
            name_=uni_label,
            type_="scatter",
            symbolSize=0,
            silent=True,
            is_text=True,
        )
    )
    return series


def _label_option(show_label):
    if show_label is None:
        return None
    if isinstance(show_label, str) and show_label == "point":
        return "show_label"
    return show_label


def _wants_marker(show_label, label):
    if isinstance(show_label, str):
        return show_label == "serie"
    return isinstance(show_label, list) and label in show_label


@without_gc_pauses
def scatterplot(
    x,
    y,
    label=None,
    label_order=None,
    color=None,
    samples_color=None,
    opacity=0.8,
    sampling=False,
    symbol_type="circle",
    symbol_size=10,
    show_label=None,
    emphasis="none",
    allow_large=True,
    smoother_order=None,
    custom_tooltip=None,
    jitter_x=None,
    jitter_y=None,
):
    """Draw points, one scatter series per label group.

    Parameters
    ----------
    x, y : array-like
        Point coordinates of equal length; dates become text.
    label : None, str or array-like, optional
        Group of each point (one series per group); None draws one unnamed series.
    label_order : array-like, optional
        Series order; must hold exactly the distinct labels.
    color : None, colour or list of colours, optional
        One colour for every series or one per series; None leaves the
        colours to the figure's palette.
    samples_color : array-like, optional
        Per-point numbers that a continuous visual map turns into colour.
    opacity : float or array-like, default 0.8
        Opacity of every point, or one per point.
    sampling : bool or sampler, default False
        True thins large data with a stratified sampler (at most 500 of more
        than 500 points); an object with a `sample` operation is used as the sampler.
        Thinned by True, the chart also draws the five smallest and largest values
        of each numeric axis, and its title's subtext says that it shows a sample.
    symbol_type : str, default "circle"
        ECharts symbol of the points.
    symbol_size : number or array-like, default 10
        One size for all points, or one per point.
    show_label : None, "point", "serie" or list, optional
        "point" writes each point's label beside it, "serie" names every group
        at its centre, a list names the groups it holds.
    emphasis : str, default "none"
        ECharts focus on hover.
    allow_large : bool, default True
        Whether the chart library may switch to its fast mode above 1000 points.
    smoother_order : int, optional
        Degree of a polynomial fitted and drawn per group.
    custom_tooltip : array-like, optional
        Tooltip text of each point.
    jitter_x, jitter_y : Jitter, optional
        Random displacement of the coordinates, applied before sampling.

    Returns
    -------
    Figure
        Per group: its scatter series, its fitted line and its name marker.

    Raises
    ------
    ValueError
        For a `label_order` that does not match the labels, or a colour list
        of another length than the number of groups.
    """
    label, without_name = initialize_label(x, label)
    opacity = initialize_opacity(x, opacity=opacity, opacity_default=0.8)
    x, y, label, samples_color, custom_tooltip, opacity = check_input(
        [x, y, label, samples_color, custom_tooltip, opacity]
    )
    if jitter_x is not None:
        x = jitter_x.jitter(x)
    if jitter_y is not None:
        y = jitter_y.jitter(y)
    if show_label is not None:
        label = clean_quotes(label)
    if custom_tooltip is not None:
        custom_tooltip = clean_quotes(custom_tooltip)

    total = len(x)
    rows = sample_rows(sampling, total, default_sampler)
    if sampling is True:
        # The chart's own thinning keeps the extremes; a caller's sampler is used as it is.
        rows = with_extremes(rows, (x, y))
    per_point_size = not _is_one_size(symbol_size)
    if rows is not None:
        x, y, label, opacity = take(x, rows), take(y, rows), take(label, rows), take(opacity, rows)
        custom_tooltip, samples_color = take(custom_tooltip, rows), take(samples_color, rows)
        if per_point_size:
            symbol_size = take(symbol_size, rows)
    x, y, opacity = np.asarray(x), np.asarray(y), np.asarray(opacity)
    if per_point_size:
        symbol_size = np.asarray(symbol_size)

    # Without labels every point carries the same one: its first stands for all.
    unique_label = get_unique_label(label[:1] if without_name else label, label_order)
    color_setter = ColorSetter(color=color, valid_length=len(unique_label))
    data_dict = {}
    series = []
    for idx, uni in enumerate(unique_label):
        mask = slice(None) if without_name else label == uni
        columns = [x[mask], y[mask]]
        if custom_tooltip is not None:
            columns.append(np.asarray(custom_tooltip)[mask])
        if samples_color is not None:
            columns.append(np.asarray(samples_color)[mask])
        if per_point_size:
            columns.append(symbol_size[mask])
            data_dict["size"] = len(columns) - 1
        if isinstance(show_label, str) and show_label == "point":
            columns.append(label[mask])
            data_dict["label"] = len(columns) - 1
        name = None if without_name else str(uni)
        series_color = None if color is None else color_setter.get_color(idx)
        points = ScatterSeries(
            data=PointItems(columns, opacity[mask]),
            name_=name,
            type_="scatter",
            symbol=symbol_type,
            symbolSize="array_size" if per_point_size else symbol_size,
            label=_label_option(show_label),
            data_dict=data_dict,
            emphasis={"focus": emphasis},
            large=allow_large,
            largeThreshold=1000 if allow_large else 2000,
            color=series_color,
        )
        series.append(points)
        if smoother_order is not None:
            try:
                curve = smooth_fit(x[mask], y[mask], smoother_order)
                _add_smooth_line(series, curve, name, series_color)
            except Exception:
                print(SMOOTHER_WARNING)
        if _wants_marker(show_label, str(uni)):
            _add_label(points.data, series, str(uni), series_color)

    fig = Figure(series=series)
    if sampling is True:
        sample_note(fig, len(x), total)
    if samples_color is not None:
        values = np.asarray(samples_color, dtype=float)
        fig.set_visualmap(
            map_min=float(np.min(values)),
            map_max=float(np.max(values)),
            dimension=3 if custom_tooltip is not None else 2,
        )
    if custom_tooltip is not None:
        fig.set_tooltip(custom_tooltip=True)
    return fig
