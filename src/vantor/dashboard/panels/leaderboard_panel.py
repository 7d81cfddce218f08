"""The model leaderboard panel: the registered models of the loaded data set, ranked, with their
parameters and a delete icon each."""

import ipyvue
import ipyvuetify as v

from vantor.dashboard.custom_widgets import VantorRegisteredDataTable
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import ConfirmDialog
from vantor.dashboard.panels.model_views import RegisteredViews, model_catalogue, rounded_records

# "Parameters", as the training panel's tables and the registry name the column of the button
# that opens a model's parameter table.
_ACTION_HEADERS = [{"text": "Parameters", "value": "param"}, {"text": "Delete", "value": "delete"}]


class ModelLeaderboardPanel(RegisteredViews, BasePanel):
    """Panel for registered models leaderboard"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        BasePanel.__init__(self, experiment=experiment, data_select_disable=data_select_disable,
                           param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self._panel_zoo()
        info = self.dataset_info()
        if param_dict is None:
            self.param_dict = {"leaderboard": {}}
            self.sort_out_param()
        self.switch_dict = {"leaderboard": {"display_name": "Training", "panel_func": self._leaderboard_panel,
                                            "update_func": None, "icon": "mdi-application", "output_area": [],
                                            "latest_result": None}}
        self.model_param_dict = model_catalogue(info["feature_names"])
        self.register_card = None
        self.leaderboard_out = VantorRegisteredDataTable(style_="width: 100%")

        self.confirm = ConfirmDialog()

        def delete_now(name):
            self.experiment.delete_model(name=name, dataset=self.ds.name)
            self.follow_store()

        def delete_model(data):
            name, dataset = data["Model"], self.ds.name
            self.confirm.ask("Delete the registered model?",
                             f'Every version of "{name}" registered on "{dataset}" is deleted.',
                             lambda: delete_now(name), confirm="Delete")

        self.delete_model = delete_model
        self.leaderboard_out.on_click(delete_model)

    def _leaderboard_panel(self):
        record = self.switch_dict["leaderboard"]
        if record["output_area"]:
            return
        self.register_card = v.Card(class_="px-4 pt-4 my-1", children=[
            ipyvue.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px",
                        children=["Registered Model Leaderboard"]),
            v.Row(align="center", children=[self.leaderboard_out]),
        ])
        widgets = [self.register_card, v.Row(align="center", children=[self.confirm.dialog])]
        self._refresh_table()
        record["output_area"] = widgets

    def _show_registered(self):
        self._refresh_table()

    def _refresh_table(self):
        table = self._get_registered_leaderboard()
        self.leaderboard_out.items = rounded_records(table)
        self.leaderboard_out.headers = [{"text": str(c), "value": str(c)} for c in table.columns] + [
            dict(header) for header in _ACTION_HEADERS]
        self.leaderboard_out.item_to_edit = self._get_registered_model_params()

    def show_panel(self):
        """Get whole model panel"""
        navigator_list = self.navigator(title="Model Leaderboard", select_list=[self.dataset_select])
        self.panel_template(navigator_list)
        self.initialize_panel()

        def connect_data(widget, event, data):
            self._rebind_data(data)
            self.initialize_panel()

        self.connect_data = connect_data
        self.dataset_select.on_event("change", connect_data)
        return self.whole_panel
