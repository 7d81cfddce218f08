"""The multivariate exploration panel: which analyses run when, what each tab keeps, and the
data and data-set switches, with the real correlation, PCA and UMAP analyses."""

import pytest
from lumeplot.plot.utils import get_itemheight

from data_panel_data import make_hub
from vantor.dashboard.panels.eda_multivariate_panel import EDAMultivariatePanel
from vantor.data.exploration.eda_pca import EDAPCA


@pytest.fixture(scope="module")
def hub(store):
    pytest.importorskip("umap", reason="umap-learn is not installed")
    return make_hub("multivariate")


@pytest.fixture
def calls(hub, record):
    from vantor.data.exploration.eda_umap import EDAUMAP

    return {"corr": record(hub.ds, "eda_correlation"), "pca": record(EDAPCA, "run"),
            "umap": record(EDAUMAP, "run"), "scatter": record(EDAPCA, "visualize_pca_scatter")}


def _counts(calls):
    return {key: len(recorder.calls) for key, recorder in calls.items() if key != "scatter"}


def _reset(calls):
    for recorder in calls.values():
        recorder.reset()


@pytest.fixture
def panel(hub, calls, drawn):
    panel = EDAMultivariatePanel(experiment=hub)
    panel.show_panel()
    return panel


def test_first_view_computes_correlation_and_pca_only(panel, calls, drawn):
    assert _counts(calls) == {"corr": 1, "pca": 1, "umap": 0}
    assert panel.whole_panel.children[1].children[0].children == panel.switch_dict["corr"]["output_area"]
    assert calls["pca"].calls[0][1] == {"n_components": 5, "dataset": "main"}
    corr = panel.switch_dict["corr"]["latest_result"]
    assert corr.options["figsize"] == {"width": "99%", "height": panel.flex_height()}
    assert corr.options["visualMap"]["itemHeight"] == get_itemheight(
        top=corr.options["grid"]["top"], bottom="20%", height=panel.flex_height())

    pca = panel.switch_dict["pca"]["latest_result"]
    assert set(pca.options) == {"loading", "scatter"} and len(pca.table) <= 15
    assert len(panel.pca_result.table) == 1000 and pca.options["loading"]["visualMap"]["show"] is False
    assert pca.options["scatter"]["figsize"] == {"width": "99%", "height": panel.flex_height(cols=2)}
    scatter_args = calls["scatter"].calls[0][0]
    assert scatter_args[2:] == (0, 1, 2) and calls["scatter"].calls[0][1]["sample_size"] == 10


def test_settings_refit_only_for_new_parameters(panel, calls, change):
    change(panel.selected_item, 1)
    widgets = panel.param_widgets_dict["pca"]
    _reset(calls)
    change(widgets["feature_z"], "PC1")
    assert _counts(calls) == {"corr": 0, "pca": 0, "umap": 0}
    assert calls["scatter"].calls[0][0][2:] == (0, 1, 0)
    change(widgets["n_components"], "3")
    assert _counts(calls)["pca"] == 1 and panel.pca_result.table.shape[1] == 3

    kept = panel.switch_dict["pca"]["latest_result"]
    change(widgets["n_components"], "2")
    change(widgets["feature_z"], "PC3")
    assert panel.right_out.outputs[-1]["text"].strip() == "Coordinate-Z PC3 is beyond the 2 fitted components"
    assert panel.switch_dict["pca"]["latest_result"] is not kept  # the valid draws before replaced it
    last = panel.switch_dict["pca"]["latest_result"]
    change(widgets["feature_color"], "c")
    assert panel.switch_dict["pca"]["latest_result"] is last and panel.pca_result.table.shape[1] == 2

    change(panel.selected_item, 0)
    assert _counts(calls)["corr"] == 0  # a built tab is not recomputed


def test_umap_fits_at_its_first_opening_and_data_changes_recompute_all(panel, calls, change):
    change(panel.selected_item, 2)
    assert _counts(calls)["umap"] == 1
    assert calls["umap"].calls[0][1] == {"n_components": 5, "dataset": "main", "n_neighbors": 10}
    umap = panel.switch_dict["umap"]["latest_result"]
    assert "chart_id" in umap.options and len(umap.table) <= 15
    change(panel.selected_item, 0)
    change(panel.selected_item, 2)
    assert _counts(calls)["umap"] == 1

    _reset(calls)
    change(panel.data_select, "main")
    assert _counts(calls) == {"corr": 1, "pca": 1, "umap": 1}
    assert panel.whole_panel.children[1].children[0].children == panel.switch_dict["umap"]["output_area"]


def test_data_set_switch_rebuilds_colour_choices_and_refits(panel, calls, change):
    for key in ("pca", "umap"):
        panel.param_dict[key]["feature_color"]["info"] = ["None", "gone"]
    change(panel.selected_item, 1)
    change(panel.param_widgets_dict["pca"]["n_components"], "4")
    old_button = panel.whole_panel.children[0].children[-1].children[0].children[0]
    _reset(calls)
    change(panel.dataset_select, "Raw")
    assert _counts(calls) == {"corr": 1, "pca": 1, "umap": 0}
    assert calls["pca"].calls[0][1]["n_components"] == 5
    for key in ("pca", "umap"):
        assert panel.param_dict[key]["feature_color"]["info"] == ["None", "x1", "x2", "x3", "c", "y"]
        assert panel.param_widgets_dict[key]["feature_color"].items == ["None", "x1", "x2", "x3", "c", "y"]
    assert panel.whole_panel.children[0].children[-1].children[0].children[0] is not old_button

    change(panel.selected_item, 2)
    _reset(calls)
    change(panel.dataset_select, "Raw")  # with the UMAP tab open it fits at once
    assert _counts(calls)["umap"] == 1


def test_the_first_umap_fit_of_a_kernel_says_why_it_is_long(panel, change, monkeypatch):
    from vantor.dashboard.panels import eda_multivariate_panel as module
    from vantor.data.exploration.eda_umap import EDAUMAP

    shown = []
    real = EDAUMAP.run

    def run(self, *args, **kwargs):
        shown.append(panel.circular_progress.children[-1].children[0])
        return real(self, *args, **kwargs)

    monkeypatch.setattr(EDAUMAP, "run", run)
    monkeypatch.setattr(module, "_compiled", set())  # as in a kernel that has not fitted UMAP yet
    change(panel.selected_item, 2)
    change(panel.param_widgets_dict["umap"]["n_neighbors"], "5")
    assert shown == ["Running: umap... " + module._UMAP_FIRST_USE, "Running: umap..."]
    assert not any(character.isdigit() for character in module._UMAP_FIRST_USE)  # no guessed duration
