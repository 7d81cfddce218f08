"""Data-panel tests: one temporary tracking store holding the registered data set "A", hubs
on it, and recorders around the chart rendering and the data-set operations."""

import functools
import tempfile

import pytest
from data_panel_data import frame_a
from panel_recording import record_drawn, record_on

SCREEN = {"height": 800, "width": 1000}
PANEL_MODULES = (
    "vantor.dashboard.panels.data_summary_panel",
    "vantor.dashboard.panels._feature_charts",
    "vantor.dashboard.panels.eda_multivariate_panel",
)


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


@pytest.fixture
def drawn(monkeypatch):
    """The option trees handed to `lumeplot_plot` by the data panels."""
    return record_drawn(monkeypatch, PANEL_MODULES)


@pytest.fixture
def record(monkeypatch):
    """record(owner, "name") replaces owner.name (an object's or a class's) by a Recorder around
    it and returns it."""
    return functools.partial(record_on, monkeypatch)
