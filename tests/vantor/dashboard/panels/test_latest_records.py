"""The latest version of each model trained on a data set, read from the store in one query of
its versions, whatever the number of models."""

import pytest

from panel_store import class_frame, register_data, register_models, registered_store
from vantor.dashboard.panels import utils as panel_utils


def _latest_by_each_model(zoo, dataset):
    """The zoo's models, then each one's versions read by its name: one query per model."""
    registered = zoo.list_registered_models()
    latest = {}
    for name in registered["Name"].tolist():
        versions = zoo.list_registered_models(name)
        for tags, version in zip(versions["Tags"], versions["Version"]):
            if tags.get("dataset") == dataset and int(version) > latest.get(name, (0,))[0]:
                latest[name] = (int(version), tags)
    return latest


@pytest.fixture(scope="module")
def zoos(tmp_path_factory):
    from vantor.models import VtDecisionTreeClassifier

    with registered_store(tmp_path_factory.mktemp("store")):
        ds = register_data(class_frame(60), "latest-a", task_type="Classification", split_seed=0)
        other = register_data(class_frame(60, seed=1), "latest-b", task_type="Classification", split_seed=0)
        zoo = register_models(ds, "e", [(name, VtDecisionTreeClassifier(max_depth=1))
                                        for name in ("one", "two", "three")])
        register_models(ds, "e", [("two", VtDecisionTreeClassifier(max_depth=2))])  # a second version
        theirs = register_models(other, "e", [("two", VtDecisionTreeClassifier(max_depth=3)),
                                              ("elsewhere", VtDecisionTreeClassifier(max_depth=1))])
        yield zoo, theirs


def test_one_query_of_the_versions_gives_what_each_models_own_does(zoos, monkeypatch):
    zoo, theirs = zoos
    expected = _latest_by_each_model(zoo, zoo._dataset_name())
    assert {name: version for name, (version, _) in expected.items()} == {"one": 1, "two": 2, "three": 1}
    searches = []
    search = type(zoo.mlflow_client).search_model_versions
    monkeypatch.setattr(type(zoo.mlflow_client), "search_model_versions",
                        lambda self, *args, **kwargs: searches.append(args) or search(self, *args, **kwargs))
    latest = panel_utils.latest_records_trained_on(zoo, zoo._dataset_name())
    assert latest == expected and list(latest) == list(expected)
    assert len(searches) == 1
    mine = panel_utils.latest_records_trained_on(theirs, theirs._dataset_name())
    assert mine == _latest_by_each_model(theirs, theirs._dataset_name())
    assert sorted(mine) == ["elsewhere", "two"] and mine["two"][0] == 3  # the other set's own version
    assert panel_utils.latest_records_trained_on(zoo, "latest-a", belonging=["latest-b"]) == {}


def test_one_query_gives_each_data_sets_first_listed_version_tags(zoos, monkeypatch):
    from vantor.data.local_dataset import LocalDataSet

    unsplit = LocalDataSet()
    unsplit.load_dataframe(class_frame(30, seed=2))
    unsplit.register(name="latest-c")  # not split: its tags differ
    reader = LocalDataSet()
    names = reader.list_registered_data()["Name"].tolist()
    expected = {name: reader.list_registered_data(name)["Tags"].iloc[0] for name in names}
    assert expected["latest-a"]["splitted"] == "True" and expected["latest-c"].get("splitted", "False") == "False"
    searches = []
    search = type(zoos[0].mlflow_client).search_model_versions
    monkeypatch.setattr(type(zoos[0].mlflow_client), "search_model_versions",
                        lambda self, *args, **kwargs: searches.append(args) or search(self, *args, **kwargs))
    assert reader.first_version_tags(names) == expected and len(searches) == 1
    assert reader.first_version_tags([]) == {}
