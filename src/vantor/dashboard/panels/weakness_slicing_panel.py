"""`WeaknessSlicingPanel`: the weakest segments of one target model on one data split, alone
or against comparison models, with the chart of the chosen segment."""

from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
import pandas as pd
from IPython.display import display
from lumeplot.render.utils import lumeplot_plot

from vantor.dashboard.custom_widgets import VantorRowSelectableTable
from vantor.dashboard.panels._common import frame_rows
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import custom_widgets_container, register_btn_popup
from vantor.dashboard.utils.weakness_slicing import WeaknessSlicing
from vantor.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION_METRICS

N_ROWS = 10
OVERFIT_ON_TRAIN = 'Overfit does not support data "train"'


def metric_list(task_type):
    return list(CLASSIFICATION_METRICS) if task_type == CLASSIFICATION else list(REGRESSION_METRICS)


def default_specs(task_type):
    metrics = metric_list(task_type)
    return {"diagnose": {
        "weakness_type": {"default": "Performance", "type": str,
                          "info": ["Performance", "Overfit", "Reliability", "Robustness"], "label": "Weakness Type"},
        "slice_method": {"default": "Uniform", "type": str, "info": ["Uniform", "Quantile", "Auto-XGB1"],
                         "label": "Slice Method"},
        "n_bins": {"default": "5", "type": int, "info": {"step": 1, "min": 1, "max": 100},
                   "label": "Max Num of Bins"},
        "metric": {"default": metrics[0], "type": str, "info": metrics, "label": "Metric"},
        # Shown and stored; the slicing tests take no seed, so it reaches no call.
        "random_state": {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10000},
                         "label": "Random State"},
    }}


def _rounded(frame):
    """The table with every number rounded to 4 decimal places."""
    return frame.apply(lambda column: column.round(4) if pd.api.types.is_numeric_dtype(column) else column)


class WeaknessSlicingPanel(BasePanel):
    """Panel for testing model weakness"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, overflow_y="visible",
                         param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test", exclude=["main"])
        related = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=related)
        if param_dict is None:
            self.param_dict = default_specs(self.dataset_info()["task_type"])
            self.sort_out_param()
        target = self.default_model()
        self.target_model_select = v.Select(class_="my-2", required=True, dense=True, outlined=True,
                                            hide_details=True, label="Select Target Model", items=self.model_list,
                                            v_model=target)
        self.show_version(self.target_model_select)
        self.model_select.label = "Select Comparison Models"
        self.model_select.items = [name for name in self.model_list if name != target]
        self.model_select.v_models = []
        self.compared_model = []
        if target is not None:
            self._load_target()
        self.switch_dict = {"diagnose": {"panel_func": self._diagnose_panel, "update_func": self._update_diagnose,
                                         "output_area": [], "display_name": "Weakness", "latest_result": None}}
        self.diagnose_out = widgets.Output()
        self.diagnose_out2 = widgets.Output()
        self.data_grid = None

    def _load(self, name):
        return self._load_model(name)

    def _offered_models(self, select):
        if select is self.model_select:  # the comparisons: every model but the target
            return [name for name in self.model_list if name != self.target_model_select.v_model]
        return list(self.model_list)

    def _first_choice(self, select, offered):
        return [] if select is self.model_select else super()._first_choice(select, offered)

    def _load_target(self):
        self.target_model = self._load(self.target_model_select.v_model)
        self.segmented_analysis = WeaknessSlicing(dataset=self.ds, model=self.target_model)

    # -- the weakness tab -----------------------------------------------------------------------
    def _diagnose_panel(self):
        record = self.switch_dict["diagnose"]
        if not record["output_area"]:
            row = v.Row(children=[self.display_card(self.diagnose_out), self.display_card(self.diagnose_out2)])
            self._update_diagnose()
            record["output_area"] = [row]
        else:
            self.diagnose_out.clear_output()
            with self.diagnose_out:
                display(self.data_grid)

    def _show_progress(self, position, total):
        self._show_step("diagnose", position, total, unit="feature")

    def _update_diagnose(self):
        """Slice every feature, list the ten weakest segments and draw the first."""
        split = self.data_select.v_model
        specs = self.param_dict["diagnose"]
        kind = specs["weakness_type"]["output"].lower()
        if split == "train" and kind == "overfit":
            alert = v.Alert(type="error", dense=True, dismissible=True, children=[OVERFIT_ON_TRAIN])
            self.diagnose_out.clear_output()
            with self.diagnose_out:
                display(alert)
            self.diagnose_out2.clear_output()
            return
        analysis = self.segmented_analysis
        analysis.slicing_diagnose(compared_models=self.compared_model, dataset=split,
                                  method=specs["slice_method"]["output"].lower(), features=None,
                                  bins=specs["n_bins"]["output"], metric=kind,
                                  performance_metric=specs["metric"]["output"],
                                  progress=self._show_progress if self.compared_model else None)
        table = analysis.result.table
        shown = _rounded(table.head(N_ROWS))
        self.data_grid = VantorRowSelectableTable(headers=[str(name) for name in shown.columns],
                                                  desserts=frame_rows(shown), selected_idx=0)

        def show_related(data):
            self.data_grid.selected_idx = data
            row = analysis.result.table.iloc[data]
            feature, segment_id = row["Feature"], analysis.result.table.index[data]
            size = (self.flex_width(cols=2), self.flex_height(cols=2))
            if not self.compared_model:
                result = analysis.plot_marginal(feature=feature, segment_id=segment_id, figsize=size)
            else:
                result = analysis.plot_compare_marginal(feature=feature, segment_id=int(segment_id), figsize=size)
            self.switch_dict["diagnose"]["latest_result"] = result
            self.diagnose_out2.clear_output()
            with self.diagnose_out2:
                lumeplot_plot(result.options)

        self.show_related = show_related
        self.data_grid.on_click(show_related)
        self.diagnose_out.clear_output()
        with self.diagnose_out:
            display(self.data_grid)
        if len(table) == 0:
            # No segment: headers without rows, an empty chart card, the latest result kept.
            self.diagnose_out2.clear_output()
            return
        show_related(0)

    # -- showing --------------------------------------------------------------------------------
    def show_panel(self):
        """Get the whole weakness slicing panel"""
        button = register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)
        navigator_list = self.navigator(
            title="Model Weakness",
            select_list=[self.dataset_select, self.data_select, self.target_model_select, self.model_select],
            custom_widgets=[custom_widgets_container([button])])
        self.panel_template(navigator_list)
        self.initialize_panel()

        def connect_data(widget, event, data):
            self.initialize_panel()

        def choose_target():
            self.model_select.v_models = []
            choose()

        def connet_target_model(widget, event, data):
            self.target_model_select.v_model = data
            self.acting(choose_target)

        def choose():
            offered = self._offered_models(self.model_select)
            self.model_select.items = offered
            self.model_select.v_models = [name for name in (self.model_select.v_models or []) if name in offered]
            self.models = [self._load(name) for name in self.model_select.v_models]
            if self.target_model_select.v_model is not None:
                self._load_target()
                target = self.target_model.name
                self.compared_model = [model for model in self.models if model.name != target]
            else:
                self.compared_model = []
            errors = self.get_loading_error()
            if errors:
                self._output_slot().children = errors
                return
            self.initialize_panel()

        def connect_model(widget, event, data):
            self.model_select.v_models = list(data or [])
            self.acting(choose)

        self._reselect = choose

        def connect_dataset(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is not None:
                self.load_experiment_data(name=name)
            metrics = metric_list(self.ds.task_type)
            spec = self.param_dict["diagnose"]["metric"]
            spec["info"] = metrics
            spec["default"] = metrics[0]
            self.sort_out_param()
            self.refresh_setting_widgets("diagnose")
            self.get_model_select(relate_data=name)
            self.target_model_select.v_model = None
            self.target_model_select.items = self.model_list
            self.target_model_select.v_model = self.default_model()
            self.model_select.v_models = self._offered_models(self.model_select)[:2]
            connect_model(None, None, self.model_select.v_models)

        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        self.target_model_select.on_event("change", connet_target_model)
        return self.whole_panel
