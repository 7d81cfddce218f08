"""`WeaknessSlicing`: the slice-wise weakness tests behind the weakness panel and the charts
of one segment (its feature's slicing chart, the comparison chart, a two-feature view and the
distribution shift between the segment and the other samples).

Every operation that calls a test suite holds that suite's re-entrant lock, as does the click
callback `plot_2d` on the chart server's thread.
"""

import copy

import lumeplot as mc
import numpy as np

from vantor.dashboard.utils import hide_overflow
from vantor.dashboard.utils.suite_lock import suite_lock
from vantor.testsuite.base import TestBase
from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite
from vantor.utils.distances import get_data_distance
from vantor.utils.results import ValidationResult

HIGHLIGHT = "#ff7f0e"
OVERLAY = "#ff7f0eb3"
N_DRAWN = 10
# A label whose midpoint is no finite number ("Missing", "(-inf, 0.10)") stands as it is.
_MIDPOINT_BODY = ("var p = value.split(','); var m = p.length > 1 ? (parseFloat(p[0].slice(1))+"
                  "parseFloat(p[1].slice(0,-1)))/2 : NaN; return isFinite(m) ? m.toFixed(2) : value;")
_COMPARISONS = {"performance": "compare_slicing_accuracy", "overfit": "compare_slicing_overfit",
                "reliability": "compare_slicing_reliability", "robustness": "compare_slicing_robustness"}

# Pixels from a category axis to its name below labels laid flat (one line of text).
_FLAT_LABEL_NAME_GAP = 30


def midpoint_formatter():
    """A fresh label formatter showing an interval label's midpoint with two decimals."""
    return {"arguments": "value,index", "body": _MIDPOINT_BODY}


def _segment_counts(rows, feature, feature2, label):
    """Sample counts of segment `label` of `feature` over the segments of `feature2`, by label
    (0.0 for a label without samples of the segment), labels in ascending text order."""
    counts = {}
    for row in rows:
        if row["Feature1"] == feature and row["Feature2"] == feature2:
            own, other = row["Segment1"], row["Segment2"]
        elif row["Feature2"] == feature and row["Feature1"] == feature2:
            own, other = row["Segment2"], row["Segment1"]
        else:
            continue
        counts.setdefault(other, 0)
        if own == label:
            counts[other] = row["Size"] if "Size" in row else row["train-Size"] + row["test-Size"]
    return {key: counts[key] for key in sorted(counts)}


def overlay_segment(chart, rows, feature, feature2, label, color):
    """Highlight `label` among the bottom bars of a two-feature chart and lay, over the left
    bars, how the segment's samples spread over `feature2`'s segments. Each overlay bar takes
    the count of its own label, whatever order the bars stand in."""
    counts = _segment_counts(rows, feature, feature2, label)
    bottom = chart["series"][2]
    bottom["data"][list(bottom["x_value"]).index(str(label))]["itemStyle"]["color"] = HIGHLIGHT
    left = chart["series"][1]
    left["barGap"] = "-100%"
    overlay = copy.deepcopy(left)
    for item in overlay["data"]:
        bar_label = item["value"][1]
        item["value"][0] = float(counts.get(bar_label, counts.get(str(bar_label), 0.0)))
        item["itemStyle"]["color"] = color
    chart["series"].append(overlay)


def style_two_feature_chart(chart, first_numerical, second_numerical, figsize):
    """The axis, colour-bar, grid and size edits of a two-feature slicing chart."""
    chart["xAxis"][1]["splitNumber"] = 2
    chart["xAxis"][1]["min"] = 0
    if second_numerical:
        chart["yAxis"][1].setdefault("axisLabel", {})["formatter_func"] = midpoint_formatter()
    label = chart["xAxis"][2].setdefault("axisLabel", {})
    if first_numerical:
        label["formatter_func"] = midpoint_formatter()
    label["rotate"] = 0
    label["width"] = None
    chart["visualMap"]["left"] = "88%"
    chart["visualMap"]["itemWidth"] = 15
    chart["visualMap"]["textStyle"] = {"fontSize": 0}
    chart["figsize"] = {"width": figsize[0], "height": figsize[1]}
    for grid in chart["grid"][:2]:
        grid["containLabel"] = False


def _run_arguments(features, method, split_key, split, bins, metric, kind):
    arguments = {"features": features, "method": method}
    if split_key == "test_train_dataset":
        arguments["test_dataset"] = split
        arguments["train_dataset"] = split
    else:
        arguments[split_key] = split
    arguments["bins"] = bins
    arguments["metric"] = metric
    if kind == "reliability":
        del arguments["metric"]
    return arguments


class WeaknessSlicing(TestBase):
    """The weakness tests of one target model on one data set, and their segment charts.

    Parameters
    ----------
    dataset : LocalDataSet
        The data set; read, never changed.
    model : model
        The fitted target model.
    """

    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.estimator = model
        self.ts = TestSuite(self.dataset, model=model)
        self.random_state = 0
        self.segment_params = None
        self.method = None
        self.bins = None
        self.metric = None
        self.dataset_ = None
        self.performance_metric = None
        self.result = None
        self.ts_func = {"performance": self.ts.diagnose_slicing_accuracy,
                        "overfit": self.ts.diagnose_slicing_overfit,
                        "reliability": self.ts.diagnose_slicing_reliability,
                        "robustness": self.ts.diagnose_slicing_robustness}
        self.dataset_keys = {"performance": "dataset", "overfit": "test_dataset",
                             "reliability": "test_train_dataset", "robustness": "dataset"}

    def _feature_type(self, feature):
        return self.dataset.feature_types[list(self.dataset.feature_names).index(feature)]

    def slicing_diagnose(self, compared_models: list = None, dataset: str = "test", features=None,
                         method: str = "uniform", bins: int = 5, metric: str = "performance",
                         performance_metric: str = None, progress=None):
        """Slice every feature (or `features`) and score the target model on `dataset`; with
        comparison models also compare all models on every feature. The results go to
        `result` and `compare_results`; nothing is returned.

        `progress`, when given, is called with (i, n) before the i-th of n comparisons.
        """
        if features is None:
            features = tuple((name,) for name in self.dataset.feature_names)
        self.method = "auto-xgb1" if method == "auto" else method
        self.dataset_ = dataset
        self.bins = bins
        self.metric = metric
        self.performance_metric = performance_metric
        arguments = _run_arguments(features, self.method, self.dataset_keys[metric], dataset, bins,
                                   performance_metric, metric)
        with suite_lock(self.ts):
            self.result = self.ts_func[metric](**arguments)
        if not compared_models:
            return None
        self.compare_results = {}
        suite = TestSuite(self.dataset, models=[self.estimator] + list(compared_models))
        compare = getattr(suite, _COMPARISONS[metric])
        names = list(self.dataset.feature_names)
        with suite_lock(suite):
            for position, name in enumerate(names):
                if progress is not None:
                    progress(position + 1, len(names))
                arguments["features"] = name
                self.compare_results[name] = compare(**arguments)
        return None

    def _segment_label(self, segment_id):
        return str(self.result.table.loc[segment_id]["Segment"])

    def plot_marginal(self, feature: str, feature2: str = None, segment_id: int = None, link_id: str = None,
                      figsize: tuple = (800, 600)):
        """The slicing chart of `feature` with the segment's count bar highlighted, or, with
        `feature2`, the two-feature view of the pair with the segment's spread overlaid.
        Returns a new result; the stored results stay as they were."""
        numerical = self._feature_type(feature) == "numerical"
        if feature2 is None:
            duplicate = copy.deepcopy(self.result)
            chart = duplicate.options[feature]
            if segment_id is not None:
                counts = chart["series"][1]
                position = list(counts["x_value"]).index(self._segment_label(segment_id))
                counts["data"][position]["itemStyle"]["color"] = HIGHLIGHT
                chart["series"][0]["symbol"] = "none"
                label = chart["xAxis"][1].setdefault("axisLabel", {})
                if numerical:
                    label["formatter_func"] = midpoint_formatter()
                label["rotate"] = 0
                label["width"] = None
                # Flat labels take one line: the axis name comes up to them, inside the margin.
                chart["xAxis"][1]["nameGap"] = _FLAT_LABEL_NAME_GAP
                chart["grid"][0]["left"] = "15%"
                chart["grid"][1]["left"] = "15%"
            for grid in chart["grid"][:2]:
                grid["containLabel"] = False
            chart["figsize"] = {"width": figsize[0], "height": figsize[1]}
        else:
            second_numerical = self._feature_type(feature2) == "numerical"
            arguments = _run_arguments((feature, feature2), self.method, self.dataset_keys[self.metric],
                                       self.dataset_, self.bins, self.performance_metric, self.metric)
            with suite_lock(self.ts):
                duplicate = copy.deepcopy(self.ts_func[self.metric](**arguments))
            chart = duplicate.options
            if segment_id is not None:
                overlay_segment(chart, duplicate.value, feature, feature2, self._segment_label(segment_id),
                                HIGHLIGHT)
            style_two_feature_chart(chart, numerical, second_numerical, figsize)
            if link_id is not None:
                chart["chart_id"] = link_id
        hide_overflow(chart)
        duplicate.options = chart
        return duplicate

    def plot_compare_marginal(self, feature: str, segment_id: int = None, figsize: tuple = (800, 600)):
        """The comparison chart of `feature` over all models with the segment highlighted, or
        None before any run with comparison models."""
        results = getattr(self, "compare_results", None)
        if not results:
            return None
        numerical = self._feature_type(feature) == "numerical"
        duplicate = copy.deepcopy(results[feature])
        chart = duplicate.options
        if segment_id is not None:
            counts = chart["series"][-1]
            position = list(counts["x_value"]).index(self._segment_label(segment_id))
            counts["data"][position]["itemStyle"]["color"] = HIGHLIGHT
            chart["series"][0]["symbol"] = "none"
            label = chart["xAxis"][-1].setdefault("axisLabel", {})
            if numerical:
                label["formatter_func"] = midpoint_formatter()
            label["rotate"] = 0
            label["width"] = None
            chart["xAxis"][-1]["nameGap"] = _FLAT_LABEL_NAME_GAP
            for grid in (chart["grid"][0], chart["grid"][-1]):
                grid["left"] = "15%"
                grid["containLabel"] = False
            # Room below the axis for its labels and its name, whole, in a chart of half a panel.
            chart["grid"][-1]["bottom"] = "15%"
        chart["figsize"] = {"width": figsize[0], "height": figsize[1]}
        chart["legend"]["type"] = "scroll"
        chart["series"][0]["symbol"] = "none"
        hide_overflow(chart)
        duplicate.options = chart
        return duplicate

    def distribution_shift(self, segment_id: int, distance_metric: str = "PSI", figsize: tuple = (8, 6),
                           event: bool = False, link_id: str = None, additional_info: dict = None):
        """The ten features whose distribution differs most between the segment's samples and
        the other samples of the split the segment was found on; with `event` a click on a bar
        draws the two-feature view of the segment's feature and the clicked one.

        Raises
        ------
        ValueError
            When the data set has no feature besides the segment's.
        """
        row = self.result.table.loc[segment_id]
        feature, label = row["Feature"], row["Segment"]
        record = next(item for item in self.result.value
                      if item["Feature"] == feature and item["Segment"] == label)
        positions = np.asarray(record["Sample_ID"], dtype=int)
        split = record.get("Sample_Dataset") or self.dataset_
        rows = np.asarray(self.dataset.get_X_y_data(dataset=split)[0])
        others = np.setdiff1d(np.arange(rows.shape[0]), positions)
        names = list(self.dataset.feature_names)
        column = names.index(feature)
        if len(names) < 2:
            raise ValueError("No feature besides " + repr(feature) + " to compare the segment on")
        sample1 = np.delete(rows[positions], column, axis=1)
        sample2 = np.delete(rows[others], column, axis=1)
        kept_names = names[:column] + names[column + 1:]
        types = list(self.dataset.feature_types)
        kept_types = types[:column] + types[column + 1:]
        with np.errstate(divide="ignore", invalid="ignore"):
            scores = get_data_distance(X=sample1, Y=sample2, distance_metric=distance_metric,
                                       feature_names=kept_names, feature_types=kept_types)[0]
        value = {"features": list(scores), "value": list(scores.values())}
        figure = mc.barplot(x=value["features"][:N_DRAWN], y=value["value"][:N_DRAWN])
        figure.set_title(distance_metric + " (In Segment (" + str(feature) + ":" + str(label) + ") vs. Others)")
        figure.set_yaxis(axis_name=distance_metric)
        figure.set_xaxis(axis_label_rotate=90)
        return self._finish_shift(figure, value, figsize, event, link_id, additional_info)

    def _finish_shift(self, figure, value, figsize, event, link_id, additional_info):
        figure.set_grid(left="15%", contain_label=False)
        figure.set_figsize(figsize[:2])
        figure.set_tooltip(precision=4)
        figure.style = {"overflow": "hidden"}
        if event:
            figure.set_event(type_="click", event_id=None, func=plot_2d, link_id=link_id,
                             additional_info=additional_info)
        options = figure.render()
        options["series"][0]["data"][0].setdefault("itemStyle", {})["color"] = HIGHLIGHT
        mc.lumeplot_plot(options)
        return ValidationResult(key="", value=value, options=options)


def plot_2d(js_input, py_input):
    """Click callback of the distribution-shift chart: the HTML of the two-feature view of the
    segment's feature against the clicked feature, with the segment's spread overlaid."""
    driver = py_input["segmented_analysis"]
    feature, kind = py_input["feature"], py_input["metric"]
    bins, metric, method = py_input["bins"], py_input["accuracy_metric"], py_input["method"]
    figsize, link_id, segment_id, split = (py_input["figsize"], py_input["link_id"], py_input["segment_id"],
                                           py_input["dataset"])
    feature2 = js_input["selected"]
    ts = driver.ts
    pair = (feature, feature2)
    calls = {
        "performance": lambda: ts.diagnose_slicing_accuracy(features=pair, method=method, metric=metric, bins=bins,
                                                            dataset=split),
        "overfit": lambda: ts.diagnose_slicing_overfit(features=pair, metric=metric, method=method, bins=bins,
                                                       test_dataset=split),
        "reliability": lambda: ts.diagnose_slicing_reliability(features=pair, method=method, bins=bins,
                                                               test_dataset=split),
        "robustness": lambda: ts.diagnose_slicing_robustness(method=method, dataset=split, features=pair,
                                                             metric=metric, bins=bins),
    }
    run = calls[kind]
    with suite_lock(ts):
        result = run()
        chart = copy.deepcopy(result.options)
        label = driver.result.table.loc[segment_id]["Segment"]
    overlay_segment(chart, result.value, feature, feature2, label, OVERLAY)
    style_two_feature_chart(chart, driver._feature_type(feature) == "numerical",
                            driver._feature_type(feature2) == "numerical", figsize)
    chart["link_id"] = link_id
    hide_overflow(chart)
    return mc.lumeplot_plot(chart, return_html=True, silent=True)
