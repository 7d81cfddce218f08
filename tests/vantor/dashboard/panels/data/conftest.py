"""Data-panel tests: one temporary tracking store holding the registered data set "A", hubs
on it, and recorders around the chart rendering and the data-set operations."""

import functools

import pytest
from data_panel_data import frame_a
from panel_recording import record_drawn, record_on
from panel_store import registered_store, register_data

PANEL_MODULES = (
    "vantor.dashboard.panels.data_summary_panel",
    "vantor.dashboard.panels._feature_charts",
    "vantor.dashboard.panels.eda_multivariate_panel",
)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A fresh tracking store with "A" registered (c typed categorical)."""
    with registered_store(tmp_path_factory.mktemp("data-panels")) as home:
        register_data(frame_a(), "A", categorical=["c"])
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
