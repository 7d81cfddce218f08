"""The explainability panel on a real store: both tabs on an XGBoost model, the expert
selector of a mixture of experts, a network feature without profile and registration after
a click."""

import pytest

from explain_panel_data import link_second_set, make_hub


@pytest.fixture(scope="module")
def hub(ds, fitted):
    return make_hub("xp-explain", ds, {"xgb": fitted["xgb"]})


@pytest.fixture
def panel(hub, drawn, monkeypatch):
    from vantor.dashboard.panels import explainability_panel as module

    monkeypatch.setattr(module.Figure, "show", lambda self, *args, **kwargs: None)
    panel = module.ExplainabilityPanel(experiment=hub)
    panel.show_panel()
    return panel


def test_both_tabs_on_first_view(panel, drawn):
    assert panel.model.name == "xgb" and panel.data_select.v_model == "test"
    glob = panel.switch_dict["global"]["latest_result"]
    assert glob.key == "explain_global" and glob.model == "xgb" and glob.data == "B"
    assert glob.options["result1"]["series"][0]["x_value"][-1] == glob.inputs["feature"]
    inherent = "Inherent Interpretability"
    assert glob.inputs == {"dataset": "test", "method": inherent, "feature": glob.inputs["feature"]}
    assert glob.options["result1"]["series"][0]["data"][-1]["itemStyle"]["color"] == "#1f77b4"
    assert glob.options["result2"]["link_id"] is None and glob.options["result2"]["chart_id"] is None
    assert panel.event_id == glob.options["result1"]["event"]["event_id"]
    local = panel.switch_dict["local"]["latest_result"]
    assert local.key == "explain_local" and local.inputs == {"dataset": "test", "method": inherent, "sample_idx": 0}
    assert len(panel.global_output_widgets.children) == 2 and len(panel.local_output_widgets.children) == 2


def test_post_hoc_global_method(panel, spy):
    explain = spy(panel.explainability_obj, "explain_global_fi")
    panel.selected_item.v_model = 0
    panel._update_panel_general(param_key="method", param_val="Post-hoc Explainability")
    assert explain.calls[0][1]["link_id"].startswith("explain_effect") and explain.calls[0][1]["dataset"] == "test"
    assert panel.switch_dict["global"]["latest_result"].options["result1"]["title"]["text"] is not None


def test_expert_selector_follows_the_model(panel):
    from vantor.models import VtMoEClassifier

    xgb = panel.model
    panel.param_dict["global"]["method"]["output"] = "Post-hoc Explainability"
    panel.param_dict["local"]["sample_idx"]["output"] = 7
    panel.model = VtMoEClassifier(n_clusters=3)
    panel._moe_params_update()
    for tab in ("global", "local"):
        spec = panel.param_dict[tab]["model_idx"]
        assert spec["info"] == ["0", "1", "2"] and spec["output"] == 0 and spec["label"] == "model_idx"
        widget = panel.param_widgets_dict[tab]["model_idx"]
        assert widget.items == ["0", "1", "2"] and bool(widget.disabled) == (tab == "global")
    assert panel.param_dict["local"]["sample_idx"]["output"] == 7
    assert panel.param_dict["global"]["method"]["output"] == "Post-hoc Explainability"
    panel.model = xgb
    panel._moe_params_update()
    assert all("model_idx" not in panel.param_dict[tab] for tab in ("global", "local"))
    assert "model_idx" not in panel.param_widgets_dict["global"]


def test_network_feature_without_profile_shows_a_note(panel, monkeypatch):
    from vantor.dashboard.panels import explainability_panel as module

    shown = []
    monkeypatch.setattr(module, "display", lambda value: shown.append(value))
    obj = panel.explainability_obj
    monkeypatch.setattr(obj, "interpret_global_effect", lambda **kwargs: type("R", (), {"options": None})())
    panel._update_global()
    assert shown == ["No llm for this feature"]
    assert panel.switch_dict["global"]["latest_result"].options["result2"] is None


def test_inherent_failure_shows_an_alert_and_keeps_the_result(panel, monkeypatch):
    before = panel.switch_dict["global"]["latest_result"]

    def fail(**kwargs):
        raise RuntimeError("no interpretation")

    monkeypatch.setattr(panel.explainability_obj, "interpret_global_fi", fail)
    panel._update_global()
    alert = panel.global_output_widgets.children[0].children[0]
    assert alert.children == ["no interpretation"] and alert.type == "error"
    assert panel.switch_dict["global"]["latest_result"] is before


def test_a_post_hoc_sample_out_of_range_ends_in_one_message(panel):
    before = panel.switch_dict["local"]["latest_result"]
    panel.selected_item.v_model = 1
    panel.param_dict["local"]["method"]["output"] = "Post-hoc Explainability"
    rows = len(panel.ds.get_X_y_data("test")[0])
    for value, message in (("99999", 'Sample Index must be from 0 to 10000; got "99999"'),
                           ("-1", 'Sample Index must be from 0 to 10000; got "-1"'),
                           (str(rows), f'Sample Index must be from 0 to {rows - 1} (the rows of "test"); got {rows}')):
        panel._update_panel_general(param_key="sample_idx", param_val=value)
        (alert,) = panel._output_slot().children
        assert alert.type == "error" and alert.children == [message]
        assert panel.switch_dict["local"]["latest_result"] is before
    panel._update_panel_general(param_key="sample_idx", param_val="3")
    assert panel._output_slot().children == panel.switch_dict["local"]["output_area"]
    assert panel.switch_dict["local"]["latest_result"].inputs["sample_idx"] == 3


def test_register_after_a_click_folds_the_clicked_feature(panel, hub, post):
    event_id = panel.event_id
    names = panel.switch_dict["global"]["latest_result"].options["result1"]["series"][0]["x_value"]
    clicked = names[0]
    post(event_id, clicked)
    panel.register_test()
    result = panel.switch_dict["global"]["latest_result"]
    assert result.inputs["feature"] == clicked and result.options["result2"]["link_id"] is None
    registered = hub.fs.list_registered_tests()
    assert {"Global-Result", "Local-Result"} <= set(registered["Name"])
    tags = registered[registered["Name"] == "Global-Result"]["Tags"].iloc[-1]
    assert repr(clicked) in tags["inputs"]
    # The same sample explained post hoc is another result: it is filed beside the first.
    panel.selected_item.v_model = 1
    panel._update_panel_general(param_key="method", param_val="Post-hoc Explainability")
    panel.register_test()
    local = hub.fs.list_registered_tests()
    local = local[local["Name"].str.startswith("Local-Result")]
    assert sorted(tags["inputs"].split("'method': ")[1].split(",")[0] for tags in local["Tags"]) == [
        "'Inherent Interpretability'", "'Post-hoc Explainability'"]


def test_a_data_set_change_resets_every_setting_and_loads_the_first_model(ds, fitted, second_set, drawn,
                                                                          monkeypatch):
    from vantor.dashboard.panels import explainability_panel as module

    monkeypatch.setattr(module.Figure, "show", lambda self, *args, **kwargs: None)
    hub = link_second_set(make_hub("xp-explain-sets", ds, {"xgb": fitted["xgb"]}), second_set)
    panel = module.ExplainabilityPanel(experiment=hub)
    panel.show_panel()
    start, obj = panel.ds.name, panel.explainability_obj
    method = panel.param_widgets_dict["global"]["method"]
    method.v_model = module.POST_HOC
    method.fire_event("change", module.POST_HOC)
    assert panel.param_dict["global"]["method"]["output"] == module.POST_HOC
    panel.param_dict["local"]["sample_idx"]["output"] = 4  # as the Local tab's own box would leave it
    other = next(label for label in panel.dataset_select.items if label != panel.dataset_select.v_model)
    panel.dataset_select.v_model = other
    panel.dataset_select.fire_event("change", other)

    after = panel.ds.name
    assert {start, after} == {"B", "R"}
    outputs = {tab: {key: spec["output"] for key, spec in specs.items()} for tab, specs in panel.param_dict.items()}
    assert outputs == {"global": {"method": module.INHERENT}, "local": {"method": module.INHERENT, "sample_idx": 0}}
    for tab in ("global", "local"):  # the settings boxes show what is in force
        assert {key: w.v_model for key, w in panel.param_widgets_dict[tab].items()} == {
            key: spec["default"] for key, spec in panel.param_dict[tab].items()}
    assert panel._drawer_children()[panel.param_loc].children == panel.switch_dict["global"]["setting_widgets"]
    names = panel.model_list
    assert set(names) == ({"xgb"} if after == "B" else set(second_set[1]))
    assert panel.model_select.v_model == names[0] and panel.model.name == names[0]
    assert panel.explainability_obj is not obj and panel.explainability_obj.ts.get_dataset() is panel.ds
    assert panel.explainability_obj.model_name == type(panel.model).__name__
    for tab in ("global", "local"):
        latest = panel.switch_dict[tab]["latest_result"]
        assert (latest.data, latest.model) == (after, names[0])
    assert panel.switch_dict["local"]["latest_result"].inputs["sample_idx"] == 0


def test_tree_charts_are_tall_enough_for_their_node_labels(panel):
    pair = {"children": [{"name": "a"}, {"name": "b"}]}
    four = {"series": [{"initialTreeDepth": 2, "data": [{"children": [pair, pair]}]}]}
    assert panel._tree_height(four) == max(panel.flex_height(), 600)
    two_trees = {"series": [{"initialTreeDepth": 1, "data": [pair]}] * 2}
    assert panel._tree_height(two_trees) == max(panel.flex_height(), 600)
    assert panel._tree_height({"series": [{"initialTreeDepth": 2, "data": [{"name": "leaf"}]}]}) == panel.flex_height()


def test_a_decision_tree_chart_labels_its_nodes_in_text_of_12_px(ds, fitted, drawn, monkeypatch):
    from vantor.dashboard.panels import explainability_panel as module

    monkeypatch.setattr(module.Figure, "show", lambda self, *args, **kwargs: None)
    panel = module.ExplainabilityPanel(experiment=make_hub("xp-tree-labels", ds, {"tree": fitted["tree"]}))
    panel.show_panel()
    trees = [series for tree in drawn for series in tree.get("series", []) if series.get("type") == "tree"]
    assert len(trees) >= 2  # the global and the local tab's tree
    assert all(series["label"]["fontSize"] == 12 and series["label"]["lineHeight"] == 15 for series in trees)
    assert all(series["label"]["position"] == "left" for series in trees)  # the chart's other settings stay


def test_an_update_shows_its_charts_in_the_cards_of_the_one_before_until_the_screen_changes(panel):
    first = list(panel.local_output_widgets.children)
    panel._update_local()
    assert panel.local_output_widgets.children == first
    assert [card.children[0].children[0].children[0] for card in first] == [panel.local_out, panel.local_out2]
    # Another screen size shapes the cards anew, as a card made now would be.
    panel.screen_width, panel.screen_height = panel.screen_width // 2, panel.screen_height * 2
    panel.padding_y_cols1, panel.padding_y_cols2 = panel.get_padding_y(cols=1), panel.get_padding_y(cols=2)
    panel._update_local()
    shown = panel.local_output_widgets.children
    assert all(new is not old for new, old in zip(shown, first))
    assert [card.children[0].style_ for card in shown] == [panel.display_card(out).children[0].style_
                                                            for out in (panel.local_out, panel.local_out2)]
