"""The toolkit talks to its store through clients of its own: the caller's process-wide MLflow
tracking URI and active experiment are what the caller set, after every public call."""

import mlflow
import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtDecisionTreeRegressor
from vantor.models.local_model_zoo import LocalModelZoo
from vantor.testsuite.local_testsuite import LocalTestSuite
from vantor.utils.results import ValidationResult


@pytest.fixture
def callers_uri(mlflow_home, tmp_path):
    before = mlflow.get_tracking_uri()
    mine = "sqlite:///" + str(tmp_path / "mine.db")
    mlflow.set_tracking_uri(mine)
    yield mine
    mlflow.set_tracking_uri(before)


def _frame():
    return pd.DataFrame({"x": np.linspace(0.0, 1.0, 30), "z": np.arange(30.0) % 7, "y": np.arange(30.0)})


def test_registries_leave_the_callers_tracking_uri(callers_uri):
    calls = []

    def step(what, result=None):
        calls.append((what, mlflow.get_tracking_uri()))
        return result

    ds = LocalDataSet(name="uri-data")
    ds.load_dataframe(_frame())
    ds.set_random_split()
    step("DataSet.register", ds.register())
    step("DataSet.list_registered_data", ds.list_registered_data())
    back = LocalDataSet()
    step("DataSet.load_registered_data", back.load_registered_data("uri-data"))

    zoo = LocalModelZoo(ds, experiment_name="uri-zoo")
    X, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeRegressor(max_depth=2).fit(X, y), name="tree")
    step("ModelZoo.register", zoo.register("tree"))
    step("ModelZoo.list_registered_models", zoo.list_registered_models())
    step("ModelZoo.load_registered_model", zoo.load_registered_model("tree"))
    step("ModelZoo.delete_registered_model", zoo.delete_registered_model("tree", "uri-data"))

    suite = LocalTestSuite(ds, name="uri-suite")
    step("TestSuite.register", suite.register("t", ValidationResult(key="k", table=_frame())))
    step("TestSuite.list_registered_tests", suite.list_registered_tests())
    step("TestSuite.load_registered_test", suite.load_registered_test("t"))
    step("TestSuite.list", LocalTestSuite.list())
    step("DataSet.delete_registered_data", ds.delete_registered_data("uri-data"))

    assert [what for what, uri in calls if uri != callers_uri] == []
    assert mlflow.active_run() is None
    # The caller's own logging goes where the caller pointed it, not into the toolkit's store.
    assert "uri-suite" in LocalTestSuite.list()["Name"].tolist()
    assert mlflow.MlflowClient().get_experiment_by_name("uri-suite") is None


def test_the_hub_and_its_panel_leave_the_callers_tracking_uri(callers_uri):
    from vantor.dashboard.api import registry_hub
    from vantor.dashboard.panels.registry_panel import RegistryPanel

    registry_hub()
    assert mlflow.get_tracking_uri() == callers_uri
    panel = RegistryPanel()
    panel.show_panel()
    for tab in (0, 1):
        panel.switch_tab_general(tab)
        assert mlflow.get_tracking_uri() == callers_uri
