"""The dashboard hub on a real tracking store: tags, data-set binding, model links, tests."""

import copy

import pytest


from vantor.dashboard.experiment import Experiment
from vantor.data.local_dataset import LocalDataSet
from vantor.utils.results import ValidationResult

# The tests build on one another: the data sets, experiments and models the first ones register
# are those the later ones read. With workers they run on one, in this order.
pytestmark = pytest.mark.xdist_group("experiment")


DEMOS = ["Demo-BikeShare", "Demo-CalHouse", "Demo-SimuCredit", "Demo-TwCredit"]


@pytest.fixture(scope="module", autouse=True)
def store(fresh_store):
    """One fresh store for the module: the demo sets are registered once."""
    return fresh_store


def _tags(exp):
    return exp.get_mlflow_experiment().tags


def _elements(text):
    return set(text.split(","))


def test_new_hub_and_resuming_it():
    exp = Experiment("e1")
    tags = _tags(exp)
    assert {k: tags[k] for k in ("raw_dataset", "md_datasets", "models", "single_dataset")} == {
        "raw_dataset": "", "md_datasets": "{}", "models": "{}", "single_dataset": "True"}
    registered = LocalDataSet().list_registered_data()["Name"].tolist()
    assert all(name in registered for name in DEMOS)
    assert exp.ds.data is None and exp.register_name is None
    assert exp.get_dataset_info() == {"all_feature_names": ["", ""], "task_type": "Classification",
                                      "feature_names": [], "target_name": ""}

    exp.data_load("Demo-TwCredit")
    assert _tags(exp)["raw_dataset"] == "Demo-TwCredit" and exp.ds.name == "Demo-TwCredit"
    before = exp.get_mlflow_experiment().last_update_time
    again = Experiment("e1")
    assert again.ds.name == "Demo-TwCredit" and again.ds.data is not None
    assert again.get_mlflow_experiment().last_update_time == before
    assert LocalDataSet().list_registered_data("Demo-TwCredit").shape[0] == 1


def test_a_reopened_hub_registers_a_demo_set_deleted_meanwhile_again():
    LocalDataSet().delete_registered_data("Demo-BikeShare")
    assert "Demo-BikeShare" not in LocalDataSet().list_registered_data()["Name"].tolist()
    Experiment("e1")
    registered = LocalDataSet().list_registered_data()
    assert all(name in registered["Name"].tolist() for name in DEMOS)
    assert LocalDataSet().list_registered_data("Demo-TwCredit").shape[0] == 1  # the others left as they were


def test_data_load_errors_keep_state():
    exp = Experiment("e2")
    exp.data_load("Demo-SimuCredit")
    with pytest.raises(ValueError, match=r"^run exp\.clear\(\) or set override to True first$"):
        exp.data_load("Demo-CalHouse")
    exp.support_multiple_datasets()
    with pytest.raises(ValueError, match="^No registered dataset nope$"):
        exp.data_load("nope", override=True)
    # A mistyped name clears nothing.
    assert _tags(exp)["raw_dataset"] == "Demo-SimuCredit" and _tags(exp)["single_dataset"] == "False"
    exp.data_load("Demo-CalHouse", override=True)
    assert _tags(exp)["raw_dataset"] == "Demo-CalHouse" and _tags(exp)["single_dataset"] == "False"

    fresh = Experiment("e3")
    ds = LocalDataSet()
    ds.load("SimuCredit")
    with pytest.raises(ValueError, match="^The register name 'Demo-SimuCredit' is taken by a registered dataset: choose another one$"):
        fresh.data_load(ds, register_name="Demo-SimuCredit")
    fresh.data_load(ds, register_name="simu-own")
    assert _tags(fresh)["raw_dataset"] == "simu-own" and fresh.register_name == "simu-own"
    # A taken register name is refused before the override clears the experiment's tests.
    fresh.fs.register("acc", ValidationResult(key="acc", value=1))
    with pytest.raises(ValueError, match="^The register name 'Demo-SimuCredit' is taken by a registered dataset: choose another one$"):
        fresh.data_load(ds, register_name="Demo-SimuCredit", override=True)
    assert _tags(fresh)["raw_dataset"] == "simu-own"
    assert fresh.fs.list_registered_tests()["Name"].tolist() == ["acc"]


@pytest.mark.parametrize("override", [False, True])
def test_loading_the_held_name_again_changes_nothing(override):
    from vantor.utils.results import ValidationResult

    name = f"reload-{override}"
    exp = Experiment(name)
    exp.data_load("Demo-SimuCredit")
    exp.link_dataset("Demo-SimuCredit_md_" + name, md=True)
    exp.register_testsuite("kept", ValidationResult("accuracy", data="Demo-SimuCredit", model="m", inputs={}))
    tags = _tags(exp)
    # A reloaded page builds a new hub of the same name and runs the same cell again.
    page = Experiment(name)
    page.data_load("Demo-SimuCredit", override=override)
    assert page.ds.name == "Demo-SimuCredit" and page.ds.data is not None
    assert {k: _tags(page)[k] for k in tags} == tags
    assert page.list_testsuite()["Name"].tolist() == ["kept"]


def test_processed_links_and_unlinking():
    exp = Experiment("e4")
    processed = LocalDataSet()
    processed.load_registered_data("Demo-CalHouse")
    processed.register(name="Demo-CalHouse_md_e4")
    exp.link_dataset("Demo-CalHouse_md_e4", md=True)
    assert _elements(_tags(exp)["md_datasets"]) == {"{}", "Demo-CalHouse_md_e4"}
    exp.link_dataset("Demo-CalHouse_md_e4", md=True)
    assert _elements(_tags(exp)["md_datasets"]) == {"{}", "Demo-CalHouse_md_e4"}
    assert exp.get_dataset(processed=True).name == "Demo-CalHouse_md_e4"
    exp._write_tag("models", "{},Demo-CalHouse_md_e4:dt,other:dt")
    exp.unlink_dataset("Demo-CalHouse_md_e", md=True)  # a name inside a longer one: nothing
    assert "Demo-CalHouse_md_e4" in _tags(exp)["md_datasets"]
    exp.unlink_dataset("Demo-CalHouse_md_e4", md=True)
    assert _elements(_tags(exp)["md_datasets"]) == {"{}"}
    assert _elements(_tags(exp)["models"]) == {"{}", "other:dt"}

    exp.link_dataset("Demo-BikeShare")
    exp.unlink_dataset("something-else")
    assert _tags(exp)["raw_dataset"] == "Demo-BikeShare"
    exp.unlink_dataset("Demo-BikeShare")
    assert _tags(exp)["raw_dataset"] == "" and exp.ds.data is None


def test_model_links_and_panel_zoo_deletion():
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    exp = Experiment("e5")
    ds = LocalDataSet()
    ds.load_registered_data("Demo-SimuCredit")
    ds.set_target("Status")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    zoo = LocalModelZoo(dataset=ds, experiment_name="Demo-SimuCredit:e5")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=2).fit(X, y), name="dt")
    exp.register_model("dt", zoo)
    assert "Demo-SimuCredit:dt" in _elements(_tags(exp)["models"])
    exp.delete_model("dt", "Demo-SimuCredit")
    assert "Demo-SimuCredit:dt" not in _elements(_tags(exp)["models"])
    listed = LocalModelZoo(dataset=None, experiment_name="Demo-SimuCredit:e5").list_registered_models()
    assert len(listed) == 0 or "dt" not in listed["Name"].tolist()


def test_list_experiments_and_tests():
    from vantor.models import VtDecisionTreeClassifier
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    exp = Experiment("e6")
    frame = exp.list_experiments()
    names = frame["name"].tolist()
    assert "e1" in names and "e6" in names and "vantor_dataset" not in names
    assert list(frame.columns) == ["id", "name", "creation_time", "last_update_time", "tags"]
    assert not any(name.startswith("modelzoo-") or ":" in name for name in names)

    ds = LocalDataSet()
    ds.load_registered_data("Demo-SimuCredit")
    ds.set_target("Status")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    result = AccuracyTable(ds, VtDecisionTreeClassifier(max_depth=2).fit(X, y)).run()
    for i in range(3):
        exp.register_testsuite(f"acc{i}", result)
    listed = exp.list_testsuite()
    assert list(listed.columns)[:4] == ["Id", "Name", "Start Time", "Tags"] and len(listed) == 3
    # the listed id is the one a deletion takes
    exp.delete_testsuite("acc0", listed.loc[listed["Name"] == "acc0", "Id"].item())
    assert sorted(exp.list_testsuite()["Name"]) == ["acc1", "acc2"]
    exp.clear()
    assert len(exp.list_testsuite()) == 0
    assert "Demo-SimuCredit" in LocalDataSet().list_registered_data()["Name"].tolist()


def test_deleted_experiment_is_restored_and_cleared():
    exp = Experiment("e7")
    exp.data_load("Demo-BikeShare")
    exp.mlflow_client.delete_experiment(exp.experiment_id)
    back = Experiment("e7")
    assert back.experiment_id == exp.experiment_id and back.clear_tag
    assert _tags(back)["raw_dataset"] == "" and back.ds.data is None


def test_zoos_list_their_own_models_and_panels_take_the_latest_version():
    from vantor.dashboard.panels.utils import latest_versions_trained_on
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    exp = Experiment("e8")
    exp.data_load("Demo-SimuCredit")
    ds = exp.ds
    ds.set_target("Status")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    # A copy filed under a name of its own: the hub's data set stays "Demo-SimuCredit".
    copy.deepcopy(ds).register(name="simu-e8")
    # Another data set of the same rows, loaded anew and split otherwise: its zoo's models are not ds's.
    elsewhere = LocalDataSet()
    elsewhere.load_dataframe(ds.data)
    elsewhere.set_target("Status")
    elsewhere.set_random_split(random_state=1)
    other = LocalModelZoo(dataset=elsewhere, experiment_name="simu-e8:another-e8")
    other.add_model(VtDecisionTreeClassifier(max_depth=1).fit(*elsewhere.get_X_y_data("train")[:2]), name="theirs")
    other.register("theirs")
    zoo = LocalModelZoo(dataset=ds, experiment_name="Demo-SimuCredit:e8")
    assert zoo.list_registered_models()["Name"].tolist() == []
    # md_datasets is "{}": the models come from the zoo of the raw data set
    assert exp.get_models().list_model_names() == []

    for depth in (1, 3):
        zoo.add_model(VtDecisionTreeClassifier(max_depth=depth).fit(X, y), name="Tree", replace=True)
        exp.register_model("Tree", zoo)
    listed = zoo.list_registered_models()
    assert listed["Name"].tolist() == ["Tree"] and listed["Latest Version"].tolist() == ["2"]
    assert "Tree" not in other.list_registered_models()["Name"].tolist()
    assert latest_versions_trained_on(zoo, ds.name) == {"Tree": 2}
    loaded = exp.get_models()
    assert loaded.list_model_names() == ["Tree"] and loaded.get_model("Tree").get_params()["max_depth"] == 3


def test_a_hub_over_an_experiment_it_did_not_make_and_its_messages_name_the_way_on():
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    # A data set registered under an experiment name of its own makes that experiment without
    # the hub's tags: a hub opened on it binds a data set as on one it made.
    made = LocalDataSet(name="own-e9", experiment_name="e9")
    made.load("SimuCredit")
    made.register(name="own-e9")
    exp = Experiment("e9")
    with pytest.raises(ValueError, match=r"'e9' has no data set: load a registered one with data_load\(name\)"):
        exp.get_dataset()
    exp.data_load("Demo-SimuCredit")
    assert _tags(exp)["raw_dataset"] == "Demo-SimuCredit" and exp.get_dataset().name == "Demo-SimuCredit"
    with pytest.raises(ValueError, match=r"'e9' has no processed data set yet: process its data set first .*"
                                         r"get_dataset\(\)"):
        exp.get_dataset(processed=True)
    # A model loaded back is not in the zoo until added: the refusal says so.
    ds = exp.ds
    ds.set_target("Status")
    ds.set_random_split(random_state=0)
    zoo = LocalModelZoo(dataset=ds, experiment_name="Demo-SimuCredit:e9")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=1).fit(*ds.get_X_y_data("train")[:2]), name="Stump")
    exp.register_model("Stump", zoo)
    again = LocalModelZoo(dataset=ds, experiment_name="Demo-SimuCredit:e9")
    loaded = again.load_registered_model("Stump")
    with pytest.raises(ValueError, match=r"Model Stump-1 not found: the zoo holds no model\. Add it with "
                                         r"add_model\(model\) first"):
        exp.register_model(loaded.name, again)
    again.add_model(loaded)
    exp.register_model(loaded.name, again)
    assert "Demo-SimuCredit:Stump-1" in _tags(exp)["models"]


def _tree_zoo(ds, experiment_name, depth=2):
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(dataset=ds, experiment_name=experiment_name)
    X, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=depth).fit(X, y.ravel()), name="Tree")
    return zoo


def test_a_data_set_registered_under_a_name_goes_by_it_and_its_hub_finds_its_models_again():
    # The README's tour: a built-in loaded into a data set named otherwise, its zoo trained before
    # the registration, the experiment bound to the name it is filed under.
    ds = LocalDataSet(name="credit-tour")
    ds.load("TaiwanCredit")
    ds.set_target("FlagDefault")
    ds.set_random_split(test_ratio=0.2, random_state=0)
    zoo = _tree_zoo(ds, "tour-zoo")
    ds.register(name="credit-tour")
    zoo.register("Tree")
    exp = Experiment("tour")
    exp.data_load("credit-tour")
    exp.register_model("Tree", modelzoo=zoo)
    assert _elements(_tags(exp)["models"]) == {"{}", "credit-tour:Tree"}
    # Opened again (a served page, a new kernel): the model is there.
    assert Experiment("tour").get_models().list_model_names() == ["Tree"]
    again = LocalDataSet()
    again.load_registered_data("credit-tour")
    assert zoo.load_registered_model("Tree").predict_proba(again.get_X_y_data("test")[0][:3]).shape == (3, 2)


def test_a_registered_set_prepared_and_filed_under_a_new_name_has_models_of_its_own():
    from vantor.models.local_model_zoo import LocalModelZoo

    def guarded_page(data, experiment, prepare):
        """The example notebook's first cell: the data set filed once, a first tree behind its guard."""
        if data not in LocalDataSet().list_registered_data()["Name"].tolist():
            ds = LocalDataSet()
            ds.load_registered_data("Demo-SimuCredit")
            prepare(ds)
            ds.set_random_split(test_ratio=0.2, random_state=0)
            ds.register(name=data)
        exp = Experiment(experiment)
        exp.data_load(data)
        zoo = LocalModelZoo(exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
        if "Tree" not in zoo.list_registered_models()["Name"].tolist():
            zoo.add_model(_tree_zoo(exp.ds, "scratch", depth=3).get_model("Tree"), name="Tree")
            exp.register_model("Tree", modelzoo=zoo)
        return exp, zoo

    def scale(ds):
        ds.scale_numerical(features=["Mortgage", "Balance"], method="minmax")
        ds.preprocess()

    split_exp, split_zoo = guarded_page("Split-Own", "Split-Dash", lambda ds: None)
    prep_exp, prep_zoo = guarded_page("Prep-Own", "Prep-Dash", scale)
    demo = LocalDataSet()
    demo.load_registered_data("Demo-SimuCredit")
    identities = {ds.__dict__["_identity"] for ds in (demo, split_exp.ds, prep_exp.ds)}
    assert len(identities) == 3
    # Each zoo lists and loads its own tree, trained on its own rows.
    for exp, zoo in ((split_exp, split_zoo), (prep_exp, prep_zoo)):
        assert zoo.list_registered_models()["Name"].tolist() == ["Tree"]
        assert exp.get_models().list_model_names() == ["Tree"]
        X, _, _ = exp.ds.get_X_y_data("test")
        assert zoo.load_registered_model("Tree").predict_proba(X[:2]).shape == (2, 2)
    own_versions = {zoo.list_registered_models()["Latest Version"].item() for zoo in (split_zoo, prep_zoo)}
    assert len(own_versions) == 2  # each its own version of the one registered name
