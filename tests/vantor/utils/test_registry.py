import mlflow
import pandas as pd
import pytest

from vantor.exceptions import InvalidArgument
from vantor.utils.constants import VANTOR_DATASET_TAG, VANTOR_MODEL_TAG
from vantor.utils.mlflow import get_mlflow_config
from vantor.utils.registry import (
    DATA_SUMMARY_COLUMNS,
    MODEL_SUMMARY_COLUMNS,
    TEST_COLUMNS,
    VERSION_COLUMNS,
    _filter_model_condition,
    delete_model_versions_,
    delete_registered_model_,
    delete_related_models_,
    list_registered_data_,
    list_registered_models_,
    list_registered_tests_,
)


@pytest.fixture
def client(mlflow_home):
    _, uri, _ = get_mlflow_config()
    return mlflow.MlflowClient(tracking_uri=uri, registry_uri=uri)


def register(client, name, datasets, artifact_type=VANTOR_MODEL_TAG, experiment_id="1"):
    client.create_registered_model(name, tags={"artifact_type": artifact_type, "experiment_id": experiment_id})
    for dataset in datasets:
        client.create_model_version(name, source="file:///tmp/none", tags={"dataset": dataset})


def test_empty_store_gives_empty_tables(client):
    experiment_id = client.create_experiment("tests")
    assert list(list_registered_models_(client).columns) == MODEL_SUMMARY_COLUMNS
    assert list(list_registered_models_(client, name="m").columns) == VERSION_COLUMNS
    assert list(list_registered_data_(client).columns) == DATA_SUMMARY_COLUMNS
    assert list(list_registered_tests_(client, experiment_id=experiment_id).columns) == TEST_COLUMNS
    assert list_registered_models_(client, flat=True, experiment_id="1") == []
    assert list_registered_models_(client).empty


def test_listings(client):
    register(client, "credit_xgb", ["credit", "credit"], experiment_id="1")
    register(client, "bike_glm", ["bike"], experiment_id="2")
    register(client, "credit", [], artifact_type=VANTOR_DATASET_TAG)
    client.create_model_version("credit", source="file:///tmp/none", description="raw")

    summary = list_registered_models_(client, experiment_id="1")
    assert sorted(summary["Name"]) == ["bike_glm", "credit_xgb"]  # every model zoo
    assert set(summary["Latest Version"].astype(int)) == {1, 2}

    versions = list_registered_models_(client, name="credit_xgb")
    assert versions["Tags"][0]["dataset"] == "credit"
    flat = list_registered_models_(client, flat=True, experiment_id="1")
    assert len(flat) == 1 and list(flat[0]["Name"]) == ["credit_xgb", "credit_xgb"]
    as_list = list_registered_models_(client, format="list")
    assert all(isinstance(v, dict) for entry in as_list for v in entry["latest_versions"])
    flat_list = list_registered_models_(client, flat=True, format="list")
    assert sorted(v["name"] for v in flat_list) == ["bike_glm", "credit_xgb", "credit_xgb"]

    data = list_registered_data_(client)
    assert list(data["Name"]) == ["credit"]
    assert len(data["Updated Time"][0]) == len("2026-01-01 00:00:00")
    assert list(list_registered_data_(client, name="credit")["Description"]) == ["raw"]


def test_test_listing_drops_the_run_name_tag(client):
    experiment_id = client.create_experiment("suite")
    for name in ["accuracy", "accuracy", "residual"]:
        client.create_run(experiment_id, run_name=name, tags={"kind": "test"})
    assert len(list_registered_tests_(client, experiment_id=experiment_id)) == 3
    table = list_registered_tests_(client, name="accuracy", experiment_id=experiment_id)
    assert list(table["Name"]) == ["accuracy", "accuracy"]
    assert all("mlflow.runName" not in tags for tags in table["Tags"])


def test_delete_registered_model_keeps_other_data_sets(client):
    register(client, "m", ["A", "B", "A"])
    delete_registered_model_(client, name="m", dataset="A")
    assert list(list_registered_models_(client, name="m")["Tags"].map(lambda t: t["dataset"])) == ["B"]
    delete_registered_model_(client, name="m", dataset="a")  # exact, case-sensitive match
    delete_registered_model_(client, name="absent", dataset="B")
    assert len(list_registered_models_(client, name="m")) == 1
    delete_registered_model_(client, name="m", dataset="B")
    assert list_registered_models_(client).empty


def test_delete_related_models_removes_exactly_the_matching_versions(client):
    register(client, "m1", ["credit", "credit"])
    register(client, "m2", ["bike"])
    register(client, "m3", ["credit", "bike"])
    delete_related_models_(client, dataset="credit", experiment_id="99")
    assert list(list_registered_models_(client)["Name"]) == ["m2", "m3"]
    assert list(list_registered_models_(client, name="m3")["Version"].astype(int)) == [2]


@pytest.mark.parametrize("name", ["x' OR name LIKE '%", 'a"b', "back\\slash"])
def test_names_cannot_change_the_filter(client, name):
    register(client, "victim", ["A"])
    with pytest.raises(InvalidArgument):
        list_registered_models_(client, name=name)
    with pytest.raises(InvalidArgument):
        _filter_model_condition(name)
    assert len(list_registered_models_(client, name="victim")) == 1


def test_versions_without_data_set_and_entries_without_versions(client):
    register(client, "m1", ["credit"])
    client.create_model_version("m1", source="file:///tmp/none")  # no "dataset" tag
    register(client, "empty", [])
    delete_related_models_(client, dataset="credit", experiment_id="1")
    assert list(list_registered_models_(client, name="m1")["Version"].astype(int)) == [2]
    # An entry without versions holds nothing to load: listings leave it out.
    summary = list_registered_models_(client)
    assert list(summary["Name"]) == ["m1"] and list(summary["Latest Version"]) == [2]
    assert [record["name"] for record in list_registered_models_(client, format="list")] == ["m1"]


def test_listings_read_every_page(client, monkeypatch):
    for index in range(3):
        register(client, f"data{index}", [], artifact_type=VANTOR_DATASET_TAG)
        client.create_model_version(f"data{index}", source="file:///tmp/none")
        client.create_model_version("data0", source="file:///tmp/none")
    for method in ("search_registered_models", "search_model_versions"):
        real = getattr(client, method)
        monkeypatch.setattr(client, method, lambda *a, _real=real, **k: _real(*a, max_results=1, **k))
    assert list(list_registered_data_(client)["Name"]) == ["data0", "data1", "data2"]
    assert len(list_registered_data_(client, name="data0")) == 4


def test_registry_names_are_checked(client):
    for name in ["", "a/b", "..", "c:d", "nul\0", "back`tick"]:
        with pytest.raises(InvalidArgument, match="register name"):
            list_registered_data_(client, name=name)


class Racing:
    """A client on which another process acts first: `before` runs on the real client right
    before each call of the method it names (with that call's keyword arguments)."""

    def __init__(self, client, **before):
        self.client, self.before = client, before

    def __getattr__(self, name):
        method = getattr(self.client, name)
        if name not in self.before:
            return method

        def raced(*args, **kwargs):
            self.before[name](self.client, **kwargs)
            return method(*args, **kwargs)

        return raced


def _versions(client, name):
    return sorted((int(v.version), v.tags.get("dataset")) for v in client.search_model_versions(f"name='{name}'"))


def test_deletions_that_race_another_process_succeed_or_say_so(client):
    from mlflow.exceptions import MlflowException

    # The version, and then the entry, were deleted by another process first: gone as asked.
    # (Each deletion opens the store's registry first, where the other process is let in.)
    def deletes_first(c):
        live = _versions(c, "shared")
        if live:
            c.delete_model_version("shared", live[0][0])
        else:
            c.delete_registered_model("shared")

    register(client, "shared", ["A"])
    racing = Racing(client, _get_registry_client=deletes_first)
    delete_registered_model_(racing, name="shared", dataset="A")
    assert list_registered_models_(client, flat=True) == []
    # The entry goes with its last version (its deleted versions stay as rows until then).
    register(client, "shared", ["A", "A"])
    delete_registered_model_(client, name="shared", dataset="A")
    assert client.search_registered_models("name = 'shared'") == []

    # Another process registers a version between this one's last deletion and the entry's: the
    # entry stays with that version, which deleting the entry would have taken along.
    register(client, "shared", ["A", "A"])
    racing = Racing(client, _get_registry_client=lambda c: not _versions(c, "shared") and c.create_model_version(
        "shared", source="file:///tmp/none", tags={"dataset": "B"}))
    delete_registered_model_(racing, name="shared", dataset="A")
    assert _versions(client, "shared") == [(3, "B")]
    delete_related_models_(racing, dataset="B")
    assert _versions(client, "shared") == [(4, "B")]

    # A deletion the store refuses in its own words is told in ours.
    def held(c):
        raise MlflowException("(sqlite3.IntegrityError) FOREIGN KEY constraint failed [SQL: DELETE FROM ...]")

    with pytest.raises(ValueError, match="another process changed the registered model shared while it was being "
                                         "deleted") as refused:
        delete_registered_model_(Racing(client, _get_registry_client=held), name="shared", dataset="B")
    assert "SQL" not in str(refused.value) and "constraint" not in str(refused.value)


def test_a_version_read_before_its_entry_was_made_anew_is_not_taken_for_the_new_one(client):
    # Between this process's reading of the versions and its deletion, another one deletes the
    # entry and makes it anew: the new entry numbers its versions from 1 again, and its version 1
    # (another run's, trained on another data set) is not the one that was read.
    experiment = client.create_experiment("runs")

    def version_of_a_run(c, dataset):
        run_id = c.create_run(experiment).info.run_id
        c.create_model_version("shared", source="file:///tmp/none", run_id=run_id, tags={"dataset": dataset})

    register(client, "shared", [])
    version_of_a_run(client, "A")

    def made_anew(c, **_):
        if _versions(c, "shared") == [(1, "A")]:
            c.delete_registered_model("shared")
            register(c, "shared", [])
            version_of_a_run(c, "B")

    racing = Racing(client, _get_registry_client=made_anew, delete_model_version=made_anew)
    delete_registered_model_(racing, name="shared", dataset="A")
    assert _versions(client, "shared") == [(1, "B")]
    # Versions named by number alone (not read from the store) are deleted by number.
    delete_model_versions_(client, [{"name": "shared", "version": 1}])
    assert client.search_registered_models("name = 'shared'") == []
