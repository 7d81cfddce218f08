"""`ModelTestPanel`: one registered model's performance, reliability, robustness and resilience.

Every number comes from the panel's `TestSuite`; the panel turns settings into arguments,
draws the results' option trees and, for the three tests that report a worst group of samples,
opens the distribution-shift drill-down beside the test's chart.
"""

import copy
from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
from lumeplot import Figure
from lumeplot.render.local_server.utils import get_resource
from lumeplot.render.utils import lumeplot_plot

from vantor.dashboard.custom_widgets import VantorSimpleTable
from vantor.dashboard.panels import _model_checks as checks
from vantor.dashboard.panels._common import plain
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.utils import captured
from vantor.dashboard.utils import hide_overflow
from vantor.dashboard.utils.distribution_shift import DistributionShift
from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite
from vantor.utils.results import copy_with

_DRILL_DOWN_TABS = ("resilience", "reliability", "robustness")  # the order registration reads them


class ModelTestPanel(BasePanel):
    """Panel for testing model"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        given = param_dict is not None
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        related = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=related)
        self.target_model_select = v.Select(class_="my-2", required=True, dense=True, outlined=True,
                                            hide_details=True, label="Select Model", items=self.model_list,
                                            v_model=self.default_model())
        self.show_version(self.target_model_select)
        self.target_model = None
        self.ts = None
        if self.target_model_select.v_model is not None:
            self._load_target(self.target_model_select.v_model)
        if not given:
            info = self.dataset_info()
            self.param_dict = self._specs(info["task_type"], info["feature_names"], info["target_name"])
            self.sort_out_param()
        self.switch_dict = checks.tab_records(self)
        (self.performance_output, self.reliability_output, self.reliability_output2, self.reliability_output3,
         self.robustness_output, self.robustness_output2, self.robustness_output3, self.resilience_output,
         self.resilience_output2, self.resilience_output3) = [widgets.Output() for _ in range(10)]
        self.performance_table = VantorSimpleTable(style_="width: 100%; align-items: center; display: grid;")
        for tab in ("reliability", "robustness", "resilience"):
            setattr(self, tab + "_dist_shift", None)
            setattr(self, tab + "_event_id", None)

    @staticmethod
    def _specs(task_type, feature_names, target_name):
        metrics = checks.metric_list(task_type)
        return {
            "performance": {
                "metric": checks.metric_spec(metrics),
                "residual_feature": {"default": target_name, "type": str,
                                     "info": [target_name] + list(feature_names), "label": "X-Axis:"},
            },
            "reliability": {"alpha": checks.coverage_spec(task_type), "threshold": checks.worst_ratio_spec(task_type)},
            "robustness": checks.robustness_specs(feature_names, metrics, threshold=True),
            "resilience": {
                "method": checks.method_spec(),
                "alpha": {"default": "0.1", "type": str, "info": ["%.1f" % (i * 0.1) for i in range(1, 10)],
                          "label": "Worst Ratio"},
                "metric": checks.metric_spec(metrics),
            },
        }

    def _load_target(self, name):
        self.target_model = self._load_model(name)
        self.ts = TestSuite(self.ds, model=self.target_model)

    def _shown_model_selects(self):
        return [self.target_model_select]

    # -- the frame ------------------------------------------------------------------------------
    def show_panel(self):
        """Get whole model test panel"""

        def register_test():
            self._fold_clicked_features()
            self.register_test_general()

        checks.show_frame(self, "Model Test", self.target_model_select, register_test)

        def choose():
            if self.target_model_select.v_model is not None:
                self._load_target(self.target_model_select.v_model)
            self.initialize_panel()

        def connect_model(widget, event, data):
            self.acting(choose)

        def connect_dataset(widget, event, data):
            name = checks.respec_for_dataset(self, data, residual=True)
            self.get_model_select(relate_data=name)
            self.target_model_select.items = self.model_list
            self.target_model_select.v_model = self.default_model()
            connect_model(None, None, None)

        self._reselect = choose

        self.dataset_select.on_event("change", connect_dataset)
        self.target_model_select.on_event("change", connect_model)
        return self.whole_panel

    def _fold_clicked_features(self):
        """Give each drill-down tab's latest result the feature clicked last and its density."""
        for tab in _DRILL_DOWN_TABS:
            event_id = getattr(self, tab + "_event_id")
            if event_id is None:
                continue
            state = get_resource(event_id)
            if "selected" not in state:
                continue
            feature = state["selected"]
            record = self.switch_dict[tab]
            shift = getattr(self, tab + "_dist_shift")
            with shift.lock:  # the click handler edits density trees on the server thread
                folded = copy_with(record["latest_result"])
                density = copy.deepcopy(shift.options_all["density"][feature])
            folded.inputs = {} if folded.inputs is None else folded.inputs
            folded.inputs["feature"] = feature
            folded.options["distribution_shift"] = density
            record["latest_result"] = folded

    # -- tabs -----------------------------------------------------------------------------------
    def _split(self):
        return self.data_select.v_model

    def _performance_panel(self):
        checks.build_once(self, "performance", lambda: v.Row(children=[
            self.display_card(self.performance_table, lg=12, padding_y=False),
            self.display_card(self.performance_output, lg=12, padding_x=True, padding_y=False),
        ]))

    def _drill_down_row(self, tab):
        first, second, third = (getattr(self, tab + suffix) for suffix in ("_output", "_output2", "_output3"))
        return v.Row(children=[
            self.display_card(first, padding_y=False),
            self.display_card(second, padding_y=False),
            self.display_card(third, lg=12, padding_x=True, padding_y=False),
        ])

    def _reliability_panel(self):
        checks.build_once(self, "reliability", lambda: self._drill_down_row("reliability"))

    def _robustness_panel(self):
        checks.build_once(self, "robustness", lambda: self._drill_down_row("robustness"))

    def _resilience_panel(self):
        checks.build_once(self, "resilience", lambda: self._drill_down_row("resilience"))

    def _update_performance(self):
        split = self._split()
        accuracy = self.ts.diagnose_accuracy_table(test_dataset=split).table.copy()
        accuracy.index.name = None
        accuracy = accuracy.reset_index()
        rows = []
        for row in accuracy.itertuples(index=False, name=None):
            cells = [plain(cell) for cell in row]
            rows.append([cells[0]] + [round(cell, 6) if isinstance(cell, float) else cell for cell in cells[1:]])
        self.performance_table.desserts = rows
        self.performance_table.headers = [""] + list(accuracy.columns[1:])
        residual = None
        with captured(self.performance_output):
            self.performance_output.clear_output()
            residual = self.ts.diagnose_residual_analysis(
                features=checks.setting(self, "performance", "residual_feature"), dataset=split)
            residual.options["figsize"] = {"height": self.flex_height(cols=2, rows=2), "width": self.flex_width()}
            lumeplot_plot(residual.options)
        if residual is None:
            raise RuntimeError("The residual analysis failed: its traceback is shown in the plot area.")
        self.switch_dict["performance"]["latest_result"] = copy_with(residual, table=accuracy)

    def _update_reliability(self):
        result = self.ts.diagnose_reliability(
            train_dataset=self._split(), test_dataset=self._split(),
            width_threshold=checks.setting(self, "reliability", "threshold"),
            alpha=checks.coverage_alpha(checks.setting(self, "reliability", "alpha")))
        self._draw_with_drill_down("reliability", result, result.value["data_info"])

    def _update_robustness(self):
        result = self.ts.diagnose_robustness(
            dataset=self._split(), threshold=checks.setting(self, "robustness", "threshold"),
            perturb_features=checks.setting(self, "robustness", "perturb_features"),
            perturb_method=checks.setting(self, "robustness", "perturb_method"),
            noise_levels=checks.noise_levels(checks.setting(self, "robustness", "noise_levels")),
            metric=checks.setting(self, "robustness", "metric"),
            random_state=checks.setting(self, "robustness", "random_state"))
        smallest = next(iter(result.value.values()))
        self._draw_with_drill_down("robustness", result, smallest["data_info"])

    def _update_resilience(self):
        result = self.ts.diagnose_resilience(dataset=self._split(),
                                             method=checks.setting(self, "resilience", "method"),
                                             metric=checks.setting(self, "resilience", "metric"))
        fraction = float(checks.setting(self, "resilience", "alpha"))
        self._draw_with_drill_down("resilience", result, result.value[fraction]["data_info"])

    def _draw_with_drill_down(self, tab, result, data_info):
        """Draw a test's chart beside the distances of its worst samples from the others and the
        density of the most distant feature; keep the drawn trees as the tab's latest result."""
        summary = result.options
        summary["figsize"] = {"height": self.flex_height(cols=2, rows=2), "width": self.flex_width()}
        if not (len(data_info["sample_idx1"]) and len(data_info["sample_idx2"])):
            self._draw_without_drill_down(tab, result, data_info)
            return
        shift = DistributionShift(self.ts)
        width = self.flex_width(cols=2)
        if not isinstance(width, str):
            width = width / 100
        size = (width, self.flex_height(cols=2, rows=2) / 100)
        chart_id = checks.clock_id("distribution_shift")
        drawn = shift.distribution_shift(data_info=data_info, distance_metric="PSI", link_id=chart_id,
                                         additional_info={"figsize": size, "link_id": chart_id}, figsize=size)
        bars = drawn.options
        setattr(self, tab + "_dist_shift", shift)
        setattr(self, tab + "_event_id", bars["event"]["event_id"])
        bars_out, density_out, summary_out = (getattr(self, tab + suffix)
                                              for suffix in ("_output", "_output2", "_output3"))
        with captured(bars_out):
            bars_out.clear_output()
            hide_overflow(bars)
            lumeplot_plot(bars)
        density = None
        with captured(density_out):
            density_out.clear_output()
            Figure(chart_id=chart_id, figsize=size).show()
            with shift.lock:
                density = shift.options_all["density"][drawn.value["features"][0]]
                density["figsize"] = {"height": self.flex_height(cols=2, rows=2), "width": self.flex_width(cols=2)}
                density["link_id"] = chart_id
                hide_overflow(density)
            lumeplot_plot(density)
        with captured(summary_out):
            summary_out.clear_output()
            lumeplot_plot(summary)
        if density is None:
            raise RuntimeError("The density chart failed: its traceback is shown in its area.")
        with shift.lock:
            drawn = copy.deepcopy({"summary": summary, "distance": bars, "distribution_shift": density})
        self.switch_dict[tab]["latest_result"] = copy_with(result, options=drawn)

    def _draw_without_drill_down(self, tab, result, data_info):
        """Draw a test's chart where one of its two groups holds no sample (every sample is in the
        worst group, or none is): there is nothing to compare, and the drill-down says so."""
        empty, full = ("name1", "name2") if not len(data_info["sample_idx1"]) else ("name2", "name1")
        note = (f'Every sample falls in "{data_info[full]}" and none in "{data_info[empty]}": there are no '
                "two groups to compare feature by feature. More rows in the split, or other settings, give two.")
        bars_out, density_out, summary_out = (getattr(self, tab + suffix)
                                              for suffix in ("_output", "_output2", "_output3"))
        setattr(self, tab + "_dist_shift", None)
        setattr(self, tab + "_event_id", None)
        for out in (bars_out, density_out):
            out.clear_output()
        bars_out.append_display_data(v.Alert(type="info", text=True, dense=True, children=[note]))
        with captured(summary_out):
            summary_out.clear_output()
            lumeplot_plot(result.options)
        latest = copy_with(result, options={"summary": copy.deepcopy(result.options)})
        self.switch_dict[tab]["latest_result"] = latest
