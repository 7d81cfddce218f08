"""The fairness panel on a real tracking store, fired headless: the group editor and its
configuration, the tab guard and modes, and the five analysis tabs' calls and charts."""

import pickle

import numpy as np
import pandas as pd
import pytest
from fairlearn.metrics import MetricFrame, selection_rate

from vantor.dashboard.panels.fairness_panel import _LOWER_BOUND_LABEL, FairnessPanel, _ranked_segments
from vantor.utils.results import ValidationResult

TABS = ["settings", "metrics", "diagnose", "two_sample_test", "thresholding", "binning"]


class Editor:
    """The Settings tab's widgets as a user reaches them."""

    def __init__(self, panel):
        self.panel = panel
        inner = panel.switch_dict["settings"]["output_area"][0].children[0]
        self.editor, self.rows_area = inner.children
        self.feature = self.editor.children[1].children[0].children[0]
        self.group_row = self.editor.children[2]
        self.add_button = self.editor.children[3]

    def choosers(self):
        return [column.children[0] for column in self.group_row.children]

    def choose(self, feature):
        self.feature.v_model = feature
        self.feature.fire_event("change", feature)

    def add(self, feature, protected=None, reference=None):
        self.choose(feature)
        protected_chooser, reference_chooser = self.choosers()
        if protected is not None:
            protected_chooser.v_model = protected
        if reference is not None:
            reference_chooser.v_model = reference
        self.add_button.fire_event("click", None)

    def delete(self, position):
        """Delete the `position`-th row ever added (deleted rows keep their place)."""
        row = self.rows_area.children[2 * position]
        row.children[3].children[0].fire_event("click", None)

    def texts(self):
        return [[column.children[0].children[0] for column in row.children[:3]]
                for row in self.rows_area.children if row.children]


def _show(hub, models=None):
    panel = FairnessPanel(experiment=hub)
    panel.show_panel()
    if models is not None:
        select_models(panel, models)
    return panel


def select_models(panel, models):
    panel.model_select.v_models = list(models)
    panel.model_select.vue_change_func(list(models))


def _slot(panel):
    return panel.whole_panel.children[1].children[0].children


def _alert_texts(panel):
    return [alert.children[0] for alert in _slot(panel) if type(alert).__name__ == "Alert"]


def _open(panel, index):
    panel.selected_item.v_model = index
    panel.selected_item.fire_event("change", index)


def _set(panel, tab, key, value):
    """A settings change made in the navigator while `tab` is shown."""
    widget = panel.switch_dict[tab]["setting_widgets"][list(panel.param_dict[tab]).index(key)]
    widget.v_model = value
    if hasattr(widget, "vue_change_func"):  # the dashboard's own number field
        widget.vue_change_func(value)
    else:
        widget.fire_event("change", value)


def _age_range(protected, reference):
    return {"feature": "age", "protected": protected, "reference": reference}


def _bounds(lower, upper, lower_inclusive, upper_inclusive):
    return {"lower": lower, "upper": upper, "lower_inclusive": lower_inclusive, "upper_inclusive": upper_inclusive}


# -- frame -------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, fairness, performance", [
    ("fair", ["AIR", "PR", "RR"], ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]),
    ("reg", ["SMD"], ["MSE", "MAE", "R2"]),
])
def test_settings_specs_follow_the_task_type(hubs, name, fairness, performance):
    panel = FairnessPanel(experiment=hubs[name])
    specs = panel.param_dict
    assert list(panel.switch_dict) == TABS and list(specs) == TABS
    assert [record["display_name"] for record in panel.switch_dict.values()] == [
        "Settings", "Disparity Metrics", "Diagnose", "Two Sample Test", "Bias Mitigation-Thresholding",
        "Bias Mitigation-Binning"]
    assert specs["metrics"]["metric"]["info"] == fairness + ["KS"]
    assert specs["metrics"]["metric"]["output"] == fairness[0]
    assert list(specs["diagnose"]) == ["metric", "binning_method", "bins"]
    assert list(specs["binning"]) == ["favorable_label", "performance_metric", "metric", "binning_method", "bins"]
    for tab in ("thresholding", "binning"):
        assert specs[tab]["performance_metric"]["info"] == performance
        assert specs[tab]["performance_metric"]["output"] == performance[0]
        assert specs[tab]["metric"]["info"] == fairness
        assert specs[tab]["favorable_label"]["output"] == 1
    assert specs["diagnose"]["binning_method"]["output"] == "Auto-XGB1"
    assert (specs["diagnose"]["bins"]["output"], specs["binning"]["bins"]["output"]) == (5, 10)
    assert specs["diagnose"]["bins"]["label"] == "Num of Bins" and specs["settings"] == {}


def test_without_protected_data_the_panel_shows_and_reports_it(hubs, suite_calls):
    panel = FairnessPanel(experiment=hubs["plain"])
    widget = panel.show_panel()
    assert widget is panel.whole_panel
    assert _alert_texts(panel) == ["No related protected dataset is registered"]
    inner = panel.switch_dict["settings"]["output_area"][0].children[0]
    editor, rows_area = inner.children
    assert [child.children for child in editor.children] == [["Fairness Settings"]] and rows_area.children == []
    assert panel.get_group_config() == {} and suite_calls == []


def test_modes_and_the_tab_guard(hubs, suite_calls):
    panel = _show(hubs["fair"])
    assert [model.name for model in panel.models] == ["tree", "xgb"] and panel.single_model is False
    entries = panel.selected_item.children
    assert [entry.disabled for entry in entries[-4:]] == [True] * 4 and not entries[1].disabled
    assert _alert_texts(panel) == []

    _open(panel, 1)  # no group row yet
    assert _alert_texts(panel) == ["Please set protected feature first"] and suite_calls == []
    _open(panel, 0)
    assert _slot(panel) == panel.switch_dict["settings"]["output_area"]
    # A group row made with two models chosen stays through every model choice after.
    editor = Editor(panel)
    editor.add("sex")
    groups = panel.get_group_config()
    # The one-model tabs stay closed with two models, however the choice of one reaches the panel.
    for index in (2, 3, 4, 5):
        _open(panel, index)
        assert _alert_texts(panel) == [
            "Diagnose, Two Sample Test and the two Bias Mitigation tabs test one model: choose exactly one model in "
            "the model select, or compare several in Disparity Metrics"]
    assert suite_calls == []

    select_models(panel, ["xgb"])
    assert panel.single_model is True and panel.ts.get_model().name == "xgb"
    assert [entry.disabled for entry in panel.selected_item.children[-4:]] == [False] * 4
    assert panel.get_group_config() == groups and editor.texts() == Editor(panel).texts()
    select_models(panel, ["tree", "xgb"])
    assert panel.get_group_config() == groups
    select_models(panel, ["xgb"])
    _open(panel, 2)
    assert _alert_texts(panel) == [] and panel.switch_dict["diagnose"]["output_area"]

    select_models(panel, [])  # a rejected selection keeps the suite and the enabling
    assert _alert_texts(panel) == ["No model is selected"] and panel.models == []
    assert panel.single_model is True and panel.ts.get_model().name == "xgb"


# -- group settings ----------------------------------------------------------------------------

def test_group_rows_make_the_group_configuration(hubs):
    panel = _show(hubs["fair"])
    editor = Editor(panel)
    sex = list(pd.unique(panel.ds.protected_data["sex"]))
    assert [chooser.v_model for chooser in editor.choosers()] == sex[:2]  # "sex" comes first

    editor.add("sex")
    editor.add("age", [18.0, 40.0], [40.0, 80.0])
    editor.add("grade", 3, 1)
    editor.add("flag", False, True)
    assert editor.texts()[1] == ["age", "Protected: [18.0, 40.0]", "Reference: [40.0, 80.0]"]
    config = panel.get_group_config()
    assert config == {
        "sex": {"feature": "sex", "protected": sex[0], "reference": sex[1]},
        "age": _age_range(_bounds(18.0, 40.0, True, True), _bounds(40.0, 80.0, False, True)),
        "grade": {"feature": "grade", "protected": 3, "reference": 1},
        "flag": {"feature": "flag", "protected": False, "reference": True},
    }
    assert type(config["grade"]["protected"]) is int and type(config["flag"]["reference"]) is bool

    # A second "age" row names both by their ranges; deleting it brings the bare name back.
    editor.add("age", [60.0, 80.0], [20.0, 60.0])
    names = list(panel.get_group_config())
    assert names == ["sex", "age(Ref:[40.0, 80.0] Pro:[18.0, 40.0])", "grade", "flag",
                     "age(Ref:[20.0, 60.0] Pro:[60.0, 80.0])"]
    assert panel.get_group_config()[names[-1]] == _age_range(_bounds(60.0, 80.0, False, True),
                                                             _bounds(20.0, 60.0, True, True))
    editor.delete(4)
    assert list(panel.get_group_config()) == ["sex", "age", "grade", "flag"]
    assert not editor.rows_area.children[9].class_ or "d-none" in editor.rows_area.children[9].class_

    # An identical row, or one whose protected group is its reference, is refused with a note.
    rows = len(editor.rows_area.children)
    editor.add("sex")
    assert panel.group_note.children == ["This group is listed already."]
    editor.add("grade", 3, 3)
    assert panel.group_note.children == [
        "The protected and the reference group are the same: choose two different ones."]
    editor.add("age", [20.0, 60.0], [20.0, 60.0])
    assert "are the same" in panel.group_note.children[0]
    assert len(editor.rows_area.children) == rows and list(panel.get_group_config()) == ["sex", "age", "grade", "flag"]
    editor.add("grade", 1, 3)
    assert "d-none" in (panel.group_note.class_ or "") and "grade(Ref:3 Pro:1)" in panel.get_group_config()


def test_group_rows_read_the_protected_columns_as_the_data_set_holds_them_now(hubs):
    # The columns are typed once for each state of the data set: set anew, they are read again.
    panel = _show(hubs["fair"])
    Editor(panel).add("grade", 3, 1)
    assert panel.get_group_config()["grade"] == {"feature": "grade", "protected": 3, "reference": 1}
    before = panel.ds.protected_data
    try:
        panel.ds.set_protected_data(before.assign(grade=before["grade"].astype(str)))
        group = panel.get_group_config()["grade"]
        assert group == {"feature": "grade", "protected": "3", "reference": "1"} and type(group["protected"]) is str
    finally:
        panel.ds.set_protected_data(before)
    assert type(panel.get_group_config()["grade"]["protected"]) is int


@pytest.mark.parametrize("protected, reference, flags", [
    ([18.0, 40.0], [40.0, 80.0], ((True, True), (False, True))),    # protected below, touching
    ([50.0, 80.0], [18.0, 50.0], ((False, True), (True, True))),    # protected above, touching
    ([18.0, 30.0], [40.0, 80.0], ((True, True), (True, True))),     # disjoint
    ([18.0, 60.0], [40.0, 80.0], ((True, True), (True, True))),     # overlapping
])
def test_range_bounds_hold_both_ends_and_a_shared_point_once(hubs, protected, reference, flags):
    panel = _show(hubs["fair"])
    Editor(panel).add("age", protected, reference)
    group = panel.get_group_config()["age"]
    assert group == _age_range(_bounds(*protected, *flags[0]), _bounds(*reference, *flags[1]))


def test_default_ranges_cover_the_minimum_and_maximum_rows(hubs):
    panel = _show(hubs["fair"])
    editor = Editor(panel)
    age = panel.ds.protected_data["age"]
    editor.choose("age")
    protected_slider, reference_slider = editor.choosers()
    median = float(age.median())
    assert (protected_slider.v_model, reference_slider.v_model) == ([18.0, median], [median, 80.0])
    assert (protected_slider.min, protected_slider.max, protected_slider.step) == (18.0, 80.0, 0.1)
    editor.add_button.fire_event("click", None)
    group = panel.get_group_config()["age"]
    ds = panel.ds
    test_age = ds.get_protected_data("test")[:, list(ds.protected_feature_names).index("age")].astype(float)
    assert {18.0, 80.0} <= set(test_age)
    protected = (test_age >= group["protected"]["lower"]) & (test_age <= group["protected"]["upper"])
    reference = (test_age > group["reference"]["lower"]) & (test_age <= group["reference"]["upper"])
    assert group["protected"]["lower_inclusive"] and not group["reference"]["lower_inclusive"]
    assert not (protected & reference).any() and (protected | reference).all()

    # Another feature resets the choosers and keeps the rows.
    editor.choose("grade")
    assert [chooser.v_model for chooser in editor.choosers()] == list(pd.unique(ds.protected_data["grade"]))[:2]
    assert len(editor.texts()) == 1


def test_a_single_category_offers_no_reference_and_adds_no_row(hubs):
    panel = _show(hubs["fair"])
    editor = Editor(panel)
    editor.add("one")
    assert [chooser.v_model for chooser in editor.choosers()] == ["z", None]
    assert editor.texts() == [] and panel.get_group_config() == {}


def test_adding_a_row_empties_four_tabs_but_not_diagnose(hubs):
    panel = _show(hubs["fair"], models=["tree"])
    editor = Editor(panel)
    editor.add("sex")
    for index in (1, 2, 3, 4, 5):
        _open(panel, index)
    assert all(panel.switch_dict[key]["output_area"] for key in TABS)
    editor.add("grade")
    assert [bool(panel.switch_dict[key]["output_area"]) for key in TABS] == [True, False, True, False, False, False]


# -- disparity metrics -------------------------------------------------------------------------

def _selection_rate_ratio(panel, model):
    """fairlearn's selection rate of 18 <= age <= 40 over that of 40 < age <= 80 on the test split."""
    ds = panel.ds
    X, _, _ = ds.get_X_y_data("test")
    age = ds.get_protected_data("test")[:, list(ds.protected_feature_names).index("age")].astype(float)
    side = np.where((age >= 18) & (age <= 40), "protected", np.where((age > 40) & (age <= 80), "reference", "none"))
    decisions = model.predict(X)
    rates = MetricFrame(metrics=selection_rate, y_true=np.zeros(len(decisions)), y_pred=decisions,
                        sensitive_features=side).by_group
    return rates["protected"] / rates["reference"]


def test_disparity_metrics_air_and_ks_with_one_model(hubs, suite_calls, drawn):
    panel = _show(hubs["fair"], models=["xgb"])
    editor = Editor(panel)
    editor.add("age", [18.0, 40.0], [40.0, 80.0])
    editor.add("sex")
    group_config = panel.get_group_config()
    _open(panel, 1)
    assert suite_calls == [("diagnose_fairness", {"group_config": group_config, "dataset": "test", "metric": "AIR"})]
    result = panel.switch_dict["metrics"]["latest_result"]
    assert result.value["age"]["fairness_metric"] == pytest.approx(_selection_rate_ratio(panel, panel.models[0]))
    assert list(result.options) != ["fairness"] and drawn[-1] is result.options
    assert drawn[-1]["figsize"] == {"height": panel.flex_height(), "width": "99%"}
    assert drawn[-1]["xAxis"][0]["data"] == ["age", "sex"]

    _set(panel, "metrics", "metric", "KS")
    assert suite_calls[-1] == ("diagnose_fairness", {"group_config": group_config, "dataset": "test",
                                                      "metric": None})
    result = panel.switch_dict["metrics"]["latest_result"]
    chart = drawn[-1]
    assert result.options is chart and chart["yAxis"][0]["name"] == "KS"
    assert [bar["value"] for bar in chart["series"][0]["data"]] == [
        [name, pytest.approx(result.value[name]["distance"])] for name in ("age", "sex")]

    # Opening the tab again with the same groups draws nothing new and calls nothing.
    calls = len(suite_calls)
    _open(panel, 0)
    _open(panel, 1)
    assert len(suite_calls) == calls


def test_disparity_metrics_compare_several_models(hubs, suite_calls, drawn):
    panel = _show(hubs["fair"])
    Editor(panel).add("sex")
    _open(panel, 1)
    assert [name for name, _ in suite_calls] == ["compare_fairness"]
    assert drawn[-1]["title"]["text"] == "Fairness Comparison"
    _set(panel, "metrics", "metric", "KS")
    assert suite_calls[-1][0] == "compare_fairness" and suite_calls[-1][1]["metric"] is None
    assert drawn[-1]["title"]["text"] == "Distance Comparison"
    assert panel.switch_dict["metrics"]["latest_result"].model == ["tree", "xgb"]


# -- diagnose ----------------------------------------------------------------------------------

def _slicing_result(metric, scores_by_group):
    table = {group: pd.DataFrame({"Feature": ["x1"] * len(scores), "Segment": [f"s{i}" for i in range(len(scores))],
                                  "Size": [10] * len(scores), metric: scores, "Threshold": [0.8] * len(scores),
                                  "Weak": [False] * len(scores)})
             for group, scores in scores_by_group.items()}
    return ValidationResult(key="diagnose_slicing_fairness", table=table)


@pytest.mark.parametrize("metric, scores, expected", [
    # group, row of each ranked segment
    ("AIR", {"g1": [0.9, np.nan, 0.6], "g2": [0.6, 1.2]}, [("g1", 2), ("g2", 0), ("g1", 0), ("g2", 1), ("g1", 1)]),
    ("SMD", {"g1": [0.5, np.nan, -0.8], "g2": [0.5, 0.0]}, [("g1", 2), ("g1", 0), ("g2", 0), ("g1", 1), ("g2", 1)]),
])
def test_segment_ranking(metric, scores, expected):
    ranked = _ranked_segments(_slicing_result(metric, scores), metric)
    assert list(ranked.columns) == ["Feature", "Segment", "Size", metric, "Threshold", "Weak", "Group"]
    assert list(zip(ranked["Group"], ranked["Segment"])) == [(group, f"s{row}") for group, row in expected]
    assert list(ranked.index) == list(range(5))


def test_diagnose_grid_and_row_charts(hubs, suite_calls, drawn):
    panel = _show(hubs["fair"], models=["xgb"])
    Editor(panel).add("sex")
    Editor(panel).add("grade")
    group_config = panel.get_group_config()
    _open(panel, 2)
    assert suite_calls == [("diagnose_slicing_fairness", {
        "group_config": group_config, "dataset": "test", "features": (("x1",), ("x2",), ("x3",), ("c",)),
        "method": "auto-xgb1", "bins": 5, "metric": "AIR"})]
    grid = panel.data_grid
    assert grid.headers == ["Group", "Feature", "Segment", "Size", "AIR", "Threshold", "Weak"]
    assert len(grid.desserts) == 10 and grid.selected_idx == 0
    scores = [100 if row[4] is None else abs(row[4]) for row in grid.desserts]
    assert scores == sorted(scores)

    def check_chart(position):
        row = grid.desserts[position]
        chart = drawn[-1]
        result = panel.switch_dict["diagnose"]["latest_result"]
        assert result.options is chart
        assert chart["figsize"] == {"height": panel.flex_height(cols=2), "width": "99%"}
        assert [entry["left"] for entry in chart["grid"][:2]] == ["15%", "15%"]
        label = chart["xAxis"][1]["axisLabel"]
        if row[1] == "c":
            assert "formatter_func" not in label
        else:
            assert label["formatter_func"] == _LOWER_BOUND_LABEL
            assert label["rotate"] == 0
        made = panel.ts.diagnose_slicing_fairness(**suite_calls[0][1])
        assert chart is made.options[row[1]][row[0]]
        # The kept result's value is the suite's, and a write into a read of it reaches neither.
        result.value.clear()
        assert pickle.dumps(result.value) == pickle.dumps(made.value) and made.value

    check_chart(0)
    grid.vue_click_row(3)
    assert grid.selected_idx == 3
    check_chart(3)

    calls = len(suite_calls)
    _open(panel, 0)
    _open(panel, 2)  # same groups: the same grid again, nothing recomputed
    assert len(suite_calls) == calls and panel.data_grid is grid and grid.selected_idx == 3

    _set(panel, "diagnose", "binning_method", "Uniform")
    assert suite_calls[-1][1]["method"] == "uniform" and panel.data_grid is not grid


# -- two-sample test and bias mitigation -------------------------------------------------------

def test_galleries_draw_one_card_per_group(hubs, suite_calls, drawn):
    panel = _show(hubs["fair"], models=["xgb"])
    editor = Editor(panel)
    editor.add("sex")
    editor.add("age", [18.0, 40.0], [40.0, 80.0])
    group_config = panel.get_group_config()

    _open(panel, 3)
    assert suite_calls[-1] == ("diagnose_fairness", {"group_config": group_config, "dataset": "test"})
    result = panel.switch_dict["two_sample_test"]["latest_result"]
    assert "fairness" in result.options and len(panel.two_sample_test_output_widgets.children) == 2
    assert [tree["title"]["text"][-5:] for tree in drawn[-2:]] == ["(sex)", "(age)"]

    _open(panel, 4)
    assert suite_calls[-1] == ("diagnose_mitigate_unfair_thresholding", {
        "proba_cutoff": 30, "group_config": group_config, "dataset": "test", "favorable_label": 1,
        "metric": "AIR", "performance_metric": "AUC"})
    assert len(panel.thresholding_output_widgets.children) == 2
    assert drawn[-1]["figsize"] == {"height": panel.flex_height(cols=2), "width": "99%"}

    _open(panel, 5)
    arguments = suite_calls[-1][1]
    assert suite_calls[-1][0] == "diagnose_mitigate_unfair_binning"
    assert (arguments["binning_method"], arguments["bins"], arguments["metric"]) == ("auto-xgb1", 10, "AIR")
    first = panel.switch_dict["binning"]["latest_result"]
    cached = panel.ts.diagnose_mitigate_unfair_binning(**arguments)
    assert set(cached.table) == {"Fairness", "Performance"}
    pd.testing.assert_frame_equal(first.table, cached.table["Fairness"])
    assert len(panel.binning_output_widgets.children) == 2

    _set(panel, "binning", "bins", "4")
    _set(panel, "binning", "bins", "10")
    assert suite_calls[-1][1]["bins"] == 10
    pd.testing.assert_frame_equal(panel.switch_dict["binning"]["latest_result"].table, cached.table["Fairness"])
    assert set(cached.table) == {"Fairness", "Performance"}

    panel.register_test_general()
    registered = set(hubs["fair"].fs.list_registered_tests()["Name"])
    assert {"Two Sample Test-Result", "Bias Mitigation-Thresholding-Result",
            "Bias Mitigation-Binning-Result"} <= registered
    assert not {"Settings-Result", "Disparity Metrics-Result"} & registered  # never computed here


def test_diagnose_and_binning_say_which_step_runs(hubs):
    panel = _show(hubs["fair"], models=["xgb"])
    editor = Editor(panel)
    editor.add("sex")
    editor.add("grade")
    for tab in ("diagnose", "binning"):
        panel.param_dict[tab]["binning_method"]["output"] = "Uniform"
    shown = []
    panel.circular_progress.children[-1].observe(lambda change: shown.append(change["new"][0]), names="children")
    _open(panel, 2)  # bins, then 2 groups x 4 features
    _open(panel, 5)  # bins, then 4 features
    _open(panel, 2)  # nothing recomputed: no steps
    expected = []
    for tab, steps in (("diagnose", 9), ("binning", 5)):
        expected += ["Running: %s..." % tab] + ["Running: %s... step %d of %d" % (tab, i, steps)
                                                for i in range(1, steps + 1)]
    assert shown[:len(expected)] == expected and shown[len(expected):] == ["Running: diagnose..."]


def test_diagnose_says_how_far_its_bin_search_is(hubs):
    panel = _show(hubs["fair"], models=["xgb"])
    Editor(panel).add("sex")  # "Auto-XGB1" bins by default: one boosted fit of 1000 trees
    shown = []
    panel.circular_progress.children[-1].observe(lambda change: shown.append(change["new"][0]), names="children")
    _open(panel, 2)
    search = ["Running: diagnose... step 1 of 5 (finding the bins: tree %d of 1000)" % tree
              for tree in range(1, 1000, 50)]
    assert shown[:23] == ["Running: diagnose...", "Running: diagnose... step 1 of 5"] + search + [
        "Running: diagnose... step 2 of 5"]


def test_regression_thresholding_is_refused_and_binning_uses_smd(hubs, suite_calls, drawn):
    panel = _show(hubs["reg"])
    assert panel.single_model is True
    Editor(panel).add("sex")
    _open(panel, 4)
    children = panel.thresholding_output_widgets.children
    assert [child.children for child in children] == [["Not support for regression task"]]
    assert suite_calls == [] and "group_config" not in panel.switch_dict["thresholding"]
    _open(panel, 5)
    arguments = suite_calls[-1][1]
    assert (arguments["metric"], arguments["performance_metric"]) == ("SMD", "MSE")
    _open(panel, 1)
    assert suite_calls[-1][1]["metric"] == "SMD"


# -- selections --------------------------------------------------------------------------------

def test_split_and_data_set_changes(store, suite_calls):
    from vantor.dashboard.experiment import Experiment

    hub = Experiment("mixed-exp")
    hub.data_load("fair")
    hub.link_dataset("reg", md=True)
    panel = _show(hub)
    Editor(panel).add("sex")
    suite, names = panel.ts, [model.name for model in panel.models]

    panel.data_select.v_model = "train"
    panel.data_select.fire_event("change", "train")
    assert panel.ts is not suite and [model.name for model in panel.models] == names
    # The group rows are of the data set's protected columns, whichever split is tested.
    assert list(panel.get_group_config()) == ["sex"]
    _open(panel, 1)
    assert suite_calls[-1][1]["dataset"] == "train"

    tasks = {"fair": "Classification", "reg": "Regression"}
    before, shared = panel.ds.name, hub.ds.name
    old_widgets = panel.switch_dict["metrics"]["setting_widgets"]
    other = [label for label in panel.dataset_select.items if label != panel.dataset_select.v_model][0]
    panel.dataset_select.v_model = other
    panel.dataset_select.fire_event("change", other)
    after = panel.ds.name
    assert {before, after} == {"fair", "reg"} and hub.ds.name == shared  # the panel's data set alone switched
    fairness = ["AIR", "PR", "RR"] if tasks[after] == "Classification" else ["SMD"]
    assert panel.param_dict["metrics"]["metric"]["info"] == fairness + ["KS"]
    assert panel.param_dict["binning"]["metric"]["output"] == fairness[0]
    assert panel.param_dict["thresholding"]["performance_metric"]["output"] == (
        "AUC" if tasks[after] == "Classification" else "MSE")
    widgets = panel.switch_dict["metrics"]["setting_widgets"]
    assert widgets is not old_widgets and widgets[0].items == fairness + ["KS"]
    assert panel.model_list == (["tree", "xgb"] if after == "fair" else ["rtree"])
    assert panel.ts.get_dataset() is panel.ds


def test_an_experiment_without_data_shows_every_loading_alert(store, suite_calls):
    from vantor.dashboard.experiment import Experiment

    panel = FairnessPanel(experiment=Experiment("empty-exp"))
    assert panel.show_panel() is panel.whole_panel
    assert _alert_texts(panel) == ["No splitted data is registered", "No related model is registered",
                                   "No related protected dataset is registered"]
    _open(panel, 1)  # no tab opens without data: the alerts stay, and nothing leaves the handler
    assert len(_alert_texts(panel)) == 3 and suite_calls == []
