"""Line charts, one line per label group."""

from __future__ import annotations

import numpy as np
import pandas as pd

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import LineSeries
from lumeplot.plot.src.series.lineseries import LinePoints
from lumeplot.plot.utils import _extremes, combined_value_lims, lims_of_extremes, without_gc_pauses

from .utils import _FEW_RUNS, ColorSetter, check_input, get_unique_label, initialize_label

__all__ = ["lineplot", "LineStencil"]


def is_numeric(values):
    """Tell whether pandas reads every value as a number."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "biuf":
        return True
    try:
        pd.to_numeric(values, errors="raise")
    except Exception:
        return False
    return True


def _aligned(reference, xs, ys, name):
    """Rebuild a line on the reference x values, each taking its first y."""
    first = {}
    for xv, yv in zip(xs, ys):
        first.setdefault(xv, yv)
    missing = [xv for xv in reference if xv not in first]
    if missing:
        raise IndexError(f"the line {name!r} has no point at x = {missing[0]!r} of the first line")
    return list(reference), [first[xv] for xv in reference]


def _lines(label, label_order):
    """(the distinct labels in drawing order, the rows of each): a label whose rows are one
    run of the labels (as a chart of lines given one after another has them) takes the run's
    slice, found without comparing every label with every distinct one."""
    if label.ndim == 1 and label.dtype.kind in "US" and label.size > 1:
        starts = np.flatnonzero(np.concatenate(([True], label[1:] != label[:-1])))
        texts = label[starts].tolist()
        if len(set(texts)) == len(texts) <= _FEW_RUNS:
            ends = starts.tolist()[1:] + [label.size]
            run_of = {text: slice(start, end) for text, start, end in zip(texts, starts.tolist(), ends)}
            distinct = label[starts]
            unique_label = distinct if label_order is None else get_unique_label(distinct, label_order)
            return unique_label, [run_of[text] for text in unique_label.tolist()]
    unique_label = get_unique_label(label, label_order)
    return unique_label, [label == uni for uni in unique_label]


def _by_x(keys, xs, ys):
    """`xs` and `ys` in the stable order of `keys`; arrays already in that order stay as they are."""
    if keys.size < 2 or (keys.dtype.kind in "biuf" and bool(np.all(keys[:-1] <= keys[1:]))):
        return xs, ys
    order = np.argsort(keys, kind="stable")
    return xs[order], ys[order]


@without_gc_pauses
def lineplot(
    x,
    y,
    label=None,
    label_order=None,
    color=None,
    fill_area=False,
    symbol="none",
    symbol_size=4,
    line_type="solid",
    same_x=False,
    sorted_axis=False,
    step=None,
):
    """Draw one line per label through the points (x, y).

    Parameters
    ----------
    x, y : array-like
        Points of equal length; numeric x is sorted per line, text or date x
        keeps its order on a category axis.
    label : None, str or array-like, optional
        Group of each point; one line per distinct label.
    label_order : array-like, optional
        Line order; must hold exactly the distinct labels.
    color : None, colour or list of colours, optional
        Line colours; None cycles the default palette.
    fill_area : bool, default False
        Fill the area under every line.
    symbol : str, default "none"
        Marker at each point.
    symbol_size : int, default 4
        Marker size.
    line_type : {"solid", "dashed", "dotted"}, default "solid"
        Stroke of every line.
    same_x : bool, default False
        For text x: rebuild every line on the x values of the first line.
    sorted_axis : bool, default False
        Sort the categories of a text x axis.
    step : {"start", "middle", "end"}, optional
        Draw step lines.

    Returns
    -------
    Figure

    Raises
    ------
    ValueError
        For a `label_order` that does not match the labels, or a colour list
        of another length than the number of labels.
    IndexError
        With `same_x` and text x, when a line lacks a reference x value.
    """
    # The labels are texts already: compared as they are, not as generic objects.
    label, without_name = initialize_label(x, label)
    x, y = check_input([x, y])
    x, y, label = np.asarray(x), np.asarray(y), np.asarray(label)
    numeric = is_numeric(x)
    unique_label, rows = _lines(label, label_order)
    color_setter = ColorSetter(color=color, valid_length=len(unique_label))
    if not len(unique_label):
        raise IndexError("lineplot needs at least one point")
    first = rows[0]
    series = []
    for k, uni in enumerate(unique_label):
        xs, ys = x[rows[k]], y[rows[k]]
        if numeric:
            # numbers written as text sort by their value
            points = LinePoints(*_by_x(xs if xs.dtype.kind in "biuf" else pd.to_numeric(xs), xs, ys))
        elif same_x:
            reference = x[first].tolist()
            points = [[xv, yv] for xv, yv in zip(*_aligned(reference, xs.tolist(), ys.tolist(), str(uni)))]
        else:
            points = LinePoints(xs, ys)
        series.append(
            LineSeries(
                data=points,
                name_=None if without_name else str(uni),
                type_="line",
                areaStyle={} if fill_area else None,
                symbol=symbol,
                lineStyle={"type": line_type},
                color=color_setter.get_color(k),
                sorted_axis=sorted_axis,
                symbolSize=symbol_size,
                step=step,
            )
        )
    return Figure(series=series)


class LineStencil:
    """Line charts of `lineplot` for lines of given names, as option trees.

    A chart of the stencil's kind is ``lineplot(x, y, label, step=step)`` of numbers (64-bit
    floats) whose lines come one after another in the names' order, every line holding points,
    the other settings left at their defaults. The tree of one such figure, finished by
    `finish`, is taken once (on made-up points); each chart then fills a copy of it with its
    points and the axes they span, as the figure derives them: byte for byte the figure's
    ``render()``, at a small part of its cost.

    Parameters
    ----------
    names : list of str
        The lines' labels, distinct, in drawing order.
    step : {"start", "middle", "end"}, optional
    finish : callable, optional
        ``finish(figure)`` sets what every chart of the stencil has alike (axis names, legend,
        tooltip, a title to be filled in...); it must not read or change the series or the
        axes' limits and values.
    """

    def __init__(self, names, step=None, finish=None):
        from lumeplot.plot.container.stencil import TreeStencil, chart_settings

        self.names = [str(name) for name in names]
        if not self.names or len(set(self.names)) != len(self.names):
            raise ValueError(f"A line stencil draws lines of distinct names; got {self.names}.")
        self._settings = chart_settings()
        x = np.tile([0.0, 1.0], len(self.names))
        y = np.arange(2.0 * len(self.names))
        figure = lineplot(x, y, label=np.repeat(np.array(self.names), 2), step=step)
        if finish is not None:
            finish(figure)
        tree = figure.render()
        # The chart's own values go; the rest is the pattern.
        for series in tree["series"]:
            series["data"] = None
        for axis in tree["xAxis"] + tree["yAxis"]:
            axis["data"] = axis["min"] = axis["max"] = None
        self._stencil = TreeStencil(tree)

    def current(self):
        """Whether the package's defaults are those the stencil was taken under."""
        from lumeplot.plot.container.stencil import chart_settings

        return chart_settings() == self._settings

    def tree(self, lines):
        """The option tree of the finished chart of `lines`, one (x, y) pair of arrays of 64-bit
        floats per name, or None when a line holds no point or other numbers: that figure is
        built the usual way.

        Raises
        ------
        ValueError
            When there are not as many lines as names.
        """
        return self.trees([lines])[0]

    @without_gc_pauses
    def trees(self, charts, ordered=False):
        """`tree` of each chart of `charts` (each a list of lines, as `tree` takes them), in
        order: the limits of every line's values, and of every chart's axes merged from its
        lines', are rounded side by side for all of them (`lims_of_extremes`,
        `combined_value_lims`), the very floats each figure's own axes take. `ordered`: every
        line's x values are in the order `lineplot` puts them (ascending, missing values last,
        such as the sorted distinct values of a sample), which is then not checked.

        Raises
        ------
        ValueError
            When a chart has not as many lines as names.
        """
        filled, highs, lows = [], [], []
        for lines in charts:
            if len(lines) != len(self.names):
                raise ValueError(f"The stencil draws {len(self.names)} line(s); got {len(lines)}.")
            lines = [(np.asarray(xs), np.asarray(ys)) for xs, ys in lines]
            if any(not len(xs) or len(xs) != len(ys) or xs.dtype != np.float64 or ys.dtype != np.float64
                   for xs, ys in lines):
                filled.append(None)
                continue
            tree = self._stencil.tree()
            for series, (xs, ys) in zip(tree["series"], lines):
                # As `lineplot` orders each line's points and `LinePoints` lists them.
                if not ordered:
                    xs, ys = _by_x(xs, xs, ys)
                x_list, y_list = xs.tolist(), ys.tolist()
                series["data"] = list(map(list, zip(x_list, y_list)))
                # The extremes of what the series gives its axes (`LineSeries.get_axis`).
                for values in (xs, ys):
                    highest, lowest = _extremes(values)
                    highs.append(highest)
                    lows.append(lowest)
            # The axes hold the last line's values (the lists are the tree's alone here, so the
            # axes take them without the copy a figure makes of its points').
            filled.append((tree, x_list, y_list))
        drawn = [entry for entry in filled if entry is not None]
        if drawn:
            shape = (len(drawn), len(self.names), 2)
            lowers, uppers = (np.asarray(ends).reshape(shape) for ends in lims_of_extremes(highs, lows))
            # One merge per chart and axis (x, then y) of its lines' limits.
            merged = combined_value_lims(lowers.transpose(0, 2, 1).reshape(-1, shape[1]),
                                         uppers.transpose(0, 2, 1).reshape(-1, shape[1]))
            for position, (tree, x_list, y_list) in enumerate(drawn):
                for axis, data, lim in ((tree["xAxis"][0], x_list, merged[2 * position]),
                                        (tree["yAxis"][0], y_list, merged[2 * position + 1])):
                    axis["data"], (axis["min"], axis["max"]) = data, lim
        return [None if entry is None else entry[0] for entry in filled]
