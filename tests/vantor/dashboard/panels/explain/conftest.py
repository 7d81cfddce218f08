"""Explainability and weakness tests: a small split classification data set "B" registered in
a temporary tracking store of each test module's own (the panels list every model trained on
"B", so one module's registrations would change what the next one sees), models fitted once
per module, a recorder of the suite's operations and of the charts the panels draw."""

import functools

import numpy as np
import pytest
from explain_panel_data import frame_b
from panel_recording import record_drawn, record_on
from panel_store import registered_store, register_data

DRAWING_MODULES = ("vantor.dashboard.panels.explainability_panel", "vantor.dashboard.panels.weakness_slicing_panel")


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A fresh tracking store of the module's own, holding the split data set "B"."""
    with registered_store(tmp_path_factory.mktemp("xpanels"), OMP_NUM_THREADS="2") as home:
        register_data(frame_b(), "B", categorical=["c"], split_seed=0)
        yield home


@pytest.fixture(scope="module")
def ds(store):
    from vantor.data.local_dataset import LocalDataSet

    data = LocalDataSet()
    data.load_registered_data("B")
    return data


@pytest.fixture(scope="module")
def fitted(ds):
    """Fast models fitted once on the training split, by short name."""
    from vantor.models import VtDecisionTreeClassifier, VtLogisticRegression, VtXGBClassifier

    X, y, _ = ds.get_X_y_data("train")
    return {
        "xgb": VtXGBClassifier(max_depth=2, n_estimators=20).fit(X, y),
        "tree": VtDecisionTreeClassifier(max_depth=2).fit(X, y),
        "logit": VtLogisticRegression().fit(X, y),
    }


@pytest.fixture(scope="module")
def second_set(store):
    """A regression data set "R" (the columns of "B", a numerical target) registered beside
    "B", and three models fitted on it, by name."""
    from vantor.models import VtDecisionTreeRegressor, VtElasticNet, VtXGBRegressor

    frame = frame_b(seed=1)
    frame["y"] = frame["x1"] - frame["x2"] + np.random.default_rng(1).normal(scale=0.3, size=len(frame))
    data = register_data(frame, "R", categorical=["c"], split_seed=0)
    X, y, _ = data.get_X_y_data("train")
    models = {"rxgb": VtXGBRegressor(max_depth=2, n_estimators=20), "rtree": VtDecisionTreeRegressor(max_depth=2),
              "rnet": VtElasticNet()}
    return data, {name: model.fit(X, np.ravel(y)) for name, model in models.items()}


@pytest.fixture
def spy(monkeypatch):
    """spy(owner, "name") wraps owner.name (an object's or a class's) in a Recorder."""
    return functools.partial(record_on, monkeypatch)


@pytest.fixture
def drawn(monkeypatch):
    """The option trees the panels hand to `lumeplot_plot`."""
    return record_drawn(monkeypatch, DRAWING_MODULES)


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
