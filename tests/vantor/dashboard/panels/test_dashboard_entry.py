"""The dashboard's entry points: the thirteen launchers of the hub, the panel list and the
registry hub."""

import subprocess
import sys

import pytest

import vantor.dashboard.experiment as experiment_module
from vantor.dashboard.experiment import Experiment

PANELS = ["DataProcessingPanel", "DataSummaryPanel", "EDA2DPanel", "Scatter3DPanel", "EDAMultivariatePanel",
          "ModelTunePanel", "ModelComparePanel", "ExplainabilityPanel", "WeaknessSlicingPanel", "ModelZooPanel",
          "FairnessPanel", "ModelTestPanel", "ModelLeaderboardPanel"]
# launcher, panel class, whether the single-data-set tag decides the selector
LAUNCHERS = [
    ("data_summary", "DataSummaryPanel", False), ("data_process", "DataProcessingPanel", True),
    ("eda_2d", "EDA2DPanel", False), ("eda_3d", "Scatter3DPanel", False),
    ("eda_multivariate", "EDAMultivariatePanel", False), ("model_compare", "ModelComparePanel", True),
    ("model_train", "ModelZooPanel", True), ("model_tune", "ModelTunePanel", True),
    ("model_leaderboard", "ModelLeaderboardPanel", True), ("model_test", "ModelTestPanel", True),
    ("test_explainability", "ExplainabilityPanel", True), ("test_weakness", "WeaknessSlicingPanel", True),
    ("test_fairness", "FairnessPanel", True),
]


@pytest.fixture(scope="module", autouse=True)
def store(fresh_store):
    return fresh_store


def _recorder(name, calls):
    class Recorded:
        def __init__(self, **kwargs):
            calls.append((name, kwargs))

        def show_panel(self):
            return ("widget", name)

    return Recorded


def test_panel_package_lists_the_thirteen_panels():
    namespace = {}
    exec("from vantor.dashboard.panels import *", namespace)
    assert [k for k in namespace if not k.startswith("__")] == PANELS
    import vantor.dashboard.panels as panels

    assert panels.__all__ == PANELS


def test_launchers_build_their_panel_and_return_its_widget(monkeypatch):
    calls = []
    for _, panel, _ in LAUNCHERS:
        monkeypatch.setattr(experiment_module, panel, _recorder(panel, calls))
    exp = Experiment("entry")
    for tag, expected_single in (("True", True), ("False", False), ("true", False)):
        exp._write_tag("single_dataset", tag)
        for launcher, panel, decides in LAUNCHERS:
            calls.clear()
            assert getattr(exp, launcher)() == ("widget", panel)
            assert calls == [(panel, {"experiment": exp, "data_select_disable": decides and expected_single})]
    assert Experiment.data_summary.__doc__ == "Call data summary panel"


def test_package_entries_load_nothing():
    script = ("import sys, vantor.dashboard, vantor.automation; "
              "print([m for m in sys.modules if m.startswith(('vantor.dashboard.', 'vantor.automation.'))])")
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "[]"


def test_registry_hub_returns_the_registry_panel_widget(monkeypatch):
    import ipywidgets

    import vantor.dashboard.api as api

    widget = api.registry_hub()
    assert isinstance(widget, ipywidgets.DOMWidget)
    monkeypatch.setattr(api, "RegistryPanel", _recorder("RegistryPanel", calls := []))
    assert api.registry_hub() == ("widget", "RegistryPanel") and calls == [("RegistryPanel", {})]
    assert api.registry_hub.__doc__ == "Panel including experiment registry management"
