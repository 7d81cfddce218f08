"""Model-panel tests: one temporary tracking store with a split classification data set "C"
and a split regression data set "R" in experiment "mt", models registered through the panels'
zoo "<data set>:mt", spies around the suite's operations and a recorder of drawn charts."""

import functools
import tempfile
import time

import numpy as np
import pandas as pd
import pytest


SCREEN = {"height": 800, "width": 1000}
PANEL_MODULES = ("vantor.dashboard.panels.test_panel", "vantor.dashboard.panels.compare_panel")
CLASSIFIERS = ("xgb", "a-b", "dt3", "dt4")


def frame(task, rows=400, seed=0):
    """x1 ... x4 numerical; x2 drives the target most, with noise enough that a classifier's
    prediction sets at 90 % coverage often hold both classes."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4))
    signal = x[:, 0] + 2 * x[:, 1] + rng.normal(scale=2.0, size=rows)
    y = (signal > 0).astype(int) if task == "classification" else signal
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "x4": x[:, 3], "y": y})


def _register_data(name, task):
    from vantor.data.local_dataset import LocalDataSet

    ds = LocalDataSet()
    ds.load_dataframe(frame(task, seed=1 if task == "regression" else 0))
    ds.set_target("y")
    if task == "classification":
        ds.set_task_type("Classification")
    ds.set_random_split()
    ds.register(name=name)
    loaded = LocalDataSet()
    loaded.load_registered_data(name)
    return loaded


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


class Spy:
    """Wraps a suite operation: records each call's keyword arguments and result."""

    def __init__(self, func):
        self.func = func
        self.calls = []
        functools.update_wrapper(self, func)

    def __call__(self, suite, *args, **kwargs):
        result = self.func(suite, *args, **kwargs)
        self.calls.append((kwargs, result))
        return result

    def __get__(self, instance, owner):
        return self if instance is None else functools.partial(self, instance)

    @property
    def last(self):
        return self.calls[-1][0]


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
    """The option trees the panels hand to `lumeplot_plot`, each rendered to a page as well."""
    from lumeplot.render.utils import lumeplot_plot

    trees = []

    def record(options):
        trees.append(options)
        assert "<html" in lumeplot_plot(options, return_html=True, silent=True).lower()

    for module in PANEL_MODULES:
        monkeypatch.setattr(module + ".lumeplot_plot", record)
    return trees
