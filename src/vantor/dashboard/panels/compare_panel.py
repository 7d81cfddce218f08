"""`ModelComparePanel`: several registered models side by side on one data set.

Each tab calls one comparison of the panel's `TestSuite` over the chosen models and draws the
result's option trees.
"""

from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
from lumeplot.render.utils import lumeplot_plot

from vantor.dashboard.panels import _model_checks as checks
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.utils import captured
from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite


class ModelComparePanel(BasePanel):
    """Panel for comparing models"""

    # Its tabs are named as the test panel's: its results are filed under names of their own.
    result_prefix = "Comparison-"

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        given = param_dict is not None
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        self.get_model_select(relate_data=self.dataset_list[0] if self.dataset_list else "")
        self.ts = TestSuite(self.ds, models=self.models)
        if not given:
            info = self.dataset_info()
            metrics = checks.metric_list(info["task_type"])
            self.param_dict = {
                "performance": {"metric": checks.metric_spec(metrics)},
                "reliability": {"alpha": checks.coverage_spec(info["task_type"])},
                "robustness": checks.robustness_specs(info["feature_names"], metrics, threshold=False),
                "resilience": {"method": checks.method_spec(), "metric": checks.metric_spec(metrics)},
            }
            self.sort_out_param()
        self.switch_dict = checks.tab_records(self)
        (self.performance_output, self.reliability_output, self.reliability_output2, self.robustness_output,
         self.resilience_output) = [widgets.Output() for _ in range(5)]

    def show_panel(self):
        """Get whole model comparison panel"""
        checks.show_frame(self, "Model Comparison", self.model_select, self.register_test_general)

        def choose():
            chosen = list(self.model_select.v_models or [])
            self.models = [self._load_model(name) for name in chosen]
            alerts = self.get_loading_error(model_selected=chosen)
            if alerts:
                self._output_slot().children = alerts
                return
            self.ts = TestSuite(self.ds, models=self.models)
            self.initialize_panel()

        def connect_model(widget, event, data):
            self.model_select.v_models = list(data or [])
            self.acting(choose)

        self._reselect = choose

        def connect_dataset(widget, event, data):
            name = checks.respec_for_dataset(self, data)
            self.get_model_select(relate_data=name)
            connect_model(None, None, self.model_select.v_models)

        self.dataset_select.on_event("change", connect_dataset)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel

    # -- tabs -----------------------------------------------------------------------------------
    def _single_card(self, output):
        return lambda: v.Row(children=[self.display_card(output, lg=12, padding_x=True)])

    def _performance_panel(self):
        checks.build_once(self, "performance", self._single_card(self.performance_output))

    def _reliability_panel(self):
        checks.build_once(self, "reliability", lambda: v.Row(children=[
            self.display_card(self.reliability_output), self.display_card(self.reliability_output2)]))

    def _robustness_panel(self):
        checks.build_once(self, "robustness", self._single_card(self.robustness_output))

    def _resilience_panel(self):
        checks.build_once(self, "resilience", self._single_card(self.resilience_output))

    def _draw(self, tree, cols=1):
        tree["figsize"] = {"height": self.flex_height(cols=cols), "width": self.flex_width(cols=cols)}
        lumeplot_plot(tree)

    def _update_performance(self):
        with captured(self.performance_output):
            self.performance_output.clear_output()
            result = self.ts.compare_accuracy_table(test_dataset=self.data_select.v_model)
            self.switch_dict["performance"]["latest_result"] = result
            self._draw(result.options[checks.setting(self, "performance", "metric")])

    def _update_reliability(self):
        split = self.data_select.v_model
        result = None
        with captured(self.reliability_output):
            self.reliability_output.clear_output()
            alpha = checks.coverage_alpha(checks.setting(self, "reliability", "alpha"))
            result = self.ts.compare_reliability(train_dataset=split, test_dataset=split, alpha=alpha)
            self.switch_dict["reliability"]["latest_result"] = result
            self._draw(self._legendless(result.options["width"]), cols=2)
        with captured(self.reliability_output2):
            self.reliability_output2.clear_output()
            if result is not None:  # a failed comparison shows its traceback in the first area
                self._draw(self._legendless(result.options["coverage"]), cols=2)

    @staticmethod
    def _legendless(tree):
        tree["xAxis"][0]["axisLabel"]["rotate"] = 45
        tree["legend"]["show"] = False
        return tree

    def _update_robustness(self):
        with captured(self.robustness_output):
            self.robustness_output.clear_output()
            result = self.ts.compare_robustness(
                dataset=self.data_select.v_model,
                perturb_features=checks.setting(self, "robustness", "perturb_features"),
                perturb_method=checks.setting(self, "robustness", "perturb_method"),
                metric=checks.setting(self, "robustness", "metric"),
                random_state=checks.setting(self, "robustness", "random_state"),
                noise_levels=list(checks.noise_levels(checks.setting(self, "robustness", "noise_levels"))))
            self.switch_dict["robustness"]["latest_result"] = result
            self._draw(result.options)

    def _update_resilience(self):
        with captured(self.resilience_output):
            self.resilience_output.clear_output()
            result = self.ts.compare_resilience(dataset=self.data_select.v_model,
                                                method=checks.setting(self, "resilience", "method"),
                                                metric=checks.setting(self, "resilience", "metric"))
            self.switch_dict["resilience"]["latest_result"] = result
            self._draw(result.options)
