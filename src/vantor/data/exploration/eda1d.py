"""Distribution of one feature: a density curve or histogram, or shares of categories."""

import numpy as np
import pandas as pd

from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

from ._protocol import feature_position, hide_axis_line, read_rows, rows_left_out, sample_positions


def _finite_values(feature, column, plot_type):
    """The column's finite values, and a title line naming the values left out ("" for none).

    Raises ValueError when nothing finite is left to draw, or a density of a single value.
    """
    values = column.astype(np.float64)
    finite = np.isfinite(values)
    n_missing, n_infinite = int(np.isnan(values).sum()), int((~finite).sum() - np.isnan(values).sum())
    drawn = values[finite]
    if drawn.size == 0:
        raise ValueError(
            f"{feature} has no finite value to draw: {n_missing} missing and {n_infinite} infinite "
            f"of {values.size} values."
        )
    if plot_type == "density" and np.all(drawn == drawn[0]):
        raise ValueError(
            f"The density of {feature} cannot be drawn: every finite value is {float(drawn[0])!r}; use "
            "plot_type='histogram'."
        )
    left_out = [f"{count} {what}" for count, what in ((n_missing, "missing"), (n_infinite, "infinite")) if count]
    note = "\n(%s of %d values left out)" % (" and ".join(left_out), values.size) if left_out else ""
    return drawn, note


def missing_label(labels):
    """The bar name of the missing values: "Missing", or "Missing (no value)" beside a real
    category "Missing"."""
    return "Missing (no value)" if "Missing" in labels else "Missing"


class EDA1D:
    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_eda_1d"

    def run(self, feature, dataset="main", plot_type="density", bins=10, sample_size=None,
            random_state=0):
        """Chart the distribution of one feature of a split.

        A numerical feature is drawn as a filled density curve (``plot_type="density"``) or a
        histogram of ``bins`` bins (``"histogram"``); a categorical one as the share of each
        category. ``sample_size`` rows are drawn with ``random_state`` when the split has more.

        A numerical feature's missing and infinite values are left out of its chart (its title
        says how many); a categorical feature's missing values are a bar of their own. ``value``
        says how many rows were drawn and left out (`rows_left_out`).
        """
        # The charting package loads with the first chart drawn, not with the module.
        import lumeplot

        inputs = call_inputs()
        position = feature_position(self.dataset, feature)
        data = read_rows(self.dataset, dataset)
        data = data[sample_positions(len(data), sample_size, random_state)]
        kind = self.dataset.all_feature_types[position]
        column = data[:, position]
        # Only a numerical chart leaves rows out: the missing values of categories are a bar.
        rows = rows_left_out(data, [position] if kind == NUMERICAL else [], self.dataset.all_feature_names)
        if kind == NUMERICAL:
            if plot_type not in ("density", "histogram"):
                raise ValueError(f"plot_type must be 'density' or 'histogram'; got {plot_type!r}.")
            values, note = _finite_values(feature, column, plot_type)
            if plot_type == "density":
                fig = lumeplot.kdeplot(x=values, common_norm=False, fill_area=True)
                fig.set_yaxis(axis_name="Density")
                fig.set_title("Density of %s" % feature + note)
            else:
                fig = lumeplot.histplot(x=values, bins=bins, show_label=None)
                fig.set_yaxis(axis_name="Counts")
                fig.set_tooltip(precision=4)
                fig.set_title("Histogram of %s" % feature + note)
        elif kind == CATEGORICAL:
            missing = pd.isna(column)
            levels, counts = np.unique(column[~missing], return_counts=True)
            labels = [str(level) for level in levels]
            if missing.any():
                # Missing values count as one category of their own, named as missing (not "nan",
                # which may be a real text of the column).
                labels.append(missing_label(labels))
                counts = np.append(counts, missing.sum())
            fig = lumeplot.barplot(x=labels, y=counts / counts.sum(), orient="vertical")
            fig.set_yaxis(axis_name="Percentage")
            fig.set_title("Histogram of %s" % feature)
        else:
            raise ValueError(f"{feature} is of type {kind}, which cannot be visualized using eda_1d.")
        fig.set_tooltip(precision=4)
        hide_axis_line(fig.yAxis[0])
        fig.set_xaxis(axis_name=feature, axis_label_rotate=20)
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, value=rows,
                                options=fig.render())
