"""The model test panel on a real store: its settings, the calls each tab makes, the drawn
charts, the drill-down over loopback HTTP and registration."""

import pytest
import requests
from scipy.stats import ks_2samp
from sklearn.metrics import roc_auc_score

from vantor.dashboard.panels.test_panel import ModelTestPanel

from model_panel_data import CLASSIFIERS, _register_data
from panel_store import offered_names, shown_choice


def _labels(panel, tab):
    return {key: spec["label"] for key, spec in panel.param_dict[tab].items()}


def _alerts(panel):
    return [alert.children[0] for alert in panel.whole_panel.children[1].children[0].children]


@pytest.fixture
def shown(hub, spy, drawn):
    """A shown panel on "C" with spies on its four tests."""
    spies = {name: spy(name) for name in ("diagnose_accuracy_table", "diagnose_reliability",
                                          "diagnose_robustness", "diagnose_resilience")}
    panel = ModelTestPanel(experiment=hub)
    panel.show_panel()
    return panel, spies, drawn


def test_settings_follow_the_task(hub):
    panel = ModelTestPanel(experiment=hub)
    specs = panel.param_dict
    assert specs["performance"]["metric"]["info"] == ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert specs["performance"]["metric"]["output"] == "AUC"
    assert specs["performance"]["residual_feature"]["info"] == ["y", "x1", "x2", "x3", "x4"]
    assert specs["performance"]["residual_feature"]["default"] == "y"
    assert specs["reliability"]["alpha"]["disabled"] is True and specs["reliability"]["alpha"]["output"] == 0.9
    assert specs["reliability"]["threshold"]["disabled"] is True  # a classifier's reliability ignores it
    assert specs["resilience"]["alpha"]["info"] == ["0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9"]
    assert specs["resilience"]["alpha"]["output"] == "0.1"
    assert specs["robustness"]["perturb_features"]["info"][0] == "All Features"
    assert specs["robustness"]["perturb_features"]["output"] is None
    assert list(_labels(panel, "robustness").values()) == [
        "Perturb Features", "Perturb Method", "Noise Level", "Worst Ratio", "Metric", "Random State"]
    assert [r["display_name"] for r in panel.switch_dict.values()] == [
        "Performance", "Reliability", "Robustness", "Resilience"]
    assert sorted(offered_names(panel.target_model_select)) == sorted(CLASSIFIERS)
    assert panel.target_model.name == panel.target_model_select.v_model
    assert panel.ts.get_model() is panel.target_model
    assert panel.reliability_event_id is None and panel.resilience_dist_shift is None

    panel.target_model_select.v_model = "a-b"
    panel.show_panel()
    panel.target_model_select.fire_event("change", "a-b")
    assert panel.target_model.name == "a-b" and panel.ts.get_model().name == "a-b"


def test_show_panel_computes_every_tab_through_the_suite(shown):
    panel, spies, drawn = shown
    table = panel.performance_table
    assert table.headers == ["", "AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert [row[0] for row in table.desserts] == ["train", "test", "GAP"]
    assert all(cell == round(cell, 6) for row in table.desserts for cell in row[1:])
    x, y, _ = panel.ds.get_X_y_data("test")
    auc = roc_auc_score(y, panel.target_model.predict_proba(x)[:, 1])
    assert table.desserts[1][1] == pytest.approx(auc, abs=1e-6)
    performance = panel.switch_dict["performance"]["latest_result"]
    assert performance.key == "diagnose_residual" and list(performance.table.columns)[0] == "index"
    unrounded = spies["diagnose_accuracy_table"].calls[-1][1].table
    assert performance.table.iloc[:, 1:].values.tolist() == unrounded.values.tolist()

    assert spies["diagnose_accuracy_table"].last == {"test_dataset": "test"}
    reliability = spies["diagnose_reliability"].last
    assert reliability == {"train_dataset": "test", "test_dataset": "test", "width_threshold": 0.1, "alpha": 0.1}
    robustness = spies["diagnose_robustness"].last
    assert robustness["noise_levels"] == (0.1, 0.2, 0.3, 0.4) and robustness["perturb_method"] == "quantile"
    assert robustness["perturb_features"] is None and robustness["threshold"] == 0.1
    assert spies["diagnose_resilience"].last == {"dataset": "test", "method": "worst-sample", "metric": "AUC"}

    result = panel.switch_dict["reliability"]["latest_result"]
    assert list(result.options) == ["summary", "distance", "distribution_shift"]
    bars = result.options["distance"]
    assert "PSI (Worst vs. Base)" in str(bars["title"])
    data = bars["series"][0]["data"]
    assert len(data) == 5  # four features and the target
    assert data[0]["itemStyle"]["color"] == "#ff7f0e"
    assert all(item.get("itemStyle", {}).get("color") != "#ff7f0e" for item in data[1:])
    assert bars["style"]["overflow"] == "hidden"
    density = result.options["distribution_shift"]
    assert density["figsize"] == {"height": panel.flex_height(cols=2, rows=2), "width": "99%"}
    assert density["link_id"].startswith("distribution_shift")
    assert result.options["summary"]["figsize"]["width"] == "99%"
    shift = panel.reliability_dist_shift
    first = data[0]["value"][0]  # the largest distance
    assert density["xAxis"][0]["name"] == first and density is not shift.options_all["density"][first]
    ids = {panel.reliability_event_id, panel.robustness_event_id, panel.resilience_event_id}
    assert len(ids) == 3


@pytest.mark.parametrize("tab, key, value, call, expected", [
    ("reliability", "alpha", "0.95", "diagnose_reliability", {"alpha": 0.05}),
    ("reliability", "alpha", "0.05", "diagnose_reliability", {"alpha": 0.95}),
    ("reliability", "threshold", "0.3", "diagnose_reliability", {"width_threshold": 0.3, "alpha": 0.1}),
    ("robustness", "noise_levels", "0.3", "diagnose_robustness", {"noise_levels": (0.3, 0.6, 0.9, 1.2)}),
    ("robustness", "noise_levels", "10", "diagnose_robustness", {"noise_levels": (10.0, 20.0, 30.0, 40.0)}),
    ("robustness", "perturb_features", "x2", "diagnose_robustness", {"perturb_features": "x2"}),
    ("resilience", "method", "worst-cluster", "diagnose_resilience", {"method": "worst-cluster"}),
])
def test_a_setting_becomes_its_argument(shown, change, tab, key, value, call, expected):
    panel, spies, _ = shown
    position = list(panel.switch_dict).index(tab)
    panel.selected_item.v_model = position
    panel.switch_tab_general(position)
    change(panel.param_widgets_dict[tab][key], value)
    sent = spies[call].last
    assert {name: sent[name] for name in expected} == expected


def test_resilience_ratio_picks_the_compared_fraction(shown, change):
    panel, spies, _ = shown
    panel.selected_item.v_model = 3
    panel.switch_tab_general(3)
    before = len(spies["diagnose_resilience"].calls)
    result = spies["diagnose_resilience"].calls[-1][1]
    change(panel.param_widgets_dict["resilience"]["alpha"], "0.7")
    assert spies["diagnose_resilience"].calls[-1][1] is result  # same arguments: the cached result
    assert len(spies["diagnose_resilience"].calls) == before + 1
    worst = result.value[0.7]["data_info"]["sample_idx1"]
    x, _, _ = panel.ds.get_X_y_data("test")
    distances = panel.resilience_dist_shift.options_all
    assert len(worst) == pytest.approx(0.7 * len(x), abs=1)
    assert distances is not None


def test_distribution_shift_measures_the_groups(hub):
    from vantor.dashboard.utils.distribution_shift import DistributionShift

    panel = ModelTestPanel(experiment=hub)
    info = panel.ts.diagnose_reliability().value["data_info"]
    frozen = {key: (list(value) if hasattr(value, "__len__") and not isinstance(value, str) else value)
              for key, value in info.items()}
    extra = {}
    shift = DistributionShift(panel.ts)
    result = shift.distribution_shift(info, distance_metric="KS", additional_info=extra)
    assert {key: (list(value) if hasattr(value, "__len__") and not isinstance(value, str) else value)
            for key, value in info.items()} == frozen
    assert extra["options"] is shift.options_all
    x, y, _ = panel.ds.get_X_y_data("test")
    columns = dict(zip(panel.ds.feature_names, x.T))
    columns["y"] = y
    for name, distance in zip(result.value["features"], result.value["value"]):
        reference = ks_2samp(columns[name][info["sample_idx1"]], columns[name][info["sample_idx2"]]).statistic
        assert distance == pytest.approx(reference)
    assert result.value["value"] == sorted(result.value["value"], reverse=True)
    assert result.options["figsize"] == {"width": 800, "height": 600}
    with pytest.raises(Exception, match="Distance metric `WD2` is not supported."):
        shift.distribution_shift(info, distance_metric="WD2", additional_info={})
    assert shift.distribution_shift(info).options["event"]["event_id"] != result.options["event"]["event_id"]


def test_click_route_draws_the_density_and_registration_folds_it(shown):
    from lumeplot.render.local_server.utils import get_resource

    panel, _, _ = shown
    hub = panel.experiment
    before = set(hub.fs.list_registered_tests()["Id"])
    panel._fold_clicked_features()
    assert "feature" not in panel.switch_dict["reliability"]["latest_result"].inputs

    answer = _post(panel.reliability_event_id, "x2")
    chart_id = panel.reliability_dist_shift.options_all["density"]["x2"]["link_id"]
    assert answer["link_id"] == chart_id and "<" in answer["html"]
    tree = panel.reliability_dist_shift.options_all["density"]["x2"]
    assert tree["legend"]["data"] == ["Worst", "Base"] and tree["auto_size"] is False
    assert get_resource(panel.reliability_event_id)["selected"] == "x2"

    dialog = panel.whole_panel.children[0].children[-1].children[0].children[0]
    dialog.children[0].children[-1].children[1].fire_event("click", {})  # "Register"
    listing = hub.fs.list_registered_tests()
    assert {"Performance-Result", "Reliability-Result", "Robustness-Result", "Resilience-Result"} <= (
        set(listing["Name"]))
    # Other tests register in this store too: a name taken before gets a version ("-v2"), and
    # a result equal to the one registered first is not registered again.
    added = listing[~listing["Id"].isin(before)]
    folded = panel.switch_dict["reliability"]["latest_result"]
    assert folded.inputs["feature"] == "x2" and folded.options["distribution_shift"]["xAxis"] == tree["xAxis"]
    assert "feature" not in panel.switch_dict["robustness"]["latest_result"].inputs
    (tags,) = added.loc[added["Name"].str.startswith("Reliability-Result"), "Tags"]
    assert "'feature': 'x2'" in tags["inputs"]


@pytest.mark.parametrize("emptied", ["sample_idx1", "sample_idx2"])
def test_a_test_whose_group_is_empty_draws_its_chart_and_says_why_there_is_no_drill_down(
        hub, monkeypatch, drawn, emptied):
    """On a small split every sample can be unreliable (or none): the drill-down has no second
    group to compare, and the tab says so instead of failing."""
    from vantor.testsuite.local_testsuite import LocalTestSuite

    real = LocalTestSuite.diagnose_reliability

    def one_group(self, **arguments):
        result = real(self, **arguments)
        value = result.value
        value["data_info"][emptied] = []
        result.value = value
        return result

    monkeypatch.setattr(LocalTestSuite, "diagnose_reliability", one_group)
    panel = ModelTestPanel(experiment=hub)
    panel.show_panel()
    panel.selected_item.v_model = 1
    panel.switch_tab_general(1)
    assert not [a for a in _alerts(panel) if "error" in repr(a)]
    empty, full = ("Unreliable", "Remaining") if emptied == "sample_idx1" else ("Remaining", "Unreliable")
    (note,) = panel.reliability_output.outputs
    assert f'Every sample falls in "{full}" and none in "{empty}"' in note["data"]["text/plain"]
    assert panel.reliability_output2.outputs == ()
    result = panel.switch_dict["reliability"]["latest_result"]
    assert list(result.options) == ["summary"] and result.options["summary"] in drawn  # the test's own chart
    assert panel.reliability_event_id is None and panel.reliability_dist_shift is None
    panel._fold_clicked_features()  # what a register click does first
    assert panel.switch_dict["reliability"]["latest_result"] is result


def _post(event_id, feature):
    from lumeplot.render import renderer
    from lumeplot.render.local_server.utils import TOKEN_HEADER, get_server_token

    url = "http://127.0.0.1:%d/function/js_call_python_function" % renderer.connect_server().port
    response = requests.post(url, json={"event_id": event_id, "js_func_input": {"selected": feature}},
                             headers={TOKEN_HEADER: get_server_token()}, timeout=120)
    response.raise_for_status()
    return response.json()


def test_a_data_set_change_resets_every_setting(hub, change, spy):
    robustness = spy("diagnose_robustness")
    panel = ModelTestPanel(experiment=hub)
    panel.show_panel()
    panel.selected_item.v_model = 2
    panel.switch_tab_general(2)
    change(panel.param_widgets_dict["robustness"]["random_state"], "7")
    assert robustness.last["random_state"] == 7
    change(panel.dataset_select, "Processed")
    specs = panel.param_dict
    assert panel.ds.name == "R" and specs["performance"]["metric"]["info"] == ["MSE", "MAE", "R2"]
    assert specs["resilience"]["metric"]["output"] == "MSE" and specs["reliability"]["alpha"]["disabled"] is False
    assert specs["reliability"]["threshold"]["disabled"] is False
    assert not panel.param_widgets_dict["reliability"]["alpha"].disabled
    assert specs["robustness"]["random_state"]["output"] == 0 and robustness.last["random_state"] == 0
    assert panel.target_model_select.v_model == panel.model_list[0] and sorted(panel.model_list) == ["dtr", "dtr2"]
    assert panel.target_model.name == panel.model_list[0] and panel.ts.get_model() is panel.target_model
    assert panel.switch_dict["performance"]["latest_result"].model == panel.model_list[0]


def test_no_related_model_shows_the_alert(store):
    from vantor.dashboard.experiment import Experiment

    _register_data("E", "classification")  # no model was trained on it
    bare = Experiment("bare")
    bare.data_load("E")
    panel = ModelTestPanel(experiment=bare)
    assert panel.target_model_select.v_model is None and panel.ts is None
    panel.show_panel()
    assert _alerts(panel) == ["No related model is registered"]


def test_panels_show_the_version_they_load(store):
    from vantor.dashboard.experiment import Experiment
    from vantor.dashboard.panels.compare_panel import ModelComparePanel
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = _register_data("V", "classification")
    hub = Experiment("versions")
    hub.data_load("V")
    zoo = LocalModelZoo(ds, experiment_name="V:versions")
    x, y, _ = ds.get_X_y_data("train")

    def register_tree(depth):
        zoo.add_model(VtDecisionTreeClassifier(max_depth=depth).fit(x, y), name="Tree", replace=True)
        zoo.register("Tree")

    register_tree(1)
    assert shown_choice(ModelTestPanel(experiment=hub).target_model_select) == "Tree (version 1)"
    register_tree(3)
    single, multiple = ModelTestPanel(experiment=hub), ModelComparePanel(experiment=hub)
    # the values stay the names; the version is shown beside them, in the list as in the choice
    assert single.target_model_select.v_model == "Tree" and shown_choice(single.target_model_select) == "Tree (version 2)"
    assert single.target_model_select.items == [{"text": "Tree (version 2)", "value": "Tree"}]
    assert multiple.model_select.v_models == ["Tree"] and multiple.model_select.versions == {"Tree": 2}
    assert single.target_model.get_params()["max_depth"] == 3
    assert multiple.models[0].get_params()["max_depth"] == 3


def test_a_failing_chart_area_keeps_the_latest_result(shown, monkeypatch):
    from vantor.testsuite.local_testsuite import LocalTestSuite

    panel, _, _ = shown
    kept = panel.switch_dict["performance"]["latest_result"]

    def fail(*args, **kwargs):
        raise ValueError("residual analysis broke")

    monkeypatch.setattr(LocalTestSuite, "diagnose_residual_analysis", fail)
    with pytest.raises(RuntimeError, match="residual analysis failed"):
        panel._update_performance()
    assert "residual analysis broke" in panel.performance_output.outputs[-1]["text"]
    assert panel.switch_dict["performance"]["latest_result"] is kept


def test_ids_stay_apart_within_one_clock_tick(shown, monkeypatch):
    import time

    import numpy as np
    from lumeplot.render.local_server.utils import get_resource

    panel, _, _ = shown
    monkeypatch.setattr(time, "time", lambda: 1700000000.0)
    settings = np.geterr()
    panel._update_reliability()
    first = (panel.reliability_event_id, panel.switch_dict["reliability"]["latest_result"].options)
    panel._update_reliability()
    second = (panel.reliability_event_id, panel.switch_dict["reliability"]["latest_result"].options)
    assert first[0] != second[0]
    assert first[1]["distribution_shift"]["link_id"] != second[1]["distribution_shift"]["link_id"]
    assert np.geterr() == settings  # the drill-down leaves the process's error handling alone
    stored = get_resource(second[0])
    assert stored["figsize"][0] == "99%" and stored["link_id"] == second[1]["distribution_shift"]["link_id"]
    assert stored["figsize"][1] == panel.flex_height(cols=2, rows=2) / 100
