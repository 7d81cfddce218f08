"""`RegistryPanel`: the dashboard's browser of the tracking store.

Two tabs: "DataSet" uploads a CSV file as a registered data set (or as extra data of one) and
browses the registered data sets with their splits; "Experiment" browses the dashboard
experiments with their data, processing steps, models and registered tests. Both browsers are
`RegistryWidget`s whose handler attributes the pages below set.
"""

import ast
import csv
import copy
import io
import re

import ipyvuetify as v
import pandas as pd

from vantor.dashboard.custom_widgets import RegistryWidget, VantorFileInput
from vantor.dashboard.custom_widgets.registry import INDEX_PAGE
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.base import BasePanel, error_message
from vantor.dashboard.panels.component import ConfirmDialog, custom_snackbar, follow_input
from vantor.dashboard.panels.config import MODEL_PARAM_DICT
from vantor.dashboard.panels.utils import latest_versions_trained_on
from vantor.data.base import RESERVED_SPLITS
from vantor.data.local_dataset import LocalDataSet
from vantor.utils.constants import VANTOR_DATASET_TAG
from vantor.utils.helper import convert_timestamp_to_datetime
from vantor.utils.mlflow import get_mlflow_config, mlflow_home_path, store_client, store_writes

DEMO_DATASETS = ("Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit")
# What a delete icon's question says will go, by the clicked row.
_DATASET_DELETED = 'The registered data set "{Name}" is deleted, and the experiments that use it are reset.'
_SPLIT_DELETED = 'The extra data "{Name}" is deleted from the registered data set.'
_EXPERIMENT_DELETED = 'The experiment "{name}" is deleted.'
_MODEL_DELETED = 'Every version of the registered model "{Name}" of this data set is deleted.'
_TEST_DELETED = 'The registered test "{Name}" is deleted.'
HUB_TAGS = ("md_datasets", "raw_dataset", "models", "single_dataset")
_UNLINKED = ("{}", "")
_TAKEN_SPLIT = 'This name is registered before. Please check "Override" to register.'
_TAKEN_NAME = 'The register name is taken by a registered dataset: check "Override" to replace it, or choose another name'
_RESERVED_SPLIT = "This name is already in use."
_DEMO_KEPT = 'The demo data set "{name}" cannot be replaced: choose another name.'
_NOT_UTF8 = "This file is not UTF-8 text: save it as UTF-8 (CSV UTF-8) and upload it again."
_NOT_CSV = "This file is not a well-formed CSV file: {detail}."
_NO_DATA = "This file holds no data."


def _crumb(text, disabled):
    return {"text": text, "disabled": disabled, "href": text}


def _all_crumb():
    return {"text": "All", "disabled": False, "href": "all"}


def _first_header(text, value):
    return {"text": text, "align": "start", "sortable": False, "value": value}


def _headers(first, *rest):
    return [_first_header(*first)] + [{"text": text, "value": value} for text, value in rest]


DATASET_HEADERS = _headers(("Name", "Name"), ("Updated Time", "Updated Time"), ("Detail", "view_detail"),
                           ("Delete", "delete"))
SPLIT_HEADERS = _headers(("Data", "Name"), ("Sample Size", "sample_size"), ("Preview", "view_processing"),
                         ("Delete", "delete"))
INDEX_HEADERS = _headers(("Name", "name"), ("Last Update Time", "last_update_time"), ("DataSet", "dataset"),
                         ("Detail", "view_detail"), ("Processing", "view_processing"), ("Model", "view_model"),
                         ("Testsuite", "view_testsuite"), ("Delete", "delete"))
DETAIL_HEADERS = _headers(("Data", "Name"), ("Sample Size", "sample_size"))
PROCESSING_HEADERS = _headers(("Name", "name"), ("Type", "type"), ("Active", "active"),
                              ("Imputation", "imputation"), ("Binning", "binning"), ("Encoding", "encoding"),
                              ("Scaling", "scaling"), ("Target", "target_feature"),
                              ("Sample Weight", "sample_weight"))
MODEL_HEADERS = _headers(("Name", "Name"), ("Parameters", "view_model"), ("Delete", "delete"))
PARAMETER_HEADERS = [{"text": "Parameter", "value": "Parameter"}, {"text": "Value", "value": "Value"}]
TEST_HEADERS = _headers(("Name", "Name"), ("Update Time", "update_time"), ("DataSet", "dataset"),
                        ("Data Version", "data_version"), ("Model", "model"), ("Model Version", "model_version"),
                        ("Data", "data"), ("Delete", "delete"))


def _shown_version(version):
    """A listed version as the page shows it: empty where the result records none (made from a
    data set or model of no registered version, or registered before versions were recorded),
    one per model of a comparison."""
    if isinstance(version, (list, tuple)):
        return ", ".join(_shown_version(one) or "-" for one in version)
    return "" if version is None or (isinstance(version, float) and version != version) else str(version)


def _fill(browser, headers, items, **handlers):
    """Give a browser page its (copied) headers, its rows and the handlers it uses."""
    browser.headers = copy.deepcopy(headers)
    browser.items = items
    for key, handler in handlers.items():
        setattr(browser, "handle_" + key, handler)


class _Blank(dict):
    """A row for a question text: a key the row lacks reads as empty."""

    def __missing__(self, key):
        return ""


def _newest_tags(ds, name):
    """The tags of the newest registered version of data set `name`."""
    versions = ds.list_registered_data(name)
    versions = versions.assign(_order=versions["Version"].astype(int)).sort_values("_order", ascending=False)
    return versions.iloc[0]["Tags"]


def _processed_name(row):
    return row["dataset"] + "_md_" + row["name"]


def _unclosed_quote_line(text):
    """The line (from 1) where a quoted field opens that the text never closes, or None."""
    line, opened, at_start, quoted, position = 1, None, True, False, 0
    while position < len(text):
        char = text[position]
        if quoted:
            if char == '"':
                if text[position + 1:position + 2] == '"':
                    position += 1  # a doubled quote stands for one inside the field
                else:
                    quoted = False
        elif char == '"' and at_start:
            quoted, opened = True, line
        at_start = not quoted and char in ",\n\r"
        if char == "\n":
            line += 1
        position += 1
    return opened if quoted else None


def _in_lines(text, detail):
    """The parser's account of a malformed file, with the line its bad field starts on counted as
    an editor counts lines: the parser counts records from 0, and records of quoted line breaks."""
    if detail.startswith("EOF inside string"):
        line = _unclosed_quote_line(text)
        if line is not None:
            return f"a quoted field opened on line {line} is never closed"
    match = re.match(r"Expected (\d+) fields in line (\d+), saw (\d+)", detail)
    if match:
        expected, record, seen = (int(group) for group in match.groups())
        rows = csv.reader(io.StringIO(text))
        start = 1
        for number, row in enumerate(rows, start=1):
            if number == record:
                return f"Expected {expected} fields in line {start}, saw {seen}"
            start = rows.line_num + 1
    return detail


def _read_upload(content):
    """The frame of an uploaded CSV file's bytes, or a ValueError with a note for the user."""
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(_NOT_UTF8) from None
    try:
        frame = pd.read_csv(io.StringIO(text))
    except pd.errors.EmptyDataError:
        raise ValueError(_NO_DATA) from None
    except pd.errors.ParserError as error:
        detail = str(error).strip().splitlines()[-1]
        detail = detail.split("C error: ", 1)[-1].rstrip(".")
        raise ValueError(_NOT_CSV.format(detail=_in_lines(text, detail))) from None
    if frame.shape[0] == 0:
        raise ValueError(_NO_DATA)
    return frame


def _reset_experiments_on(panel, dataset_name):
    """Clear every dashboard experiment whose data set is `dataset_name`, saying so."""
    panel._get_experiments_()
    for row in panel.exps:
        # Told by the experiment's tags: only an experiment on the data set is opened.
        if row["dataset"] != dataset_name:
            continue
        experiment = Experiment(name=row["name"])
        tags = experiment.get_mlflow_experiment().tags
        if "raw_dataset" in tags and tags["raw_dataset"] == dataset_name:
            experiment.clear()
            print("Experiment " + experiment.name + " is reset because it is related to data " + dataset_name)


class RegistryPanel(BasePanel):
    """Panel for managing registry"""

    def __init__(self):
        experiment = Experiment(name=VANTOR_DATASET_TAG)
        BasePanel.__init__(self, experiment=experiment, panel_height=300)
        _, uri, _ = get_mlflow_config()
        # A client on the store's URI; the process-wide tracking URI stays the caller's.
        self.mlflow_client = store_client(uri)
        self.exp = None
        self.exp_dict = None
        self.all_dataset_list = []
        self.fs_list = []
        self.models = []
        self.exps = []
        self.dataset_name = None
        self.ds_name = None
        self.params = {}
        self.param_dict = {"datasets": {}, "experiments": {}}
        self.sort_out_param()
        self.switch_dict = {
            "datasets": {"display_name": "DataSet", "icon": "mdi-grid", "panel_func": self._datasets_panel,
                         "update_func": None, "output_area": [], "latest_result": None},
            "experiments": {"display_name": "Experiment", "icon": "mdi-test-tube",
                            "panel_func": self._experiments_panel, "update_func": None, "output_area": [],
                            "latest_result": None},
        }
        self.exp_registry_widget = RegistryWidget()
        self.ds_registry_widget = RegistryWidget()
        self.confirm = ConfirmDialog()
        self._index_page_()
        self._dataset_page_()

    def show_panel(self):
        """Get whole registry panel"""
        navigator_list = self.navigator(title="Registry Hub", tab_area=True, select_list=[])
        self.panel_template(navigator_list)

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        self.selected_item.on_event("change", switch_btn)
        return self.whole_panel

    def refresh_from_store(self):
        """List again what the store holds on the open tab's index page (registered or deleted
        on this page or another); a detail page stays as the user left it."""
        if self.whole_panel is None:
            return
        try:
            if self._current_tab_key() == "datasets":
                self._relist_datasets()
            elif self.switch_dict["experiments"]["output_area"] and self.exp_registry_widget.page == INDEX_PAGE:
                self._index_page_()
        except Exception as error:  # the page shows no widget errors: say it in the panel
            self.show_failure(error)

    def _relist_datasets(self):
        if not self.switch_dict["datasets"]["output_area"]:
            return
        if self.ds_registry_widget.page == INDEX_PAGE:
            self._dataset_page_()
        else:
            self._get_all_datasets()
        self.upload_widgets["parent_dataset_wid"].items = [row["Name"] for row in self.all_dataset_list]

    # -- data-set tab ---------------------------------------------------------------------------
    def _datasets_panel(self):
        record = self.switch_dict["datasets"]
        if record["output_area"]:
            self._relist_datasets()
            return
        self._get_all_datasets()
        register_btn = v.Btn(color="primary", class_="mt-3", style_="width: 100%", children=["Register"],
                             disabled=True)
        # The fields the Register click reads follow every edit (see `follow_input`).
        data_type_select = follow_input(v.Select(class_="my-2", required=True, dense=True, outlined=True,
                                                 hide_details=True, label="Data Type", items=["Main", "Extra"],
                                                 v_model="Main"))
        parents = [row["Name"] for row in self.all_dataset_list]
        parent_dataset_wid = follow_input(v.Select(class_="my-2", required=True, dense=True, outlined=True,
                                                   hide_details=True, label="Dataset", v_model=None, items=parents))
        register_name_wid = follow_input(v.TextField(label="Data Name", class_="", v_model="Dataset", required=True,
                                                     hide_details=True, dense=True, outlined=True))
        override = v.Checkbox(label="Override", hide_details=True, dense=True, v_model=False)
        file_input_wid = VantorFileInput(label="CSV File", style_="width: 100%", loading=False, hide_details=True,
                                         placeholder="Select a csv file", multiple=False)
        snackbar = custom_snackbar("Data Registered", absolute=True, left=False)
        # A refusal says what to change: like every note it stays until closed or the next click.
        error_snackbar = custom_snackbar(_TAKEN_SPLIT, color="error", absolute=True, left=False)

        def register_data(widget, event, data):
            ds = LocalDataSet()
            try:
                frame = _read_upload(file_input_wid.get_files()[0]["file_obj"].read())
                name = register_name_wid.v_model
                if data_type_select.v_model == "Main":
                    if name in DEMO_DATASETS:
                        raise ValueError(_DEMO_KEPT.format(name=name))
                    if not override.v_model and name in ds.list_registered_data()["Name"].tolist():
                        raise ValueError(_TAKEN_NAME)
                    ds.load_dataframe(frame)
                    ds.register(name=name, override=override.v_model)
                    _reset_experiments_on(self, name)
                else:
                    ds._load_registered_frames(parent_dataset_wid.v_model)
                    if name in RESERVED_SPLITS:
                        raise ValueError(_RESERVED_SPLIT)
                    if name in ds.get_data_list():
                        if not override.v_model:
                            raise ValueError(_TAKEN_SPLIT)
                        ds.delete_extra_data(name)
                    ds.set_raw_extra_data(data=frame, name=name)
                    ds.register(name=parent_dataset_wid.v_model, override=True)
                # Back to the list of data sets, whichever page of one was open.
                self.ds_registry_widget.page = "All"
                self._dataset_page_()
                error_snackbar.v_model = False
                snackbar.v_model = True
                parent_dataset_wid.items = [row["Name"] for row in self.all_dataset_list]
            except Exception as error:  # every failure is the user's to read in the note
                error_snackbar.children = [error_message(error)]
                snackbar.v_model = False
                error_snackbar.v_model = True

        register_btn.on_event("click", register_data)
        fix_widgets = [file_input_wid, data_type_select]
        row_widgets = v.Col(style_="padding: 10px 24px 20px 24px;", children=list(fix_widgets))

        def observe_data_load(widget, event, data):
            if data == "Main":
                register_name_wid.label = "Data Name"
                row_widgets.children = fix_widgets + [register_name_wid, override, register_btn]
            elif data == "Extra":
                register_name_wid.label = "Extra Data Name"
                row_widgets.children = fix_widgets + [parent_dataset_wid, register_name_wid, override,
                                                      register_btn]

        def observe_upload(widget, event, data):
            if not data:
                register_btn.disabled = True
                return
            register_name_wid.v_model = data[0]["name"][:-4]
            register_btn.disabled = False

        observe_data_load(None, None, "Main")
        data_type_select.on_event("change", observe_data_load)
        file_input_wid.on_event("change", observe_upload)
        opener = v.Btn(v_on="x.on", color="info", class_="my-1", dark=True, children=["Upload Data"])
        card = v.Card(children=[v.CardTitle(class_="headline gray lighten-2", primary_title=True,
                                            children=["Upload Data"]), row_widgets])
        popup_widget = v.Dialog(width="450px", v_model=False, children=[card, snackbar, error_snackbar],
                                v_slots=[{"name": "activator", "variable": "x", "children": opener}])
        # Kept for the notebook user and the tests: the form's widgets by the names handlers use.
        self.upload_widgets = {
            "file_input_wid": file_input_wid, "data_type_select": data_type_select,
            "parent_dataset_wid": parent_dataset_wid, "register_name_wid": register_name_wid,
            "override": override, "register_btn": register_btn, "snackbar": snackbar,
            "error_snackbar": error_snackbar, "row_widgets": row_widgets, "popup_widget": popup_widget,
            "register_data": register_data, "observe_data_load": observe_data_load,
            "observe_upload": observe_upload,
        }
        record["output_area"] = [v.Card(style_="padding: 20px",
                                         children=[popup_widget, self.ds_registry_widget, self.confirm.dialog])]

    # -- data-set pages -------------------------------------------------------------------------
    def _get_all_datasets(self, splitted=None):
        """Rebuild `all_dataset_list`: every registered data set, or only the split (True) or
        unsplit (False) ones."""
        ds = LocalDataSet()
        self.all_dataset_list = []
        listed = ds.list_registered_data()
        if len(listed) == 0:
            return
        for row in listed.sort_values("Updated Time", ascending=False).to_dict("records"):
            tags = _newest_tags(ds, row["Name"])
            row["disable_detail"] = False
            if row["Name"] in DEMO_DATASETS:
                row["disable_delete"] = True
            if splitted is None or "splitted" not in tags or tags["splitted"] == str(splitted):
                self.all_dataset_list.append(row)

    def _dataset_page_(self):
        self._get_all_datasets()
        _fill(self.ds_registry_widget, DATASET_HEADERS, self.all_dataset_list, go_back=self._go_back2_,
              view_detail_item=self._view_dataset_,
              delete_item=self._asking(self._delete_dataset_, _DATASET_DELETED))

    def _view_dataset_(self, dataset):
        self.dataset_name = dataset
        browser = self.ds_registry_widget
        _fill(browser, SPLIT_HEADERS, self._get_data_splits(ds_name=dataset["Name"]), go_back=self._go_back2_,
              view_processing_item=self._view_perview_,
              delete_item=self._asking(self._delete_detail_, _SPLIT_DELETED))
        browser.breadcrumbs = [_all_crumb(), _crumb(dataset["Name"], True)]
        browser.title = "Data Details"

    def _view_perview_(self, dataset):
        ds = LocalDataSet()
        ds._load_registered_frames(self.dataset_name["Name"])
        browser = self.ds_registry_widget
        browser.headers = [{"text": str(column), "value": str(column)} for column in ds.raw_data.columns]
        frame = pd.DataFrame(ds.get_data(dataset=dataset["Name"]), columns=ds.all_feature_names)
        browser.items = frame.head(10).to_dict("records")
        browser.breadcrumbs = [_all_crumb(), _crumb(self.dataset_name["Name"], False),
                               _crumb(dataset["Name"], True)]
        browser.handle_go_back = self._go_back2_
        browser.title = "Preview"

    def _go_back2_(self, page=None):
        if page == "All":
            self._dataset_page_()
        else:
            self._view_dataset_(self.dataset_name)

    def _delete_detail_(self, detail):
        ds = LocalDataSet()
        ds._load_registered_frames(self.dataset_name["Name"])
        if detail["Name"] in ds.get_data_list():
            ds.delete_extra_data(detail["Name"])
        ds.register(name=self.dataset_name["Name"], override=True)
        self._view_dataset_(self.dataset_name)

    def _delete_dataset_(self, dataset):
        _reset_experiments_on(self, dataset["Name"])
        LocalDataSet().delete_registered_data(dataset["Name"])
        self._dataset_page_()

    def _get_data_splits(self, ds_name: str):
        rows = []
        try:
            splits = ast.literal_eval(str(_newest_tags(LocalDataSet(), ds_name)["data_splits"]))
            for split, size in splits.items():
                rows.append({"Name": split, "sample_size": size, "disable_delete": split in RESERVED_SPLITS})
        except Exception:
            return []
        return rows

    # -- experiment browser ---------------------------------------------------------------------
    def _experiments_panel(self):
        record = self.switch_dict["experiments"]
        if not record["output_area"]:
            record["output_area"] = [self.exp_registry_widget, self.confirm.dialog]
        self._index_page_()

    def _index_page_(self):
        self._get_experiments_()
        _fill(self.exp_registry_widget, INDEX_HEADERS, self.exps, go_back=self._go_back_,
              view_detail_item=self._view_detail_, view_processing_item=self._view_processing_,
              view_model_item=self._view_model_, view_testsuite_item=self._view_testsuite_,
              delete_item=self._asking(self._delete_experiment_, _EXPERIMENT_DELETED))

    def _get_experiments_(self):
        self.exps = []
        token = None
        while True:
            # Every page: registration experiments would otherwise push hubs off the first one.
            page = self.mlflow_client.search_experiments(page_token=token)
            for experiment in page:
                tags = dict(experiment.tags)
                if "register_purpose" in tags or experiment.name in (VANTOR_DATASET_TAG, "Default"):
                    continue
                if any(key not in tags for key in ("raw_dataset", "md_datasets", "models")):
                    continue  # not a dashboard experiment: made by another tool
                raw, processed, models = tags["raw_dataset"], tags["md_datasets"], tags["models"]
                for key in HUB_TAGS:
                    tags.pop(key, None)
                # The experiment's runs are its suite's registered tests: one run tells.
                tested = self.mlflow_client.search_runs([experiment.experiment_id], max_results=1)
                self.exps.append({
                    "id": experiment.experiment_id,
                    "name": experiment.name,
                    "creation_time": convert_timestamp_to_datetime(experiment.creation_time),
                    "last_update_time": convert_timestamp_to_datetime(experiment.last_update_time),
                    "dataset": raw,
                    "tags": str(tags),
                    "disable_detail": raw == "",
                    "disable_processing": processed in _UNLINKED,
                    "disable_model": models in _UNLINKED,
                    "disable_testsuite": len(tested) == 0,
                })
            token = page.token
            if not token:
                break

    def _asking(self, delete, question):
        """A delete handler that asks first: `question` filled from the clicked row."""
        def ask(item):
            self.confirm.ask("Delete?", question.format_map(_Blank(item or {})), lambda: delete(item),
                             confirm="Delete")
        return ask

    def _go_back_(self, page=None):
        if page == "All":
            self._index_page_()
        elif page == "DataSets":
            self._dataset_page_()
        else:
            for row in self.exps:
                if row["name"] == page:
                    self._view_model_(row)
                    return

    def _delete_experiment_(self, item=None):
        Experiment(name=item["name"]).clear()
        for row in self.exps:
            if row["name"] == item["name"]:
                # A store that refuses the write says so in our words, as every other write does.
                with store_writes(mlflow_home_path()):
                    self.mlflow_client.delete_experiment(row["id"])
                break
        self._index_page_()

    def _show_experiment_page(self, rows, title):
        browser = self.exp_registry_widget
        browser.items = rows
        browser.breadcrumbs = [_all_crumb(), _crumb(self.exp.name, True)]
        browser.handle_go_back = self._go_back_
        browser.title = title
        return browser

    def _view_detail_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_registry_widget.headers = copy.deepcopy(DETAIL_HEADERS)
        name = exp["dataset"] if exp["disable_processing"] else _processed_name(exp)
        self._show_experiment_page(self._get_data_splits(ds_name=name), "Data Details")

    # -- processing, model and test pages -------------------------------------------------------
    def _get_process_steps(self, exp):
        ds = LocalDataSet()
        ds._load_registered_frames(_processed_name(exp))
        preprocessing = ds.meta_info.tags["preprocessing"]
        settings = preprocessing["global_settings"]
        rows = []
        for record in copy.deepcopy(preprocessing["features"]):
            record.pop("missing")
            record.pop("unique")
            record["active"] = "Yes" if record["name"] in settings["active"] else "-"
            for key in ("sample_weight", "target_feature"):
                record[key] = "Yes" if key in settings and settings[key] == record["name"] else "-"
            rows.append(record)
        return rows

    def _view_processing_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        rows = self._get_process_steps(exp)
        self.exp_registry_widget.headers = copy.deepcopy(PROCESSING_HEADERS)
        self._show_experiment_page(rows, "Processing")

    def _panel_zoo(self):
        """The zoo the experiment's panels registered its models through, or None when the store
        has none (so that browsing creates no experiment)."""
        from vantor.models.local_model_zoo import LocalModelZoo

        name = self.ds_name + ":" + self.exp.name
        if self.mlflow_client.get_experiment_by_name(name) is None:
            return None
        return LocalModelZoo(dataset=None, experiment_name=name)

    def _view_model_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        self.ds_name = _processed_name(exp)
        self._get_models_()
        browser = self.exp_registry_widget
        browser.headers = copy.deepcopy(MODEL_HEADERS)
        self._show_experiment_page(self.models, "Model")
        browser.handle_view_model_item = self._view_parameter_
        browser.handle_delete_item = self._asking(self._delete_model_, _MODEL_DELETED)

    def _get_models_(self):
        self.models = []
        zoo = self._panel_zoo()
        self._zoo = zoo
        if zoo is not None:
            for name, version in latest_versions_trained_on(zoo, self.ds_name).items():
                for record in zoo.list_registered_models(name).to_dict("records"):
                    if int(record["Version"]) == version:
                        self.models.append(record)
                        break
        # Listing reads the store's text alone: a model file is loaded (its pickle run) only when
        # the user opens that model's parameters.
        self.params = {}

    def _registered_model_params(self, row):
        """The parameter page of the registered model of `row`, its file loaded once, when asked."""
        shown = self.params.get(row["Name"])
        if shown is None or shown["version"] != int(row["Version"]):
            model = self._zoo.load_registered_model(row["Name"], version=int(row["Version"]))
            listed = MODEL_PARAM_DICT.get(type(model).__name__)
            rows = [{"Parameter": key, "Value": str(value)} for key, value in model.get_params().items()
                    if listed is None or key in listed]
            shown = {"desserts": rows, "headers": copy.deepcopy(PARAMETER_HEADERS), "version": int(row["Version"])}
            self.params[row["Name"]] = shown
        return shown

    def _view_parameter_(self, model):
        browser = self.exp_registry_widget
        shown = self._registered_model_params(model)
        browser.headers = shown["headers"]
        browser.items = shown["desserts"]
        browser.breadcrumbs = [_all_crumb(), _crumb(self.exp.name, False), _crumb(model["Name"], True)]
        browser.handle_go_back = self._go_back_
        browser.title = "Parameters"

    def _delete_model_(self, model):
        Experiment(name=self.exp.name).delete_model(name=model["Name"], dataset=self.ds_name)
        self._view_model_(self.exp_dict)

    def _view_testsuite_(self, exp):
        self.exp = self.mlflow_client.get_experiment(exp["id"])
        self.exp_dict = exp
        self._get_testsuite_()
        browser = self.exp_registry_widget
        browser.headers = copy.deepcopy(TEST_HEADERS)
        self._show_experiment_page(self.fs_list, "Testsuite")
        browser.handle_delete_item = self._asking(self._delete_testsuite_, _TEST_DELETED)

    def _get_testsuite_(self):
        from vantor.testsuite.local_testsuite import LocalTestSuite

        table = LocalTestSuite(name=self.exp.name).list_registered_tests()
        self.fs_list = []
        for position in range(len(table)):
            row = table.iloc[position]
            tags = row["Tags"]
            test = {"ID": row["Id"], "Name": row["Name"], "update_time": str(row["Start Time"]),
                    "dataset": tags["dataset"].replace("_md_" + self.exp.name, "_md"), "model": tags["model"],
                    "data_version": _shown_version(row.get("Data Version")),
                    "model_version": _shown_version(row.get("Model Version"))}
            try:
                # Read back as a literal only: the text is never evaluated as code.
                inputs = ast.literal_eval(tags["inputs"])
            except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
                inputs = {}  # e.g. "np.float64(0.1)" or "nan": an empty "Data" cell
            if isinstance(inputs, dict):
                if "dataset" in inputs:
                    test["data"] = inputs["dataset"]
                elif "test_dataset" in inputs:
                    test["data"] = inputs["test_dataset"]
            self.fs_list.append(test)

    def _delete_testsuite_(self, fs):
        Experiment(name=self.exp.name).delete_testsuite(name=fs["Name"], run_id=fs["ID"])
        self._view_testsuite_(self.exp_dict)
