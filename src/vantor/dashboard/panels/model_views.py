"""What the model panels share: each panel's own copy of the model catalogue, the family to
class mapping, the registered-model leaderboards and the reaction to a new data set."""

import copy

import ipyvuetify as v
import numpy as np
import pandas as pd

from vantor.dashboard.panels.base import store_moved
from vantor.dashboard.panels.config import MODEL_NAME_DICT, MODEL_NAME_GENERAL, MODEL_PARAM_DICT
from vantor.dashboard.panels.utils import captured, latest_versions_trained_on

_MONOTONIC_KEYS = ("mono_increasing_list", "mono_decreasing_list")
_SHOWN_METRICS = ("MSE", "MAE", "AUC", "ACC")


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


def registered_name(model_name):
    """A loaded model's name without its last "-" part (the version)."""
    return "-".join(str(model_name).split("-")[:-1])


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
    specs = catalogue.get(type(model).__name__, {})
    rows = [[key, str(value)] for key, value in model.get_params().items() if key in specs]
    return {"desserts": rows, "headers": ["Parameter", "Value"]}


def ordered_by_metric(table, column, ascending):
    """`table` sorted by `column`, equal values in their order, missing values last."""
    return table.sort_values(by=column, ascending=ascending, kind="stable", na_position="last")


class LeaderboardViews:
    """The leaderboard of model objects on the panel's data set."""

    def _get_leaderboard(self, model_list):
        """Train and test MSE and MAE (regression) or AUC and ACC (classification) of each model,
        the best test score first; "Model" is the registered name."""
        from vantor import TestSuite

        result = TestSuite(self.ds, models=model_list).compare_accuracy_table(
            train_dataset="train", test_dataset="test", metric=None).value
        rows, columns = [], ["Model"]
        for model_name, metrics in result.items():
            columns = ["Model"]
            row = [registered_name(model_name)]
            for metric, record in metrics.items():
                if metric in _SHOWN_METRICS:
                    row += [record["train"], record["test"]]
                    columns += ["train " + metric, "test " + metric]
            rows.append(row)
        table = pd.DataFrame(rows, columns=columns)
        if "test MSE" in table.columns:
            return ordered_by_metric(table, "test MSE", ascending=True).reset_index(drop=True)
        if "test AUC" in table.columns:
            return ordered_by_metric(table, "test AUC", ascending=False).reset_index(drop=True)
        return table

    # -- reaction to the data-set select -------------------------------------------------------
    def _rebind_data(self, data):
        """Load the chosen data set, rebuild the zoo and offer its features in the catalogue."""
        name = self.get_registered_data_name(data)
        if name is not None:
            with captured():
                self.load_experiment_data(name=name)
        self.model_zoo = self._panel_zoo()
        set_catalogue_features(self.model_param_dict, self.experiment.get_dataset_info()["feature_names"])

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

    def _related_versions(self, check_experiment=True):
        """Registered name -> its latest version registered on the loaded data set."""
        belonging = self._experiment_data(self._experiment_tags()) if check_experiment else None
        return latest_versions_trained_on(self.model_zoo, self.ds.name, belonging)

    def _leaderboard_of_versions(self, related):
        models = [self.model_zoo.load_registered_model(name=name, version=version) for name, version in related.items()]
        if not models:
            return pd.DataFrame()
        return self._get_leaderboard(models)

    def _get_registered_leaderboard(self):
        """The leaderboard of the registered models that belong to the loaded data set."""
        related = self._related_versions()
        self._shown_versions = related
        return self._leaderboard_of_versions(related)

    def follow_store(self):
        """Show the registered models anew once the store holds others than the table shows
        (registered, replaced or deleted by another panel or page)."""
        if getattr(self, "register_card", None) is None:
            return "go"
        with captured():
            related = self._related_versions()
        if related != getattr(self, "_shown_versions", None):
            self._show_registered()
            store_moved(self.experiment)
        return "go"

    def _show_registered(self):
        """Fill the panel's table of registered models."""

    def _get_registered_model_params(self):
        """Registered name -> parameter view of the version the leaderboards show."""
        return {name: parameter_view(self.model_zoo.load_registered_model(name, version=version),
                                     self.model_param_dict)
                for name, version in self._related_versions(check_experiment=False).items()}
