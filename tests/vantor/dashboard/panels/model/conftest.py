"""Model-panel tests: one temporary tracking store with a split classification data set "C"
and a split regression data set "R" in experiment "mt", models registered through the panels'
zoo "<data set>:mt", spies around the suite's operations and a recorder of drawn charts."""

import tempfile
import time

import pytest
from model_panel_data import _register_data
from panel_recording import Spy, record_drawn

SCREEN = {"height": 800, "width": 1000}
PANEL_MODULES = ("vantor.dashboard.panels.test_panel", "vantor.dashboard.panels.compare_panel")


def _register_models(ds, experiment, models):
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(ds, experiment_name=ds.name + ":" + experiment)
    x, y, _ = ds.get_X_y_data("train")
    for name, model in models:
        zoo.add_model(model.fit(x, y), name=name)
        zoo.register(name)


@pytest.fixture(scope="package")
def store():
    """The tracking store: "R" (processed) registered before "C" (raw), so "C" comes first."""
    from lumeplot.render.local_server.utils import add_share_data
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtDecisionTreeClassifier, VtDecisionTreeRegressor, VtXGBClassifier

    home = tempfile.mkdtemp(prefix="vantor-model-panels-")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", home)
        add_share_data("screen_size", dict(SCREEN))
        regression = _register_data("R", "regression")
        time.sleep(1.1)  # listed times have whole seconds
        classification = _register_data("C", "classification")
        hub = Experiment("mt")
        hub.data_load("C")
        hub.link_dataset("R", md=True)
        _register_models(classification, "mt", [
            ("xgb", VtXGBClassifier(max_depth=2, n_estimators=20)),
            ("a-b", VtDecisionTreeClassifier(max_depth=3)),
            ("dt3", VtDecisionTreeClassifier(max_depth=2)),
            ("dt4", VtDecisionTreeClassifier(max_depth=4)),
        ])
        _register_models(regression, "mt", [("dtr", VtDecisionTreeRegressor(max_depth=3)),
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
