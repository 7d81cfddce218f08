"""Open panels follow the store: what one panel (or the notebook) of the page registers, replaces
or deletes, every other open panel shows at once; what another page did to the store, a panel
finds out before it runs or registers, and a model that is gone is refused, never shown under
the numbers of the one before."""

import pytest
from model_panel_data import _register_data
from panel_store import offered_names, shown_choice

from vantor.dashboard.panels.compare_panel import ModelComparePanel
from vantor.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel
from vantor.dashboard.panels.test_panel import ModelTestPanel


def _texts(panel):
    return [str(alert.children[0]) for alert in panel._output_slot().children if hasattr(alert, "type")]


def _page(tag):
    """A hub on a data set of its own, with "tree" (depth 1) linked first and "dt" (depth 2),
    registered as the notebook does; "dt" comes first by name."""
    from vantor.dashboard.experiment import Experiment
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = _register_data("F" + tag, "classification")
    hub = Experiment("follow" + tag)
    hub.data_load(ds.name)
    zoo = LocalModelZoo(ds, experiment_name=f"{ds.name}:{hub.name}")
    for name, depth in (("tree", 1), ("dt", 2)):
        _register(hub, zoo, name, depth)
    return hub, zoo


def _register(hub, zoo, name, depth):
    from vantor.models import VtDecisionTreeClassifier

    x, y, _ = zoo.dataset.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=depth).fit(x, y), name=name, replace=True)
    hub.register_model(name, zoo)


def test_a_registration_and_a_replacement_reach_every_open_panel(store, drawn, spy):
    hub, zoo = _page("1")
    test, compare, board = (panel(experiment=hub) for panel in (ModelTestPanel, ModelComparePanel,
                                                                ModelLeaderboardPanel))
    for panel in (test, compare, board):
        panel.show_panel()
    # The notebook's model, linked first, not the first by name.
    assert test.target_model_select.v_model == "tree" and test.target_model.get_params()["max_depth"] == 1
    accuracy = spy("diagnose_accuracy_table")

    _register(hub, zoo, "gbm", 3)
    assert "gbm" in offered_names(test.target_model_select) and "gbm" in compare.model_select.items
    assert "gbm" in [row["Model"] for row in board.leaderboard_out.items]
    # A new model is offered; what each panel chose stays, and nothing is run again for it.
    assert test.target_model_select.v_model == "tree" and accuracy.calls == []
    assert compare.model_select.v_models == ["dt", "tree"]

    _register(hub, zoo, "tree", 4)  # replaced: version 2 is the one every open panel now tests
    assert shown_choice(test.target_model_select) == "tree (version 2)"
    assert test.ts.get_model() is test.target_model and test.target_model.get_params()["max_depth"] == 4
    assert len(accuracy.calls) == 1
    assert compare.model_select.versions["tree"] == 2
    assert [m.get_params()["max_depth"] for m in compare.models] == [2, 4]


def test_a_model_deleted_by_another_page_is_refused_before_a_run_or_a_registration(store, drawn, change):
    from vantor.utils.registry import delete_registered_model_

    hub, zoo = _page("2")
    test, compare = ModelTestPanel(experiment=hub), ModelComparePanel(experiment=hub)
    test.show_panel()
    compare.show_panel()
    assert test.switch_dict["performance"]["latest_result"] is not None
    shown = shown_choice(test.target_model_select)[len("tree "):]
    # Another kernel deletes "tree": straight in the store, so no panel here hears of it.
    delete_registered_model_(mlflow_client=zoo.mlflow_client, name="tree", dataset=zoo.dataset.name,
                             experiment_id=zoo.experiment_id)

    test.register_test_general()
    assert len(hub.list_testsuite()) == 0
    assert "no longer in the store" in _texts(test)[0] and f'"tree" {shown}' in _texts(test)[0]
    assert all(record["latest_result"] is None for record in test.switch_dict.values())
    assert offered_names(test.target_model_select) == ["dt"] and test.target_model_select.v_model is None
    # The page's other panel caught up with the test panel: it says so at once.
    assert "no longer in the store" in _texts(compare)[0]
    assert compare.model_select.v_models == ["dt"] and compare.model_select.items == ["dt"]
    test.register_test_general()  # still nothing chosen: refused again, nothing filed
    assert len(hub.list_testsuite()) == 0 and "No model is selected" in _texts(test)[0]
    change(test.target_model_select, "dt")
    assert test.target_model.name == "dt" and test.switch_dict["performance"]["latest_result"].model == "dt"

    compare.switch_tab_general(0)  # the rest of the choice is loaded again before it runs
    assert [m.name for m in compare.models] == ["dt"] and _texts(compare) == []


@pytest.mark.parametrize("choose", ["tree", "dt"])
def test_choosing_a_model_another_page_deleted_is_refused(store, drawn, change, choose):
    from vantor.utils.registry import delete_registered_model_

    hub, zoo = _page("3" + choose)
    test = ModelTestPanel(experiment=hub)
    test.show_panel()
    delete_registered_model_(mlflow_client=zoo.mlflow_client, name="dt", dataset=zoo.dataset.name,
                             experiment_id=zoo.experiment_id)
    change(test.target_model_select, choose)
    if choose == "dt":  # gone: refused, and the suite of the model shown before is not kept
        assert "no longer in the store" in _texts(test)[0]
        assert all(record["latest_result"] is None for record in test.switch_dict.values())
    else:
        assert test.ts.get_model().name == "tree" and _texts(test) == []
    assert offered_names(test.target_model_select) == ["tree"]


def test_the_replace_question_names_the_version_the_registration_makes(store):
    """Another data set's "tree" holds the newest number: the question names the one that comes."""
    from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel

    hub, zoo = _page("4")
    _page("5")  # its "tree" is registered after this page's
    panel = ModelZooPanel(experiment=hub)
    panel.show_panel()
    panel.model_zoo.add_model(zoo.get_model("tree"), name="tree")
    own = panel._related_versions(check_experiment=False)["tree"]
    newest = max(int(number) for number in zoo.list_registered_models("tree")["Version"])
    assert newest > own
    panel.register_model(["tree"])
    assert f"(version {own})" in panel.confirm.text.children[0]
    assert f"makes it version {newest + 1}," in panel.confirm.text.children[0]
    panel.confirm.confirm_btn.fire_event("click", {})
    assert panel._related_versions(check_experiment=False)["tree"] == newest + 1


def test_a_panel_that_finds_another_pages_version_brings_the_page_along(store, drawn):
    hub, zoo = _page("6")
    test, compare, board = (panel(experiment=hub) for panel in (ModelTestPanel, ModelComparePanel,
                                                                ModelLeaderboardPanel))
    for panel in (test, compare, board):
        panel.show_panel()
    # Another kernel replaces "tree": straight in the store, so no panel here hears of it.
    from vantor.models import VtDecisionTreeClassifier

    x, y, _ = zoo.dataset.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=3).fit(x, y), name="tree", replace=True)
    zoo.register("tree")
    before = compare.model_select.versions["tree"]
    latest = max(int(number) for number in zoo.list_registered_models("tree")["Version"])
    assert latest > before
    board._drawer_children()[0].fire_event("click", {})  # the title of a panel without a tab list
    assert shown_choice(test.target_model_select) == f"tree (version {latest})"
    assert test.target_model.get_params()["max_depth"] == 3 and compare.model_select.versions["tree"] == latest
    assert [model.get_params()["max_depth"] for model in compare.models] == [2, 3]


def test_a_page_shown_again_marks_every_panel_out_of_date_before_any_of_them_recomputes(store, drawn):
    from vantor.models import VtDecisionTreeClassifier

    hub, zoo = _page("7")
    compare, test = ModelComparePanel(experiment=hub), ModelTestPanel(experiment=hub)
    compare.show_panel()
    test.show_panel()
    seen = []
    recompute = compare._reselect

    def recorded():
        seen.append(_texts(test))
        recompute()

    compare._reselect = recorded
    version = test._loaded_versions["tree"]
    # Another kernel registers "tree" again: straight in the store, so no panel here hears of it.
    x, y, _ = zoo.dataset.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=3).fit(x, y), name="tree", replace=True)
    zoo.register("tree")
    # The page shown again: the comparison panel's word of it comes first, and its recompute takes
    # seconds; the test panel's numbers are marked before it starts.
    compare.refresh_from_store()
    assert len(seen) == 1 and seen[0][0].startswith(f'Out of date: these results are of "tree" (version {version}).')
    test.refresh_from_store()
    assert _texts(test)[0].startswith(f'Recomputed for "tree" (version {version + 1})')
    assert not any(text.startswith("Out of date") for text in _texts(test) + _texts(compare))
    assert test.target_model.get_params()["max_depth"] == 3
