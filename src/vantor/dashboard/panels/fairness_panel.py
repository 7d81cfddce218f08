"""`FairnessPanel`: protected and reference groups over a data set's protected columns, and the
group fairness of one model (or a comparison of several) in six tabs.

The Settings tab holds the group rows; `get_group_config` rebuilds the group configuration
from them on every call, and every other tab hands it to the test suite. No measure is
computed here: every number and chart comes from `diagnose_fairness`, `compare_fairness`,
`diagnose_slicing_fairness` and the two `diagnose_mitigate_unfair_*` operations.
"""

import functools
from typing import Optional

import ipyvue
import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import display
from lumeplot.render.utils import lumeplot_plot

import lumeplot
from vantor.dashboard.custom_widgets import VantorRowSelectableTable
from vantor.dashboard.panels._common import frame_rows, plain
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import custom_widgets_container, follow_input, register_btn_popup
from vantor.dashboard.panels.utils import captured
from vantor.data.utils.checks import check_type
from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite
from vantor.utils.constants import CLASSIFICATION, CLASSIFICATION_METRICS, REGRESSION_METRICS
from vantor.utils.progress import reporting_progress
from vantor.utils.results import copy_with
from vantor.utils.state import dataset_token

_BINNING_METHODS = ["Auto-XGB1", "Uniform", "Quantile"]
_NO_GROUP = "Please set protected feature first"
_NO_REGRESSION = "Not support for regression task"
# The analysis tabs after the first two test one model: closed while several are chosen.
_ONE_MODEL_TABS = 4
_ONE_MODEL = ("Diagnose, Two Sample Test and the two Bias Mitigation tabs test one model: choose exactly one "
              "model in the model select, or compare several in Disparity Metrics")
# Column types whose groups are single values chosen from the column's categories.
_CATEGORY_PATH = ("categorical", "mixed", "date")
# Shows only the lower bound of an interval label such as "[18.0, 40.0)"; a label that is no
# interval ("Missing") stands as it is.
_LOWER_BOUND_LABEL = {"arguments": "value,index",
                      "body": "var p = value.split(','); return p.length > 1 ? p[0].slice(1) : value;"}
_CLEARED_TABS = ("metrics", "two_sample_test", "thresholding", "binning")
_CHOOSER_COL = dict(class_="d-flex pt-2 pb-0", cols="12", sm="4")


def _metric_lists(task_type):
    """(fairness metrics, performance metrics) of a task type."""
    if task_type == CLASSIFICATION:
        return ["AIR", "PR", "RR"], list(CLASSIFICATION_METRICS)
    return ["SMD"], list(REGRESSION_METRICS)


def _default_specs(task_type):
    fairness, performance = _metric_lists(task_type)

    def metric(choices):
        return {"label": "Metric", "default": choices[0], "type": str, "info": choices}

    def mitigation():
        return {
            "favorable_label": {"label": "Favorable Label", "default": "1", "type": int, "info": ["0", "1"]},
            "performance_metric": {"label": "Performance Metric", "default": performance[0], "type": str,
                                   "info": list(performance)},
            "metric": metric(list(fairness)),
        }

    def binning(default_bins):
        return {
            "binning_method": {"label": "Binning Method", "default": "Auto-XGB1", "type": str,
                               "info": list(_BINNING_METHODS)},
            "bins": {"label": "Num of Bins", "default": default_bins, "type": int,
                     "info": {"step": 1, "min": 1, "max": 30}},
        }

    return {
        "settings": {},
        "metrics": {"metric": metric(fairness + ["KS"])},
        "diagnose": dict({"metric": metric(list(fairness))}, **binning("5")),
        "two_sample_test": {},
        "thresholding": mitigation(),
        "binning": dict(mitigation(), **binning("10")),
    }


def _range_text(values):
    """A slider range in list notation, both numbers as plain decimals: "[18.0, 40.0]"."""
    low, high = values
    return "[" + str(float(low)) + ", " + str(float(high)) + "]"


def _parse_range(text):
    low, high = text.strip()[1:-1].split(",")
    return float(low), float(high)


def _range_groups(protected, reference):
    """Protected and reference range mappings with both ends held; a point the two ranges share
    belongs to the lower range only."""
    p_low, p_high = protected
    r_low, r_high = reference
    p_flags, r_flags = (True, True), (True, True)
    if p_high == r_low:
        r_flags = (False, True)
    elif r_high == p_low:
        p_flags = (False, True)

    def group(low, high, flags):
        return {"lower": low, "upper": high, "lower_inclusive": flags[0], "upper_inclusive": flags[1]}

    return group(p_low, p_high, p_flags), group(r_low, r_high, r_flags)


def _row_texts(row):
    """(feature, protected, reference) as a live group row shows them."""
    feature, protected, reference = (column.children[0].children[0] for column in row.children[:3])
    return feature, protected[len("Protected: "):], reference[len("Reference: "):]


def _refused_group(rows_area, feature, protected, reference):
    """Why the group cannot be added beside the live rows of `rows_area`, or None."""
    if protected == reference:
        return "The protected and the reference group are the same: choose two different ones."
    if any(_row_texts(row) == (feature, protected, reference) for row in rows_area.children if row.children):
        return "This group is listed already."
    return None


def _text_cell(text):
    return ipyvue.Html(tag="div", style_="font-size:15px", children=[text])


def _plain_value(value):
    value = plain(value)
    if isinstance(value, (str, int, float)):
        return value
    return value.item() if hasattr(value, "item") else value


class FairnessPanel(BasePanel):
    """Panel for model fairness: groups, disparity, diagnosis, two-sample test and mitigation.

    Parameters
    ----------
    experiment : Experiment
        The dashboard experiment; the panel shares its data set object.
    data_select_disable : bool, default False
        Show the data-set select disabled.
    param_dict : dict, optional
        Settings specs to use instead of the task type's defaults.
    """

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.data_select = self.get_data_select(default="test")
        relate_data = self.dataset_list[0] if self.dataset_list else ""
        self.get_model_select(relate_data=relate_data)
        self._build_suite()
        if param_dict is None:
            self.param_dict = _default_specs(self.dataset_info()["task_type"])
            self.sort_out_param()
        self.switch_dict = {}
        for key, name, icon, panel_func, update_func in (
            ("settings", "Settings", "mdi-alpha-s-box", self._settings_panel, None),
            ("metrics", "Disparity Metrics", "mdi-sticker-check-outline", self._metrics_panel, self._update_metrics),
            ("diagnose", "Diagnose", "mdi-file-search-outline", self._diagnose_panel, self._update_diagnose),
            ("two_sample_test", "Two Sample Test", "mdi-clipboard-list-outline", self._two_sample_test_panel,
             self._update_two_sample_test),
            ("thresholding", "Bias Mitigation-Thresholding", "mdi-chart-multiline", self._thresholding_panel,
             self._update_thresholding),
            ("binning", "Bias Mitigation-Binning", "mdi-chart-bar", self._binning_panel, self._update_binning),
        ):
            self.switch_dict[key] = {"panel_func": panel_func, "update_func": update_func, "icon": icon,
                                     "display_name": name, "output_area": [], "latest_result": None}
        self.two_sample_test_output_widgets = v.Row(children=[])
        self.thresholding_output_widgets = v.Row(children=[])
        self.metrics_output_widgets = v.Row(children=[])
        self.binning_output_widgets = v.Row(children=[])
        self.diagnose_out = widgets.Output()
        self.diagnose_out2 = widgets.Output()
        self.metric_out = widgets.Output()
        self.category_type = {}
        self.tmp_type = None
        self.data_grid = None  # the diagnose tab's segment table, made by its first update

    # -- frame ----------------------------------------------------------------------------------
    def _build_suite(self):
        if len(self.models) == 1:
            self.ts = TestSuite(self.ds, model=self.models[0])
            self.single_model = True
        else:
            self.ts = TestSuite(self.ds, models=list(self.models))
            self.single_model = False

    def _enable_tabs(self):
        for entry in self.selected_item.children[-_ONE_MODEL_TABS:]:
            entry.disabled = not self.single_model

    def _one_model_tab(self, index):
        return isinstance(index, int) and index >= len(self.switch_dict) - _ONE_MODEL_TABS

    def _show_alerts(self, alerts):
        self._output_slot().children = alerts

    def show_panel(self):
        """Lay the panel out, build and show its tabs, report loading problems and wire the selects.

        Returns
        -------
        ipyvuetify.Card
            The whole panel.
        """
        register = custom_widgets_container([register_btn_popup(experiment=self.experiment.name,
                                                                register_func=self.register_test_general)])
        navigator_list = self.navigator(title="Model Fairness", tab_area=True,
                                        select_list=[self.dataset_select, self.data_select, self.model_select],
                                        custom_widgets=[register])
        self.panel_template(navigator_list)
        self._enable_tabs()
        self.initialize_panel()
        alerts = self.get_loading_error(model_selected=self.dataset_select.v_model, require_protected=True)
        if alerts:
            self._show_alerts(alerts)

        def switch_btn(widget, event, data):
            if self.get_loading_error():
                return  # the panel shows why it cannot load; no tab opens
            index = 0 if data == {} else data
            if self._one_model_tab(index) and not self.single_model:
                # Closed while several models are chosen, however the choice came (a click that
                # reached a greyed entry, a restored page).
                self._show_alerts([v.Alert(children=[_ONE_MODEL], type="error", dense=True, dismissible=True)])
                return
            if not self.get_group_config() and index != 0:
                self._show_alerts([v.Alert(children=[_NO_GROUP], type="error", dense=True, dismissible=True)])
                return
            self.switch_tab_general(index)

        def connect_dataset(widget, event, data):
            name = self.get_registered_data_name(data)
            if name is not None:
                self.load_experiment_data(name=name)
            fairness, performance = _metric_lists(self.ds.task_type)
            for tab, key, choices in (("metrics", "metric", fairness + ["KS"]), ("diagnose", "metric", fairness),
                                      ("thresholding", "performance_metric", performance),
                                      ("binning", "performance_metric", performance),
                                      ("thresholding", "metric", fairness), ("binning", "metric", fairness)):
                spec = self.param_dict[tab][key]
                spec["info"] = list(choices)
                spec["default"] = choices[0]
            self.sort_out_param()
            for tab in ("metrics", "diagnose", "thresholding", "binning"):
                self.refresh_setting_widgets(tab)
            self.get_model_select(relate_data=name)
            connect_model(None, None, self.model_select.v_models)

        def connect_data(widget, event, data):
            connect_model(None, None, self.model_select.v_models)

        def choose():
            chosen = list(self.model_select.v_models or [])
            self.models = [self._load_model(entry) for entry in chosen]
            alerts = self.get_loading_error(model_selected=chosen)
            if alerts:
                self._show_alerts(alerts)
                return
            self._build_suite()
            self._enable_tabs()
            self.initialize_panel(initial_tab_idx=0)

        def connect_model(widget, event, data):
            self.model_select.v_models = list(data or [])
            self.acting(choose)

        self._reselect = choose

        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        self.model_select.on_event("change", connect_model)
        return self.whole_panel

    # -- settings tab ---------------------------------------------------------------------------
    def _settings_panel(self):
        record = self.switch_dict["settings"]
        if record["output_area"]:
            return
        # The group rows stay across model and split choices: they are of the data set's
        # protected columns, and a data set of other rows makes them anew.
        held = self.__dict__.get("_settings_of")
        if held is not None and held[0] is self.ds and held[1] == self._protected_columns():
            record["output_area"] = held[2]
            # The analysis tabs were built before the rows were back, without them: each
            # computes on them when opened.
            for key, other in self.switch_dict.items():
                if key != "settings":
                    other["output_area"] = []
            return
        inner = ipyvue.Html(tag="div", style_="width:100%;", children=self._tab_template())
        record["output_area"] = [v.Card(class_="px-2 py-2", children=[inner])]
        self._settings_of = (self.ds, self._protected_columns(), record["output_area"])

    def _protected_columns(self):
        protected = self.ds.protected_data
        return [] if protected is None else list(protected.columns)

    def _column_type(self, name, protected=None):
        protected = self.ds.protected_data if protected is None else protected
        return check_type(protected[[name]], max_categories=10)[0][0]

    def _tab_template(self):
        """The group editor and the (empty) rows area, wired together."""
        add_button = v.Btn(class_="py-2 my-2", color="primary", outlined=True, children=["ADD"])
        names = self._protected_columns()
        self.category_type = {}
        heading = ipyvue.Html(tag="h3", children=["Fairness Settings"])
        rows_area = v.Container(class_="pb-0", align="center", children=[])
        if not names:
            return [v.Container(class_="m-0", children=[heading]), rows_area]
        first = names[0]
        select = dict(required=True, dense=True, outlined=True)
        # The ADD click reads these: they follow every edit (see `follow_input`), a slider's drag too.
        feature_select = follow_input(v.Select(label="Feature", items=names, v_model=first, **select))
        protected_select = follow_input(v.Select(label="Protected Category", items=names, v_model=first, **select))
        reference_select = follow_input(v.Select(label="Reference Category", items=names, v_model=first, **select))
        slider = dict(v_model=[0, 1], min=0, max=1, step=0.1, thumb_label="always", dense=True, hide_details=True,
                      outlined=True, class_="pt-8 px-4 pb-2", thumb_size=25)
        protected_slider = follow_input(v.RangeSlider(label="Protected Range", **slider))
        reference_slider = follow_input(v.RangeSlider(label="Reference Range", **slider))
        protected_col = v.Col(children=[protected_select], **_CHOOSER_COL)
        reference_col = v.Col(children=[reference_select], **_CHOOSER_COL)
        # Says why a group was not added; empty while the last ADD was taken.
        self.group_note = v.Alert(type="warning", dense=True, class_="my-2", children=[])
        self.group_note.hide()
        editor = v.Container(class_="m-0", children=[
            heading,
            v.Row(class_="pb-0", align="center", children=[v.Col(children=[feature_select], **_CHOOSER_COL)]),
            v.Row(class_="pb-0", align="center", children=[protected_col, reference_col]),
            add_button,
            self.group_note,
        ])

        def category_change(widget, event, data):
            self.tmp_type = self._column_type(data)
            column = self.ds.protected_data[data]
            if self.tmp_type in _CATEGORY_PATH:
                self.category_type[data] = type(_plain_value(column.iloc[0]))
                protected_select.v_model = None
                reference_select.v_model = None
                distinct = [_plain_value(value) for value in pd.unique(column.dropna())]
                protected_select.items = distinct
                reference_select.items = distinct
                protected_select.v_model = distinct[0] if distinct else None
                # A column with one category offers no reference until another is chosen.
                reference_select.v_model = distinct[1] if len(distinct) > 1 else None
                protected_col.children = [protected_select]
                reference_col.children = [reference_select]
                return
            numbers = pd.to_numeric(column, errors="coerce")
            low, high, middle = float(numbers.min()), float(numbers.max()), float(numbers.median())
            for chooser, value in ((protected_slider, [low, middle]), (reference_slider, [middle, high])):
                chooser.min = low
                chooser.max = high
                chooser.v_model = value
            protected_col.children = [protected_slider]
            reference_col.children = [reference_slider]

        feature_select.on_event("change", category_change)
        category_change(None, None, feature_select.v_model)

        def add_one_line(widget, event, data):
            if self.tmp_type in _CATEGORY_PATH:
                if protected_select.v_model is None or reference_select.v_model is None:
                    return
                protected_text, reference_text = str(protected_select.v_model), str(reference_select.v_model)
            else:
                protected_text = _range_text(protected_slider.v_model)
                reference_text = _range_text(reference_slider.v_model)
            refused = _refused_group(rows_area, str(feature_select.v_model), protected_text, reference_text)
            if refused:
                self.group_note.children = [refused]
                self.group_note.show()
                return
            self.group_note.hide()
            delete_button = v.Btn(color="primary", outlined=True, icon=True,
                                  children=[v.Icon(children=["mdi-delete-forever"])])
            cell = dict(class_="d-flex pt-2 pb-0", cols="12")
            row = v.Row(children=[
                v.Col(sm="2", children=[_text_cell(str(feature_select.v_model))], **cell),
                v.Col(sm="4", children=[_text_cell("Protected: " + protected_text)], **cell),
                v.Col(sm="4", children=[_text_cell("Reference: " + reference_text)], **cell),
                v.Col(sm="1", children=[delete_button], **cell),
            ])
            divider = v.Divider()
            rows_area.children = list(rows_area.children) + [row, divider]

            def click_tmp(widget, event, data):
                row.children = []
                divider.hide()

            delete_button.on_event("click", click_tmp)
            for key in _CLEARED_TABS:
                self.switch_dict[key]["output_area"] = []

        add_button.on_event("click", add_one_line)
        return [editor, rows_area]

    def _category_value(self, feature, text, distinct=None):
        """The column's value whose text is `text` (a truth value comes back as a truth value);
        `distinct`, when given, holds the column's distinct values as `pd.unique` lists them."""
        if distinct is None:
            distinct = pd.unique(self.ds.protected_data[feature].dropna())
        for value in distinct:
            value = _plain_value(value)
            if str(value) == text:
                return value
        value_type = self.category_type[feature]
        if value_type is bool:
            return text == "True"
        return value_type(text)

    def _protected_column(self, feature):
        """(type, distinct values as `pd.unique` lists them, None unless a category) of the
        protected column `feature`.

        Each column is typed and its values listed once for each state of the data set: every
        tab's update reads the group rows back, and on 50,000 rows typing a column of text took
        milliseconds. A change of the data set (its protected data set anew, its rows changed)
        changes its token, and the columns are read again.
        """
        token = dataset_token(self.ds)
        known = self.__dict__.get("_typed_columns")
        if known is None or known[0] != token:
            known = self._typed_columns = (token, {})
        columns = known[1]
        if feature not in columns:
            frame = self.ds.protected_data
            kind = self._column_type(feature, frame)
            columns[feature] = (kind, pd.unique(frame[feature].dropna()) if kind in _CATEGORY_PATH else None)
        return columns[feature]

    def get_group_config(self):
        """The group configuration of the live group rows, in row order.

        Returns
        -------
        dict
            {group name: {"feature", "protected", "reference"}}; a range is
            {"lower", "upper", "lower_inclusive", "upper_inclusive"}.
        """
        rows_area = self.switch_dict["settings"]["output_area"][-1].children[0].children[1]
        texts = [_row_texts(row) for row in rows_area.children if len(row.children) > 0]
        counts = {}
        for feature, _, _ in texts:
            counts[feature] = counts.get(feature, 0) + 1
        config = {}
        for feature, protected_text, reference_text in texts:
            name = feature
            if counts[feature] > 1:
                name = feature + "(Ref:" + reference_text + " " + "Pro:" + protected_text + ")"
            kind, values = self._protected_column(feature)
            if kind in _CATEGORY_PATH:
                protected = self._category_value(feature, protected_text, values)
                reference = self._category_value(feature, reference_text, values)
            else:
                protected, reference = _range_groups(_parse_range(protected_text), _parse_range(reference_text))
            config[name] = {"feature": feature, "protected": protected, "reference": reference}
        return config

    # -- shared helpers of the analysis tabs ----------------------------------------------------
    def _param(self, tab, key):
        return self.param_dict[tab][key]["output"]

    def _take_groups(self, key):
        """The current group configuration, recorded as tab `key`'s last one when not empty."""
        group_config = self.get_group_config()
        if group_config:
            self.switch_dict[key]["group_config"] = group_config
        return group_config

    def _needs_update(self, key):
        record = self.switch_dict[key]
        return "group_config" in record and record["group_config"] != self.get_group_config()

    def _draw(self, output, tree):
        output.clear_output()
        with captured(output):
            lumeplot_plot(tree)

    def _gallery(self, container, trees):
        cards = []
        for tree in trees.values():
            output = widgets.Output()
            with captured(output):
                tree["figsize"] = {"height": self.flex_height(cols=2), "width": self.flex_width(cols=2)}
                lumeplot_plot(tree)
            cards.append(self.display_card(output))
        container.children = cards

    # -- disparity metrics tab ------------------------------------------------------------------
    def _metrics_panel(self):
        record = self.switch_dict["metrics"]
        if not record["output_area"]:
            record["output_area"] = [v.Row(children=[self.display_card(self.metric_out)])]
            self._update_metrics()
        elif self._needs_update("metrics"):
            self._update_metrics()

    def _update_metrics(self):
        group_config = self._take_groups("metrics")
        if not group_config:
            return
        record = self.switch_dict["metrics"]
        metric = self._param("metrics", "metric")
        arguments = dict(group_config=group_config, dataset=self.data_select.v_model,
                         metric=None if metric == "KS" else metric)
        if self.single_model:
            result = self.ts.diagnose_fairness(**arguments)
        else:
            result = self.ts.compare_fairness(**arguments)
        if metric != "KS":
            chart = result.options["fairness"]
        elif self.single_model:
            names = list(result.value)
            figure = lumeplot.barplot(x=np.asarray(names),
                                      y=np.asarray([result.value[name]["distance"] for name in names], dtype=float))
            figure.set_yaxis(axis_name="KS")
            figure.set_title("Group Distance (KS)")
            figure.set_tooltip(precision=4)
            chart = figure.render()
        else:
            chart = result.options["distance"]
        record["latest_result"] = copy_with(result, options=chart)
        chart["figsize"] = {"height": self.flex_height(), "width": self.flex_width()}
        self._draw(self.metric_out, chart)

    # -- diagnose tab ---------------------------------------------------------------------------
    def _diagnose_panel(self):
        record = self.switch_dict["diagnose"]
        if not record["output_area"]:
            self._update_diagnose()
            record["output_area"] = [v.Row(children=[self.display_card(self.diagnose_out),
                                                     self.display_card(self.diagnose_out2)])]
        elif self._needs_update("diagnose"):
            self._update_diagnose()
        if self.data_grid is not None:
            self.diagnose_out.clear_output()
            with captured(self.diagnose_out):
                # A widget displayed on its own is clipped at its card's width: a table wider
                # than half the page scrolls instead of losing its last columns.
                display(ipyvue.Html(tag="div", style_="overflow-x: auto; width: 100%;", children=[self.data_grid]))

    def _update_diagnose(self):
        group_config = self._take_groups("diagnose")
        if not group_config:
            return
        record = self.switch_dict["diagnose"]
        metric = self._param("diagnose", "metric")
        with reporting_progress(functools.partial(self._show_step, "diagnose")):
            result = self.ts.diagnose_slicing_fairness(
                group_config=group_config, dataset=self.data_select.v_model,
                features=tuple((name,) for name in self.ds.feature_names),
                method=self._param("diagnose", "binning_method").lower(), bins=self._param("diagnose", "bins"),
                metric=metric)
        whole_table = _ranked_segments(result, metric)
        # The group leads: in a table wider than its card it is in view at first sight.
        shown = whole_table.head(10).round(4)
        shown = shown[["Group"] + [column for column in shown.columns if column != "Group"]]
        self.data_grid = VantorRowSelectableTable(headers=list(shown.columns), desserts=frame_rows(shown),
                                                  selected_idx=0)
        grid = self.data_grid

        def show_related(data):
            grid.selected_idx = data
            row = whole_table.iloc[data]
            feature = row["Feature"]
            chart = result.options[feature][row["Group"]]
            position = self.ds.feature_names.index(feature)
            if self.ds.feature_types[position] == "numerical":
                label = chart["xAxis"][1].setdefault("axisLabel", {})
                label["formatter_func"] = dict(_LOWER_BOUND_LABEL)
                label["rotate"] = 0
            for grid_entry in chart["grid"][:2]:
                grid_entry["left"] = "15%"
                grid_entry["containLabel"] = False
            chart["figsize"] = {"height": self.flex_height(cols=2), "width": self.flex_width(cols=2)}
            record["latest_result"] = copy_with(result, options=chart)
            self._draw(self.diagnose_out2, chart)

        self.show_related = show_related
        grid.on_click(show_related)
        self.diagnose_out.clear_output()
        with captured(self.diagnose_out):
            display(grid)
        show_related(0)

    # -- two-sample test tab --------------------------------------------------------------------
    def _two_sample_test_panel(self):
        self._gallery_panel("two_sample_test", self.two_sample_test_output_widgets, self._update_two_sample_test)

    def _gallery_panel(self, key, container, update, update_first=False):
        record = self.switch_dict[key]
        if not record["output_area"]:
            if update_first:
                update()
                record["output_area"] = [container]
                return
            record["output_area"] = [container]
            update()
        elif self._needs_update(key):
            update()

    def _update_two_sample_test(self):
        group_config = self._take_groups("two_sample_test")
        if not group_config:
            return
        record = self.switch_dict["two_sample_test"]
        result = self.ts.diagnose_fairness(group_config=group_config, dataset=self.data_select.v_model)
        record["latest_result"] = result
        trees = {name: tree for name, tree in result.options.items() if name != "fairness"}
        self._gallery(self.two_sample_test_output_widgets, trees)

    # -- bias mitigation tabs -------------------------------------------------------------------
    def _thresholding_panel(self):
        self._gallery_panel("thresholding", self.thresholding_output_widgets, self._update_thresholding)

    def _mitigation_arguments(self, tab, group_config):
        return dict(group_config=group_config, dataset=self.data_select.v_model,
                    favorable_label=self._param(tab, "favorable_label"), metric=self._param(tab, "metric"),
                    performance_metric=self._param(tab, "performance_metric"))

    def _update_thresholding(self):
        group_config = self.get_group_config()
        if not group_config:
            return
        if self.ds.task_type != CLASSIFICATION:
            self.thresholding_output_widgets.children = [
                v.Alert(children=[_NO_REGRESSION], type="error", dense=True, dismissible=True)]
            return
        record = self.switch_dict["thresholding"]
        record["group_config"] = group_config
        result = self.ts.diagnose_mitigate_unfair_thresholding(proba_cutoff=30,
                                                               **self._mitigation_arguments("thresholding",
                                                                                            group_config))
        record["latest_result"] = result
        self._gallery(self.thresholding_output_widgets, result.options)

    def _binning_panel(self):
        self._gallery_panel("binning", self.binning_output_widgets, self._update_binning, update_first=True)

    def _update_binning(self):
        group_config = self._take_groups("binning")
        if not group_config:
            return
        record = self.switch_dict["binning"]
        with reporting_progress(functools.partial(self._show_step, "binning")):
            result = self.ts.diagnose_mitigate_unfair_binning(
                binning_method=self._param("binning", "binning_method").lower(),
                bins=self._param("binning", "bins"), **self._mitigation_arguments("binning", group_config))
        record["latest_result"] = copy_with(result, table=result.table["Fairness"])
        self._gallery(self.binning_output_widgets, result.options)


def _ranked_segments(result, metric):
    """Every group's segments in one table with its "Group" column, ranked by the metric:
    |SMD| largest first (missing as 0), any other metric's |value| smallest first (missing as
    100); ties keep group order, then row order."""
    frames = []
    for group_name, frame in result.table.items():
        # A column on a copy: the result's own tables stay as the suite made them.
        frames.append(frame.assign(Group=group_name))
    whole = pd.concat(frames, axis=0, ignore_index=True)
    score = pd.to_numeric(whole[metric], errors="coerce").abs().to_numpy(dtype=float)
    if metric == "SMD":
        order = np.argsort(-np.nan_to_num(score, nan=0.0), kind="stable")
    else:
        order = np.argsort(np.nan_to_num(score, nan=100.0), kind="stable")
    return whole.iloc[order].reset_index(drop=True)
