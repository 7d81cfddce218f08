"""The model comparison panel on a real store: selections, the comparisons each tab calls and
the charts it draws."""

import pytest

from vantor.dashboard.panels.compare_panel import ModelComparePanel

from model_panel_data import CLASSIFIERS

COMPARISONS = ("compare_accuracy_table", "compare_reliability", "compare_robustness", "compare_resilience")


def _alerts(panel):
    return [alert.children[0] for alert in panel.whole_panel.children[1].children[0].children]


@pytest.fixture
def shown(hub, spy, drawn):
    spies = {name: spy(name) for name in COMPARISONS}
    panel = ModelComparePanel(experiment=hub)
    panel.show_panel()
    return panel, spies, drawn


def test_three_of_four_models_are_compared(shown):
    panel, spies, drawn = shown
    assert sorted(panel.model_list) == sorted(CLASSIFIERS)
    assert panel.model_select.v_models == panel.model_list[:3]
    assert [model.name for model in panel.models] == panel.model_list[:3]
    assert panel.param_dict["reliability"]["alpha"]["disabled"] is True
    assert list(panel.param_dict["robustness"]) == [
        "perturb_features", "perturb_method", "noise_levels", "metric", "random_state"]

    accuracy = spies["compare_accuracy_table"]
    assert accuracy.last == {"test_dataset": "test"}
    assert spies["compare_reliability"].last == {"train_dataset": "test", "test_dataset": "test", "alpha": 0.1}
    assert spies["compare_robustness"].last["noise_levels"] == [0.1, 0.2, 0.3, 0.4]
    assert spies["compare_robustness"].last["perturb_features"] is None
    assert spies["compare_resilience"].last == {"dataset": "test", "method": "worst-sample", "metric": "AUC"}
    result = accuracy.calls[-1][1]
    assert any(tree is result.options["AUC"] for tree in drawn)
    reliability = panel.switch_dict["reliability"]["latest_result"]
    for name in ("width", "coverage"):
        tree = reliability.options[name]
        assert any(drawn_tree is tree for drawn_tree in drawn)
        assert tree["xAxis"][0]["axisLabel"]["rotate"] == 45 and tree["legend"]["show"] is False
        assert tree["figsize"] == {"height": panel.flex_height(cols=2), "width": "99%"}
    assert [record["latest_result"].key for record in panel.switch_dict.values()] == list(COMPARISONS)


def test_switching_the_metric_redraws_the_cached_comparison(shown, change):
    panel, spies, drawn = shown
    first = spies["compare_accuracy_table"].calls[-1][1]
    change(panel.param_widgets_dict["performance"]["metric"], "ACC")
    assert spies["compare_accuracy_table"].calls[-1][1] is first
    assert drawn[-1] is first.options["ACC"]


def test_an_empty_choice_keeps_the_suite(shown, change):
    panel, spies, _ = shown
    suite = panel.ts
    change(panel.model_select, [])
    assert _alerts(panel) == ["No model is selected"] and panel.ts is suite
    change(panel.model_select, [panel.model_list[3]])
    assert panel.ts is not suite and [model.name for model in panel.models] == [panel.model_list[3]]
    assert spies["compare_resilience"].calls[-1][1].model == [panel.model_list[3]]


def test_a_data_set_change_resets_the_settings(shown, change):
    panel, spies, _ = shown
    panel.selected_item.v_model = 2
    panel.switch_tab_general(2)
    change(panel.param_widgets_dict["robustness"]["noise_levels"], "0.3")
    assert spies["compare_robustness"].last["noise_levels"] == [0.3, 0.6, 0.9, 1.2]
    change(panel.dataset_select, "Processed")
    assert panel.ds.name == "R" and sorted(panel.model_list) == ["dtr", "dtr2"]
    specs = panel.param_dict
    assert specs["robustness"]["noise_levels"]["output"] == 0.1 and specs["robustness"]["metric"]["output"] == "MSE"
    assert specs["performance"]["metric"]["info"] == ["MSE", "MAE", "R2"]
    assert specs["reliability"]["alpha"]["disabled"] is False
    assert spies["compare_robustness"].last["noise_levels"] == [0.1, 0.2, 0.3, 0.4]
    assert sorted(spies["compare_accuracy_table"].calls[-1][1].model) == ["dtr", "dtr2"]
    change(panel.dataset_select, "Raw")
    assert panel.ds.name == "C"


def test_a_register_click_files_the_comparisons_under_names_of_their_own_and_says_which(shown, hub):
    panel, _, _ = shown
    panel.register_test_general()
    names = ["Comparison-Performance-Result", "Comparison-Reliability-Result", "Comparison-Robustness-Result",
             "Comparison-Resilience-Result"]
    assert set(names) <= set(hub.fs.list_registered_tests()["Name"])
    assert panel._register_snackbar().children[0] == "TestSuite Registered: " + ", ".join(names)
