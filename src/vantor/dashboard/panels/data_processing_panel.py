"""`DataProcessingPanel`: set the task, retype, tick and preprocess the features of a data set,
then process, split and register it as the experiment's processed data set.

The panel only collects settings while the analyst works; "Run" replays them on the data set
with the same operations a script calls (`impute_missing`, `bin_numerical`, ...,
`preprocess`, `set_random_split`, `register`).
"""

import copy
from typing import Optional

import pandas as pd

from vantor.dashboard.custom_widgets.process import (
    BinningWidget,
    DataProcessWidget,
    EncodingWidget,
    ImputationWidget,
    ScalingWidget,
    SplitAndSampleWidget,
)
from vantor.dashboard.panels._common import frame_records
from vantor.dashboard.panels.base import BasePanel
from vantor.data.subsampling.base import SubSampling

NO_STEP = "-"
_STEP_COLUMNS = ("imputation", "binning", "encoding", "scaling")
_HEADERS = [
    {"text": "Feature", "value": "name", "align": "start"},
    {"text": "Type", "value": "type"},
    {"text": "Unique", "value": "unique"},
    {"text": "Missing", "value": "missing"},
    {"text": "Imputation", "value": "imputation", "sortable": False},
    {"text": "Binning", "value": "binning", "sortable": False},
    {"text": "Encoding", "value": "encoding", "sortable": False},
    {"text": "Scaling", "value": "scaling", "sortable": False},
]
# Summary frames whose rows the feature table lists, in stacking order.
_TYPED_FRAMES = ("numerical", "categorical", "mixed", "date")


class _UnreadableSetting(ValueError):
    """A setting text or dialog number that does not read as the value it stands for."""


def _split_text(text):
    """(method, value) of a setting text: "Mean" -> ("mean", None), "Constant: New York" ->
    ("constant", "New York"). The text is split once, at the first ": ", and the value kept
    as typed."""
    if ": " not in text:
        return text.lower().replace(" ", "_"), None
    method, value = text.split(": ", 1)
    return method.strip().lower().replace(" ", "_"), value


def _whole_number(text, what):
    try:
        return int(str(text).strip())
    except ValueError:
        raise _UnreadableSetting(what + ": expected a whole number, got " + repr(text)) from None


def _real_number(text, what):
    try:
        return float(str(text).strip())
    except ValueError:
        raise _UnreadableSetting(what + ": expected a number, got " + repr(text)) from None


def _step_call(feature, column, text):
    """(data-set operation name, keyword arguments) of one filled cell of the feature table."""
    method, value = _split_text(text)
    what = column + " of " + feature
    if column == "imputation":
        return "impute_missing", {"features": [feature], "method": method, "fill_value": value}
    if column == "binning":
        if value is None:
            raise _UnreadableSetting(what + ": expected a method and a number of bins, got " + repr(text))
        return "bin_numerical", {"features": [feature], "method": method, "bins": _whole_number(value, what)}
    if column == "encoding":
        return "encode_categorical", {"features": [feature], "method": method}
    minmax_range = None
    if value is not None:
        bounds = value.strip().strip("[]").split(",")
        if len(bounds) < 2:
            raise _UnreadableSetting(what + ": expected a range [minimum, maximum], got " + repr(text))
        minmax_range = (_whole_number(bounds[0], what), _whole_number(bounds[1], what))
    return "scale_numerical", {"features": [feature], "method": method, "minmax_range": minmax_range}


class DataProcessingPanel(BasePanel):
    """Panel for data processing"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        # The panel prepares data from its raw rows, on a data set of its own.
        if self.own_data().data is not None:
            self.ds.reset_preprocess()
        self.switch_dict = {"processing": {"display_name": "Processing", "panel_func": self._processing_panel,
                                           "update_func": None, "output_area": [], "latest_result": None}}
        self.impute_widget = ImputationWidget(features=[], disabled=False)
        self.binning_widget = BinningWidget(features=[], disabled=False)
        self.scaling_widget = ScalingWidget(features=[], disabled=False)
        self.encoding_widget = EncodingWidget(features=[], disabled=False)
        self.split_widget = SplitAndSampleWidget()
        self.dp = DataProcessWidget(
            headers=copy.deepcopy(_HEADERS), rows=[], impute_widget=self.impute_widget,
            binning_widget=self.binning_widget, encoding_widget=self.encoding_widget,
            scaling_widget=self.scaling_widget, other_setting_widget=self.split_widget, target_features=[])
        for menu in self._menus():
            menu.parent_set_func = self._set_preprocess_
        self.split_widget.parent_process_func = self._process_
        self.split_widget.parent_split_func = self._split_
        self.dp.handle_select_feature_func = self._select_features_
        self.dp.handle_change_feature_type = self._change_feature_type_
        self.dp.update_table_func = self._update_table_
        self.summary_table = None
        self.active_features = []
        self.ticked_features = []
        self.error_list = self.get_loading_error()

    def _menus(self):
        return [self.impute_widget, self.binning_widget, self.encoding_widget, self.scaling_widget]

    def _connect_data(self, widget=None, event=None, data=None):
        data = self.get_registered_data_name(data)
        if data is not None:
            self.load_experiment_data(name=data)
        self.initialize_panel()
        self._select_dataset_()

    def show_panel(self):
        """Get whole data process panel"""
        navigator_list = self.navigator(title="Data Processing", tab_area=False, custom_widgets=[])
        self.panel_template(navigator_list)
        self.initialize_panel()
        if self.error_list:
            self.whole_panel.children[1].children[0].children = self.error_list
        else:
            self._connect_data()
        self.dataset_select.on_event("change", self._connect_data)
        return self.whole_panel

    def refresh_from_store(self):
        """Show the store anew; a panel that had no data to process (the experiment's data set
        was split, or none was there) looks at the experiment's data again, so its note stays
        only while it applies."""
        if self.whole_panel is not None and self.error_list:
            shown = self.dataset_select
            self.get_dataset_select()
            found, self.dataset_select = self.dataset_select, shown
            shown.items, shown.label, shown.v_model = found.items, found.label, found.v_model
            self.error_list = self.get_loading_error()
            if not self.error_list:
                if self.own_data().data is not None:
                    self.ds.reset_preprocess()
                self._connect_data(data=shown.v_model)
                return
            self._output_slot().children = self.error_list
        super().refresh_from_store()

    def _processing_panel(self):
        record = self.switch_dict["processing"]
        if not record["output_area"]:
            record["output_area"] = [self.dp]

    # -- the feature table ----------------------------------------------------------------------
    def _feature_table(self, excludes=()):
        """The feature table of the data set as it is now: one row per feature but `excludes`,
        in column order, every processing cell "-"."""
        frames = self.ds.summary().table
        typed = []
        for kind in _TYPED_FRAMES:
            frame = frames[kind][["missing", "unique"]].copy()
            frame["type"] = kind
            for column in _STEP_COLUMNS:
                frame[column] = NO_STEP
            typed.append(frame)
        stacked = pd.concat(typed)
        listed = [name for name in self.ds.all_feature_names if name not in excludes]
        table = stacked.loc[listed].reset_index()
        table = table.rename(columns={table.columns[0]: "name"})
        return table

    def _generate_summary_table_(self, excludes=[]):
        self.summary_table = self._feature_table(excludes)
        return frame_records(self.summary_table)

    def _select_dataset_(self):
        names = self.ds.all_feature_names
        self.dp.target_features = names
        self.dp.sample_weights = names[:-1]
        self.dp.target_feature = names[-1]
        self.dp.task_type = "Regression" if self.ds.all_feature_types[-1] == "numerical" else "Classification"
        self.dp.sample_weight = None
        self.dp.rows = self._generate_summary_table_()
        self.dp.used_rows = self._generate_summary_table_(excludes=[self.dp.sample_weight])
        self.dp.settings = self._task_record()
        self.dp.status = "init"
        self.dp.msg = None
        for menu in self._menus():
            menu.features = []
        self.split_widget.disabled = True
        self.split_widget.register_name = self.get_registered_data_name(self.dataset_select.v_model) + "_md"

    def _task_record(self):
        return {"target_feature": self.dp.target_feature, "task_type": self.dp.task_type,
                "sample_weight": self.dp.sample_weight}

    def _run_features(self):
        """The ticked features, then the target and the sample weight shown now."""
        features = list(self.ticked_features) + [self.dp.target_feature]
        if self.dp.sample_weight is not None:
            features.append(self.dp.sample_weight)
        return features

    def _select_features_(self, features):
        features = list(features or [])
        self.ticked_features = [record["name"] for record in features]
        self.active_features = self._run_features()
        numerical = [record for record in features if record["type"] == "numerical"]
        categorical = [record for record in features if record["type"] == "categorical"]
        self.dp.status = "init"
        self.impute_widget.features = features
        self.binning_widget.features = numerical
        self.encoding_widget.features = categorical
        self.scaling_widget.features = features
        self.split_widget.disabled = len(features) == 0

    def _set_preprocess_(self, ops_type, settings):
        table = self.summary_table
        for name, text in settings.items():
            rows = table["name"] == name
            if name == self.dp.target_feature and (table.loc[rows, "type"] == "categorical").any() \
                    and (text == "Onehot" or ops_type == "scaling"):
                continue  # a categorical target is never one-hot encoded or scaled
            table.loc[rows, ops_type] = text
        self.dp.used_rows = frame_records(table)

    def _change_feature_type_(self, feature, type_):
        self.own_data().set_feature_type(feature["name"], type_)
        self._update_table_()

    def _update_table_(self):
        self.dp.rows = self._generate_summary_table_()
        self.dp.used_rows = self._generate_summary_table_(excludes=[self.dp.sample_weight])

    def _process_(self):
        """The dialog opens by itself; nothing to prepare."""

    # -- the replay -----------------------------------------------------------------------------
    def _queued_steps(self):
        """Every filled cell of the feature table as (operation, arguments), read before anything
        runs: row by row, within a row imputation, binning, encoding, scaling."""
        steps = []
        for record in self.summary_table.to_dict("records"):
            for column in _STEP_COLUMNS:
                if record[column] != NO_STEP:
                    steps.append(_step_call(record["name"], column, record[column]))
        return steps

    @staticmethod
    def _dialog_numbers(other_settings):
        numbers = {}
        if "sample" in other_settings:
            sample = other_settings["sample"]
            numbers["sample"] = (_real_number(sample["ratio"], "subsampling ratio"),
                                 _whole_number(sample["random_state"], "subsampling random state"))
        if "split" in other_settings:
            split = other_settings["split"]
            numbers["split"] = (_real_number(split["ratio"], "test ratio"),
                                _whole_number(split["random_state"], "split random state"))
        return numbers

    def _split_(self, other_settings):
        """Apply the table's settings to the data set, subsample, split and register it."""
        self.split_widget.dialog = False
        self.dp.msg = None
        self.dp.status = "processing"
        try:
            steps = self._queued_steps()
            numbers = self._dialog_numbers(other_settings)
        except _UnreadableSetting as error:
            self.dp.msg = str(error)
            self.dp.status = "fail"
            return
        try:
            self._replay(other_settings, steps, numbers)
        except Exception as error:
            self.dp.msg = str(error)
            self.dp.status = "fail"
            raise
        self.dp.status = "success"

    def _replay(self, other_settings, steps, numbers):
        ds = self.own_data()
        self.active_features = self._run_features()
        task = self._task_record()
        ds.reset_preprocess()
        ds.set_active_features(self.active_features)
        # The target first: setting it also sets the task type from its feature type.
        ds.set_target(task["target_feature"])
        ds.set_task_type(task["task_type"])
        if task["sample_weight"] is not None:
            ds.set_sample_weight(task["sample_weight"])
        for operation, arguments in steps:
            getattr(ds, operation)(**arguments)
        ds.preprocess()

        other_settings.update(task)
        other_settings["active"] = list(self.active_features)
        if "sample" in numbers and other_settings["sample"]["method"] == "Random":
            ratio, seed = numbers["sample"]
            drawn = SubSampling(ds).subsample_random(dataset="main", sample_size=ratio, random_state=seed)
            ds.set_active_samples(sample_idx=drawn.value["sample_idx"])
        if "split" in numbers:
            ratio, seed = numbers["split"]
            ds.set_random_split(test_ratio=ratio, random_state=seed)

        name = other_settings["register"]["name"] + "_" + self.experiment.name
        processed = self._feature_table(excludes=[task["sample_weight"]])
        features = frame_records(pd.concat([self.summary_table, processed], ignore_index=True))
        tags = {"preprocessing": {"features": features, "global_settings": other_settings}}
        ds.register(name=name, tags=tags, override=True)
        self.experiment.unlink_dataset(name=name, md=True)
        self.experiment.link_dataset(name=name, md=True)
