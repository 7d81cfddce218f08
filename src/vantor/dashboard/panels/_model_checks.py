"""Shared parts of the model test and comparison panels: their common settings, the decimal
arithmetic that turns settings into test arguments, chart ids from the clock and the set-up
that follows a change of data set."""

import math
import threading
import time
from decimal import Decimal

from vantor.dashboard.panels.component import custom_widgets_container, register_btn_popup
from vantor.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION_METRICS

ALL_FEATURES = "All Features"
RESILIENCE_METHODS = ["worst-sample", "worst-cluster", "outer-sample", "hard-sample"]
_TAB_ORDER = ("performance", "robustness", "resilience", "reliability")
_TABS = (
    ("performance", "Performance", "mdi-chart-bar"),
    ("reliability", "Reliability", "mdi-sticker-check-outline"),
    ("robustness", "Robustness", "mdi-clipboard-list-outline"),
    ("resilience", "Resilience", "mdi-file-search-outline"),
)

_issued = set()
_issued_lock = threading.Lock()


def metric_list(task_type):
    """The task's metric names, its default first."""
    return list(CLASSIFICATION_METRICS) if task_type == CLASSIFICATION else list(REGRESSION_METRICS)


def _exact(value):
    """A setting's number as the exact decimal of its shortest text."""
    return Decimal(repr(float(value)))


def coverage_alpha(coverage):
    """1 - coverage in decimal arithmetic: 0.9 gives exactly 0.1."""
    return float(1 - _exact(coverage))


def noise_levels(level):
    """The four levels level x 1 ... level x 4 in decimal arithmetic: 0.1 gives 0.1 ... 0.4."""
    step = _exact(level)
    return tuple(float(step * k) for k in range(1, 5))


def clock_id(prefix=""):
    """`prefix` and the clock's time text, moved on by the least step until it was never issued,
    so that two charts made within one tick of a coarse clock keep apart."""
    with _issued_lock:
        stamp = time.time()
        while repr(stamp) in _issued:
            stamp = math.nextafter(stamp, math.inf)
        _issued.add(repr(stamp))
    return prefix + repr(stamp)


def _range(step, maximum):
    return {"step": step, "min": 0, "max": maximum}


def metric_spec(metrics):
    return {"default": metrics[0], "type": str, "info": list(metrics), "label": "Metric"}


def coverage_spec(task_type):
    return {"default": "0.9", "type": float, "info": _range(0.1, 1), "label": "Expected Coverage",
            "disabled": task_type == CLASSIFICATION}


def worst_ratio_spec(task_type=None):
    """The "Worst Ratio" setting; the reliability test of a classifier does not use it, so
    that one (`task_type` given as classification) is shown disabled."""
    return {"default": "0.1", "type": float, "info": _range(0.1, 1), "label": "Worst Ratio",
            "disabled": task_type == CLASSIFICATION}


def robustness_specs(feature_names, metrics, threshold):
    """The robustness settings in navigator order; with `threshold` the "Worst Ratio" comes
    after the noise level."""
    specs = {
        "perturb_features": {"default": ALL_FEATURES, "type": str, "info": [ALL_FEATURES] + list(feature_names),
                             "label": "Perturb Features"},
        "perturb_method": {"default": "quantile", "type": str, "info": ["normal", "quantile"],
                           "label": "Perturb Method"},
        "noise_levels": {"default": "0.1", "type": float, "info": _range(0.1, 10), "label": "Noise Level"},
    }
    if threshold:
        specs["threshold"] = worst_ratio_spec()
    specs["metric"] = metric_spec(metrics)
    specs["random_state"] = {"default": "0", "type": int, "info": _range(1, 10000), "label": "Random State"}
    return specs


def method_spec():
    return {"default": "worst-sample", "type": str, "info": list(RESILIENCE_METHODS), "label": "Method"}


def tab_records(panel):
    """The four tab records, builders and updates taken from `panel` by the tab key."""
    records = {}
    for key, name, icon in _TABS:
        records[key] = {"display_name": name, "panel_func": getattr(panel, "_" + key + "_panel"),
                        "update_func": getattr(panel, "_update_" + key), "icon": icon, "output_area": [],
                        "latest_result": None}
    return records


def build_once(panel, tab, row):
    """Lay out a tab's area once: compute while it is empty, then show `row()`."""
    record = panel.switch_dict[tab]
    if record["output_area"]:
        return
    layout = row()
    record["update_func"]()
    record["output_area"] = [layout]


def respec_for_dataset(panel, data, residual=False):
    """Load the data set chosen in the panel's data-set select and rewrite the settings whose
    choices follow the data; every setting returns to its default and its widgets are rebuilt.

    Returns the registered name of the chosen data set (None when the value names none).
    """
    name = panel.get_registered_data_name(data)
    if name is not None:
        panel.load_experiment_data(name=name)
    ds = panel.ds
    metrics = metric_list(ds.task_type)
    specs = panel.param_dict
    for tab in ("performance", "robustness", "resilience"):
        specs[tab]["metric"]["info"] = list(metrics)
        specs[tab]["metric"]["default"] = metrics[0]
        if tab == "performance" and residual:
            target = ds.target_feature_name
            specs[tab]["residual_feature"]["info"] = [target] + list(ds.feature_names)
            specs[tab]["residual_feature"]["default"] = target
    specs["robustness"]["perturb_features"]["info"] = [ALL_FEATURES] + list(ds.feature_names)
    specs["robustness"]["perturb_features"]["default"] = ALL_FEATURES
    for key in ("alpha", "threshold"):  # a classifier's reliability test takes neither
        if key in specs["reliability"]:
            specs["reliability"][key]["disabled"] = ds.task_type == CLASSIFICATION
    panel.sort_out_param()
    for tab in _TAB_ORDER:
        panel.refresh_setting_widgets(tab)
    return name


def setting(panel, tab, key):
    """The current converted value of a setting."""
    return panel.param_dict[tab][key]["output"]


def show_frame(panel, title, model_select, register_func):
    """Lay the panel out with its register dialog, compute every tab and connect the tab list
    and the data select (a new split recomputes every tab with the same suite)."""
    register = custom_widgets_container([register_btn_popup(experiment=panel.experiment.name,
                                                            register_func=register_func)])
    navigator_list = panel.navigator(title=title, tab_area=True,
                                     select_list=[panel.dataset_select, panel.data_select, model_select],
                                     custom_widgets=[register])
    panel.panel_template(navigator_list)
    panel.initialize_panel()

    def switch_btn(widget, event, data):
        panel.switch_tab_general(data)

    def connect_data(widget, event, data):
        panel.initialize_panel()

    panel.selected_item.on_event("change", switch_btn)
    panel.data_select.on_event("change", connect_data)
