"""The weakness panel on a real store: the target and comparison selections, the table of
the weakest segments, row clicks, comparisons and the overfit-on-train guard."""

import copy

import pytest

from explain_panel_data import link_second_set, make_hub
from panel_store import offered_names


@pytest.fixture(scope="module")
def hub(ds, fitted):
    return make_hub("xp-weak", ds, fitted)


@pytest.fixture
def panel(hub, drawn):
    from vantor.dashboard.panels.weakness_slicing_panel import WeaknessSlicingPanel

    panel = WeaknessSlicingPanel(experiment=hub)
    panel.show_panel()
    return panel


def test_first_view_lists_the_ten_weakest_segments(panel, drawn):
    target = panel.target_model_select.v_model
    # The hub's first linked model (registered first), not the first by name.
    assert target == "xgb" and panel.model_list[0] == "logit" and panel.target_model.name == target
    assert panel.model_select.items == [name for name in panel.model_list if name != target]
    assert panel.model_select.v_models == [] and panel.compared_model == []
    assert "main" not in panel.data_select.items and panel.data_select.v_model == "test"
    table = panel.segmented_analysis.result.table
    grid = panel.data_grid
    assert grid.headers == list(table.columns) and len(grid.desserts) == min(10, len(table))
    assert grid.selected_idx == 0
    size_column = list(table.columns).index(table.columns[3])
    for shown, (_, row) in zip(grid.desserts, table.head(10).iterrows()):
        assert shown[size_column] == round(float(row.iloc[3]), 4)
    latest = panel.switch_dict["diagnose"]["latest_result"]
    first = table.index[0]
    assert latest.options == panel.segmented_analysis.plot_marginal(
        feature=table.loc[first]["Feature"], segment_id=first,
        figsize=(panel.flex_width(cols=2), panel.flex_height(cols=2))).options
    assert drawn[-1] is latest.options
    metric = panel.param_dict["diagnose"]["metric"]
    assert metric["info"][0] == "AUC" and metric["output"] == "AUC"


def test_row_click_draws_that_segment(panel, event):
    table = panel.segmented_analysis.result.table
    event(panel.data_grid, "click_row", 2)
    assert panel.data_grid.selected_idx == 2
    latest = panel.switch_dict["diagnose"]["latest_result"]
    feature = table.iloc[2]["Feature"]
    label = str(table.iloc[2]["Segment"])
    bars = latest.options["series"][1]
    assert latest.options is not None and bars["data"][list(bars["x_value"]).index(label)]["itemStyle"]["color"] == \
        "#ff7f0e"
    assert latest.options == panel.segmented_analysis.plot_marginal(
        feature=feature, segment_id=table.index[2],
        figsize=(panel.flex_width(cols=2), panel.flex_height(cols=2))).options


def test_overfit_on_train_computes_nothing(panel, spy):
    before = panel.switch_dict["diagnose"]["latest_result"]
    run = spy(panel.segmented_analysis, "slicing_diagnose")
    panel.data_select.v_model = "train"
    panel._update_panel_general(param_key="weakness_type", param_val="Overfit")
    assert run.calls == []
    assert panel.switch_dict["diagnose"]["latest_result"] is before


def test_comparison_models_draw_the_comparison_chart(panel, spy):
    progress = []
    original = panel._show_progress
    panel._show_progress = lambda i, n: (progress.append((i, n)), original(i, n))
    other = panel.model_select.items[0]
    panel.model_select.v_models = [other, panel.target_model_select.v_model]
    panel.model_select.vue_change_func(panel.model_select.v_models)
    assert [model.name for model in panel.compared_model] == [other]  # the target adds nothing
    assert progress == [(1, 4), (2, 4), (3, 4), (4, 4)]
    assert "feature 4 of 4" in panel.circular_progress.children[-1].children[0]
    latest = panel.switch_dict["diagnose"]["latest_result"]
    assert latest.options["legend"]["type"] == "scroll"
    panel.target_model_select.v_model = other
    panel.target_model_select.fire_event("change", other)
    assert panel.compared_model == [] and panel.model_select.v_models == []
    assert panel.target_model.name == other and other not in panel.model_select.items


def test_random_state_reaches_no_call(panel, spy):
    run = spy(panel.segmented_analysis, "slicing_diagnose")
    panel._update_panel_general(param_key="random_state", param_val="7")
    assert "random_state" not in run.calls[0][1] and run.calls[0][1]["bins"] == 5


def test_an_empty_slice_table_shows_headers_only_and_keeps_the_result(panel, drawn, spy, monkeypatch):
    analysis = panel.segmented_analysis
    before, charts = panel.switch_dict["diagnose"]["latest_result"], len(drawn)
    run = analysis.slicing_diagnose

    def no_segment(**kwargs):
        run(**kwargs)
        analysis.result = copy.copy(analysis.result)  # the suite's cached result stays whole
        analysis.result.table = analysis.result.table.iloc[:0]

    monkeypatch.setattr(analysis, "slicing_diagnose", no_segment)
    cleared = spy(panel.diagnose_out2, "clear_output")
    panel._update_panel_general(param_key="n_bins", param_val="3")
    grid = panel.data_grid
    assert grid.headers == list(analysis.result.table.columns) and grid.headers and grid.desserts == []
    assert cleared.calls and len(drawn) == charts  # the chart card is emptied, nothing drawn
    assert panel.switch_dict["diagnose"]["latest_result"] is before
    assert panel._output_slot().children == panel.switch_dict["diagnose"]["output_area"]


def test_a_data_set_change_resets_every_setting_and_rebuilds_the_models(ds, fitted, second_set, drawn, event):
    from vantor.dashboard.panels.weakness_slicing_panel import WeaknessSlicingPanel
    from vantor.utils.constants import CLASSIFICATION_METRICS, REGRESSION_METRICS

    panel = WeaknessSlicingPanel(experiment=link_second_set(make_hub("xp-weak-sets", ds, fitted), second_set))
    panel.show_panel()
    start, shared = panel.ds.name, panel.experiment.ds.name
    chosen = panel.param_widgets_dict["diagnose"]
    chosen["weakness_type"].v_model = "Reliability"
    chosen["weakness_type"].fire_event("change", "Reliability")
    chosen["n_bins"].v_model = "3"
    event(chosen["n_bins"], "change_func", "3")  # the number box's own template event
    assert panel.segmented_analysis.metric == "reliability" and panel.segmented_analysis.bins == 3
    shown_before = panel.switch_dict["diagnose"]["setting_widgets"]
    other = next(label for label in panel.dataset_select.items if label != panel.dataset_select.v_model)
    panel.dataset_select.v_model = other
    panel.dataset_select.fire_event("change", other)

    after = panel.ds.name
    # The panel switches on a data set of its own: the experiment's stays the one it was.
    assert {start, after} == {"B", "R"} and panel.experiment.ds.name == shared
    metrics = list(REGRESSION_METRICS if after == "R" else CLASSIFICATION_METRICS)
    specs = panel.param_dict["diagnose"]
    assert {key: spec["output"] for key, spec in specs.items()} == {
        "weakness_type": "Performance", "slice_method": "Uniform", "n_bins": 5, "metric": metrics[0], "random_state": 0}
    assert specs["metric"]["info"] == metrics
    widgets = panel.switch_dict["diagnose"]["setting_widgets"]
    assert widgets is not shown_before
    assert [w.v_model for w in widgets] == ["Performance", "Uniform", "5", metrics[0], "0"]
    assert widgets[3].items == metrics and panel._drawer_children()[panel.param_loc].children == widgets

    names = panel.model_list
    assert set(names) == set(second_set[1] if after == "R" else fitted)
    # The target is the first model linked to the data set (registered first), the comparisons
    # the next two of the others.
    target = "rxgb" if after == "R" else "xgb"
    others = [name for name in names if name != target]
    assert offered_names(panel.target_model_select) == names and panel.target_model_select.v_model == target
    assert panel.model_select.v_models == others[:2] and [m.name for m in panel.compared_model] == others[:2]
    analysis = panel.segmented_analysis
    assert analysis.estimator is panel.target_model and panel.target_model.name == target
    assert analysis.dataset is panel.ds and set(analysis.compare_results) == set(panel.ds.feature_names)
    assert (analysis.metric, analysis.bins, analysis.performance_metric) == ("performance", 5, metrics[0])
    assert panel.switch_dict["diagnose"]["latest_result"].options["legend"]["type"] == "scroll"
