"""Panels that prepare or switch data do so on a data set of their own: with every panel of an
experiment opened in turn on a prepared data set, the data set switched and a feature type
changed, an open model test panel, a new one and the notebook's suite keep their numbers."""

import numpy as np
import pandas as pd
import pytest
from panel_store import choose_feature_type, class_frame, registered_store


def _prepared(name, seed):
    """A split set `name` whose x1 and x2 were scaled before it was registered, loaded back."""
    from vantor.data.local_dataset import LocalDataSet

    frame = class_frame(300, seed=seed)
    frame["x1"] = frame["x1"] * 1000 + 3000  # far from the scaled range, as a balance is
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.scale_numerical(features=["x1", "x2"], method="minmax")
    ds.preprocess()
    ds.set_random_split(random_state=0)
    ds.set_protected_data(pd.DataFrame({"sex": np.random.default_rng(seed).choice(["F", "M"], size=300)}))
    ds.register(name=name)
    loaded = LocalDataSet()
    loaded.load_registered_data(name)
    return loaded


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    with registered_store(tmp_path_factory.mktemp("store")):
        other = _prepared("Q", seed=3)
        ds = _prepared("P", seed=0)
        exp = Experiment("keep")
        exp.data_load("P")
        exp.link_dataset(other.name, md=True)
        exp.support_multiple_datasets()
        zoo = LocalModelZoo(dataset=ds, experiment_name="P:keep")
        X, y, _ = ds.get_X_y_data("train")
        zoo.add_model(VtDecisionTreeClassifier(max_depth=3).fit(X, np.ravel(y)), name="tree")
        exp.register_model("tree", zoo)
        yield exp


def _numbers(panel):
    return [list(row) for row in panel.performance_table.desserts]


def _notebook_auc(exp, model):
    from vantor.testsuite.local_testsuite import LocalTestSuite

    return LocalTestSuite(exp.ds, model=model).diagnose_accuracy_table().table.loc["test", "AUC"]


def test_no_panel_changes_the_data_the_others_read(hub, change):
    from vantor.dashboard.panels.data_summary_panel import DataSummaryPanel
    from vantor.dashboard.panels.test_panel import ModelTestPanel

    test = ModelTestPanel(experiment=hub)
    test.show_panel()
    shown, model = _numbers(test), test.target_model
    balance = hub.ds.data["x1"].copy()
    notebook = _notebook_auc(hub, model)
    assert balance.max() <= 1.0 and test.ds.name == "P"

    for launch in ("data_summary", "data_process", "eda_2d", "eda_3d", "eda_multivariate", "model_compare",
                   "model_train", "model_tune", "model_leaderboard", "model_test", "test_explainability",
                   "test_weakness", "test_fairness"):
        getattr(hub, launch)()
    summary = DataSummaryPanel(experiment=hub)
    summary.show_panel()
    choose_feature_type(summary, "x1", "categorical")
    assert summary.ds.feature_types[0] == "categorical"
    other = next(label for label in summary.dataset_select.items if label != summary.dataset_select.v_model)
    change(summary.dataset_select, other)
    assert summary.ds.name == "Q"

    pd.testing.assert_series_equal(hub.ds.data["x1"], balance)
    assert hub.ds.name == "P" and hub.ds.feature_types == ["numerical"] * 3
    test.initialize_panel()  # the open panel recomputes on the data it showed
    assert _numbers(test) == shown
    fresh = ModelTestPanel(experiment=hub)
    fresh.show_panel()
    assert _numbers(fresh) == shown
    assert _notebook_auc(hub, model) == notebook


def test_a_result_of_changed_data_names_no_version(hub):
    from vantor.dashboard.panels.data_summary_panel import DataSummaryPanel

    panel = DataSummaryPanel(experiment=hub)
    panel.show_panel()
    result = panel.switch_dict["overall"]["latest_result"]
    assert f"'{result.data}': 1" in panel._result_source("overall", result)
    choose_feature_type(panel, "x3", "categorical")
    assert f"'{result.data}': None" in panel._result_source("overall", result)


# What a hostile client may send with a widget's change: a number, a list, an unknown name, a
# nested list, a text of five million characters, a mapping.
_HOSTILE = [5, ["C"], "nope", [["dt2"]], "x" * 5_000_000, {"a": 1}]
_PANELS = ("DataSummaryPanel", "DataProcessingPanel", "EDA2DPanel", "Scatter3DPanel", "EDAMultivariatePanel",
           "ModelComparePanel", "ModelZooPanel", "ModelTunePanel", "ModelLeaderboardPanel", "ModelTestPanel",
           "ExplainabilityPanel", "WeaknessSlicingPanel", "FairnessPanel")


def _fuzzed(name, panel, widgets, shown):
    """Send every hostile value with each change of the selects among `widgets`; how many went."""
    fired = 0
    for widget in widgets:
        if getattr(widget, "items", None) is None:
            continue
        for event in [event for event in getattr(widget, "_event_handlers_map", None) or {}
                      if event.split(".")[0] in ("change", "input")]:
            for value in _HOSTILE:
                shown.clear()
                widget._handle_event(None, {"event": event, "data": value}, [])  # nothing is raised
                # refused in the panel's words, before the handler ran
                assert [type(error) for error in shown] == [ValueError], (name, value, shown)
                assert "holds no entry" in str(shown[0]) or "takes a list" in str(shown[0]) or (
                    "characters" in str(shown[0])), shown
                fired += 1
    return fired


def _handlers(widgets):
    return [callback for widget in widgets for dispatcher in (getattr(widget, "_event_handlers_map", None) or {}).values()
            for callback in dispatcher.callbacks]


def test_no_select_handler_of_any_panel_raises_on_values_its_widget_cannot_hold(hub):
    from vantor.dashboard import experiment
    from vantor.dashboard.panels.event_guard import _widgets

    fired, kinds, late = 0, set(), {}
    for name in _PANELS:
        panel = getattr(experiment, name)(experiment=hub)
        panel.show_panel()
        shown = []
        panel.show_failure = shown.append
        tree = list(_widgets([*vars(panel).values(), panel.whole_panel], set()))
        fired += _fuzzed(name, panel, tree, shown)
        kinds.add(name)
        # Rows a click adds after the panel is shown (a fairness group and its delete button, a
        # tuned parameter's select and its remove button), clicked as a page does.
        for button in [widget for widget in tree if getattr(widget, "children", None) == ["ADD"]]:
            for event in [event for event in button._event_handlers_map if event.split(".")[0] == "click"]:
                button._handle_event(None, {"event": event, "data": None}, [])
        seen = {id(widget) for widget in tree}
        added = [widget for widget in _widgets([*vars(panel).values(), panel.whole_panel], set())
                 if id(widget) not in seen]
        assert all(getattr(callback, "guarded_event", False) for callback in _handlers(added)), name
        late[name] = (len(_handlers(added)), _fuzzed(name, panel, added, shown))
    assert fired >= 100 and len(kinds) == len(_PANELS), kinds
    # Both panels' added rows hold handlers, and the tuning rows' selects refuse what they cannot hold.
    assert late["FairnessPanel"][0] >= 1 and late["ModelTunePanel"][0] >= 2, late
    assert late["ModelTunePanel"][1] >= len(_HOSTILE), late
