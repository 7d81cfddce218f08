"""The 2-D and 3-D exploration panels: the step call their settings make, the chart sizing,
the shown settings and the data-set switch, driven through their widgets."""

import pytest
from lumeplot.plot.utils import get_itemheight

from data_panel_data import make_hub
from vantor.dashboard.panels.eda2d_panel import EDA2DPanel
from vantor.dashboard.panels.scatter3d_panel import Scatter3DPanel

SCATTER_SETTINGS = ["feature_color", "sample_method", "sample_size", "smoother_order"]


@pytest.fixture(scope="module")
def hub(store):
    return make_hub("charts")


def _open(cls, hub, record):
    panel = cls(experiment=hub)
    run = record(panel.eda_api, "run")
    panel.show_panel()
    return panel, run


def _last_call(run):
    return run.calls[-1][1]


def _hidden(widget):
    return "d-none" in str(widget.class_)


def test_eda2d_defaults_colour_scale_and_scatter_settings(hub, record, change, drawn):
    panel, run = _open(EDA2DPanel, hub, record)
    widgets = panel.param_widgets_dict["eda2d"]
    assert [call[1] for call in run.calls] == [{"dataset": "main", "sample_method": "random", "sample_size": 10,
                                                "feature_x": "x1", "feature_y": "y", "smoother_order": 2,
                                                "feature_color": None}]
    result = panel.switch_dict["eda2d"]["latest_result"]
    assert result is run.calls[0][2] and drawn == [result.options]
    assert result.options["figsize"] == {"width": "99%", "height": panel.flex_height()}
    assert result.options["style"]["overflow"] == "hidden" and result.options["visualMap"] is None
    settings = panel.whole_panel.children[0].children[panel.param_loc].children
    assert settings == list(widgets.values()) and not any(_hidden(widgets[key]) for key in SCATTER_SETTINGS)

    change(widgets["feature_color"], "x2")
    options = panel.switch_dict["eda2d"]["latest_result"].options
    assert options["visualMap"]["itemHeight"] == get_itemheight(
        top=options["grid"]["top"], bottom="20%", height=panel.flex_height(), with_title=True)
    change(widgets["feature_color"], "c")
    assert _last_call(run)["feature_color"] == "c"
    assert panel.switch_dict["eda2d"]["latest_result"].options["visualMap"] is None

    change(widgets["sample_method"], "None")
    assert widgets["sample_size"].disabled and _last_call(run)["sample_size"] is None
    change(widgets["feature_x"], "c")
    assert all(_hidden(widgets[key]) for key in SCATTER_SETTINGS)
    assert (_last_call(run)["feature_x"], _last_call(run)["sample_size"]) == ("c", None)
    change(widgets["feature_x"], "x3")
    assert not any(_hidden(widgets[key]) for key in SCATTER_SETTINGS)


def test_eda2d_failed_step_keeps_the_result(hub, record, change):
    panel, run = _open(EDA2DPanel, hub, record)
    before = panel.switch_dict["eda2d"]["latest_result"]
    panel.ds.set_feature_type("c", "mixed")
    try:
        change(panel.param_widgets_dict["eda2d"]["feature_color"], "c")
    finally:
        panel.ds.set_feature_type("c", "categorical")
    assert panel.switch_dict["eda2d"]["latest_result"] is before
    assert "Unsupported feature_type for coloring variable" in panel.eda2d_out.outputs[-1]["text"]


@pytest.mark.parametrize("cls", [EDA2DPanel, Scatter3DPanel])
def test_a_share_that_samples_no_row_is_refused_before_the_step(cls, hub, record, change):
    panel, run = _open(cls, hub, record)
    before, calls = panel.switch_dict[panel.tab_key]["latest_result"], len(run.calls)
    change(panel.param_widgets_dict[panel.tab_key]["sample_size"], "0.0005")  # 0.5 of the 1000 rows
    (alert,) = panel._output_slot().children
    assert alert.children == ["Sampling Proportion 0.0005 takes none of the 1000 rows: choose a larger share (up to 1)"]
    assert len(run.calls) == calls and panel.switch_dict[panel.tab_key]["latest_result"] is before


def test_eda2d_data_set_switch_resets_the_settings(hub, record, change):
    panel, run = _open(EDA2DPanel, hub, record)
    widgets = panel.param_widgets_dict["eda2d"]
    change(widgets["feature_y"], "x2")
    change(widgets["sample_method"], "None")
    first_api = panel.eda_api
    change(panel.dataset_select, "Raw")
    specs = panel.param_dict["eda2d"]
    assert {key: spec["output"] for key, spec in specs.items()} == {
        "feature_x": "x1", "feature_y": "y", "feature_color": None, "sample_method": "Random", "sample_size": 0.01,
        "smoother_order": 2}
    assert specs["feature_color"]["info"] == ["None", "x1", "x2", "x3", "c", "y"]
    assert panel.eda_api is not first_api and panel.data_select.v_model == "main"
    assert panel.switch_dict["eda2d"]["latest_result"].inputs["feature_y"] == "y"
    new_widgets = panel.param_widgets_dict["eda2d"]
    assert new_widgets["feature_y"].v_model == "y"
    assert panel.whole_panel.children[0].children[panel.param_loc].children == list(new_widgets.values())


def test_scatter3d_defaults_sampling_and_colour_scale(hub, record, change, drawn):
    panel, run = _open(Scatter3DPanel, hub, record)
    widgets = panel.param_widgets_dict["eda3d"]
    assert [call[1] for call in run.calls] == [{"dataset": "main", "sample_method": "random", "sample_size": 10,
                                                "feature_x": "x1", "feature_y": "x2", "feature_z": "y",
                                                "feature_color": None}]
    assert drawn == [panel.switch_dict["eda3d"]["latest_result"].options]
    change(widgets["sample_method"], "None")
    assert widgets["sample_size"].disabled
    assert (_last_call(run)["sample_method"], _last_call(run)["sample_size"]) == ("random", None)
    change(widgets["feature_color"], "x3")
    options = panel.switch_dict["eda3d"]["latest_result"].options
    assert options["figsize"] == {"width": "99%", "height": panel.flex_height()}
    assert options["visualMap"]["itemHeight"] == get_itemheight(
        top=options["grid3D"]["top"], bottom="20%", height=panel.flex_height(), with_title=True)
