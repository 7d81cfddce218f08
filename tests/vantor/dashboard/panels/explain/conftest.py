"""Explainability and weakness tests: a small split classification data set "B" registered in
a temporary tracking store, models fitted once, a recorder of the suite's operations and of
the charts the panels draw."""

import functools
import tempfile

import numpy as np
import pandas as pd
import pytest

SCREEN = {"height": 800, "width": 1000}
DRAWING_MODULES = ("vantor.dashboard.panels.explainability_panel", "vantor.dashboard.panels.weakness_slicing_panel")


def frame_b(rows=300, seed=0):
    """x1, x2, x3 numerical, c categorical, binary target y last."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    c = rng.choice([1.0, 2.0, 3.0], size=rows)
    logit = 1.5 * x[:, 0] - x[:, 1] + 0.5 * (c == 3.0)
    y = (rng.uniform(size=rows) < 1 / (1 + np.exp(-logit))).astype(float)
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "c": c, "y": y})


@pytest.fixture(scope="package")
def store():
    """A fresh tracking store holding the split data set "B"."""
    from lumeplot.render.local_server.utils import add_share_data
    from vantor.data.local_dataset import LocalDataSet

    home = tempfile.mkdtemp(prefix="vantor-xpanels-")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", home)
        mp.setenv("OMP_NUM_THREADS", "2")
        add_share_data("screen_size", dict(SCREEN))
        ds = LocalDataSet()
        ds.load_dataframe(frame_b())
        ds.set_feature_type("c", "categorical")
        ds.set_target("y")
        ds.set_random_split(random_state=0)
        ds.register(name="B")
        yield home


@pytest.fixture(scope="package")
def ds(store):
    from vantor.data.local_dataset import LocalDataSet

    data = LocalDataSet()
    data.load_registered_data("B")
    return data


@pytest.fixture(scope="package")
def fitted(ds):
    """Fast models fitted once on the training split, by short name."""
    from vantor.models import VtDecisionTreeClassifier, VtLogisticRegression, VtXGBClassifier

    X, y, _ = ds.get_X_y_data("train")
    return {
        "xgb": VtXGBClassifier(max_depth=2, n_estimators=20).fit(X, y),
        "tree": VtDecisionTreeClassifier(max_depth=2).fit(X, y),
        "logit": VtLogisticRegression().fit(X, y),
    }


@pytest.fixture(scope="package")
def second_set(store):
    """A regression data set "R" (the columns of "B", a numerical target) registered beside
    "B", and three models fitted on it, by name."""
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeRegressor, VtElasticNet, VtXGBRegressor

    frame = frame_b(seed=1)
    frame["y"] = frame["x1"] - frame["x2"] + np.random.default_rng(1).normal(scale=0.3, size=len(frame))
    raw = LocalDataSet()
    raw.load_dataframe(frame)
    raw.set_feature_type("c", "categorical")
    raw.set_target("y")
    raw.set_random_split(random_state=0)
    raw.register(name="R")
    data = LocalDataSet()
    data.load_registered_data("R")  # named as registered, so its models are tagged with it
    X, y, _ = data.get_X_y_data("train")
    models = {"rxgb": VtXGBRegressor(max_depth=2, n_estimators=20), "rtree": VtDecisionTreeRegressor(max_depth=2),
              "rnet": VtElasticNet()}
    return data, {name: model.fit(X, np.ravel(y)) for name, model in models.items()}


def link_second_set(hub, second_set):
    """Add "R" to the experiment as a processed data set, with its models."""
    data, models = second_set
    hub.link_dataset(data.name, md=True)
    register_models(hub, data, models)
    return hub


def register_models(hub, ds, models):
    """Register `models` (name -> fitted model) in the experiment's panel zoo."""
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(dataset=ds, experiment_name=ds.name + ":" + hub.name)
    for name, model in models.items():
        zoo.add_model(model, name=name)
        hub.register_model(name, zoo)


def make_hub(name, ds, models):
    from vantor.dashboard.experiment import Experiment

    hub = Experiment(name)
    hub.data_load("B")
    register_models(hub, ds, models)
    return hub


class Recorder:
    """Wraps a callable: records each call's arguments and result, then returns the result."""

    def __init__(self, func):
        self.func = func
        self.calls = []
        functools.update_wrapper(self, func)

    def __call__(self, *args, **kwargs):
        result = self.func(*args, **kwargs)
        self.calls.append((args, kwargs, result))
        return result

    def __get__(self, instance, owner):
        return self if instance is None else functools.partial(self, instance)


@pytest.fixture
def spy(monkeypatch):
    """spy(owner, "name") wraps owner.name (an object's or a class's) in a Recorder."""

    def wrap(owner, name):
        original = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)
        recorder = Recorder(original)
        monkeypatch.setattr(owner, name, recorder)
        return recorder

    return wrap


@pytest.fixture
def drawn(monkeypatch):
    """The option trees the panels hand to `lumeplot_plot`, each rendered to a page too."""
    from lumeplot.render.utils import lumeplot_plot

    trees = []

    def record(options, *args, **kwargs):
        trees.append(options)
        assert "<html" in lumeplot_plot(options, return_html=True, silent=True).lower()

    for module in DRAWING_MODULES:
        monkeypatch.setattr(module + ".lumeplot_plot", record)
    return trees


@pytest.fixture(scope="session")
def post():
    """POST a click to the local chart server over loopback, with the process token."""
    import requests
    from lumeplot.render import renderer
    from lumeplot.render.local_server.utils import TOKEN_HEADER, get_server_token

    with renderer._start_lock:
        if not renderer.connected:
            renderer.connect_server()
            renderer.connected = True
    base = "http://127.0.0.1:%d" % renderer.connect_server().port

    def send(event_id, selected):
        answer = requests.post(base + "/function/js_call_python_function",
                               json={"event_id": event_id, "js_func_input": {"selected": selected}},
                               headers={TOKEN_HEADER: get_server_token()}, timeout=60)
        answer.raise_for_status()
        return answer.json()

    return send
