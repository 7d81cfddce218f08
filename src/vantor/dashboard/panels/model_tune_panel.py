"""The model tuning panel: a search space edited row by row, a grid or random search on a
validation fold of the training rows, its chart and leaderboard, and the registration of a
chosen candidate."""

import decimal
import math

import ipyvue
import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
from IPython.display import clear_output

import lumeplot
from vantor.dashboard.custom_widgets import VantorRegisterDataTable
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import custom_snackbar, follow_input, get_param_tune_widget, get_param_widget
from vantor.dashboard.panels.config import MODEL_NAME_GENERAL, build_model
from vantor.dashboard.panels.model_views import (
    LeaderboardViews,
    class_name,
    family_select,
    inverse_names,
    model_catalogue,
    task_of,
    rounded_records,
)
from vantor.dashboard.panels.utils import captured
from vantor.dashboard.utils import hide_overflow
from vantor.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch
from vantor.models.tune.utils import visualize_parallel_plot
from vantor.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS
from vantor.utils.results import ValidationResult

TYPE_WORDS = {str: "Categorical", int: "Integer", float: "Continuous", list: "List"}
_WIDTHS = {4: [2, 2, 2, 2]}
_DENSE_DRAWS = 10000
# The one validation fold every search scores on: this share of the training rows, drawn with
# this seed, so that the same search gives the same table (and a call of the tuner with
# cv=ShuffleSplit(n_splits=1, test_size=0.2, random_state=0) gives it too).
HOLD_OUT, SPLIT_SEED = 0.2, 0


def _alert(message, class_):
    return v.Alert(class_=class_, type="error", dense=True, dismissible=True, children=[message])


def _show(output, widget):
    """Display `widget` in the output area, with or without a kernel."""
    output.append_display_data(widget)


def _column(widget, sm):
    return v.Col(class_="d-flex py-0", cols="14", sm=str(sm), children=[widget])


def _remove_button():
    return v.Btn(color="primary", outlined=True, icon=True, children=[v.Icon(children=["mdi-window-close"])])


def _parameter_select(items, value):
    return follow_input(v.Select(outlined=True, required=True, dense=True, hide_details=True, items=list(items),
                                 v_model=value))


def _decimals(number):
    """Decimal places of a number's shortest text: |exponent| of that text read as a decimal."""
    return abs(decimal.Decimal(repr(float(number))).as_tuple().exponent)


def _places(number):
    """Digits after the point of a bound's shortest text (0 for whole numbers)."""
    return max(0, -decimal.Decimal(repr(float(number))).as_tuple().exponent)



def _number_field(parameter, field, text):
    """The number typed in the `field` of `parameter`'s search row, or a ValueError naming both."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        raise ValueError(f'{parameter}: {field} needs a number; got "{text or ""}"') from None
    if not math.isfinite(value):
        raise ValueError(f'{parameter}: {field} needs a finite number; got "{text}"')
    return value


def _count_field(label, text):
    """The whole number from 1 up typed in the field `label`; None when it is left empty."""
    if text in ("", None):
        return None
    try:
        count = int(str(text).strip())
    except ValueError:
        count = 0
    if count < 1:
        raise ValueError(f'{label} must be a whole number from 1 up; got "{text}"')
    return count


class ModelTunePanel(LeaderboardViews, BasePanel):
    """Panel for tuning a model family by grid or random search"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: dict = None):
        BasePanel.__init__(self, experiment=experiment, data_select_disable=data_select_disable,
                           param_dict=param_dict)
        self.get_dataset_select(splitted=True)
        self.model_zoo = self._panel_zoo()
        self.inverse_name_dict = inverse_names()
        self.model_type_select = family_select()
        self.result_table = VantorRegisterDataTable(items=[], headers=[], style_="width: 100%")
        info = self.dataset_info()
        task_type = info["task_type"]
        self.model_type = self.inverse_name_dict[self.model_type_select.v_model]
        self.model_obj = class_name(self.model_type, task_type)
        self.model_name = MODEL_NAME_GENERAL[self.model_type]
        flags = dict(class_="my-2", outlined=True, required=True, dense=True, hide_details=True)
        # The fields the Tune and register clicks read follow every edit (see `follow_input`).
        self.method_select = follow_input(v.Select(v_model="Grid", label="Search Method", items=["Grid", "Random"],
                                                   **flags))
        metrics = REGRESSION_METRICS if task_type == "Regression" else CLASSIFICATION_METRICS
        self.metric_select = follow_input(v.Select(multiple=True, v_model=[metrics[0]], label="Search Metrics",
                                                   items=list(metrics), **flags))
        self.grid_select = follow_input(v.TextField(label="Search Iterations", v_model=5, type="number", **flags))
        self.grid_select.hide()
        if param_dict is None:
            self.param_dict = {"tune": {}}
            self.sort_out_param()
        self.switch_dict = {"tune": {"display_name": "Training", "panel_func": self._tune_panel, "update_func": None,
                                     "icon": "mdi-application", "output_area": [], "latest_result": None}}
        # The panel's own copy: another panel's data set must not change the features offered here.
        self.model_param_dict = model_catalogue(info["feature_names"])
        self.fixed_height += 150
        self.register_card = None
        self.snackbar = None
        self.search_result = None
        self.new_search_result = None
        self.fold_note = None

    # -- tuning area ----------------------------------------------------------------------------
    def _tune_panel(self):
        """Build the search-space editor, the run and the registration of one build of the tab."""
        # Prints of the search and of the training are dropped; their errors still reach the run.
        mute_train = captured
        tune_out = widgets.Output()
        model_train_progress = v.ProgressLinear(indeterminate=True, style_="width: 80%; margin: 20px")
        model_train_progress.hide()
        add_but = v.Btn(color="primary", outlined=True, class_="py-2", children=["ADD"])
        area = v.Col(class_="pb-0", align="center", children=[])
        specs = self.model_param_dict[self.model_obj]
        available_tuning_param = {key: spec for key, spec in specs.items()
                                  if spec["type"] in (str, int, float) and key != "random_state"}
        self.register_card = v.Card(class_="mb-2 px-4 pt-4 mt-2", children=[
            ipyvue.Html(tag="div", class_="text-subtitle1", style_="font-size: 20px", children=["Tuning Leaderboard"]),
            v.Row(align="center", children=[self.result_table]),
        ])
        self.register_card.hide()
        register_card = self.register_card
        new_model_name = follow_input(v.TextField(label="Model Name", v_model=self.model_name + "-Tuned",
                                                  required=True, hide_details=True, dense=True, outlined=True,
                                                  disabled=True))

        def value_columns(spec):
            made = get_param_tune_widget(param_value=spec["default"], param_type=spec["type"],
                                         param_widget_info=spec["info"])
            if isinstance(made, tuple):
                if self.method_select.v_model == "Random" and spec["type"] is float:
                    made[-1].v_model = ""
                return [_column(widget, _WIDTHS[len(made)][position]) for position, widget in enumerate(made)]
            return [_column(made, 8)]

        def add_one_line(widget, event, data):
            remove = _remove_button()
            names = list(available_tuning_param)
            select = _parameter_select(names, names[0] if names else None)
            spec = available_tuning_param[select.v_model]
            values = value_columns(spec)
            select.label = "Parameter: " + TYPE_WORDS[spec["type"]]
            row = v.Row(class_="py-2", align="center",
                        children=[_column(select, 3)] + values + [_column(remove, 1)])

            def related_wid(widget, event, data):
                chosen = available_tuning_param[select.v_model]
                columns = value_columns(chosen)
                select.label = "Parameter: " + TYPE_WORDS[chosen["type"]]
                row.children = [row.children[0]] + columns + [row.children[-1]]

            def remove_wid(widget, event, data):
                row.children = ()
                area.children = [line for line in area.children if line.children]

            select.on_event("change", related_wid)
            remove.on_event("click", remove_wid)
            area.children = list(area.children) + [row]

        add_but.on_event("click", add_one_line)
        second_add_but = v.Btn(color="primary", outlined=True, class_="py-2", children=["ADD"])
        area2 = v.Col(class_="pb-0", align="center", children=[])

        def fixed_value(spec):
            return _column(get_param_widget(label=spec["label"], default=spec["default"], type=spec["type"],
                                            info=spec["info"], hide_details=True), 4)

        def add_one_line2(widget, event, data):
            remove = _remove_button()
            fixable = [key for key, spec in specs.items() if spec["type"] is not list]
            select = _parameter_select(fixable, next(iter(specs)) if specs else None)
            select.label = "Fixed Parameter"
            spec = specs[select.v_model]
            select.label = "Parameter: " + TYPE_WORDS[spec["type"]]
            row = v.Row(class_="py-2", align="center",
                        children=[_column(select, 3), fixed_value(spec), _column(remove, 1)])

            def related_wid2(widget, event, data):
                chosen = specs[select.v_model]
                select.label = "Parameter: " + TYPE_WORDS[chosen["type"]]
                children = list(row.children)
                children[-2] = fixed_value(chosen)
                row.children = children

            def remove_wid(widget, event, data):
                row.children = ()

            select.on_event("change", related_wid2)
            remove.on_event("click", remove_wid)
            area2.children = list(area2.children) + [row]

        second_add_but.on_event("click", add_one_line2)

        def iter_show(widget, event, data):
            if data == "Grid":
                self.grid_select.hide()
            elif data == "Random":
                self.grid_select.show()

        def end_with(message, class_="mx-4 my-2"):
            _show(tune_out, _alert(message, class_))

        def read_space():
            """The search space and the categorical map, or the alert text that refuses them."""
            param_space, categorical = {}, {}
            for row in area.children:
                columns = row.children
                if not columns:
                    continue
                name = columns[0].children[0].v_model
                if len(columns) == 3:
                    candidates = list(columns[1].children[0].v_model or [])
                else:
                    transform = columns[1].children[0].v_model
                    integer = str(columns[0].children[0].label).split(": ")[-1] == "Integer"
                    try:
                        minimum = _number_field(name, "Min", columns[2].children[0].v_model)
                        maximum = _number_field(name, "Max", columns[3].children[0].v_model)
                        grid = _count_field(f"{name}: n_grid", columns[4].children[0].v_model)
                        candidates = self._get_search_space(
                            min_=minimum, max_=maximum, grid_=grid, method=self.method_select.v_model,
                            integer=integer, transform=transform)
                    except Exception as error:
                        return None, None, str(error)
                if name in param_space:
                    return None, None, "Repeated tuning parameters are not allowed"
                param_space[name] = candidates
                if len(columns) == 3:
                    categorical[name] = candidates
            if self.method_select.v_model == "Random":
                try:
                    if _count_field("Search Iterations", self.grid_select.v_model) is None:
                        raise ValueError('Search Iterations must be a whole number from 1 up; got ""')
                except ValueError as error:
                    return None, None, str(error)
            for row in area2.children:
                columns = row.children
                if not columns:
                    continue
                name = columns[0].children[0].v_model
                if name in param_space:
                    return None, None, "Same parameter cannot be tuned and fixed at the same time"
                value = columns[1].children[0].v_model
                param_space[name] = [None if value == "None" else specs[name]["type"](value)]
            return param_space, categorical, None

        def tune_model(widget, event, data):
            self.snackbar.v_model = False  # the note of an earlier registration is not this run's
            model_train_progress.show()
            outcome = "error"
            try:
                with captured(tune_out):
                    tune_out.outputs = ()
                    clear_output()
                    # Every run starts from the class defaults, seeded as the fold is: the same search
                    # gives the same table.
                    self.model = self.seeded(build_model(self.model_obj))
                    param_space, categorical, refused = read_space()
                    if refused is not None:
                        outcome = "refused"
                        end_with(refused)
                    elif not param_space:
                        outcome = "done"
                        end_with("No parameter is set", "mx-4 py-2")
                    else:
                        # No second click and no other family or setting until the search ends.
                        with self.busy(tune_btn, self.method_select, self.metric_select, self.grid_select):
                            self._search(param_space, categorical)
                        new_model_name.disabled = False
                        outcome = "done"
            finally:
                model_train_progress.hide()
                if outcome == "done":
                    register_card.show()
                elif outcome == "error":
                    # The run failed: the table of the run before is not offered as its result.
                    register_card.hide()

        def register_model(data):
            self.snackbar.v_model = False
            self.result_table.disable_btn = True
            model_train_progress.show()
            try:
                name = new_model_name.v_model if new_model_name.v_model is not None else ""
                if " " in name:
                    _show(tune_out, _alert("There can not be space in model name", "my-0"))
                    return
                with captured(tune_out):
                    self.model.set_params(**self.new_search_result["params"][int(data["index"])])
                    self.model_zoo.add_model(self.model, name=name, replace=True)
                    with mute_train():
                        self.model_zoo.train(name)
                    self.experiment.register_model(name=name, modelzoo=self.model_zoo)
                    self.snackbar.v_model = True
            finally:
                model_train_progress.hide()
                self.result_table.disable_btn = False

        tune_btn = v.Btn(color="primary", style_="width: 100%", children=["Tune"])
        tune_btn.on_event("click", tune_model)
        self.method_select.on_event("change", iter_show)
        self.result_table.on_click(register_model)
        self.tune_model, self.register_model = tune_model, register_model
        self.tune_out, self.tune_area, self.fixed_area = tune_out, area, area2
        self.add_but, self.second_add_but, self.new_model_name = add_but, second_add_but, new_model_name
        self.model_train_progress = model_train_progress

        card = v.Card(class_="px-4 py-4 mb-4", children=[
            v.Row(align="center", children=[ipyvue.Html(tag="div", class_="text-subtitle1",
                                                         children=["Tuning Parameters"])]),
            v.Row(class_="pb-0", align="center", children=[area]),
            v.Row(class_="pb-2 pt-0 px-4", align="center", children=[add_but]),
            v.Row(class_="py-2", align="center", children=[v.Divider()]),
            v.Row(align="center", children=[ipyvue.Html(tag="div", class_="text-subtitle1",
                                                         children=["Fixed Parameters"])]),
            v.Row(class_="pb-0", align="center", children=[area2]),
            v.Row(class_="pb-2 pt-0 px-4", align="center", children=[second_add_but]),
            v.Row(align="center", children=[model_train_progress]),
        ])
        column = dict(class_="d-flex py-0", cols="12", sm="3")
        buttons = v.Row(class_="mb-2 pb-2 pt-0 px-4", align="center", children=[
            v.Col(children=[tune_btn], **column), v.Col(children=[new_model_name], **column)])
        chart = v.Card(class_="my-2", children=[ipyvue.Html(tag="div", align="center", children=[tune_out])])
        self.switch_dict["tune"]["output_area"] = [card, buttons, chart, register_card]

    @staticmethod
    def validation_fold():
        """The splitter of the one fold the searches score on (`HOLD_OUT`, `SPLIT_SEED`)."""
        from sklearn.model_selection import ShuffleSplit

        return ShuffleSplit(n_splits=1, test_size=HOLD_OUT, random_state=SPLIT_SEED)

    @staticmethod
    def seeded(model):
        """`model` with the seed `SPLIT_SEED` where it draws at random and was given no seed."""
        if "random_state" in model.get_params() and model.get_params()["random_state"] is None:
            model.set_params(random_state=SPLIT_SEED)
        return model

    def _search(self, param_space, categorical):
        """Run the search on the seeded 80/20 fold of the training rows, say which, chart it and
        fill the table."""
        metrics = list(self.metric_select.v_model or [])
        cv = self.validation_fold()
        self.fold_note = ipyvue.Html(tag="div", class_="text-caption px-4 pt-2", children=[
            f"Scored on a fold of {HOLD_OUT:.0%} of the {len(self.ds.train_x)} training rows drawn with seed "
            f"{SPLIT_SEED}: cv=ShuffleSplit(n_splits=1, test_size={HOLD_OUT}, random_state={SPLIT_SEED})"
            + (f", the model seeded with random_state={SPLIT_SEED}" if "random_state" in self.model.get_params()
               else "")])
        _show(self.tune_out, self.fold_note)
        with captured():
            if self.method_select.v_model == "Grid":
                result = ModelTuneGridSearch(self.ds, self.model).run(param_grid=param_space, cv=cv, metric=metrics)
            else:
                result = ModelTuneRandomSearch(self.ds, self.model).run(
                    param_distributions=param_space, n_iter=int(self.grid_select.v_model), metric=metrics, cv=cv)
        self.search_result = result
        self.new_search_result = result.value
        width = self.flex_width(cols=2)
        width = width if isinstance(width, str) else width / 100
        options = visualize_parallel_plot(search_result=self.new_search_result, categorical_params_dict=categorical,
                                          index=True, metric_list=metrics,
                                          figsize=(width, self.flex_height() / 100))
        specs = self.model_param_dict[self.model_obj]
        for axis in options["parallelAxis"]:
            if axis.get("name") in specs and specs[axis["name"]]["type"] is int:
                axis["min"] = None
                axis["max"] = None
        hide_overflow(options)
        lumeplot.lumeplot_plot(options)
        self.switch_dict["tune"]["latest_result"] = ValidationResult(key="tune", data=self.ds.name,
                                                                     model=self.model.name, options=options)
        table = result.table
        table = table.iloc[:, :table.shape[1] - (len(metrics) + 1)].copy()
        table.insert(0, "index", table.index)
        table = table.reset_index(drop=True)
        descending = False
        for position, metric in enumerate(metrics):
            table[metric] = table[metric].round(4)
            if position == 0:
                descending = bool(table[metric].iloc[0] > table[metric].iloc[-1])
        self.result_table.items = rounded_records(table)
        self.result_table.headers = [{"text": str(c), "value": str(c)} for c in table.columns] + [
            {"text": "Register", "value": "register"}]
        self.result_table.sort_metric = metrics[0] if metrics else ""
        self.result_table.sort_asc = descending

    # -- candidate values of a numeric row ------------------------------------------------------
    def _get_search_space(self, min_, max_, grid_=5, method="Grid", integer=False, transform="Linear"):
        """The candidate values of one numeric parameter, every one inside [min_, max_]."""
        if grid_ is None:
            if integer:
                raise ValueError("n_grid cannot be None when type is integer")
            if method == "Grid":
                raise ValueError("n_grid cannot be None when method is grid")
            grid_ = _DENSE_DRAWS
        elif grid_ == 1:
            return [int(round(min_))] if integer else [min_]
        elif grid_ < 1:
            raise ValueError("n_grid must larger than 0")
        if min_ > max_:
            raise ValueError("Min value cannot be larger than max value")
        n = int(grid_)
        if transform == "Linear":
            if integer:
                step_ = math.floor((max_ - min_) / (n - 1))
                if step_ == 0:
                    raise ValueError("n_grid of integer should be less than (max-min)")
            else:
                step_ = (max_ - min_) / (n - 1)
            # Rounded to the finer of the step's and the bounds' places, so no value leaves the range.
            places = max(_decimals(step_), _places(min_), _places(max_))
            values = [round(min_ + i * step_, places) for i in range(n)]
        elif transform == "Logarithmic":
            if min_ < 0:
                raise ValueError("Logarithm scale only allows value larger than 0")
            new_min, new_max = math.log10(max(min_, 1e-16)), math.log10(max(max_, 1e-16))
            step_ = (new_max - new_min) / (n - 1)
            values = [float(x) for x in np.power(10.0, new_min + np.arange(n) * step_)]
        elif transform == "Exponential":
            if max_ >= 10 or min_ < 0:
                raise ValueError("Exponential scale only allows range [0,10)")
            new_min, new_max = 10.0 ** min_, 10.0 ** max_
            step_ = (new_max - new_min) / (n - 1)
            values = [math.log10(new_min + i * step_) for i in range(n)]
        else:
            raise ValueError("Unknown scaling " + repr(transform))
        if integer:
            return [int(round(value)) for value in values]
        return values

    def show_panel(self):
        """Get whole model panel"""
        settings = v.Container(class_="mb-0", align="center",
                               children=[self.method_select, self.metric_select, self.grid_select])
        navigator_list = self.navigator(title="Model Tuning", select_list=[self.dataset_select, self.model_type_select],
                                        custom_widgets=[settings])
        self.panel_template(navigator_list)
        self.initialize_panel()
        self.snackbar = custom_snackbar("Model Registered")
        drawer = self.whole_panel.children[0]
        drawer.children = list(drawer.children) + [self.snackbar]

        def change_model_type(widget, event, data):
            self.model = None
            self.model_type = self.inverse_name_dict[data]
            self.model_obj = class_name(self.model_type, task_of(self.ds))
            self.model_name = MODEL_NAME_GENERAL[self.model_type]
            self.initialize_panel()

        self.change_model_type = change_model_type
        self.connect_data = self._connect_data_handler()
        self.dataset_select.on_event("change", self.connect_data)
        self.model_type_select.on_event("change", change_model_type)
        return self.whole_panel
