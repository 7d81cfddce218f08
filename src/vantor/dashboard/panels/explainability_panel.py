"""`ExplainabilityPanel`: which features drive one registered model (tab "Global") and why it
predicts one sample as it does (tab "Local"), by the model's own interpretation or by
model-agnostic explainers; a mixture of experts gains an expert selector in both tabs."""

import copy
import time
from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
from IPython.display import display
from lumeplot import Figure
from lumeplot.render.local_server.utils import get_resource
from lumeplot.render.utils import lumeplot_plot

from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import custom_widgets_container, register_btn_popup
from vantor.dashboard.utils.explainability import DECISION_TREES, MIXTURES, NO_PROFILE, Explainability
from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite
from vantor.utils.results import ValidationResult

INHERENT = "Inherent Interpretability"
# The height a tree chart gives each node of its most crowded level.
_TREE_NODE_PX = 150
POST_HOC = "Post-hoc Explainability"
_METHODS = [INHERENT, POST_HOC]


# The text of a tree chart's node labels in the panel's card: the chart's own 9 px reads about
# 6 px high in a card of a 1366 px screen.
_TREE_LABEL = {"fontSize": 12, "lineHeight": 15}


def _readable_tree_labels(options):
    """Give every tree series of `options` node labels of `_TREE_LABEL`'s size."""
    for series in options.get("series", []):
        if series.get("type") == "tree":
            series["label"] = dict(series.get("label") or {}, **_TREE_LABEL)


def _method_spec():
    return {"default": INHERENT, "type": str, "info": list(_METHODS), "label": "Method",
            "control": {"model_idx": [INHERENT]}}


def default_specs():
    """The settings of both tabs when the caller gives none."""
    return {
        "global": {"method": _method_spec()},
        "local": {"method": _method_spec(),
                  "sample_idx": {"default": "0", "type": int, "info": {"step": 1, "min": 0, "max": 10000},
                                 "label": "Sample Index"}},
    }


def _class_name(model):
    return "" if model is None else type(model).__name__


def _error_alert(message):
    alert = v.Alert(class_="mx-4 py-2", type="error", dense=True, dismissible=True, children=[message])
    return v.Col(class_="d-flex pt-2 pb-0", cols="12", sm="12", children=[alert])


class ExplainabilityPanel(BasePanel):
    """Panel for model explainability"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        related = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=related, multiple_select=False)
        if param_dict is None:
            self.param_dict = default_specs()
            self.sort_out_param()
        self.switch_dict = {
            "global": {"panel_func": self._global_panel, "update_func": self._update_global,
                       "icon": "mdi-table-column", "display_name": "Global", "output_area": [],
                       "latest_result": None},
            "local": {"panel_func": self._local_panel, "update_func": self._update_local,
                      "icon": "mdi-table-row", "display_name": "Local", "output_area": [],
                      "latest_result": None},
        }
        self.global_out, self.global_out2 = widgets.Output(), widgets.Output()
        self.local_out, self.local_out2 = widgets.Output(), widgets.Output()
        self.global_output_widgets = v.Row(children=[])
        self.local_output_widgets = v.Row(children=[])
        self.ts = None
        self.explainability_obj = Explainability(TestSuite(dataset=self.ds, model=self.model),
                                                 model_name=_class_name(self.model))
        self.event_id = ""
        self._cards = {}

    def _card(self, output, lg=6):
        """`display_card(output, lg)`, the one shown before while the screen's sizes that shape it
        stay as they were: an update shows its charts in the cards it showed them in."""
        sizes = (self.flex_height(with_padding=True), self.screen_width, self.padding_y_cols1, self.padding_y_cols2)
        key = (id(output), lg)
        held = self._cards.get(key)
        if held is None or held[0] != sizes:
            held = self._cards[key] = (sizes, self.display_card(output, lg=lg))
        return held[1]

    # -- tab builders ---------------------------------------------------------------------------
    def _global_panel(self):
        record = self.switch_dict["global"]
        if not record["output_area"]:
            record["output_area"] = [self.global_output_widgets]
            self._update_global()

    def _local_panel(self):
        record = self.switch_dict["local"]
        if not record["output_area"]:
            record["output_area"] = [self.local_output_widgets]
            self._update_local()

    # -- expert selector ------------------------------------------------------------------------
    def _moe_params_update(self):
        """Add (or reset to "0") the expert selector of both tabs for a mixture of experts, and
        remove it for any other model."""
        specs = self.param_dict
        specs["global"]["method"]["default"] = specs["global"]["method"]["output"]
        specs["local"]["method"]["default"] = specs["local"]["method"]["output"]
        specs["local"]["sample_idx"]["default"] = str(specs["local"]["sample_idx"]["output"])
        if _class_name(self.model) in MIXTURES:
            n = self.model.get_params()["n_clusters"]
            for tab in ("global", "local"):
                specs[tab]["model_idx"] = {"default": "0", "type": int, "info": [str(i) for i in range(n)],
                                           "disabled": specs[tab]["method"]["output"] != INHERENT}
            self.sort_out_param()
            self.refresh_setting_widgets("global")
            self.refresh_setting_widgets("local")
            return
        for tab in ("global", "local"):
            if "model_idx" in specs[tab]:
                del specs[tab]["model_idx"]
                self.refresh_setting_widgets(tab)

    def _expert_index(self, tab):
        spec = self.param_dict[tab].get("model_idx")
        return 0 if spec is None else int(spec["output"])

    def _inputs(self, tab, split):
        """The inputs a tab's result was made from: the split, the method and, for the model's
        own interpretation of a mixture of experts, the expert."""
        method = self.param_dict[tab]["method"]["output"]
        inputs = {"dataset": split, "method": method}
        if method == INHERENT and "model_idx" in self.param_dict[tab]:
            inputs["model_idx"] = self._expert_index(tab)
        return inputs

    def _names(self):
        ts = self.explainability_obj.ts
        return ts.get_dataset().name, ts.get_model().name

    # -- global tab -----------------------------------------------------------------------------
    def _placeholder(self, link_id, width, height):
        placeholder_width = width if isinstance(width, str) else width / 100
        Figure(chart_id=link_id, figsize=(placeholder_width, height / 100)).show()

    def _update_global(self):
        """Importance chart with clickable bars and the effect chart of the top feature."""
        split = self.data_select.v_model
        width, height = self.flex_width(cols=2), self.flex_height(cols=2)
        method = self.param_dict["global"]["method"]["output"]
        obj = self.explainability_obj
        if method == INHERENT:
            model_idx = self._expert_index("global")
            link_id = "interpret_effect" + str(time.time())
            try:
                options = obj.interpret_global_fi(link_id=link_id, dataset=split, model_idx=model_idx,
                                                  figsize=(height, height)).options
            except Exception as error:
                self.global_output_widgets.children = [_error_alert(str(error))]
                return
            if _class_name(self.model) in DECISION_TREES:
                options["figsize"] = {"width": self.flex_width(), "height": self._tree_height(options)}
                _readable_tree_labels(options)
                self.global_out2.clear_output()
                self.global_output_widgets.children = [self._card(self.global_out, lg=12)]
                self.global_out.clear_output()
                with self.global_out:
                    lumeplot_plot(options)
                data, model = self._names()
                self.switch_dict["global"]["latest_result"] = ValidationResult(
                    key="explain_global", data=data, model=model, inputs=self._inputs("global", split),
                    options={"result1": options, "result2": None})
                return
            self.event_id = options["event"]["event_id"]
            feature = options["series"][0]["x_value"][-1]
            options2 = obj.interpret_global_effect(chart_id=link_id, model_idx=model_idx, dataset=split,
                                                   defalut_feature=feature, figsize=(width, height)).options
        else:
            link_id = "explain_effect" + str(time.time())
            options = obj.explain_global_fi(link_id=link_id, dataset=split, figsize=(width, height)).options
            self.event_id = options["event"]["event_id"]
            feature = options["series"][0]["x_value"][-1]
            options2 = obj.explain_gloabl_effect(default_feature=feature, chart_id=link_id, dataset=split,
                                                 figsize=(width, height)).options
        self.global_out2.clear_output()
        with self.global_out2:
            if options2 is None:
                display(NO_PROFILE)
            else:
                self._placeholder(link_id, width, height)
                lumeplot_plot(options2)
        self.global_output_widgets.children = [self._card(self.global_out),
                                               self._card(self.global_out2)]
        self.global_out.clear_output()
        with self.global_out:
            lumeplot_plot(options)
        # The stored trees: no ids of the page, no highlight (the screen keeps both).
        if options2 is not None:
            options2["chart_id"] = None
            options2["link_id"] = None
        options["series"][0]["data"][-1]["itemStyle"]["color"] = "#1f77b4"
        data, model = self._names()
        self.switch_dict["global"]["latest_result"] = ValidationResult(
            key="explain_global", data=data, model=model, inputs=dict(self._inputs("global", split), feature=feature),
            options={"result1": options, "result2": options2})

    def _tree_height(self, options):
        """A tree chart's height: the card's, or more, so that the node labels of the most
        crowded level the chart first shows stand apart (each label has four lines)."""
        crowded = 1
        for series in options.get("series", []):
            level = list(series.get("data", []))
            for _ in range(int(series.get("initialTreeDepth", 2))):
                level = [child for node in level for child in node.get("children", [])] or level
            crowded = max(crowded, len(level) * len(options.get("series", [])))
        return max(self.flex_height(), _TREE_NODE_PX * crowded)

    # -- local tab ------------------------------------------------------------------------------
    def _update_local(self):
        """Two explanations of the chosen sample."""
        split = self.data_select.v_model
        width, height = self.flex_width(cols=2), self.flex_height(cols=2)
        index = self.param_dict["local"]["sample_idx"]["output"]
        rows = len(self.ds.get_X_y_data(split)[0])
        if not 0 <= index < rows:
            # a negative index would silently explain a row counted from the end
            raise ValueError(f'Sample Index must be from 0 to {rows - 1} (the rows of "{split}"); got {index}')
        method = self.param_dict["local"]["method"]["output"]
        obj = self.explainability_obj
        if method == INHERENT:
            try:
                model_idx = self._expert_index("local")
                options = obj.interpret_local_fi(dataset=split, model_idx=model_idx, sample_idx=index,
                                                 figsize=(width, height)).options
                second = obj.interpret_local_ei(dataset=split, model_idx=model_idx, sample_idx=index,
                                                figsize=(width, height))
                options2 = None if second is None else second.options
            except Exception as error:
                self.local_output_widgets.children = [_error_alert(str(error))]
                return
            if _class_name(self.model) in DECISION_TREES:
                options["figsize"] = {"width": self.flex_width(), "height": self._tree_height(options)}
                _readable_tree_labels(options)
                self.local_output_widgets.children = [self._card(self.local_out, lg=12)]
            else:
                self.local_output_widgets.children = [self._card(self.local_out),
                                                      self._card(self.local_out2)]
        else:
            options = obj.explain_local_lime(dataset=split, sample_idx=index, figsize=(width, height)).options
            options2 = obj.explain_local_shap(dataset=split, sample_idx=index, figsize=(width, height)).options
            self.local_output_widgets.children = [self._card(self.local_out),
                                                  self._card(self.local_out2)]
        self.local_out.clear_output()
        with self.local_out:
            lumeplot_plot(options)
        self.local_out2.clear_output()
        if options2 is not None:
            with self.local_out2:
                lumeplot_plot(options2)
        data, model = self._names()
        self.switch_dict["local"]["latest_result"] = ValidationResult(
            key="explain_local", data=data, model=model,
            inputs=dict(self._inputs("local", split), sample_idx=index),
            options={"result1": options, "result2": options2})

    # -- registration ---------------------------------------------------------------------------
    def register_test(self):
        """Fold the last clicked feature's effect chart into the Global result, then register
        both tabs' latest results."""
        record = self.switch_dict["global"]
        new = copy.deepcopy(record["latest_result"])
        if self.event_id and new is not None:
            click = get_resource(self.event_id)
            split = self.data_select.v_model
            size = (self.flex_width(cols=2), self.flex_height(cols=2))
            if "selected" in click:
                feature = click["selected"]
                if self.param_dict["global"]["method"]["output"] == POST_HOC:
                    chart2 = self.explainability_obj.explain_gloabl_effect(
                        default_feature=feature, chart_id=None, dataset=split, figsize=size).options
                else:
                    chart2 = self.explainability_obj.interpret_global_effect(
                        chart_id=None, dataset=split, defalut_feature=feature,
                        model_idx=self._expert_index("global"), figsize=size).options
                new.inputs["feature"] = feature
            else:
                chart2 = new.options["result2"]
            new.options = {"result1": record["latest_result"].options["result1"], "result2": chart2}
            record["latest_result"] = new
        self.register_test_general()

    # -- showing --------------------------------------------------------------------------------
    def show_panel(self):
        """Get the whole explainability panel"""
        button = register_btn_popup(experiment=self.experiment.name, register_func=self.register_test)
        navigator_list = self.navigator(title="Model Explainability", tab_area=True,
                                        select_list=[self.dataset_select, self.data_select, self.model_select],
                                        custom_widgets=[custom_widgets_container([button])])
        self.panel_template(navigator_list)
        self._moe_params_update()
        self.initialize_panel()

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is not None:
                self.load_experiment_data(name=name)
            self.sort_out_param()
            # The boxes must show the values now in force, not the ones left before the reset.
            self.refresh_setting_widgets("global")
            self.refresh_setting_widgets("local")
            self.get_model_select(relate_data=name, multiple_select=False)
            connect_model(None, None, self.model_select.v_model)

        def connect_data(widget, event, data):
            connect_model(None, None, self.model_select.v_model)

        def choose():
            data = self.model_select.v_model
            if data:
                self.model = self._load_model(data)
            self._moe_params_update()
            errors = self.get_loading_error(model_selected=[data])
            if not errors:
                self.ts = TestSuite(self.ds, model=self.model)
                self.explainability_obj = Explainability(self.ts, model_name=_class_name(self.model))
                self.initialize_panel()
            else:
                self._output_slot().children = errors

        def connect_model(widget, event, data):
            self.model_select.v_model = data
            self.acting(choose)

        self._reselect = choose
        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel
