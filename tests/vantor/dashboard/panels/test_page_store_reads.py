"""The panels of a page share the store's answers (registered models, data sets, the experiment's
tags) while nothing is written to it, and a panel opened after another process registered a model
or a data set shows it."""

import subprocess
import sys

import numpy as np
import pytest
from mlflow import MlflowClient
from panel_store import class_frame, offered_names, register_data, register_models, registered_store

from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels import ModelComparePanel, ModelTestPanel, WeaknessSlicingPanel
from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtDecisionTreeClassifier

_ELSEWHERE = """
import numpy as np
from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtDecisionTreeClassifier
from vantor.models.local_model_zoo import LocalModelZoo

ds = LocalDataSet()
ds.load_registered_data("P")
zoo = LocalModelZoo(ds, experiment_name="P:page")
X, y, _ = ds.get_X_y_data("train")
zoo.add_model(VtDecisionTreeClassifier(max_depth=2).fit(X, np.ravel(y)), name="two")
zoo.register("two")
other = LocalDataSet()
other.load_dataframe(ds.data)
other.register(name="Q")
"""


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    with registered_store(tmp_path_factory.mktemp("store")):
        ds = register_data(class_frame(80), "P", task_type="Classification", split_seed=0)
        experiment = Experiment("page")
        experiment.data_load("P")
        register_models(ds, "page", [("one", VtDecisionTreeClassifier(max_depth=1))])
        yield experiment


def _counted(monkeypatch):
    calls = []
    for name in ("search_registered_models", "search_model_versions", "get_experiment"):
        method = getattr(MlflowClient, name)
        monkeypatch.setattr(MlflowClient, name,
                            lambda self, *args, _name=name, _method=method, **kwargs:
                            calls.append(_name) or _method(self, *args, **kwargs))
    return calls


def _page(hub):
    return [panel_class(experiment=hub) for panel_class in (ModelTestPanel, ModelComparePanel, WeaknessSlicingPanel)]


def test_a_page_asks_the_store_each_question_once_while_nothing_is_written(hub, monkeypatch):
    hub.support_multiple_datasets()  # a write: what was read before no longer stands
    calls = _counted(monkeypatch)
    first = _page(hub)
    # The experiment's tags once, the data sets and the models once each, where every panel asked
    # for each, and asked again while it loaded its models.
    assert calls.count("get_experiment") == 1 and calls.count("search_registered_models") == 2
    asked = len(calls)
    second = _page(hub)
    # The model loads read their own versions, the listings none.
    assert "search_registered_models" not in calls[asked:] and "get_experiment" not in calls[asked:]
    assert [offered_names(panel.model_select) for panel in second] == [
        offered_names(panel.model_select) for panel in first]


def test_a_panel_opened_after_another_process_registered_shows_it(hub):
    before = ModelTestPanel(experiment=hub)
    assert offered_names(before.model_select) == ["one"]
    assert "Q" not in LocalDataSet().list_registered_data()["Name"].tolist()
    subprocess.run([sys.executable, "-c", _ELSEWHERE], check=True, capture_output=True)
    after = ModelTestPanel(experiment=hub)
    assert offered_names(after.model_select) == ["one", "two"]
    assert after.related_models == {"one": 1, "two": 1}
    assert "Q" in LocalDataSet().list_registered_data()["Name"].tolist()
    assert "Q" in after.all_dataset_list
