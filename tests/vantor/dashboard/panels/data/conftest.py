"""Data-panel tests: one temporary tracking store holding the registered data set "A", hubs
on it, and recorders around the chart rendering and the data-set operations."""

import functools
import tempfile

import numpy as np
import pandas as pd
import pytest


SCREEN = {"height": 800, "width": 1000}
PANEL_MODULES = (
    "vantor.dashboard.panels.data_summary_panel",
    "vantor.dashboard.panels._feature_charts",
    "vantor.dashboard.panels.eda_multivariate_panel",
)


def frame_a(rows=1000, seed=0):
    """x1, x2, x3 numerical, c categorical (numbers 1.0, 2.0, 3.0), target y last."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    c = rng.choice([1.0, 2.0, 3.0], size=rows, p=[0.2, 0.3, 0.5])
    y = x[:, 0] - 2 * x[:, 1] + c + rng.normal(scale=0.1, size=rows)
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "c": c, "y": y})


@pytest.fixture(scope="package")
def store():
    """A fresh tracking store with "A" registered (c typed categorical)."""
    from lumeplot.render.local_server.utils import add_share_data
    from vantor.data.local_dataset import LocalDataSet

    home = tempfile.mkdtemp(prefix="vantor-data-panels-")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("MLFLOW_HOME", home)
        add_share_data("screen_size", dict(SCREEN))
        ds = LocalDataSet()
        ds.load_dataframe(frame_a())
        ds.set_feature_type("c", "categorical")
        ds.set_target("y")
        ds.register(name="A")
        yield home


def make_hub(name):
    """An experiment bound to "A"."""
    from vantor.dashboard.experiment import Experiment

    hub = Experiment(name)
    hub.data_load("A")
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
        # Set on a class, it records the calls of every instance (the instance first).
        return self if instance is None else functools.partial(self, instance)

    def reset(self):
        self.calls = []


@pytest.fixture
def drawn(monkeypatch):
    """The option trees handed to `lumeplot_plot` by the data panels, each also rendered to a
    page so that a tree the renderer cannot serialise fails the test."""
    from lumeplot.render.utils import lumeplot_plot

    trees = []

    def record(options):
        trees.append(options)
        assert "<html" in lumeplot_plot(options, return_html=True, silent=True).lower()

    for module in PANEL_MODULES:
        monkeypatch.setattr(module + ".lumeplot_plot", record)
    return trees


@pytest.fixture
def record(monkeypatch):
    """record(owner, "name") replaces owner.name (an object's or a class's) by a Recorder around
    it and returns it."""

    def wrap(owner, name):
        original = owner.__dict__[name] if isinstance(owner, type) else getattr(owner, name)
        recorder = Recorder(original)
        monkeypatch.setattr(owner, name, recorder)
        return recorder

    return wrap
