"""The panel frame without a store: layout, sizing, the tab protocol and setting widgets."""

import sys
import types

import ipyvuetify as v
import ipywidgets as widgets
import pytest

from vantor.dashboard.panels.base import BasePanel
from vantor.data.local_dataset import LocalDataSet


def _specs():
    return {
        "overall": {
            "plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                          "label": "Plot Type", "control": {"bins": ["Histogram"], "absent": ["Density"]}},
            "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 0, "max": 100}, "label": "n_bins"},
        },
        "numerical": {},
        "categorical": {"feature": {"default": "None", "type": str, "info": ["None", "x1"]}},
    }


class ThreeTabs(BasePanel):
    """Three tabs, two selects, the largest tab with two settings; tabs log what runs."""

    def __init__(self, experiment, fail_tab=None, **kwargs):
        super().__init__(experiment=experiment, **kwargs)
        self.log = []
        self.fail_tab = fail_tab
        if not self.param_dict:
            self.param_dict = _specs()
            self.sort_out_param()
        self.switch_dict = {}
        for key, name, icon in (("overall", "Overall", "mdi-grid"), ("numerical", "Numeric", "mdi-alpha-n"),
                                ("categorical", "Categorical", "mdi-alpha-c")):
            self.switch_dict[key] = {"panel_func": self._panel(key), "update_func": self._update(key), "icon": icon,
                                     "display_name": name, "output_area": [], "latest_result": None}
        self.outputs = {key: widgets.Output() for key in self.switch_dict}
        self.selects = [v.Select(items=["a"]), v.Select(items=["b"])]

    def _panel(self, key):
        def panel():
            if key == self.fail_tab:
                raise RuntimeError("tab failed")
            if not self.switch_dict[key]["output_area"]:
                self.switch_dict[key]["output_area"] = [v.Row(children=[self.display_card(self.outputs[key])])]
            self.switch_dict[key]["update_func"]()
        return panel

    def _update(self, key):
        def update():
            self.log.append((key, {k: s["output"] for k, s in self.param_dict[key].items()}))
        return update

    def show_panel(self):
        navigator_list = self.navigator(title="Three", select_list=self.selects, tab_area=True,
                                        custom_widgets=[v.Btn(children=["extra"])])
        self.panel_template(navigator_list)
        self.initialize_panel()
        self.selected_item.on_event("change", lambda widget, event, data: self.switch_tab_general(data))
        return self.whole_panel


@pytest.fixture
def hub():
    return types.SimpleNamespace(ds=LocalDataSet(), name="frame")


def _slot(panel):
    return panel.whole_panel.children[1].children[0]


def _drawer(panel):
    return panel.whole_panel.children[0].children


def test_layout_and_chart_sizing(hub, monkeypatch):
    panel = ThreeTabs(hub)
    whole = panel.show_panel()
    assert panel.fixed_height == 510 and (panel.screen_height, panel.screen_width) == (800, 1000)
    assert "max-height:640px; min-height:510px" in _slot(panel).style_
    assert panel.circular_progress.style_.startswith("height:510px;")
    assert "overflow-y: visible; padding:5px; background-color: #F4F4F4" in whole.children[1].style_
    drawer = _drawer(panel)
    assert panel.param_loc == 7 and drawer[7].children == list(panel.param_widgets_dict["overall"].values())
    assert isinstance(drawer[8], v.Divider) and drawer[9].children == ["extra"]
    assert [item.children[1].children[0].children[0] for item in panel.selected_item.children] == [
        "Overall", "Numeric", "Categorical"]

    panel.fixed_height = 400
    panel.padding_y_cols1, panel.padding_y_cols2 = panel.get_padding_y(cols=1), panel.get_padding_y(cols=2)
    # Half of 400 - 294 and of 400 - 250 would leave the charts 294 and 250 px: the padding
    # stops at 350 px of chart.
    assert (panel.padding_y_cols1, panel.padding_y_cols2) == (25, 25)
    assert [panel.flex_height(), panel.flex_height(cols=2), panel.flex_height(cols=2, rows=2),
            panel.flex_height(with_padding=True)] == [350, 350, 280, 400]
    # A drawer taller than the screen's cap: the padding of its height would leave no chart.
    panel.fixed_height = 724
    panel.screen_height, panel.screen_width = 600, 800
    assert panel.flex_height(with_padding=True) == 480 and panel.get_padding_y(cols=1) == 65
    # A card lower than 350 px: no padding, the chart takes it all.
    panel.fixed_height, panel.screen_height, panel.screen_width = 300, 800, 1000
    assert panel.get_padding_y(cols=1) == panel.get_padding_y(cols=2) == 0
    assert panel.flex_width() == "99%" and panel.flex_width(cols=2) == "99%"
    with pytest.raises(ValueError):
        panel.flex_height(cols=3)
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    assert (panel.flex_width(), panel.flex_width(cols=2), panel.flex_width(cols=3)) == (503, 300, None)


def test_drawer_without_tabs_and_fixed_height(hub):
    panel = ThreeTabs(hub, panel_height=600, param_dict={"overall": {}, "numerical": {}, "categorical": {}})
    panel.param_dict = {}
    panel.dataset_select = v.Select(items=["Raw"])
    navigator_list = panel.navigator(title="Plain", custom_widgets=[v.Btn(children=["extra"])])
    panel.panel_template(navigator_list)
    assert panel.param_loc == 5 and panel.selected_item is None and panel.fixed_height == 136 + 44
    assert len(navigator_list) == 4 and navigator_list[-1].children == ["extra"]  # no divider first
    assert navigator_list[2].children == [panel.dataset_select]
    assert "min-height:600px" in _slot(panel).style_


def test_display_card_styles(hub):
    panel = ThreeTabs(hub)
    panel.show_panel()
    card = lambda col: col.children[0].style_  # noqa: E731
    assert card(panel.display_card("w", lg=12, padding_y=False)) == "width:100%;"
    assert card(panel.display_card("w", padding_x=True, padding_y=False)) == (
        "width:100%;padding-left: 15%; padding-right: 15%;")
    # The unpadded height (510) exceeds 300 for a half-width card and 294 for a full one; the
    # padding leaves the chart 350 px.
    assert card(panel.display_card("w")).endswith("padding-top: 80px; padding-bottom: 80px !important;")
    assert "padding-top: 80px; padding-bottom: 80px" in card(panel.display_card("w", lg=12))
    panel.fixed_height = 290
    assert card(panel.display_card("w")).endswith("padding-top: 0px; padding-bottom: 0px !important;")
    col = panel.display_card("w", lg=12)
    assert (col.lg, col.cols, col.class_) == ("12", "12", "d-flex py-0 pl-2 pr-0 mb-1")


def test_initialisation_runs_every_tab_and_keeps_the_selected_one(hub):
    panel = ThreeTabs(hub)
    panel.show_panel()
    assert [key for key, _ in panel.log] == ["numerical", "categorical", "overall"]  # a new panel starts at 0
    assert panel.selected_item.v_model == 0
    panel.log.clear()
    panel.selected_item.v_model = 2
    panel.initialize_panel()
    assert [key for key, _ in panel.log] == ["numerical", "overall", "categorical"]
    assert panel.selected_item.v_model == 2
    assert _slot(panel).children == panel.switch_dict["categorical"]["output_area"]

    panel.switch_tab_general(1, silent=True)
    running = _slot(panel).children[0]
    assert running.children == [panel.circular_progress] and running.color == "#F4F4F4"
    assert panel.circular_progress.children[-1].children == ["Running: numerical..."]
    panel.switch_tab_general({})
    assert _slot(panel).children == panel.switch_dict["overall"]["output_area"]

    panel.log.clear()
    panel.initialize_panel(initial_tab_idx=0)
    assert [key for key, _ in panel.log] == ["numerical", "categorical", "overall"]


def test_a_failing_silent_tab_does_not_stop_initialisation(hub):
    panel = ThreeTabs(hub, fail_tab="numerical")
    panel.show_panel()
    assert [key for key, _ in panel.log] == ["categorical", "overall"]
    assert _slot(panel).children == panel.switch_dict["overall"]["output_area"]
    failing_first = ThreeTabs(hub, fail_tab="categorical")
    failing_first.show_panel()
    failing_first.switch_tab_general(2)  # a shown tab's failure ends the spinner with its message
    assert [(a.type, a.children) for a in _slot(failing_first).children] == [("error", ["tab failed"])]
    # and shows the tab's settings, through which it is put right
    assert _drawer(failing_first)[7].children == failing_first.switch_dict["categorical"]["setting_widgets"]


def test_loading_errors_replace_the_tabs(hub):
    panel = ThreeTabs(hub)
    panel.model_select = v.Select()
    panel.dataset_select = None
    messages = [alert.children[0] for alert in panel.get_loading_error(model_selected=[])]
    assert messages == ["No related model is registered", "No model is selected"]
    assert all(alert.type == "error" and alert.dismissible for alert in panel.get_loading_error())
    panel.show_panel()
    assert panel.log == [] and [a.children[0] for a in _slot(panel).children] == ["No related model is registered"]
    panel.switch_tab_general(1)
    assert panel.log == []
    unprotected = ThreeTabs(types.SimpleNamespace(ds=types.SimpleNamespace(protected_data=None), name="x"))
    assert [a.children[0] for a in unprotected.get_loading_error(require_protected=True)] == [
        "No related protected dataset is registered"]


def test_settings_convert_control_and_refresh(hub, change):
    panel = ThreeTabs(hub)
    panel.show_panel()
    spec = panel.param_dict["categorical"]["feature"]
    assert spec["label"] == "feature" and spec["output"] is None
    assert panel.label_match == {"Plot Type": "plot_type", "n_bins": "bins", "feature": "feature"}
    widgets_of_tab = panel.param_widgets_dict["overall"]
    panel.log.clear()
    change(widgets_of_tab["plot_type"], "Density")
    assert widgets_of_tab["bins"].disabled is True
    assert panel.log == [("overall", {"plot_type": "Density", "bins": 10})]
    change(widgets_of_tab["plot_type"], "Histogram")
    assert widgets_of_tab["bins"].disabled is False
    change(widgets_of_tab["bins"], "25")
    assert panel.log[-1] == ("overall", {"plot_type": "Histogram", "bins": 25})
    assert _slot(panel).children == panel.switch_dict["overall"]["output_area"]

    # A text the setting cannot take: the setting keeps its value, one message replaces the spinner,
    # and the next good value shows the tab again.
    for text in ("1.5", ""):
        change(widgets_of_tab["bins"], text)
        assert panel.param_dict["overall"]["bins"]["output"] == 25
        assert [a.children for a in _slot(panel).children] == [[f'n_bins needs a whole number; got "{text}"']]
    change(widgets_of_tab["bins"], "30")
    assert _slot(panel).children == panel.switch_dict["overall"]["output_area"]
    panel.switch_dict["overall"]["update_func"] = lambda: {}["no such key"]
    panel._update_panel_general("bins", "31")
    assert [a.children for a in _slot(panel).children] == [["no such key"]]
    with pytest.raises(ValueError, match="^Unsupported item$"):
        panel._switch_param_widgets("nope")


def test_settings_block_follows_the_tab(hub, change):
    panel = ThreeTabs(hub)
    panel.show_panel()
    divider, header, container = _drawer(panel)[5:8]
    change(panel.selected_item, 1)  # a tab without settings
    assert "d-none" in (divider.class_ or "") and header.children == [] and "d-none" in (container.class_ or "")
    change(panel.selected_item, 2)
    assert "d-none" not in (divider.class_ or "") and header.children == ["Settings"]
    assert container.children == panel.switch_dict["categorical"]["setting_widgets"]

    # A parameter that leaves the descriptions leaves the widgets with its refresh.
    del panel.param_dict["overall"]["bins"]
    panel.sort_out_param()
    panel.refresh_setting_widgets("overall")
    assert list(panel.param_widgets_dict["overall"]) == ["plot_type"]
    assert len(panel.switch_dict["overall"]["setting_widgets"]) == 1


@pytest.mark.parametrize("value, kind, expected", [
    ("All Features", str, None), ("None", str, None), ("10", int, 10), ("0.01", float, 0.01),
    ([], list, ()), (["a", "b"], list, ("a", "b")), ("text", str, "text"),
])
def test_render_param(value, kind, expected):
    assert BasePanel.render_param(value, kind) == expected


def test_colab_shows_the_hidden_span_before_the_style_sheet(hub, monkeypatch):
    import vantor.dashboard.panels.base as base
    import vantor.dashboard.panels.css as css

    shown = []
    monkeypatch.setattr(base, "display", shown.append)
    monkeypatch.setattr(css, "display", shown.append)
    ThreeTabs(hub)
    assert [type(item).__name__ for item in shown] == ["HTML"]
    shown.clear()
    monkeypatch.setitem(sys.modules, "google.colab", types.ModuleType("google.colab"))
    ThreeTabs(hub)
    assert [type(item).__name__ for item in shown] == ["Html", "HTML"]
    assert shown[0].tag == "span" and shown[0].style_ == "display: none"
    assert ".v-input--radio-group__input {\n    flex-direction: row !important;\n}" in shown[1].data


def test_screen_size_never_waits_and_later_tabs_take_the_reported_size(hub, monkeypatch):
    from lumeplot.render.local_server.local_storage import LocalStorage
    from lumeplot.render.local_server.utils import add_share_data
    import vantor.dashboard.panels.utils as utils

    LocalStorage.resources.pop("screen_size", None)
    try:
        assert utils.get_screen_size() == {"height": 800, "width": 1000}
        panel = ThreeTabs(hub)
        panel.show_panel()
        add_share_data("screen_size", {"height": 1000, "width": 1600})
        assert utils.get_screen_size() == {"height": 1000, "width": 1600}
        panel.switch_tab_general(1)
        assert (panel.screen_height, panel.screen_width) == (1000, 1600)
        assert "max-height:800px;" in _slot(panel).style_
        assert panel.flex_height() == 470  # 294 on the default screen
    finally:
        LocalStorage.resources.pop("screen_size", None)


def test_controls_are_disabled_while_a_tab_runs(hub):
    panel = ThreeTabs(hub)
    panel.show_panel()
    bins = panel.param_widgets_dict["overall"]["bins"]
    panel.data_select = panel.selects[0]
    panel.param_widgets_dict["overall"]["plot_type"].disabled = True  # kept as it was afterwards
    seen = []
    panel.switch_dict["overall"]["update_func"] = lambda: seen.append(
        (panel.data_select.disabled, bins.disabled, _slot(panel).children[0].children[0] is panel.circular_progress))
    panel._update_panel_general(param_key="bins", param_val="7")
    panel.switch_tab_general(0)
    assert seen == [(True, True, True), (True, True, True)]
    assert not panel.data_select.disabled and not bins.disabled
    assert panel.param_widgets_dict["overall"]["plot_type"].disabled
    # a run that fails gives the controls back as well
    panel.switch_dict["overall"]["update_func"] = lambda: 1 / 0
    panel._update_panel_general(param_key="bins", param_val="8")
    assert not panel.data_select.disabled and not bins.disabled


def test_a_click_on_the_open_tab_and_the_page_shown_again_follow_the_store(hub, monkeypatch):
    panel = ThreeTabs(hub)
    panel.show_panel()
    followed = []
    monkeypatch.setattr(panel, "follow_store", lambda: followed.append(panel.selected_item.v_model) or "go")
    tabs = panel.selected_item.children
    panel.selected_item.v_model = 1
    tabs[0].fire_event("click", {})  # another tab: its choice shows it, no second look at the store
    assert followed == []
    tabs[1].fire_event("click", {})
    panel.page_focus.vue_page_shown()
    assert followed == [1, 1]
    # A failing look at the store is said in the panel, not raised into the page.
    monkeypatch.setattr(panel, "follow_store", lambda: 1 / 0)
    panel.page_focus.vue_page_shown()
    assert _slot(panel).children[0].children == ["division by zero"]


def test_the_first_view_runs_without_the_indicator_and_later_runs_show_it(hub):
    panel = ThreeTabs(hub)
    slots = []
    for record in panel.switch_dict.values():
        record["update_func"] = lambda: slots.append(list(_slot(panel).children))
    panel.show_panel()  # no page shows the panel before it is handed out
    assert slots == [[], [], []] and _slot(panel).children == panel.switch_dict["overall"]["output_area"]
    assert panel.circular_progress.children[-1].children == ["Running: overall..."]
    slots.clear()
    panel.switch_tab_general(1)
    assert [[card.children for card in shown] for shown in slots] == [[[panel.circular_progress]]]
    assert panel.circular_progress.children[-1].children == ["Running: numerical..."]


def test_a_long_run_counts_its_seconds_and_the_count_ends_with_it(hub, monkeypatch):
    import threading

    from vantor.dashboard.panels import base

    monkeypatch.setattr(base, "RUNNING_TICK", 0.01)
    monkeypatch.setattr(base, "RUNNING_COUNT_AFTER", 0)
    panel = ThreeTabs(hub)
    panel.show_panel()
    shown, counted = [], threading.Event()
    real = panel.circular_progress.children[-1]

    def watch(change):
        shown.append(change["new"][0])
        if "s so far)" in change["new"][0]:
            counted.set()

    real.observe(watch, "children")

    def long_step():
        panel._show_step("overall", 1, 2, detail="reading")  # what the run waits for, kept in the count
        assert counted.wait(60)

    panel.switch_dict["overall"]["update_func"] = long_step
    panel._update_panel_general(param_key="bins", param_val="7")
    assert [text for text in shown if "so far" in text][0].startswith("Running: overall... step 1 of 2 (reading) (")
    panel._ticker.join(60)
    assert not panel._ticker.is_alive() and not any("so far" in str(c) for c in _slot(panel).children)
