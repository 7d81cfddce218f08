"""Registered test results list the data set and model versions they were made from, on a real
sqlite tracking store."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.models import LocalModelZoo, VtSKLearnRegressor
from vantor.testsuite.local_testsuite import LocalTestSuite
from vantor.utils.results import ValidationResult

MADE_FROM = ["Data", "Data Version", "Model", "Model Version"]


@pytest.fixture(scope="module", autouse=True)
def store(fresh_store):
    return fresh_store


def _dataset(name, shift=0.0):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(40, 2)), columns=["a", "b"])
    frame["y"] = frame["a"] * 2 - frame["b"]
    frame["a"] += shift
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def _trained(ds, experiment):
    zoo = LocalModelZoo(ds, experiment_name=experiment)
    zoo.add_model(VtSKLearnRegressor(LinearRegression(n_jobs=1), name="lin"))
    zoo.train("lin")
    return zoo


def _made_from(suite, name):
    listed = suite.list_registered_tests(name)
    return [tuple(row) for row in listed[MADE_FROM].itertuples(index=False)]


def test_results_of_one_name_list_the_versions_they_were_made_from():
    first = _dataset("credit")
    first.register("credit")
    zoo = _trained(first, "versions-zoo")
    zoo.register("lin")
    suite = LocalTestSuite(first, zoo.get_model("lin"), name="versions")
    suite.register("acc", suite.diagnose_accuracy_table())

    # The second version, loaded back from the store, and a model of it registered and loaded back.
    _dataset("credit", shift=1.0).register("credit", override=True)
    loaded = LocalDataSet()
    loaded.load_registered_data("credit", version=2)
    second_zoo = _trained(loaded, "versions-zoo")
    second_zoo.register("lin", register_name="lin-second")
    model = second_zoo.load_registered_model("lin-second")
    second = LocalTestSuite(loaded, model, name="versions")
    made_before = second.diagnose_accuracy_table()
    second.register("acc", made_before)
    # Listed newest first, each with its own versions; the numbers stay whole numbers.
    assert _made_from(second, "acc") == [("credit", 2, "lin-second", 1), ("credit", 1, "lin", 1)]
    assert all(isinstance(version, int) for version in second.list_registered_tests("acc")["Data Version"])

    # Changed since it was loaded (split again, even alike): results made now carry no version of
    # the data set, and one made before the change keeps the version it was made from.
    loaded.set_random_split(test_ratio=0.25, random_state=0)
    second.register("acc-after", second.diagnose_accuracy_table())
    second.register("acc-before", made_before)
    assert _made_from(second, "acc-after") == [("credit", None, "lin-second", 1)]
    assert _made_from(second, "acc-before") == [("credit", 2, "lin-second", 1)]

    # The same object loaded again with the first version: the result of version 2 stays version 2.
    loaded.load_registered_data("credit", version=1)
    second.register("acc-reloaded", made_before)
    assert _made_from(second, "acc-reloaded") == [("credit", 2, "lin-second", 1)]


def test_unregistered_data_refit_model_and_results_made_elsewhere_list_no_version():
    free = _dataset("free")
    zoo = _trained(free, "free-zoo")
    suite = LocalTestSuite(free, zoo.get_model("lin"), name="free-versions")
    suite.register("acc", suite.diagnose_accuracy_table())
    assert _made_from(suite, "acc") == [("free", None, "lin", None)]

    # A model registered, then fitted again: its later results carry no model version.
    filed = _dataset("filed")
    filed.register("filed")
    zoo = _trained(filed, "filed-zoo")
    zoo.register("lin")
    suite = LocalTestSuite(filed, zoo.get_model("lin"), name="free-versions")
    suite.register("as-registered", suite.diagnose_accuracy_table())
    zoo.train("lin")
    suite.register("refit", suite.diagnose_accuracy_table())
    assert _made_from(suite, "as-registered") == [("filed", 1, "lin", 1)]
    assert _made_from(suite, "refit") == [("filed", 1, "lin", None)]

    # A result built by hand names what it carries and no version.
    suite.register("by-hand", ValidationResult(key="k", data="credit", model=["a", "b"]))
    assert _made_from(suite, "by-hand") == [("credit", None, ["a", "b"], [None, None])]


def test_entries_without_the_record_list_with_empty_fields():
    suite = LocalTestSuite(name="old-entries")
    suite.register("new", ValidationResult(key="k", data="d", model="m"))
    run_id = suite.list_registered_tests("new")["Id"].iloc[0]
    # A record registered into that run lists its own fields, not the run's.
    suite.register("added", ValidationResult(key="k", data="other", model="n"), run_id=run_id)
    # An entry as earlier releases wrote it: a finished run holding no record of its sources.
    for key in [key for key in suite.mlflow_client.get_run(run_id).data.tags if key.startswith("vantor.made_from.")]:
        if suite.mlflow_client.get_run(run_id).data.tags[key].find('"record": "new"') >= 0:
            suite.mlflow_client.delete_tag(run_id, key)
    listed = suite.list_registered_tests()
    assert list(listed.columns) == ["Id", "Name", "Start Time", "Tags"] + MADE_FROM
    rows = {row["Name"]: [row[column] for column in MADE_FROM] for _, row in listed.iterrows()}
    assert rows == {"new": [None] * 4, "added": ["other", None, "n", None]}
    assert all(not any(key.startswith("vantor.made_from") for key in tags) for tags in listed["Tags"])
    # Deleting the added record takes its record of sources along.
    suite.delete_registed_test("added", run_id=run_id)
    assert not any(key.startswith("vantor.made_from.") for key in suite.mlflow_client.get_run(run_id).data.tags)
    assert suite.load_registered_test("new")["data"] == "d"
