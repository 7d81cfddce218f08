"""Selects and registration of the panel frame on a real tracking store."""

import time

import numpy as np
import pandas as pd
import pytest


from vantor.dashboard.experiment import Experiment  # noqa: E402
from vantor.dashboard.panels.base import BasePanel  # noqa: E402
from vantor.dashboard.panels.component import custom_widgets_container, register_btn_popup  # noqa: E402
from vantor.data.local_dataset import LocalDataSet  # noqa: E402
from vantor.models.local_model_zoo import LocalModelZoo  # noqa: E402
from vantor.utils.results import ValidationResult  # noqa: E402


# The tests build on one another: the data sets, experiments and models the first ones register
# are those the later ones read. With workers they run on one, in this order.
pytestmark = pytest.mark.xdist_group("panel-registry")


@pytest.fixture(scope="module")
def store(fresh_store):
    return fresh_store


def _frame(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(80, 2))
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "y": (x[:, 0] + x[:, 1] > 0).astype(int)})


def _register(name, split, seed=0):
    time.sleep(1.1)  # listed times have whole seconds: keep "registered later" visible
    ds = LocalDataSet()
    ds.load_dataframe(_frame(seed))
    ds.set_target("y")
    if split:
        ds.set_random_split()
    ds.register(name=name)
    return ds


@pytest.fixture(scope="module")
def hub(store):
    """Experiment "e1": raw "A" (unsplit), then its processed "A_md_e1" (split)."""
    exp = Experiment("e1")
    _register("A", split=False)
    exp.data_load("A")
    return exp


def _messages(alerts):
    return [alert.children[0] for alert in alerts]


def test_raw_only_and_split_only_panels(hub):
    plain = BasePanel(hub)
    plain.get_dataset_select()
    assert plain.dataset_list == ["A"] and plain.dataset_select.items == ["Raw"]
    assert plain.dataset_select.label == "DataSet: A" and plain.dataset_select.v_model == "Raw"

    split_only = BasePanel(hub)
    split_only.get_dataset_select(splitted=True)
    assert split_only.dataset_list == [] and split_only.dataset_select.items == []
    assert split_only.dataset_select.v_model is None
    assert _messages(split_only.get_loading_error()) == ["No splitted data is registered"]
    other = BasePanel(Experiment("e-other"))  # the registry holds data, none of it this experiment's
    other.get_dataset_select()
    assert _messages(other.get_loading_error()) == ["No data is registered"]
    # Bound to a split set, the processing panel (unsplit data only) says what it has instead.
    _register("S", split=True)
    split_bound = Experiment("e-split")
    split_bound.data_load("S")
    processing = BasePanel(split_bound, data_select_disable=True)
    processing.get_dataset_select()
    told = _messages(processing.get_loading_error())
    assert len(told) == 1 and told[0].startswith("The experiment's data set S is split already")
    assert "exp.data_load(name, override=True)" in told[0]


def test_processed_data_sets_and_their_labels(hub):
    _register("A_md_e1", split=True)
    hub.link_dataset("A_md_e1", md=True)  # the tag holds "{}" and the new name
    panel = BasePanel(hub)
    panel.get_dataset_select()
    assert panel.dataset_list == ["A_md_e1", "A"] and panel.dataset_select.items == ["Processed", "Raw"]
    assert panel.ds.name == "A_md_e1" and panel.ds.data is not None
    assert [panel.get_registered_data_name(value) for value in ("Processed", "Raw", "A_md", "B_md", None)] == [
        "A_md_e1", "A", "A_md_e1", "B_md", None]
    assert panel.get_data_select(default="test", exclude=["main"]).items == ["train", "test"]
    select = panel.get_data_select()
    assert (select.items, select.v_model) == (["main", "train", "test"], "main")

    # Loading the name the data set already has keeps what was changed in memory.
    panel.ds.set_feature_type("x2", "categorical")
    panel.load_experiment_data("A_md_e1")
    assert panel.ds.all_feature_types[1] == "categorical"

    unsplit_only = BasePanel(hub, data_select_disable=True)
    unsplit_only.get_dataset_select()
    assert unsplit_only.dataset_list == ["A"] and unsplit_only.dataset_select.disabled is True

    _register("A_md2", split=True, seed=1)
    hub.link_dataset("A_md2", md=True)
    several = BasePanel(hub)
    several.get_dataset_select()
    labels = several.dataset_select.items
    assert labels == ["Processed: A_md2", "Processed: A_md_e1", "Raw"]
    assert [several.get_registered_data_name(label) for label in labels] == ["A_md2", "A_md_e1", "A"]


def test_related_models(hub):
    from vantor.models import VtDecisionTreeClassifier

    ds = LocalDataSet()
    ds.load_registered_data("A_md_e1")
    zoo = LocalModelZoo(ds, experiment_name="A_md_e1:e1")
    x, y, _ = ds.get_X_y_data("train")
    for name in ("a-b", "m2", "m3", "m4"):
        zoo.add_model(VtDecisionTreeClassifier(max_depth=2).fit(x, y), name=name)
        zoo.register(name)
    zoo.register("m2")  # a second version of one model is offered once
    panel = BasePanel(hub)
    panel.get_dataset_select()
    panel.ds.load_registered_data("A_md_e1")
    panel.get_model_select("A_md_e1")
    assert sorted(panel.model_list) == ["a-b", "m2", "m3", "m4"] and panel.related_models["m2"] in (1, 2)
    assert panel.model_select.v_models == panel.model_list[:3]
    assert [model.name for model in panel.models] == panel.model_list[:3]
    assert panel._load_model("a-b").name == "a-b"
    widget = panel.model_select
    panel.get_model_select("A")
    assert panel.model_select is widget and panel.model_list == [] and panel.models == []
    assert _messages(panel.get_loading_error(model_selected=[])) == [
        "No related model is registered", "No model is selected"]

    single = BasePanel(hub)
    single.get_dataset_select()
    single.get_model_select("A_md_e1", multiple_select=False)
    assert single.model_select.v_model == single.model_list[0] and single.model.name == single.model_list[0]


class _Overall(BasePanel):
    def __init__(self, experiment):
        super().__init__(experiment=experiment)
        self.switch_dict = {"overall": {"panel_func": None, "update_func": None, "icon": "mdi-grid",
                                        "display_name": "Overall", "output_area": [], "latest_result": None},
                            "empty": {"panel_func": None, "update_func": None, "icon": "mdi-grid",
                                      "display_name": "Empty", "output_area": [], "latest_result": None}}
        self.dataset_select = None

    def show_panel(self):
        dialog = register_btn_popup(self.experiment.name, self.register_test_general)
        self.panel_template(self.navigator(title="Reg", select_list=[], custom_widgets=[
            custom_widgets_container([dialog])]))
        return dialog


def _names(exp):
    return exp.fs.list_registered_tests()["Name"].tolist()


def test_registration_versions(store):
    exp = Experiment("reg")
    panel = _Overall(exp)
    dialog = panel.show_panel()
    register_button, snackbar = dialog.children[0].children[-1].children[1:]
    record = panel.switch_dict["overall"]

    def result(depth):
        return ValidationResult("accuracy", data="A", model="m", inputs={"max_depth": depth})

    record["latest_result"] = result(1)
    register_button.fire_event("click", {})
    assert _names(exp) == ["Overall-Result"] and snackbar.v_model is True
    assert snackbar.children[0] == "TestSuite Registered: Overall-Result"
    register_button.fire_event("click", {})  # unchanged: nothing is filed, and the note says so
    assert _names(exp) == ["Overall-Result"] and snackbar.v_model is True
    assert snackbar.children[0] == "Nothing new to register: these results are registered already."
    record["latest_result"] = result(2)
    panel.register_test_general()
    assert snackbar.children[0] == "TestSuite Registered: Overall-Result-v2"
    record["latest_result"] = result(3)
    panel.register_test_general()
    assert sorted(_names(exp)) == ["Overall-Result", "Overall-Result-v2", "Overall-Result-v3"]
    listing = exp.fs.list_registered_tests()
    exp.delete_testsuite("Overall-Result-v2", listing.loc[listing["Name"] == "Overall-Result-v2", "Id"].iloc[0])
    record["latest_result"] = result(4)
    panel.register_test_general()
    assert sorted(_names(exp)) == ["Overall-Result", "Overall-Result-v3", "Overall-Result-v4"]
    tags = exp.fs.list_registered_tests("Overall-Result-v4")["Tags"].iloc[0]
    assert {key: tags[key] for key in ("dataset", "model", "inputs")} == {
        "dataset": "A", "model": "m", "inputs": "{'max_depth': 4}"}


def test_a_result_is_new_unless_the_store_holds_one_from_the_same_versions_and_settings(hub):
    """Results with equal names and inputs, made from another model or data set version or
    under other settings, are filed; one equal to any registration of the tab is not."""
    panel = _Overall(hub)
    snackbar = panel.show_panel().children[0].children[-1].children[-1]
    panel.param_dict = {"overall": {"metric": {"output": "AUC"}}}
    panel.switch_dict["overall"]["latest_result"] = ValidationResult(
        "accuracy", data=hub.ds.name, model="m", inputs={"dataset": "test"})
    panel._loaded_versions = {"m": 1}

    def new_data_version():
        hub.ds.register(name=hub.ds.name, override=True)
        hub.ds.load_registered_data(hub.ds.name)

    filed, nothing = (1, "TestSuite Registered"), (0, "Nothing new to register: these results are registered already.")
    steps = [
        (lambda: None, filed),
        (lambda: None, nothing),
        (lambda: panel._loaded_versions.update(m=2), filed),  # the model replaced by its version 2
        (lambda: panel._loaded_versions.update(m=1), nothing),  # not the latest filed, but filed
        (lambda: panel.param_dict["overall"]["metric"].update(output="ACC"), filed),
        (new_data_version, filed),
    ]
    for position, (change, expected) in enumerate(steps):
        change()
        before = len(_names(hub))
        panel.register_test_general()
        assert (len(_names(hub)) - before, snackbar.children[0].split(":")[0]) == (
            expected[0], expected[1].split(":")[0]), position
    assert sorted(_names(hub)) == ["Overall-Result", "Overall-Result-v2", "Overall-Result-v3", "Overall-Result-v4"]
