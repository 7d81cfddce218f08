"""The data-processing view: settings dialogs per operation, the feature table and the split
dialog.

A dialog turns the user's choice into one short setting text per chosen feature (a method, a
method followed by ": " and its parameter, or "-" for no step) and hands its record to the
panel, which shows the texts and replays them on the data set.
"""

import ipyvuetify as v
import traitlets
from ipywidgets import widget_serialization

from ._protocol import call_handler, take_shown_value

__all__ = [
    "ImputationWidget",
    "BinningWidget",
    "EncodingWidget",
    "ScalingWidget",
    "DataProcessWidget",
    "SplitAndSampleWidget",
]

NO_STEP = "-"


def _nullable_bool(default=False):
    return traitlets.Bool(default, allow_none=True).tag(sync=True)


def _texts(*values):
    return traitlets.List(traitlets.Unicode(), default_value=list(values)).tag(sync=True)


def _method_row(label, method, methods, handler, parameters):
    return f"""
        <v-row class="p-0 m-0">
          <v-col cols="12" md="6">
            <v-select label="{label}" v-model="{method}" :items="{methods}" outlined dense hide-details
              @change="{handler}({method})"></v-select>
          </v-col>{parameters}
        </v-row>"""


def _checkbox(label, trait, handler, extra=""):
    return f"""
        <v-checkbox v-model="{trait}" label="{label}" hide-details{extra}
          @change="{handler}({trait})"></v-checkbox>"""


def _feature_list(label, trait, handler):
    return f"""
        <p style="margin: 10px 0px 10px 0px;">or</p>
        <v-combobox v-model="{trait}" :items="features.map(row => row.name)" label="{label}" multiple
          clearable dense outlined persistent-hint small-chips hide-details
          @change="{handler}({trait})"></v-combobox>"""


def _shown(names):
    """The object a click sends along: the named fields' values as the page shows them."""
    return "{" + ", ".join(f"{name}: {name}" for name in names) + "}"


def _take_shown(widget, data):
    """Take the values of the widget's typed fields that a click sent (see `take_shown_value`)."""
    if isinstance(data, dict):
        for name in widget.typed_fields:
            if name in data:
                take_shown_value(widget, data[name], name)


def _dialog(title, icon, card_title, body, set_disabled, typed=()):
    return f"""
<template>
  <v-menu v-model="show" offset-y left :max-width="500" :close-on-content-click="false">
    <template v-slot:activator="{{ on, attrs }}">
      <span>{title}
        <v-icon dense v-bind="attrs" v-on="on" :color="features.length ? 'blue' : undefined"
          :disabled="!features.length">{icon}</v-icon>
      </span>
    </template>
    <v-card style="width: 500px;">
      <v-card-title class="text-h5 lighten-2">{card_title}</v-card-title>
      <v-card-text>{body}
      </v-card-text>
      <v-divider></v-divider>
      <v-card-actions>
        <v-spacer></v-spacer>
        <v-btn color="primary" :disabled="{set_disabled}" @click="set({_shown(typed)})">Set</v-btn>
      </v-card-actions>
    </v-card>
  </v-menu>
</template>
"""


class _SettingsDialog(v.VuetifyTemplate):
    """A drop-down card: pick a method and the features, then "Set" records the choice."""

    features = traitlets.List().tag(sync=True)
    show = _nullable_bool()
    all = _nullable_bool()
    disabled = _nullable_bool()
    settings = traitlets.Dict(allow_none=True).tag(sync=True)

    parent_set_func = None
    ops_type = None
    # The typed fields "Set" reads: the click carries their values (the page may hold back
    # their state while the kernel is busy).
    typed_fields = ()

    def _setting_text(self):
        raise NotImplementedError

    def _switch_scopes(self):
        """(switch value, type the switch keeps or None for every row), in precedence order."""
        raise NotImplementedError

    def _listed_features(self):
        raise NotImplementedError

    def _reset(self):
        raise NotImplementedError

    def _chosen_features(self):
        for on, kept_type in self._switch_scopes():
            if on:
                return [row["name"] for row in self.features
                        if kept_type is None or row["type"] == kept_type]
        return list(self._listed_features())

    def vue_set(self, data=None):
        _take_shown(self, data)
        text = self._setting_text()
        chosen = self._chosen_features()
        for name in chosen:
            self.settings[name] = text
        call_handler(self.parent_set_func, self.ops_type, self.settings)
        self._reset()


class _SingleSwitchDialog(_SettingsDialog):
    """A dialog with one switch over the rows of one type, beside a list of features."""

    switch_type = None
    selected_features = traitlets.List(traitlets.Unicode()).tag(sync=True)

    def _switch_scopes(self):
        return [(self.all, self.switch_type)]

    def _listed_features(self):
        return self.selected_features

    def _reset(self):
        self.all = False
        self.show = False
        self.selected_features = []

    def vue_select_method(self, method):
        self.all = False
        self.selected_features = []

    def vue_select_all_features(self, all):  # noqa: A002 - the template's own name
        self.selected_features = []

    def vue_select_features(self, fs):
        self.all = False


class BinningWidget(_SingleSwitchDialog):
    """Binning of numerical features: the method and the number of bins."""

    ops_type = "binning"
    switch_type = "numerical"
    binning_methods = _texts("Uniform", "Quantile", "None")
    binning_method = traitlets.Unicode("Uniform").tag(sync=True)
    number_bins = traitlets.Unicode("10").tag(sync=True)
    typed_fields = ("number_bins",)

    def _setting_text(self):
        if self.binning_method == "None":
            return NO_STEP
        return f"{self.binning_method}: {self.number_bins}"

    @traitlets.default("template")
    def _template(self):
        bins = """
          <v-col cols="12" md="6">
            <v-text-field label="Bins" placeholder="Value" v-model="number_bins" outlined dense
              hide-details></v-text-field>
          </v-col>"""
        body = (
            _method_row("Binning Method", "binning_method", "binning_methods", "select_method", bins)
            + _checkbox("Apply to all numerical features", "all", "select_all_features")
            + _feature_list("Apply To Features", "selected_features", "select_features")
        )
        return _dialog("Binning", "mdi-chart-histogram", "Binning Settings", body,
                       "!all && !selected_features.length", self.typed_fields)


class ScalingWidget(_SingleSwitchDialog):
    """Scaling: standardise, or min-max onto an integer range."""

    ops_type = "scaling"
    scaling_methods = _texts("Standardize", "Minmax", "None")
    scaling_method = traitlets.Unicode("Standardize").tag(sync=True)
    scale_min = traitlets.Int(0).tag(sync=True)
    scale_max = traitlets.Int(1).tag(sync=True)
    typed_fields = ("scale_min", "scale_max")
    numerical_only = _nullable_bool()

    def _setting_text(self):
        if self.scaling_method == "None":
            return NO_STEP
        if self.scaling_method == "Minmax":
            return f"Minmax: [{self.scale_min}, {self.scale_max}]"
        return self.scaling_method

    def _switch_scopes(self):
        return [(self.all, None), (self.numerical_only, "numerical")]

    def _reset(self):
        super()._reset()
        self.numerical_only = False

    def vue_select_method(self, method):
        self.numerical_only = False
        super().vue_select_method(method)

    def vue_select_all_features(self, all):  # noqa: A002 - the template's own name
        super().vue_select_all_features(all)
        self.numerical_only = False

    def vue_select_all_numerical_features(self, all):  # noqa: A002
        self.selected_features = []
        self.all = False

    def vue_select_features(self, fs):
        super().vue_select_features(fs)
        self.numerical_only = False

    @traitlets.default("template")
    def _template(self):
        # A non-integer typed into Min or Max is refused by the integer trait.
        bounds = """
          <v-col v-if="scaling_method === 'Minmax'" cols="12" md="3">
            <v-text-field label="Min" placeholder="scale_min" v-model.number="scale_min" outlined dense
              hide-details></v-text-field>
          </v-col>
          <v-col v-if="scaling_method === 'Minmax'" cols="12" md="3">
            <v-text-field label="Max" placeholder="scale_max" v-model.number="scale_max" outlined dense
              hide-details></v-text-field>
          </v-col>"""
        body = (
            _method_row("Scaling Method", "scaling_method", "scaling_methods", "select_method", bounds)
            + _checkbox("Apply to all features", "all", "select_all_features")
            + _checkbox("Apply to all numerical features", "numerical_only",
                        "select_all_numerical_features")
            + _feature_list("Apply To Features", "selected_features", "select_features")
        )
        return _dialog("Scaling", "mdi-tune-vertical", "Scaling Settings", body,
                       "!all && !numerical_only && !selected_features.length", self.typed_fields)


class EncodingWidget(_SingleSwitchDialog):
    """Encoding of categorical features."""

    ops_type = "encoding"
    switch_type = "categorical"
    encoding_methods = _texts("Ordinal", "Onehot", "None")
    encoding_method = traitlets.Unicode("Ordinal").tag(sync=True)

    def _setting_text(self):
        return NO_STEP if self.encoding_method == "None" else self.encoding_method

    @traitlets.default("template")
    def _template(self):
        body = (
            _method_row("Encoding Method", "encoding_method", "encoding_methods", "select_method", "")
            + _checkbox("Apply to all categorical features", "all", "select_all_features")
            + _feature_list("Apply To Features", "selected_features", "select_features")
        )
        return _dialog("Encoding", "mdi-clipboard-list-outline", "Encoding Settings", body,
                       "!all && !selected_features.length")


class ImputationWidget(_SettingsDialog):
    """Imputation of missing values: a statistic, a constant, or none."""

    ops_type = "imputation"
    impute_methods = _texts("Mean", "Median", "Most frequent", "Constant", "None")
    impute_method = traitlets.Unicode("Mean", allow_none=True).tag(sync=True)
    const_val = traitlets.Unicode("", allow_none=True).tag(sync=True)
    typed_fields = ("const_val",)
    numerical_only = _nullable_bool()
    categorical_only = _nullable_bool()
    impute_features = traitlets.List(traitlets.Unicode()).tag(sync=True)

    def _setting_text(self):
        if self.impute_method == "None":
            return NO_STEP
        if self.impute_method == "Constant":
            return f"Constant: {self.const_val}"
        return self.impute_method

    def _switch_scopes(self):
        return [(self.all, None), (self.numerical_only, "numerical"),
                (self.categorical_only, "categorical")]

    def _listed_features(self):
        return self.impute_features

    def _reset(self):
        self.all = False
        self.numerical_only = False
        self.categorical_only = False
        self.show = False
        self.impute_features = []
        self.const_val = None

    def vue_select_impute_method(self, method):
        self.all = False
        self.numerical_only = False
        self.categorical_only = False
        self.impute_features = []

    def vue_select_all_features(self, all):  # noqa: A002 - the template's own name
        self.numerical_only = False
        self.categorical_only = False
        self.impute_features = []

    def vue_select_numerical_features(self, all):  # noqa: A002
        self.all = False
        self.categorical_only = False
        self.impute_features = []

    def vue_select_categorical_features(self, all):  # noqa: A002
        self.numerical_only = False
        self.all = False
        self.impute_features = []

    def vue_select_impute_features(self, fs):
        self.all = False
        self.numerical_only = False
        self.categorical_only = False

    @traitlets.default("template")
    def _template(self):
        constant = """
          <v-col v-if="impute_method === 'Constant'" cols="12" md="6">
            <v-text-field placeholder="Value" v-model="const_val" outlined dense hide-details></v-text-field>
          </v-col>"""
        not_average = " v-if=\"impute_method !== 'Mean' && impute_method !== 'Median'\""
        margin = ' style="margin: 0px;"'
        selection = (
            _checkbox("Apply to all features", "all", "select_all_features", margin + not_average)
            + _checkbox("Apply to all numerical features", "numerical_only",
                        "select_numerical_features", margin)
            + _checkbox("Apply to all categorical features", "categorical_only",
                        "select_categorical_features", margin + not_average)
            + _feature_list("Apply To Selected Features", "impute_features", "select_impute_features")
        )
        body = (
            _method_row("Imputation Method", "impute_method", "impute_methods",
                        "select_impute_method", constant)
            + f'\n        <div v-if="impute_method">{selection}\n        </div>'
        )
        return _dialog(
            "Imputation", "mdi-basket-fill", "Imputation", body,
            "(impute_method === 'Constant' && !const_val)"
            " || (!all && !numerical_only && !categorical_only && !impute_features.length)",
            self.typed_fields,
        )


def _widget():
    return traitlets.Any(None, allow_none=True).tag(sync=True, **widget_serialization)


class DataProcessWidget(v.VuetifyTemplate):
    """The feature table of the data-processing view, with its task settings and status."""

    headers = traitlets.List().tag(sync=True)
    rows = traitlets.List().tag(sync=True)
    used_rows = traitlets.List().tag(sync=True)
    selected = traitlets.List().tag(sync=True)
    target_feature = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    target_features = traitlets.List().tag(sync=True)
    task_type = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    task_types = _texts("Regression", "Classification")
    sample_weight = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    sample_weights = traitlets.List().tag(sync=True)
    settings = traitlets.Dict(allow_none=True).tag(sync=True)
    status = traitlets.Unicode("init").tag(sync=True)
    msg = traitlets.Unicode(None, allow_none=True).tag(sync=True)
    impute_widget = _widget()
    binning_widget = _widget()
    encoding_widget = _widget()
    scaling_widget = _widget()
    other_setting_widget = _widget()

    handle_select_dataset_func = None
    handle_select_feature_func = None
    handle_change_feature_type = None
    update_table_func = None

    def _task_settings(self):
        return {
            "target_feature": self.target_feature,
            "task_type": self.task_type,
            "sample_weight": self.sample_weight,
        }

    def vue_select_dataset(self, ds=None):
        call_handler(self.handle_select_dataset_func, ds)

    def vue_select_features(self, features=None):
        call_handler(self.handle_select_feature_func, features)

    def vue_change_to_numerical(self, feature):
        call_handler(self.handle_change_feature_type, feature, "numerical")

    def vue_change_to_categorical(self, feature):
        call_handler(self.handle_change_feature_type, feature, "categorical")

    def vue_set_sample_weight(self, feature=None):
        # A cleared select may send an empty object instead of null.
        if feature == {}:
            feature = None
        self.sample_weight = feature
        call_handler(self.update_table_func)
        self.settings = self._task_settings()

    def vue_set_target(self, feature=None):
        self.target_feature = feature
        self.sample_weights = [name for name in self.target_features if name != feature]
        call_handler(self.update_table_func)
        for row in self.rows:
            if row["name"] == feature:
                self.task_type = "Regression" if row["type"] == "numerical" else "Classification"
        self.settings = self._task_settings()

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <div style="padding: 5px;">
    <v-card>
      <v-container>
        <div v-if="used_rows.length">
          <h3>Task Setting</h3>
          <v-row>
            <v-col cols="12" sm="12" md="4">
              <v-select label="Set Target Feature" v-model="target_feature" :items="target_features"
                dense outlined @change="set_target(target_feature)"></v-select>
            </v-col>
            <v-col cols="12" sm="12" md="4">
              <v-select label="Set Task Type" v-model="task_type" :items="task_types" dense outlined></v-select>
            </v-col>
            <v-col cols="12" sm="12" md="4">
              <v-select label="Set Sample Weight" v-model="sample_weight" :items="sample_weights" dense
                outlined clearable @change="set_sample_weight(sample_weight)"></v-select>
            </v-col>
          </v-row>
          <v-divider></v-divider>
          <br>
          <v-data-table class="elevation-1" :headers="headers" :items="used_rows" item-key="name"
            :items-per-page="5" show-select v-model="selected" @input="select_features($event)"
            @toggle-select-all="select_every_row($event)">
            <template v-slot:header.imputation><jupyter-widget :widget="impute_widget"></jupyter-widget></template>
            <template v-slot:header.binning><jupyter-widget :widget="binning_widget"></jupyter-widget></template>
            <template v-slot:header.encoding><jupyter-widget :widget="encoding_widget"></jupyter-widget></template>
            <template v-slot:header.scaling><jupyter-widget :widget="scaling_widget"></jupyter-widget></template>
            <template v-slot:item.type="{ item }">
              <v-menu offset-y>
                <template v-slot:activator="{ on, attrs }">
                  <span class="d-flex align-center" v-bind="attrs" v-on="on">{{ item.type }}
                    <v-icon style="font-size: 22px">mdi-menu-down</v-icon></span>
                </template>
                <v-list dense>
                  <v-list-item link @click="change_to_numerical(item)">numerical</v-list-item>
                  <v-list-item link @click="change_to_categorical(item)">categorical</v-list-item>
                </v-list>
              </v-menu>
            </template>
          </v-data-table>
          <div class="text-caption mt-1">{{ selected.length }} of {{ used_rows.length }} features selected</div>
          <v-row justify="center"><jupyter-widget :widget="other_setting_widget"></jupyter-widget></v-row>
        </div>
        <h4 v-else class="text-center">Plese select dataset to get started. Or cannot find any valid features in the selected datasets.</h4>
        <v-alert v-if="status === 'processing'" dense type="info">Processing dataset...
          <v-progress-circular indeterminate color="white" :size="20" style="margin-left: 10px"></v-progress-circular>
        </v-alert>
        <v-alert v-if="status === 'success'" dense type="success">Processing done.<span v-if="msg"> {{ msg }}</span></v-alert>
        <v-alert v-if="status === 'fail'" dense type="error">Processing failed.<span v-if="msg"> {{ msg }}</span></v-alert>
      </v-container>
    </v-card>
  </div>
</template>
<script>
module.exports = {
  methods: {
    select_every_row(event) {
      /* The table's own box ticks the rows of the page in view only: after the table has
         sent that, tick (or clear) every row. */
      this.$nextTick(() => {
        const rows = event.value ? this.used_rows.slice() : [];
        this.selected = rows;
        this.select_features(rows);
      });
    },
  },
};
</script>
"""


def _nullable_text(default):
    return traitlets.Unicode(default, allow_none=True).tag(sync=True)


class SplitAndSampleWidget(v.VuetifyTemplate):
    """The "Process and register" button and its dialog of subsampling and split settings."""

    dialog = _nullable_bool(False)
    disabled = _nullable_bool(True)
    sample = _nullable_bool(False)
    sample_methods = _texts("Random")
    sample_method = _nullable_text("Random")
    sample_ratio = _nullable_text("0.2")
    sample_random_state = _nullable_text("0")
    split = _nullable_bool(True)
    split_ratio = _nullable_text("0.2")
    split_random_state = _nullable_text("0")
    register_name = _nullable_text("")
    # The fields "Run" reads: the click carries their values (see `_SettingsDialog.typed_fields`).
    typed_fields = ("sample", "sample_method", "sample_ratio", "sample_random_state", "split", "split_ratio",
                    "split_random_state")

    parent_process_func = None
    parent_split_func = None

    def vue_process(self, data=None):
        call_handler(self.parent_process_func)

    def vue_split_func(self, data=None):
        _take_shown(self, data)
        settings = {}
        if self.split:
            settings["split"] = {"ratio": self.split_ratio, "random_state": self.split_random_state}
        if self.sample:
            settings["sample"] = {
                "method": self.sample_method,
                "ratio": self.sample_ratio,
                "random_state": self.sample_random_state,
            }
        settings["register"] = {"name": self.register_name}
        call_handler(self.parent_split_func, settings)
        self.dialog = False

    @traitlets.default("template")
    def _template(self):
        return """
<template>
  <v-dialog v-model="dialog" width="800">
    <template v-slot:activator="{ on, attrs }">
      <v-btn color="primary" text outlined class="mb-2" :disabled="disabled" v-bind="attrs" v-on="on"
        @click="process()"><v-icon dense>mdi-tune-vertical</v-icon>Process and register</v-btn>
    </template>
    <v-card>
      <v-card-title class="text-h5 grey lighten-4">Process and Register</v-card-title>
      <v-container style="padding: 16px 24px">
        <h3>Subsampling</h3>
        <v-row align="center">
          <v-col cols="12" sm="12" md="2"><v-checkbox v-model="sample" class="mt-0 pt-0"></v-checkbox></v-col>
          <v-col cols="12" sm="12" md="3">
            <v-select label="Sampling Method" v-model="sample_method" :items="sample_methods"
              :disabled="!sample" dense outlined></v-select>
          </v-col>
          <v-col v-if="sample_method === 'Random'" cols="12" sm="12" md="3">
            <v-text-field label="Sample Ratio" v-model="sample_ratio" :disabled="!sample" dense outlined></v-text-field>
          </v-col>
          <v-col cols="12" sm="12" md="3">
            <v-text-field label="Random State" v-model="sample_random_state" :disabled="!sample" dense
              outlined></v-text-field>
          </v-col>
        </v-row>
        <v-divider></v-divider>
        <br>
        <h3>Train-Test Split</h3>
        <v-row>
          <v-col cols="12" sm="12" md="2"><v-checkbox v-model="split" class="mt-0 pt-0"></v-checkbox></v-col>
          <v-col cols="12" sm="12" md="3">
            <v-text-field label="Test Ratio" v-model="split_ratio" :disabled="!split" dense outlined></v-text-field>
          </v-col>
          <v-col cols="12" sm="12" md="3">
            <v-text-field label="Random State" v-model="split_random_state" :disabled="!split" dense
              outlined></v-text-field>
          </v-col>
        </v-row>
        <v-divider></v-divider>
        <br>
        <h3>Register</h3>
        <br>
        <v-text-field label="Register Dataset Name" v-model="register_name" disabled hide-details dense
          outlined></v-text-field>
      </v-container>
      <v-divider></v-divider>
      <v-card-actions>
        <v-spacer></v-spacer>
        <v-btn color="primary" @click="split_func(""" + _shown(self.typed_fields) + """)">Run</v-btn>
      </v-card-actions>
    </v-card>
  </v-dialog>
</template>
"""
