"""One-dimensional kernel density curves, one per label group."""

from __future__ import annotations

import numpy as np

from lumeplot.calculation.sampler import Sampler
from lumeplot.calculation.utils import Jitter, calculate_density_curve, density_covariance
from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import LineSeries

from .scatterplot import scatterplot
from .utils import ColorSetter, StyleSetter, check_input, get_unique_label, initialize_label

__all__ = ["kdeplot"]


def _one_value(values):
    """Whether ascending `values` (NaN last) hold a single value, each NaN counting as one of
    its own: read from the ends, without sorting them again."""
    missing = int(np.isnan(values).sum())
    present = len(values) - missing
    if present == 0:
        return missing == 1
    return missing == 0 and values[0] == values[present - 1]


def _strip(values, scatter_offset, name):
    figure = scatterplot(
        x=values,
        y=[scatter_offset] * len(values),
        jitter_y=Jitter(width=1.0),
        symbol_size=5,
        sampling=Sampler(0.1, sample_min=50, sample_max=50),
        opacity=1,
    )
    strip = figure.series[0]
    strip.name = name
    return strip


def kdeplot(
    x,
    y=None,
    label=None,
    label_order=None,
    color=None,
    common_norm=True,
    fill_area=True,
    scatter=False,
    scatter_offset=0.02,
    mean=False,
):
    """Draw the Gaussian kernel density of `x`, one curve per label.

    Parameters
    ----------
    x : array-like of numbers
        The values.
    y : optional
        Accepted and not used.
    label : None, str or array-like, optional
        Group of each value.
    label_order : array-like, optional
        Group order; None orders the groups by their smallest value.
    color : None, colour or list of colours, optional
        Group colours.
    common_norm : bool, default True
        Scale each curve by its group's share of all values.
    fill_area : bool, default True
        Fill the area under each curve.
    scatter : bool, default False
        Add a strip of up to 50 sampled values per group just above the axis.
    scatter_offset : float, default 0.02
        Height around which the strip is drawn.
    mean : bool, default False
        Mark each group's mean with a dashed line up to its curve.

    Returns
    -------
    Figure

    Raises
    ------
    ValueError
        "Not support string value" for text (or date) values.
    """
    label, without_name = initialize_label(x, label)
    x, y, label = check_input([x, y, label])
    x, label = np.asarray(x), np.asarray(label)
    if not np.issubdtype(x.dtype, np.number):
        raise ValueError("Not support string value")
    x = x.astype(float)
    order = np.argsort(x)
    x, label = x[order], label[order]
    unique_label = get_unique_label(label, label_order)
    groups = [(None if without_name else str(uni), x[label == uni]) for uni in unique_label]
    return density_figure(groups, spread_of=x[~np.isnan(x)], color=color, common_norm=common_norm,
                          fill_area=fill_area, scatter=scatter, scatter_offset=scatter_offset, mean=mean)


def density_figure(groups, spread_of, color=None, common_norm=True, fill_area=True, scatter=False,
                   scatter_offset=0.02, mean=False, binning=None):
    """The density curves of `kdeplot` from the groups themselves: (name, ascending values) pairs.

    `spread_of` holds every finite value of the groups (in any order): its kernel width widens
    the x span as in `kdeplot`. A caller that holds its groups apart, sorted already, is spared
    the labels of every value. `binning` counts a large group on its density's grid in place of
    `linear_binning` (same arguments, same sums).
    """
    finite = np.asarray(spread_of, dtype=float)
    # Groups that share one value have no kernel to widen the span by (its width would be zero).
    same = len(finite) == 0 or np.nanmin(finite) == np.nanmax(finite)
    spread = 0.0 if same else 3 * float(np.sqrt(np.squeeze(density_covariance(spread_of))))
    lowest, uppest = float(np.nanmin(spread_of) - spread), float(np.nanmax(spread_of) + spread)
    total = sum(len(values) for _, values in groups)
    color_setter = ColorSetter(color=color, valid_length=len(groups))
    area_style = StyleSetter().get_kde_style(fill_area=fill_area, unique_label=[name for name, _ in groups])
    series = []
    for i, (name, values) in enumerate(groups):
        group_color = color_setter.get_color(i)
        if _one_value(values):
            # One value has no density: a zero-height mark at it stands in.
            v = float(values[0])
            series.append(LineSeries(data=[[v, 0], [v, 0]], name_=name, color=group_color))
            continue
        weight = len(values) / total if common_norm else 1
        curve, (lower, upper), estimate = calculate_density_curve(values, "value", weight, binning)
        lowest, uppest = min(lower, lowest), max(upper, uppest)
        series.append(
            LineSeries(
                data=curve,
                name_=name,
                smooth=True,
                symbol="none",
                areaStyle=area_style,
                xlim=(lowest, uppest),
                emphasis={"focus": "series"},
                tooltip_trigger="item",
                color=group_color,
            )
        )
        if mean:
            m = float(np.nanmean(values))
            h = float(estimate(m)[0]) * weight
            series.append(
                LineSeries(
                    data=[[m, 0.0], [m, h]],
                    name_=name,
                    symbol="none",
                    tooltip={"show": False},
                    lineStyle={"type": "dashed"},
                    color=group_color,
                )
            )
        if scatter:
            series.append(_strip(values, scatter_offset, name))
    return Figure(series=series)
