"""Model-panel tests: one temporary tracking store with a split classification data set "C"
and a split regression data set "R" in experiment "mt", models registered through the panels'
zoo "<data set>:mt", spies around the suite's operations and a recorder of drawn charts."""

import time

import pytest
from model_panel_data import _register_data
from panel_recording import Spy, record_drawn
from panel_store import registered_store, register_models

PANEL_MODULES = ("vantor.dashboard.panels.test_panel", "vantor.dashboard.panels.compare_panel")


@pytest.fixture(scope="package")
def store():
    """The tracking store: "R" (processed) registered before "C" (raw), so "C" comes first."""
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtDecisionTreeClassifier, VtDecisionTreeRegressor, VtXGBClassifier

    with registered_store("vantor-model-panels-") as home:
        regression = _register_data("R", "regression")
        time.sleep(1.1)  # listed times have whole seconds
        classification = _register_data("C", "classification")
        hub = Experiment("mt")
        hub.data_load("C")
        hub.link_dataset("R", md=True)
        register_models(classification, "mt", [
            ("xgb", VtXGBClassifier(max_depth=2, n_estimators=20)),
            ("a-b", VtDecisionTreeClassifier(max_depth=3)),
            ("dt3", VtDecisionTreeClassifier(max_depth=2)),
            ("dt4", VtDecisionTreeClassifier(max_depth=4)),
        ])
        register_models(regression, "mt", [("dtr", VtDecisionTreeRegressor(max_depth=3)),
                                            ("dtr2", VtDecisionTreeRegressor(max_depth=5))])
        yield home


@pytest.fixture
def hub(store):
    from vantor.dashboard.experiment import Experiment

    return Experiment("mt")


@pytest.fixture
def spy(monkeypatch):
    """spy("diagnose_reliability") records that operation of every suite."""
    from vantor.testsuite.local_testsuite import LocalTestSuite

    def wrap(name):
        recorder = Spy(LocalTestSuite.__dict__[name])
        monkeypatch.setattr(LocalTestSuite, name, recorder)
        return recorder

    return wrap


@pytest.fixture
def drawn(monkeypatch):
    """The option trees the panels hand to `lumeplot_plot`."""
    return record_drawn(monkeypatch, PANEL_MODULES)
