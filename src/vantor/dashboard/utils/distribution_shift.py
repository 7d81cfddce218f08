"""`DistributionShift`: why a test's worst samples differ from the others.

The drill-down runs the data set's drift test between a test's two sample groups, draws the
ten columns of largest distance as bars and binds a click on a bar to a handler that the local
chart server runs: it draws the clicked column's density comparison into a linked element.
"""

import copy
import threading

import numpy as np
from lumeplot import barplot
from lumeplot.render.utils import lumeplot_plot

from vantor.utils.results import ValidationResult

_SHOWN = 10
_HIGHLIGHT = "#ff7f0e"
_GROUP_NAMES = ("Worst", "Base")


class DistributionShift:
    """Distance bars between a test's worst and remaining samples, with a density drill-down.

    Parameters
    ----------
    ts : TestSuite
        The suite whose data set (`get_dataset()`) holds the compared splits.

    Attributes
    ----------
    options_all : dict
        The option trees of the last drift test: {"summary": ..., "density": {column: ...}}.
    lock : threading.Lock
        Held while a click handler edits a density tree and while a reader copies one.
    """

    def __init__(self, ts):
        self.ts = ts
        self.options_all = None
        self.lock = threading.Lock()

    def distribution_shift(self, data_info: dict, distance_metric: str = "PSI", figsize: tuple = (8, 6),
                           link_id: str = None, additional_info: dict = None):
        """Compare the two groups of `data_info` column by column and draw the largest distances.

        Parameters
        ----------
        data_info : dict
            "dataset1", "dataset2", "sample_idx1", "sample_idx2", "name1", "name2" as a test
            reports its groups; not changed (the group names become "Worst" and "Base").
        distance_metric : str, default "PSI"
            "PSI", "WD1" or "KS".
        figsize : tuple, default (8, 6)
            (width, height) of the bar chart in hundreds of pixels; a text stays as it is.
        link_id : str, optional
            Page element into which a click draws the density chart.
        additional_info : dict, optional
            The handler's data ("figsize", "link_id"); gains "options". A new mapping when none.

        Returns
        -------
        ValidationResult
            `value` {"features": names, "value": distances} by descending distance over all
            compared columns; `options` the bar chart's option tree with its click event.
        """
        groups = copy.deepcopy(data_info)
        groups["name1"], groups["name2"] = _GROUP_NAMES
        with np.errstate(divide="ignore", invalid="ignore"):
            drift = self.ts.get_dataset().data_drift_test(distance_metric=distance_metric, **groups)
        option_set = drift.options
        scores = drift.value["Distance_Scores"]
        value = {"features": list(scores.keys()), "value": list(scores.values())}

        fig = barplot(x=value["features"][:_SHOWN], y=value["value"][:_SHOWN])
        fig.set_title(distance_metric + " (Worst vs. Base)")
        fig.set_yaxis(axis_name=distance_metric)
        fig.set_xaxis(axis_label_rotate=90)
        fig.series[0].data[0]["itemStyle"]["color"] = _HIGHLIGHT
        fig.set_figsize((figsize[0], figsize[1]))
        fig.set_tooltip(precision=4)

        lock = self.lock

        def plot_dist_shift(js_input, py_input):
            options, size, target = py_input["options"], py_input["figsize"], py_input["link_id"]
            column = js_input["selected"]
            with lock:
                tree = options["density"][column]
                tree["legend"]["data"] = list(_GROUP_NAMES)
                tree["figsize"] = {"width": size[0], "height": size[1]}
                tree["link_id"] = target
                tree["auto_size"] = False
                return lumeplot_plot(tree, return_html=True, silent=True)

        if additional_info is None:
            additional_info = {}
        additional_info["options"] = option_set
        self.options_all = option_set
        fig.set_event(type_="click", event_id=None, func=plot_dist_shift, link_id=link_id,
                      additional_info=additional_info)
        return ValidationResult(key="", value=value, options=fig.render())
