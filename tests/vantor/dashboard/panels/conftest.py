"""Panels tests: the screen size stored beforehand (no waits), and browser-side changes."""

import pytest
from panel_store import SCREEN, register_data


@pytest.fixture(autouse=True)
def screen_size():
    """The size a chart page would have posted, so panels read it on the first attempt."""
    from lumeplot.render.local_server.utils import add_share_data

    add_share_data("screen_size", dict(SCREEN))
    return SCREEN


def browser_change(widget, value):
    """A change made in the browser: the new value, then the widget's "change" event."""
    if hasattr(widget, "vue_change_func"):  # the dashboard's template widgets
        widget.v_model = value
        widget._handle_msg({"content": {"data": {"method": "custom", "content": {
            "event": "change_func", "data": value}}}, "buffers": []})
    else:
        widget.v_model = value
        widget.fire_event("change", value)


@pytest.fixture
def change():
    return browser_change


def register_tree_experiment(frame, data_name, experiment_name, categorical=()):
    """Register `frame` (target "y") as the split set `data_name` with protected data "sex", and
    the experiment `experiment_name` on it with a registered depth-3 decision tree "tree", in the
    store `MLFLOW_HOME` names. The experiment and the loaded data set."""
    import numpy as np
    import pandas as pd

    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    sex = pd.DataFrame({"sex": np.random.default_rng(10).choice(["F", "M"], size=len(frame))})
    ds = register_data(frame, data_name, categorical=categorical, task_type="Classification", split_seed=0,
                       protected=sex)
    exp = Experiment(experiment_name)
    exp.data_load(data_name)
    zoo = LocalModelZoo(dataset=ds, experiment_name=ds.name + ":" + exp.name)
    X, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=3).fit(X, np.ravel(y)), name="tree")
    exp.register_model("tree", zoo)
    return exp, ds


@pytest.fixture(scope="session")
def tree_experiment():
    """`register_tree_experiment`, for the modules' store fixtures."""
    return register_tree_experiment
