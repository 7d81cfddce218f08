"""Model-panel tests: one temporary tracking store with a split classification data set "C"
and a split regression data set "R" in experiment "mt", models registered through the panels'
zoo "<data set>:mt", spies around the suite's operations and a recorder of drawn charts."""

import pytest
from model_panel_data import model_store
from panel_recording import Spy, record_drawn

PANEL_MODULES = ("vantor.dashboard.panels.test_panel", "vantor.dashboard.panels.compare_panel")


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """The module's tracking store (`model_panel_data.model_store`): a module's tests replace and
    delete its models, which no other module may find."""
    with model_store(tmp_path_factory.mktemp("model-panels")) as home:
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
