"""What the model panels share: each panel's own copy of the model catalogue, the family to
class mapping, the registered-model leaderboards (from what was recorded at registration: no
model file is loaded to show them) and the reaction to a new data set."""

import copy
import json

import ipyvuetify as v
import numpy as np
import pandas as pd

from vantor.dashboard.panels.base import store_moved
from vantor.dashboard.panels.config import MODEL_NAME_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from vantor.dashboard.panels.utils import captured, latest_records_trained_on
from vantor.models.local_model_zoo import SCORES_TAG, SETTINGS_TAG

_MONOTONIC_KEYS = ("mono_increasing_list", "mono_decreasing_list")


def model_catalogue(feature_names):
    """A panel's own copy of the catalogue, its feature lists offering `feature_names` and every
    spec labelled (by its key when it has no label)."""
    catalogue = copy.deepcopy(MODEL_PARAM_DICT)
    for specs in catalogue.values():
        for key, spec in specs.items():
            if "label" not in spec:
                spec["label"] = key
    set_catalogue_features(catalogue, feature_names)
    return catalogue


def set_catalogue_features(catalogue, feature_names):
    """Offer `feature_names` in every monotonic feature list of `catalogue`."""
    for specs in catalogue.values():
        for key in _MONOTONIC_KEYS:
            if key in specs:
                specs[key]["info"] = list(feature_names)


def class_name(model_type, task_type):
    """The family's regressor class name for a regression task, its classifier's otherwise."""
    return MODEL_NAME_DICT[model_type][0 if task_type == "Regression" else 1]


def task_of(ds):
    """The data set's task type; "Classification" while it holds no data, as the hub reports."""
    return "Classification" if ds.data is None else ds.task_type


def inverse_names():
    """Display name -> family key."""
    return {display: key for key, display in MODEL_NAME_GENERAL.items()}


def family_select():
    return v.Select(class_="my-2", required=True, dense=True, outlined=True, hide_details=True, v_model="XGBoost",
                    label="Model Type", items=list(MODEL_NAME_GENERAL.values()))


def _plain(value):
    if isinstance(value, np.generic):
        return value.item()
    return value


def rounded_rows(table):
    """The rows of `table` as lists of plain cells, numbers rounded to 4 decimal places."""
    return [[_plain(cell) for cell in row] for row in table.round(4).astype(object).values.tolist()]


def rounded_records(table):
    """The rows of `table` as column -> plain value records, numbers rounded to 4 places."""
    columns = list(table.columns)
    return [dict(zip(columns, row)) for row in rounded_rows(table)]


def parameter_view(model, catalogue):
    """{"desserts": [[name, value text], ...], "headers": ["Parameter", "Value"]} of the model's
    parameters that its class has specs for."""
    return _settings_view(type(model).__name__, {key: str(value) for key, value in model.get_params().items()},
                          catalogue)


# The most characters of a text a table shows; a longer one (a hand-edited record) is shown cut,
# with its length.
SHOWN_CHARACTERS = 200


def shown_text(text, limit=SHOWN_CHARACTERS):
    """`text` as a table shows it: whole up to `limit` characters, else its first `limit` and
    "... (5,000,000 characters)"."""
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text):,} characters)"


def _settings_view(class_name, params, catalogue):
    specs = catalogue.get(class_name, {})
    return {"desserts": [[shown_text(key), shown_text(text)] for key, text in params.items() if key in specs],
            "headers": ["Parameter", "Value"]}


# The parameter view of a version registered without a record of its settings.
_UNRECORDED = {"desserts": [["(not recorded)", "This version was registered without a record of its settings; "
                                               "load it to read them."]],
               "headers": ["Parameter", "Value"]}


def _recorded(tags, key):
    """The JSON record `key` of a version's tags, or None when it has none or a damaged one.

    A tag is text anyone with the store can edit: one that is no JSON object, nested past what
    the reader follows, or of another type reads as no record."""
    text = (tags or {}).get(key)
    if not isinstance(text, str) or not text:
        return None
    try:
        record = json.loads(text)
    except (ValueError, RecursionError, MemoryError):
        return None
    return record if isinstance(record, dict) else None


def recorded_parameter_view(tags, catalogue):
    """The parameter view of a registered version from the settings recorded at its registration;
    nothing of the model's file is read. A missing or damaged record reads "(not recorded)"."""
    record = _recorded(tags, SETTINGS_TAG)
    params = None if record is None else record.get("params")
    if not isinstance(params, dict) or not isinstance(record.get("class"), str) or not all(
            isinstance(value, (str, int, float, bool)) or value is None for value in params.values()):
        return copy.deepcopy(_UNRECORDED)
    return _settings_view(record["class"], {str(k): str(v) for k, v in params.items()}, catalogue)


# What each metric's score can be: an error is never negative, a share lies in [0, 1].
_SCORE_RANGES = {"MSE": (0.0, np.inf), "MAE": (0.0, np.inf), "AUC": (0.0, 1.0), "ACC": (0.0, 1.0)}


def _valid_score(key, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not np.isfinite(value):
        return False
    low, high = _SCORE_RANGES.get(str(key).rpartition(" ")[2], (-np.inf, np.inf))
    return low <= value <= high


def recorded_scores(tags):
    """The train and test scores recorded at a version's registration ({"train MSE": ...}); a
    record holding a score that is no finite number of its metric's range counts as none, so a
    hand-edited tag cannot rank its version first."""
    record = _recorded(tags, SCORES_TAG) or {}
    if not all(_valid_score(key, value) for key, value in record.items()):
        return {}
    return {key: float(value) for key, value in record.items()}


def ordered_by_metric(table, column, ascending):
    """`table` sorted by `column`, equal values in their order, missing values last."""
    return table.sort_values(by=column, ascending=ascending, kind="stable", na_position="last")


class LeaderboardViews:
    """The leaderboard of registered versions on the panel's data set."""

    def _leaderboard_of_records(self, records):
        """Train and test MSE and MAE (regression) or AUC and ACC (classification) of each
        registered version, as recorded when it was registered, the best test score first (a
        version without a record last); "Model" is the registered name. No model file is read."""
        metrics = ("MSE", "MAE") if task_of(self.ds) == "Regression" else ("AUC", "ACC")
        columns = ["Model"] + [f"{split} {metric}" for metric in metrics for split in ("train", "test")]
        rows = []
        for name, (_, tags) in records.items():
            scores = recorded_scores(tags)
            rows.append([name] + [scores.get(column, np.nan) for column in columns[1:]])
        table = pd.DataFrame(rows, columns=columns)
        key = columns[2]
        return ordered_by_metric(table, key, ascending=key == "test MSE").reset_index(drop=True)

    # -- reaction to the data-set select -------------------------------------------------------
    def _rebind_data(self, data):
        """Load the chosen data set, rebuild the zoo and offer its features in the catalogue."""
        name = self.get_registered_data_name(data)
        if name is not None:
            with captured():
                self.load_experiment_data(name=name)
        self.model_zoo = self._panel_zoo()
        set_catalogue_features(self.model_param_dict, self.dataset_info()["feature_names"])

    def _connect_data_handler(self):
        def connect_data(widget, event, data):
            self._rebind_data(data)
            self.model = None
            self.model_obj = class_name(self.model_type, task_of(self.ds))
            self.initialize_panel()
            self._after_initialize()

        return connect_data

    def _after_initialize(self):
        """What a panel restores after its tabs were rebuilt."""


class RegisteredViews(LeaderboardViews):
    """The registered models of the panel's zoo: their leaderboard and parameter views."""

    def _related_records(self, check_experiment=True):
        """Registered name -> (its latest version registered on the loaded data set, its tags)."""
        belonging = self._experiment_data(self._experiment_tags()) if check_experiment else None
        return latest_records_trained_on(self.model_zoo, self.ds.name, belonging)

    def _related_versions(self, check_experiment=True):
        """Registered name -> its latest version registered on the loaded data set."""
        return {name: version for name, (version, _) in self._related_records(check_experiment).items()}

    def _leaderboard_of_versions(self, records):
        if not records:
            return pd.DataFrame()
        return self._leaderboard_of_records(records)

    def _get_registered_leaderboard(self):
        """The leaderboard of the registered models that belong to the loaded data set (from the
        records a refresh read just before, when it read them)."""
        records = getattr(self, "_read_records", None)
        self._read_records = None
        if records is None:
            records = self._related_records()
        self._shown_versions = {name: version for name, (version, _) in records.items()}
        # The parameter views that follow the table show the versions it shows.
        self._shown_records = records
        return self._leaderboard_of_versions(records)

    def follow_store(self):
        """Show the registered models anew once the store holds others than the table shows
        (registered, replaced or deleted by another panel or page)."""
        if getattr(self, "register_card", None) is None:
            return "go"
        with captured():
            records = self._related_records()
        if {name: version for name, (version, _) in records.items()} != getattr(self, "_shown_versions", None):
            # One read of the store for the check, the table and its parameter views.
            self._read_records = records
            try:
                self._show_registered()
            finally:
                self._read_records = None
            store_moved(self.experiment)
        return "go"

    def _show_registered(self):
        """Fill the panel's table of registered models."""

    def _get_registered_model_params(self):
        """Registered name -> parameter view of the version the leaderboards show, from the
        settings recorded at its registration."""
        records = getattr(self, "_shown_records", None)
        self._shown_records = None
        if records is None:
            records = self._related_records(check_experiment=False)
        return {name: recorded_parameter_view(tags, self.model_param_dict) for name, (_, tags) in records.items()}
