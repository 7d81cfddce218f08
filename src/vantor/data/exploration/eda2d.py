"""Two features against each other: scatter, box or grouped-bar chart by their types."""

import numpy as np

from vantor.utils.constants import CATEGORICAL, DATE, NUMERICAL
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

from ._protocol import clean_rows, feature_position, hide_axis_line, read_rows, sample_positions

_COLOR_TYPE_ERROR = "Unsupported feature_type for coloring variable "


def colored_scatter(plot, columns, colour, colour_name, colour_type, **kwargs):
    """A scatter figure of ``columns``, coloured by a numerical or categorical column."""
    # The charting package loads with the first chart drawn, not with the module.
    from lumeplot.plot.utils import auto_round_num

    if colour is None:
        return plot(*columns, **kwargs)
    if colour_type == NUMERICAL:
        colour = colour.astype(np.float64)
        fig = plot(*columns, samples_color=colour, **kwargs)
        fig.set_visualmap(map_min=float(np.min(colour)), map_max=float(np.max(colour)),
                          calculable=True, title=colour_name, precision=auto_round_num(colour))
        return fig
    if colour_type == CATEGORICAL:
        fig = plot(*columns, label=colour, **kwargs)
        fig.set_legend(title=colour_name)
        return fig
    raise ValueError(_COLOR_TYPE_ERROR + str(colour_name))


def _box_chart(groups, values, orient):
    """Box chart of ``values`` by group; text groups are drawn at codes labelled with their text."""
    # The charting package loads with the first chart drawn, not with the module.
    import lumeplot

    groups = np.asarray(groups)
    try:
        numeric = groups.astype(np.float64)
        labels = None
    except (TypeError, ValueError):
        labels, numeric = np.unique(groups.astype(str), return_inverse=True)
    fig = lumeplot.boxplot(x=numeric, y=values.astype(np.float64), orient=orient, outliers=True)
    if labels is not None:
        set_axis = fig.set_xaxis if orient == "vertical" else fig.set_yaxis
        set_axis(data=list(labels))
    return fig


def _pair_shares(x, y):
    """Distinct (x, y) text pairs, each cut to 32 characters, sorted, with their shares."""
    pairs = np.array([[str(a)[:32], str(b)[:32]] for a, b in zip(x, y)], dtype=object)
    keys, counts = np.unique(pairs.astype(str), axis=0, return_counts=True)
    return keys[:, 0], keys[:, 1], counts / counts.sum()


class EDA2D:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_2d"

    def run(self, feature_x, feature_y, feature_color=None, dataset="main", sample_method="random",
            sample_size=None, smoother_order=None, random_state=0):
        """Chart two features of a split against each other.

        Two numbers (or a date on x) give a scatter chart, coloured by ``feature_color`` and
        with a polynomial smoother of ``smoother_order``; a category and a number a box chart;
        two categories grouped bars of each pair's share.

        The rows missing a value (or holding an infinite one) in ``feature_x``, ``feature_y`` or
        ``feature_color`` are left out; ``value`` says how many rows were drawn and left out,
        and the gaps of each of these columns (`clean_rows`).
        """
        # The charting package loads with the first chart drawn, not with the module.
        import lumeplot

        inputs = call_inputs()
        types = self.dataset.all_feature_types
        ix, iy = feature_position(self.dataset, feature_x), feature_position(self.dataset, feature_y)
        tx, ty = types[ix], types[iy]
        data = read_rows(self.dataset, dataset)
        data = data[sample_positions(len(data), sample_size, random_state, sample_method)]
        clean = [ix, iy]
        ic = None
        if feature_color is not None:
            ic = feature_position(self.dataset, feature_color)
            clean.append(ic)
        data, rows = clean_rows(data, clean, self.dataset.all_feature_names)
        x, y = data[:, ix], data[:, iy]
        if tx in (NUMERICAL, DATE) and ty == NUMERICAL:
            colour = None if ic is None else data[:, ic]
            fig = colored_scatter(lumeplot.scatterplot, (x, y), colour, feature_color,
                                  None if ic is None else types[ic], smoother_order=smoother_order,
                                  **({} if ic is None else {"allow_large": False}))
            fig.set_xaxis(axis_name=feature_x)
            fig.set_yaxis(axis_name=feature_y)
        elif tx == CATEGORICAL and ty == NUMERICAL:
            fig = _box_chart(x, y, "vertical")
            fig.set_xaxis(axis_name=feature_x)
            fig.set_yaxis(axis_name=feature_y)
        elif tx == NUMERICAL and ty == CATEGORICAL:
            fig = _box_chart(y, x, "horizontal")
            fig.set_xaxis(axis_name=feature_x)
            fig.set_yaxis(axis_name=feature_y)
        elif tx == CATEGORICAL and ty == CATEGORICAL:
            first, second, shares = _pair_shares(x, y)
            fig = lumeplot.barplot(x=first, y=shares, label=second, multiple="dodge")
            fig.set_xaxis(axis_name=feature_x)
            fig.set_yaxis(axis_name="Percentage")
            fig.set_legend(title=feature_y)
        else:
            raise ValueError(f"The type of {feature_x} is {tx}, and the type of {feature_y} is {ty} "
                             "which is not supported.")
        fig.set_tooltip(precision=4)
        hide_axis_line(fig.yAxis[0])
        hide_axis_line(fig.xAxis[0])
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value=rows,
                                options=fig.render())
