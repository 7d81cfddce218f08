"""Three-dimensional scatter charts with optional group labels and leader lines."""

from __future__ import annotations

import numpy as np

from lumeplot.calculation.sampler import Sampler
from lumeplot.plot.container import Figure3D
from lumeplot.plot.src.series import Line3DSeries, Scatter3DSeries
from lumeplot.plot.utils import auto_lim

from .scatterplot import clean_quotes, sample_note, sample_rows, take, with_extremes
from .utils import (
    ColorSetter,
    check_input,
    get_unique_label,
    initialize_label,
    initialize_opacity,
    without_gc_pauses,
)

__all__ = ["scatter3Dplot"]

#: Above this many drawn points the series ignore the mouse.
SILENT_ABOVE = 5000

_RATIO_STEPS = [0.05 * i for i in range(40)]


def _default_sampler():
    return Sampler(
        sample_ratio=0.1, sample_max=500, sample_min=100, bins=50, random_state=0, sample_method="random"
    )


def _centre(xs, ys, zs):
    return np.array([np.mean(xs), np.mean(ys), np.mean(zs)], dtype=float)


def _centre_statistics(x, y, z, label, groups, meta_info):
    overall = _centre(x, y, z)
    distances = []
    for group in groups:
        mask = label == group
        distances.append(float(np.linalg.norm(_centre(x[mask], y[mask], z[mask]) - overall)))
    meta_info["mean_x"], meta_info["mean_y"], meta_info["mean_z"] = overall.tolist()
    meta_info["mean_dist"] = float(np.mean(distances))


def _outside(p, limits):
    return sum(1 for value, (low, high) in zip(p, limits) if value < low or value > high)


def _get_label_pos(tmp_x, tmp_y, tmp_z, meta_info, label_distance_ratio):
    """Return the position of a group's label on the ray from the overall centre through the group's.

    A given `label_distance_ratio` r puts the label r × "mean_dist" beyond
    the group's centre; without it r grows in steps of 0.05 until exactly
    one coordinate has left the axis box (at most r = 1.95). A group whose
    centre is the overall centre has no direction: its label stays at its centre.
    """
    c = _centre(tmp_x, tmp_y, tmp_z)
    m = np.array([meta_info["mean_x"], meta_info["mean_y"], meta_info["mean_z"]], dtype=float)
    distance = float(np.linalg.norm(c - m))
    if distance == 0 or meta_info["mean_dist"] == 0:
        return tuple(c.tolist())
    step = (c - m) / (distance / meta_info["mean_dist"])
    if label_distance_ratio is not None:
        return tuple((c + step * label_distance_ratio).tolist())
    limits = [meta_info["lim_x"], meta_info["lim_y"], meta_info["lim_z"]]
    p = c
    for r in _RATIO_STEPS:
        p = c + step * r
        if _outside(p, limits) == 1:
            break
    return tuple(p.tolist())


def _label_series(xs, ys, zs, meta_info, label_distance_ratio, symbol, name, color):
    p = list(_get_label_pos(tmp_x=xs, tmp_y=ys, tmp_z=zs, meta_info=meta_info, label_distance_ratio=label_distance_ratio))
    marker = Scatter3DSeries(
        symbolSize=1,
        symbol=symbol,
        data=[{"value": p}],
        name_=name,
        emphasis={"label": {"show": False}},
        legendHoverLink=False,
        color=color,
        label={"show": True, "formatter": name, "fontSize": 12, "width": 200, "overflow": "break"},
    )
    centre = _centre(xs, ys, zs).tolist()
    line = Line3DSeries(data=[{"value": p}, {"value": centre}], name_=name, color=color)
    return [marker, line]


def _rows(columns):
    return [list(row) for row in zip(*(np.asarray(col).tolist() for col in columns))]


@without_gc_pauses
def scatter3Dplot(
    x,
    y,
    z,
    label=None,
    label_order=None,
    symbol_size=10,
    symbol="circle",
    color=None,
    samples_color=None,
    opacity=1.0,
    sampling=False,
    show_label=False,
    label_distance_ratio=None,
    custom_tooltip=None,
    jitter_x=None,
    jitter_y=None,
    jitter_z=None,
):
    """Draw points in three dimensions, one scatter series per label group.

    Parameters
    ----------
    x, y, z : array-like
        Coordinates of equal length.
    label : None, str or array-like, optional
        Group of each point.
    label_order : array-like, optional
        Group order; must hold exactly the distinct labels.
    symbol_size : number, default 10
        Marker size.
    symbol : str, default "circle"
        Marker shape of the points and label markers.
    color : None, colour or list of colours, optional
        Group colours; None leaves them to the figure.
    samples_color : array-like, optional
        Per-point numbers for a continuous visual map (the last entry of each data row).
    opacity : float or array-like, default 1.0
        Opacity of every point or one per point.
    sampling : bool or sampler, default False
        True keeps max(min(500, n // 10), min(100, n), 1) random points
        (NumPy's global generator seeded with 0); an object with a `sample`
        operation is used as the sampler.
    show_label : bool, default False
        Write each group's name outside the cloud with a line to its centre.
    label_distance_ratio : float, optional
        Fixed label distance, in mean group distances beyond the group's centre.
    custom_tooltip : array-like, optional
        Tooltip of each point (the fourth entry of its data row).
    jitter_x, jitter_y, jitter_z : Jitter, optional
        Random displacement of a coordinate.

    Returns
    -------
    Figure3D
        Its `meta_info` holds the axis limits "lim_x", "lim_y", "lim_z" (and,
        with labels, the centre statistics).

    Raises
    ------
    ValueError
        For a `label_order` that does not match the labels, or a colour list
        of another length than the number of groups.
    """
    label, without_name = initialize_label(x, label)
    opacity = initialize_opacity(x, opacity=opacity, opacity_default=1.0)
    x, y, z, label, samples_color, custom_tooltip, opacity = check_input(
        [x, y, z, label, samples_color, custom_tooltip, opacity]
    )
    if jitter_x is not None:
        x = jitter_x.jitter(x)
    if jitter_y is not None:
        y = jitter_y.jitter(y)
    if jitter_z is not None:
        z = jitter_z.jitter(z)
    if show_label:
        label = clean_quotes(label)
    if custom_tooltip is not None:
        custom_tooltip = clean_quotes(custom_tooltip)

    total = len(x)
    rows = sample_rows(sampling, total, _default_sampler)
    if sampling is True:
        # The chart's own thinning keeps the extremes; a caller's sampler is used as it is.
        rows = with_extremes(rows, (x, y, z))
    if rows is not None:
        x, y, z, label, opacity = (take(v, rows) for v in (x, y, z, label, opacity))
        custom_tooltip, samples_color = take(custom_tooltip, rows), take(samples_color, rows)
    x, y, z, label, opacity = (np.asarray(v) for v in (x, y, z, label, opacity))

    meta_info = {"lim_x": auto_lim(x), "lim_y": auto_lim(y), "lim_z": auto_lim(z)}
    groups = get_unique_label(label, label_order)
    color_setter = ColorSetter(color=color, valid_length=len(groups))
    if show_label:
        _centre_statistics(x, y, z, label, groups, meta_info)
    silent = len(x) > SILENT_ABOVE

    series = []
    for k, group in enumerate(groups):
        name = None if without_name else group
        members = np.flatnonzero(label == group)
        members = members[np.argsort(x[members], kind="stable")]
        columns = [x[members], y[members], z[members]]
        if custom_tooltip is not None:
            columns.append(np.asarray(custom_tooltip)[members])
        if samples_color is not None:
            columns.append(np.asarray(samples_color)[members])
        items = [
            {"value": row, "itemStyle": {"opacity": o}} for row, o in zip(_rows(columns), opacity[members].tolist())
        ]
        group_color = None if color is None else color_setter.get_color(k)
        series.append(
            Scatter3DSeries(
                symbolSize=symbol_size,
                symbol=symbol,
                data=items,
                silent=silent,
                name_=name,
                emphasis={"label": {"show": False}},
                legendHoverLink=False,
                color=group_color,
            )
        )
        if show_label:
            series += _label_series(
                x[members], y[members], z[members], meta_info, label_distance_ratio, symbol, name, group_color
            )

    fig = Figure3D(series=series, meta_info=meta_info)
    if sampling is True:
        sample_note(fig, len(x), total)
    if samples_color is not None:
        values = np.asarray(samples_color, dtype=float)
        fig.set_visualmap(map_min=float(np.min(values)), map_max=float(np.max(values)))
    if custom_tooltip is not None:
        fig.set_tooltip(custom_tooltip=True)
    return fig
