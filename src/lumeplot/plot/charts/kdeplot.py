"""One-dimensional kernel density curves, one per label group."""

from __future__ import annotations

import numpy as np

from lumeplot.calculation.sampler import Sampler
from lumeplot.calculation.utils import HeldValues, Jitter, calculate_density_curve, density_span
from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import LineSeries
from lumeplot.plot.utils import auto_lim, combine_axis, combined_value_lims, lims_of_extremes

from .scatterplot import scatterplot
from .utils import ColorSetter, StyleSetter, check_input, get_unique_label, initialize_label

__all__ = ["kdeplot", "density_figure", "DensityStencil"]


def _one_value(values):
    """Whether ascending `values` (NaN last) hold a single value, each NaN counting as one of
    its own: read from the ends, without sorting them again."""
    if isinstance(values, HeldValues):
        return values.low == values.high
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


def _density_series(groups, spread_of, color, common_norm, compiled, single=None):
    """Per group of `density_figure`: (name, colour, values, weight, curve, x span, estimate),
    the curve, span and estimate None for a group of a single value (`single`, when given,
    says of each group whether it is one). Each span reaches the kernel-widened span of every
    value and of the curves up to its own group's."""
    if single is None:
        single = [_one_value(values) for _, values in groups]
    lowest, uppest = density_span(spread_of)
    total = sum(len(values) for _, values in groups)
    color_setter = ColorSetter(color=color, valid_length=len(groups))
    drawn = []
    for i, ((name, values), one) in enumerate(zip(groups, single)):
        group_color = color_setter.get_color(i)
        weight = len(values) / total if common_norm else 1
        if one:
            drawn.append((name, group_color, values, weight, None, None, None))
            continue
        curve, (lower, upper), estimate = calculate_density_curve(values, "value", weight, compiled)
        lowest, uppest = min(lower, lowest), max(upper, uppest)
        drawn.append((name, group_color, values, weight, curve, (lowest, uppest), estimate))
    return drawn


def density_figure(groups, spread_of, color=None, common_norm=True, fill_area=True, scatter=False,
                   scatter_offset=0.02, mean=False, compiled=None):
    """The density curves of `kdeplot` from the groups themselves: (name, ascending values) pairs.

    `spread_of` holds every finite value of the groups (in any order): its kernel width widens
    the x span as in `kdeplot`. A caller that holds its groups apart, sorted already, is spared
    the labels of every value; as `HeldValues` (sorted or counted values that know their ends
    and variance), the groups and `spread_of` spare their passes too (no mean or strip of them).
    `compiled` counts a large group on its density's grid and sums its kernel there (see
    `calculate_density_curve`).
    """
    area_style = StyleSetter().get_kde_style(fill_area=fill_area, unique_label=[name for name, _ in groups])
    series = []
    drawn = _density_series(groups, spread_of, color, common_norm, compiled)
    for name, group_color, values, weight, curve, span, estimate in drawn:
        if curve is None:
            # One value has no density: a zero-height mark at it stands in.
            v = float(values[0])
            series.append(LineSeries(data=[[v, 0], [v, 0]], name_=name, color=group_color))
            continue
        series.append(
            LineSeries(
                data=curve,
                name_=name,
                smooth=True,
                symbol="none",
                areaStyle=area_style,
                xlim=span,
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


# Made-up groups for the tree of a density stencil: any values of more than one distinct value.
_PATTERN_VALUES = np.array([0.0, 1.0, 3.0])


def _value_entry(values, lim):
    # What a line series gives its axis of value-kind data (`LineSeries.get_axis`).
    return {"axis_type": "value", "lim": lim, "data": values}


class DensityStencil:
    """Density charts of `density_figure` for groups of given names, as option trees.

    The tree of one figure, finished by `finish`, is taken once (on made-up values); each chart
    then fills a copy of it with its curves and the axes they span, as the figure derives them.
    The tree is byte for byte the figure's ``render()``, at a small part of its cost.

    Parameters
    ----------
    names : list
        The groups' names, in order (None for a group without one).
    finish : callable, optional
        ``finish(figure)`` sets what every chart of the stencil has alike (legend, tooltip, a
        title to be filled in...); it must not read or change the series or their limits.
    fill_area : bool, default True
    """

    def __init__(self, names, finish=None, fill_area=True):
        from lumeplot.plot.container.stencil import TreeStencil, chart_settings

        self.names = list(names)
        self._settings = chart_settings()
        groups = [(name, _PATTERN_VALUES + i) for i, name in enumerate(self.names)]
        figure = density_figure(groups, spread_of=np.concatenate([values for _, values in groups]),
                                common_norm=False, fill_area=fill_area)
        if finish is not None:
            finish(figure)
        tree = figure.render()
        # The chart's own values go; the rest is the pattern.
        for series in tree["series"]:
            series["data"] = series["xlim"] = None
        for axis in tree["xAxis"] + tree["yAxis"]:
            axis["data"] = axis["min"] = axis["max"] = None
        self._stencil = TreeStencil(tree)

    def current(self):
        """Whether the package's defaults are those the stencil was taken under."""
        from lumeplot.plot.container.stencil import chart_settings

        return chart_settings() == self._settings

    def tree(self, groups, spread_of, common_norm=True, compiled=None):
        """The option tree of the finished `density_figure` of `groups` (arguments as there), or
        None when a group holds a single value: its mark is a series of another form, and that
        figure is built the usual way.

        Raises
        ------
        ValueError
            When the groups' names are not the stencil's.
        """
        if [name for name, _ in groups] != self.names:
            raise ValueError(f"The groups are named {[name for name, _ in groups]}; the stencil draws {self.names}.")
        single = [_one_value(values) for _, values in groups]
        if any(single):
            return None
        drawn = _density_series(groups, spread_of, None, common_norm, compiled, single)
        curves = [curve for _, _, _, _, curve, _, _ in drawn]
        return self._filled(curves, [span for _, _, _, _, _, span, _ in drawn],
                            [[point[0] for point in curve] for curve in curves],
                            [[point[1] for point in curve] for curve in curves])

    def trees(self, grids, densities, spans):
        """The option trees of many finished density figures at once, from their curves worked
        out already: ``grids`` and ``densities`` of shape (charts, groups, points), the points
        and heights of each group's curve (as `calculate_density_curve` gives them, weighted),
        and ``spans`` of shape (charts, groups, 2), each group's x span as `_density_series`
        widens it. The same trees as `tree` fills with those curves; the axes' limits of all
        charts are rounded side by side (`lims_of_extremes`, `combined_value_lims`)."""
        charts, groups = grids.shape[:2]
        curves = np.stack([grids, densities], axis=-1).tolist()
        # An axis holds the values of its last group's curve.
        xs, ys = grids[:, -1].tolist(), densities[:, -1].tolist()
        span_lists = [[tuple(span) for span in chart] for chart in spans.tolist()]
        # Each group's height limits, then every chart's axes merged from its groups' limits: the
        # x axes' merges and the y axes' in one call (each row is merged on its own).
        y_lows, y_highs = lims_of_extremes(np.fmax.reduce(densities, axis=2).ravel(),
                                           np.fmin.reduce(densities, axis=2).ravel())
        y_lows, y_highs = np.array(y_lows).reshape(charts, groups), np.array(y_highs).reshape(charts, groups)
        axes = combined_value_lims(np.concatenate([spans[:, :, 0], y_lows]), np.concatenate([spans[:, :, 1], y_highs]))
        x_axes, y_axes = axes[:charts], axes[charts:]
        trees = []
        for chart in range(charts):
            tree = self._stencil.tree()
            for series, curve, span in zip(tree["series"], curves[chart], span_lists[chart]):
                series["data"], series["xlim"] = curve, span
            x_axis, y_axis = tree["xAxis"][0], tree["yAxis"][0]
            x_axis["data"], (x_axis["min"], x_axis["max"]) = xs[chart], x_axes[chart]
            y_axis["data"], (y_axis["min"], y_axis["max"]) = ys[chart], y_axes[chart]
            trees.append(tree)
        return trees

    def _filled(self, curves, spans, xs, ys):
        """A copy of the pattern holding the groups' curves (lists of [x, height]), their spans
        and the axes they make: each axis's values those of the last group, its limits merged
        from every group's (`combine_axis`)."""
        tree = self._stencil.tree()
        x_entries, y_entries = [], []
        for i, (series, curve, span) in enumerate(zip(tree["series"], curves, spans)):
            series["data"], series["xlim"] = curve, span
            x_entries.append(_value_entry(xs[i], span))
            y_entries.append(_value_entry(ys[i], auto_lim(np.array(ys[i]))))
        for axis, entries in ((tree["xAxis"][0], x_entries), (tree["yAxis"][0], y_entries)):
            merged = combine_axis(entries)
            axis["data"], (axis["min"], axis["max"]) = merged["data"], merged["lim"]
        return tree
