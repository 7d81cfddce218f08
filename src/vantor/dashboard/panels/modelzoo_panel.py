"""The model training panel: a form per model family, training into the panel's zoo, the table
of trained models and the registration of the chosen ones."""

import ipyvue
import ipyvuetify as v

from vantor.dashboard.custom_widgets import VantorRegisteredTable, VantorRegisterTable
from vantor.dashboard.panels.base import BasePanel, error_message, typed_setting
from vantor.dashboard.panels.component import ConfirmDialog, custom_snackbar, follow_input, get_param_widget
from vantor.dashboard.panels.config import MODEL_NAME_GENERAL, build_model
from vantor.dashboard.panels.model_views import (
    RegisteredViews,
    class_name,
    family_select,
    inverse_names,
    model_catalogue,
    task_of,
    ordered_by_metric,
    parameter_view,
    rounded_rows,
)
from vantor.utils.registry import check_registry_name

_FEATURE_INPUTS = ("VtElasticNet", "VtLogisticRegression", "VtGAMINetRegressor", "VtGAMINetClassifier")
_MONOTONE_TUPLE = ("VtXGBRegressor", "VtXGBClassifier", "VtLGBMRegressor", "VtLGBMClassifier", "VtMoERegressor",
                   "VtMoEClassifier")
_SPACE_MESSAGE = "There can not be space in model name"
_TRAINED_TAKEN = ('"{name}" names a model trained here already. Training replaces it with this fit, and '
                  "its row then shows and registers the new one; to keep both, cancel and choose a new name.")
_REGISTERED_ALREADY = ('Nothing new to register: this fit of "{name}" is registered already (version '
                       "{version}). Train it again to register a new version.")
_TRAINED_COLUMNS = {
    "test MSE": ["index", "start_time", "Duration", "train MSE", "test MSE", "train MAE", "test MAE"],
    "test AUC": ["index", "start_time", "Duration", "train AUC", "test AUC", "train ACC", "test ACC"],
}


def _title(text):
    return ipyvue.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px", children=[text])


def error_alert(message, class_="my-0"):
    return v.Alert(class_=class_, type="error", dense=True, dismissible=True, children=[message])


class ModelZooPanel(RegisteredViews, BasePanel):
    """Panel for training and registering models"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        BasePanel.__init__(self, experiment=experiment, data_select_disable=data_select_disable,
                           param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self._panel_zoo()
        self.inverse_name_dict = inverse_names()
        self.model_type_select = family_select()
        info = self.dataset_info()
        self.model_type = self.inverse_name_dict[self.model_type_select.v_model]
        self.model_obj = class_name(self.model_type, info["task_type"])
        self.model_name = MODEL_NAME_GENERAL[self.model_type]
        if param_dict is None:
            self.param_dict = {"train": {}}
            self.sort_out_param()
        self.switch_dict = {"train": {"display_name": "Training", "icon": "mdi-application",
                                      "panel_func": self._train_panel, "update_func": None, "output_area": [],
                                      "latest_result": None}}
        # The panel's own copy: another panel's data set must not change the features offered here.
        self.model_param_dict = model_catalogue(info["feature_names"])
        # The Train click reads it: its value follows every keystroke (see `follow_input`).
        self.name_wid = follow_input(v.TextField(label="Model Name", class_="ml-3 mr-3", v_model=self.model_name,
                                                 required=True, hide_details=True, dense=True, outlined=True))
        self.leaderboard_out = VantorRegisteredTable(style_="width: 100%")
        self.leaderboard_out.on_click(self.delete_model)
        self.confirm = ConfirmDialog()
        self.snackbar = None
        self.register_card = None
        # Registered name -> (the trained model object registered last, the version it made).
        self._registered_fits = {}

    # -- parameter form -------------------------------------------------------------------------
    def _update_model_params(self):
        """One widget per setting of the current class (kept in `initial_params`), each in a column."""
        self.initial_params = []
        for spec in self.model_param_dict[self.model_obj].values():
            default = list(spec["default"]) if isinstance(spec["default"], list) else spec["default"]
            self.initial_params.append(get_param_widget(label=spec["label"], default=default, type=spec["type"],
                                                        info=spec["info"], hide_details=True, class_="my-2"))
        return [v.Col(class_="d-flex py-0", cols="12", sm="4", children=[widget]) for widget in self.initial_params]

    def _train_panel(self):
        record = self.switch_dict["train"]
        if record["output_area"]:
            return
        model_train_progress = v.ProgressLinear(indeterminate=True, style_="width: 80%; margin: 20px")
        model_train_progress.hide()
        self.running_text = ipyvue.Html(tag="div", class_="text-subtitle1 ml-4", children=[])
        train_btn = v.Btn(color="primary", class_="my-6 ml-3 mr-3", style_="width: 100%", children=["Train"])
        row_widgets = self._update_model_params()
        table_out = VantorRegisterTable(style_="width: 100%")
        parameter_card = v.Card(class_="my-1 px-4 pt-4", children=[
            _title("Model Parameters"), v.Row(align="center", children=row_widgets)])
        trained_card = v.Card(class_="my-2 px-4 pt-4", children=[
            _title("Trained Model Leaderboard"), v.Row(align="center", children=[table_out])])
        self.register_card = v.Card(class_="mb-2 px-4 pt-4 mt-4", children=[
            _title("Registered Model Leaderboard"), v.Row(align="center", children=[self.leaderboard_out])])
        column = dict(class_="d-flex pt-2 pb-0", cols="12", sm="3")
        row_widgets_whole = [
            parameter_card,
            v.Row(align="center", children=[v.Col(children=[self.name_wid], **column),
                                            v.Col(children=[train_btn], **column)]),
            v.Row(align="center", children=[self.running_text, model_train_progress]),
            trained_card,
            self.register_card,
            v.Row(align="center", children=[self.confirm.dialog]),
        ]
        trained_card.hide()
        self._refresh_registered()
        if self.leaderboard_out.desserts:
            self.register_card.show()
        else:
            self.register_card.hide()

        def fit(name, params):
            self.running_text.children = [f"Running: training {self.model_name} ({name})..."]
            model_train_progress.show()
            try:
                # No second click, no other family and no setting change until this fit ends.
                with self.busy(train_btn, self.name_wid, *self.initial_params):
                    self._train(name, params, table_out, trained_card)
            except Exception as error:  # shown beside the name alerts; the notebook shows no widget errors
                self._drawer_alert(error_message(error))
            finally:
                model_train_progress.hide()
                self.running_text.children = []

        def train_model(widget, event, data):
            self._clear_drawer_alerts()
            try:
                prepared = self._prepare_fit()
            except Exception as error:
                self._drawer_alert(error_message(error))
                return
            if prepared is None:
                return
            name, params = prepared
            if name not in self.model_zoo.list_model_names():
                fit(name, params)
                return
            # A name trained before is replaced only when the user says so: its row then shows,
            # and its register icon registers, the new fit.
            self.confirm.ask("Replace the trained model?", _TRAINED_TAKEN.format(name=name),
                             lambda: fit(name, params), confirm="Replace")

        def register_now(name):
            self._clear_drawer_alerts()
            table_out.disable_click = True
            self.running_text.children = [f'Running: registering "{name}"...']
            model_train_progress.show()
            try:
                self.register_card.show()
                fitted = self.model_zoo.get_model(name)
                # Every open panel of the experiment, this one too, shows the new version now.
                self.experiment.register_model(name=name, modelzoo=self.model_zoo)
                self.follow_store()
                self._registered_fits[name] = (fitted, self._related_versions(check_experiment=False).get(name))
                self.snackbar.v_model = True
            except Exception as error:
                self._drawer_alert(error_message(error))
            finally:
                model_train_progress.hide()
                self.running_text.children = []
                table_out.disable_click = False

        def register_model(data):
            name = data[0]
            taken = self._related_versions(check_experiment=False)
            fit, version = self._registered_fits.get(name, (None, None))
            if fit is not None and fit is self.model_zoo.get_model(name) and taken.get(name) == version:
                # The same fit again: a new version would only copy the one the store holds.
                self._clear_drawer_alerts()
                self._drawer_alert(_REGISTERED_ALREADY.format(name=name, version=version), kind="info")
                return
            if name not in taken:
                register_now(name)
                return
            # One registered name numbers the versions of every data set in one sequence.
            listed = self.model_zoo.list_registered_models(name)
            numbers = [int(number) for entry, number in zip(listed["Name"], listed["Version"]) if entry == name]
            following = max(numbers + [taken[name]]) + 1
            self.confirm.ask(
                "Replace the registered model?",
                f'"{name}" is registered already (version {taken[name]}). Registering this model makes '
                f"it version {following}, which every open panel then uses.",
                lambda: register_now(name), confirm="Register")

        table_out.on_click(register_model)
        train_btn.on_event("click", train_model)
        self.train_model, self.register_model = train_model, register_model
        record["output_area"] = row_widgets_whole

    def _alert_block(self):
        return self._drawer_children()[-2]

    def _clear_drawer_alerts(self):
        """Take down the alerts and the note of earlier clicks: only the latest outcome is shown."""
        if self.snackbar is not None:
            self.snackbar.v_model = False
        block = self._alert_block()
        block.children = [child for child in block.children if not isinstance(child, v.Alert)]

    def _drawer_alert(self, message, kind="error"):
        block = self._alert_block()
        alert = error_alert(message)
        alert.type = kind
        block.children = list(block.children) + [alert]

    def _prepare_fit(self):
        """The name and the constructor arguments of the next fit, read from the form; None when
        the name is refused with an alert (a setting or name it cannot take raises)."""
        typed = self.name_wid.v_model if self.name_wid.v_model is not None else ""
        if " " in typed:
            self._drawer_alert(_SPACE_MESSAGE)
            return None
        # The name it will be registered under: refused now rather than after the fit.
        check_registry_name(typed, "Model Name")
        return typed, self._render_params()

    def _train(self, name, params, table_out, trained_card):
        self.model = build_model(self.model_obj, **params)
        self.model_zoo.add_model(self.model, name=name, replace=True)
        self.model_zoo.train(name)
        table = self.model_zoo.leaderboard()
        table = table.reset_index(names="index")
        metric = "test MSE" if "test MSE" in table.columns else "test AUC"
        cols = _TRAINED_COLUMNS[metric]
        table = table[cols].copy()
        for name in cols[2:]:
            table[name] = table[name].astype(float).round(4)
        table = ordered_by_metric(table, metric, ascending=metric == "test MSE")
        table.columns = ["Model", "Start Time"] + cols[2:]
        table_out.desserts = rounded_rows(table)
        table_out.headers = list(table.columns)
        table_out.item_to_edit = self._get_trained_model_params()
        trained_card.show()

    def _show_registered(self):
        self._refresh_registered()
        if self.leaderboard_out.desserts:
            self.register_card.show()
        else:
            self.register_card.hide()

    def _refresh_registered(self):
        table = self._get_registered_leaderboard()
        self.leaderboard_out.desserts = rounded_rows(table)
        self.leaderboard_out.headers = [str(column) for column in table.columns]
        self.leaderboard_out.item_to_edit = self._get_registered_model_params()

    def delete_model(self, data):
        """Ask, then delete the clicked registered model's versions of the loaded data set."""
        name, dataset = data[0], self.ds.name
        self.confirm.ask("Delete the registered model?",
                         f'Every version of "{name}" registered on "{dataset}" is deleted.',
                         lambda: self._delete_now(name), confirm="Delete")

    def _delete_now(self, name):
        self._clear_drawer_alerts()  # a registration note may be about the model deleted now
        self._registered_fits.pop(name, None)
        self.experiment.delete_model(name=name, dataset=self.ds.name)
        self.follow_store()
        if not self.leaderboard_out.desserts and self.register_card is not None:
            self.register_card.hide()

    def _render_params(self):
        """The constructor arguments of the current class, read from the form."""
        changed_params = {}
        if self.model_obj in _FEATURE_INPUTS:
            changed_params["feature_names"] = self.ds.feature_names
            changed_params["feature_types"] = self.ds.feature_types
        specs = self.model_param_dict[self.model_obj]
        for position, (key, spec) in enumerate(specs.items()):
            value = self.initial_params[position].v_model
            if spec["type"] is list:
                if self.model_obj in _MONOTONE_TUPLE:
                    increasing = set(self.initial_params[-2].v_model or [])
                    decreasing = set(self.initial_params[-1].v_model or [])
                    changed_params["monotone_constraints"] = tuple(
                        1 if name in increasing else -1 if name in decreasing else 0
                        for name in self.ds.feature_names)
                else:
                    changed_params[key] = list(value or [])
            elif value == "None":
                changed_params[key] = None
            else:
                changed_params[key] = typed_setting(spec, value)
        if self.model_type == "catboost":
            changed_params["silent"] = True
        if self.model_type == "lgbm":
            changed_params["verbose"] = -1
        return changed_params

    def _get_trained_model_params(self):
        """Zoo model name -> parameter view, for every model the zoo holds."""
        return {name: parameter_view(self.model_zoo.get_model(name), self.model_param_dict)
                for name in self.model_zoo.models}

    def _get_trained_leaderboard(self):
        """The leaderboard of the zoo's registered models for the loaded data set."""
        return self._leaderboard_of_versions(self._related_records(check_experiment=False))

    def change_model_type(self, widget, event, data):
        """Switch to the family named `data` and rebuild the form from its defaults."""
        self.model = None
        self.model_type = self.inverse_name_dict[data]
        self.model_obj = class_name(self.model_type, task_of(self.ds))
        self.model_name = MODEL_NAME_GENERAL[self.model_type]
        output_area = self.switch_dict["train"]["output_area"]
        if output_area:  # the loading alerts stand in for the tab: there is no form to rebuild
            output_area[0].children[1].children = self._update_model_params()
        self.name_wid.v_model = self.model_name

    def show_panel(self):
        """Get whole model panel"""
        navigator_list = self.navigator(title="Model Training",
                                        select_list=[self.dataset_select, self.model_type_select])
        self.panel_template(navigator_list)
        self.initialize_panel()
        self.snackbar = custom_snackbar("Model Registered")
        self._after_initialize()
        self.dataset_select.on_event("change", self._connect_data_handler())
        self.model_type_select.on_event("change", self.change_model_type)
        return self.whole_panel

    def _after_initialize(self):
        # Showing a tab empties the settings block that holds the snackbar: put it back.
        block = self._alert_block()
        if self.snackbar is not None and self.snackbar not in block.children:
            block.children = list(block.children) + [self.snackbar]
