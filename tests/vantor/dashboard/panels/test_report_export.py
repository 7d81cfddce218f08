"""The offline report of an experiment after the data summary, 3-D scatter, multivariate, model
test, fairness and explainability panels have each registered their results: every registered
result exports, and every chart of the report draws in headless Chromium with no network."""

import numpy as np
import pandas as pd
import pytest
from panel_store import registered_store


def _frame(rows=300, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    frame = pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2],
                          "c": rng.choice([1.0, 2.0, 3.0], size=rows)})
    signal = x[:, 0] - x[:, 1] + (frame["c"] == 1.0)
    frame["y"] = (signal + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    return frame


@pytest.fixture(scope="module")
def hub(tree_experiment, tmp_path_factory):
    """Experiment "report-exp" on the split set "rep" (with protected data) and a registered tree."""
    with registered_store(tmp_path_factory.mktemp("report-export")):
        exp, _ = tree_experiment(_frame(), "rep", "report-exp", categorical=("c",))
        yield exp


def _register_from_every_panel(exp, monkeypatch):
    from vantor.dashboard.panels import explainability_panel
    from vantor.dashboard.panels.data_summary_panel import DataSummaryPanel
    from vantor.dashboard.panels.eda_multivariate_panel import EDAMultivariatePanel
    from vantor.dashboard.panels.fairness_panel import FairnessPanel
    from vantor.dashboard.panels.scatter3d_panel import Scatter3DPanel
    from vantor.dashboard.panels.test_panel import ModelTestPanel

    summary = DataSummaryPanel(experiment=exp)
    summary.show_panel()
    summary.register_test_general()

    for panel_class in (Scatter3DPanel, EDAMultivariatePanel):  # their charts are 3-D
        panel = panel_class(experiment=exp)
        panel.show_panel()
        panel.register_test_general()

    test = ModelTestPanel(experiment=exp)
    test.show_panel()
    test._fold_clicked_features()
    test.register_test_general()

    fairness = FairnessPanel(experiment=exp)
    fairness.show_panel()
    fairness.model_select.v_models = ["tree"]
    fairness.model_select.vue_change_func(["tree"])
    editor = fairness.switch_dict["settings"]["output_area"][0].children[0].children[0]
    feature = editor.children[1].children[0].children[0]
    feature.v_model = "sex"
    feature.fire_event("change", "sex")
    editor.children[3].fire_event("click", None)  # "Add" with the first two groups
    fairness.selected_item.v_model = 1  # the Disparity Metrics tab
    fairness.selected_item.fire_event("change", 1)
    fairness.register_test_general()

    # the tree's Global result has an effect chart only after a click: its second option is empty
    monkeypatch.setattr(explainability_panel.Figure, "show", lambda self, *args, **kwargs: None)
    explain = explainability_panel.ExplainabilityPanel(experiment=exp)
    explain.show_panel()
    assert explain.switch_dict["global"]["latest_result"].options["result2"] is None
    explain.register_test()


def test_a_result_of_every_panel_exports_and_draws(hub, tmp_path, monkeypatch, chromium, console_errors):
    from browser_charts import drawn_report_charts

    _register_from_every_panel(hub, monkeypatch)
    registered = set(hub.fs.list_registered_tests()["Name"])
    expected = {"Overall-Result", "Numeric-Result", "Categorical-Result", "EDA3D-Result", "PCA-Result",
                "Performance-Result", "Reliability-Result", "Robustness-Result", "Resilience-Result",
                "Disparity Metrics-Result", "Global-Result", "Local-Result"}
    assert expected <= registered

    path = tmp_path / "out" / "report.html"
    hub.export_report(str(path))
    page = path.read_text(encoding="utf-8")
    assert "<title>Vantor Report</title>" in page
    for name in registered:
        assert name in page, name

    chromium.get(path.as_uri())
    charts = drawn_report_charts(chromium)
    assert chromium.execute_script("return performance.getEntriesByType('resource').length") == 0
    kinds = {kind for _, series, _ in charts for kind in series}
    assert {"scatter3D", "bar", "line"} <= kinds, kinds
    # Every chart kept its series and drew on each of its canvases.
    assert [chart for chart in charts if not chart[1] or not chart[2] or min(chart[2]) == 0] == []
    assert console_errors(chromium) == []
