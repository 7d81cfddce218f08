"""The registry browser and the panel container."""

import ipywidgets
import pytest

from vantor.dashboard.custom_widgets.container import PanelContainerWidget
from vantor.dashboard.custom_widgets.registry import RegistryWidget

ROW = {"name": "credit", "disable_model": True}


def test_registry_defaults():
    widget = RegistryWidget()
    assert (widget.page, widget.title, widget.items, widget.item, widget.breadcrumbs) == ("All", "Datasets", None, None, [])


@pytest.mark.parametrize("name", ["view_detail", "view_processing", "view_model", "view_testsuite", "link_data"])
def test_view_events_open_the_detail_view_before_the_handler(name, event):
    widget = RegistryWidget(items=[ROW])
    attribute = {"link_data": "handle_link_data_item"}.get(name, f"handle_{name}_item")
    seen = []
    setattr(widget, attribute, lambda row: seen.append((row, widget.page, widget.item)))
    event(widget, name, ROW)
    assert seen == [(ROW, "view", ROW)]
    event(widget, name, {"name": "detail row"})
    assert widget.page == "view" and widget.item == {"name": "detail row"}


def test_unassigned_view_handler_still_switches_view(event):
    widget = RegistryWidget()
    event(widget, "view_model", ROW)
    assert (widget.page, widget.item) == ("view", ROW)


def test_delete_and_go_back(event):
    widget = RegistryWidget()
    event(widget, "view_detail", ROW)
    deleted, back = [], []
    widget.handle_delete_item = deleted.append
    widget.handle_go_back = lambda text: back.append((text, widget.page))
    event(widget, "delete_item", {"name": "other"})
    assert deleted == [{"name": "other"}] and (widget.page, widget.item) == ("view", ROW)
    event(widget, "go_back", "credit")
    assert widget.page == "credit"
    event(widget, "go_back", "All")
    assert back == [("credit", "credit"), ("All", "All")] and widget.item == ROW


def test_failing_view_handler_keeps_the_view_switch():
    widget = RegistryWidget()

    def fail(row):
        raise RuntimeError("store unavailable")

    widget.handle_view_detail_item = fail
    with pytest.raises(RuntimeError):
        widget.vue_view_detail(ROW)
    assert (widget.page, widget.item) == ("view", ROW)


def test_registry_icons_follow_row_flags():
    template = RegistryWidget().template
    for column, flag in [("view_detail", "disable_detail"), ("view_model", "disable_model"), ("delete", "disable_delete")]:
        assert f'v-slot:item.{column}="{{ item }}"' in template and f":disabled=\"!!item.{flag}\"" in template
    assert 'divider="/"' in template and '@click="go_back(item.text)"' in template


def test_container_defaults_and_events(event, update):
    widget = PanelContainerWidget()
    assert (widget.title, widget.navigator_height, widget.active_menu) == ("Panel", "600px", 0)
    assert widget.show_dataset_selection and widget.selected_dataset is None and widget.menus == []
    event(widget, "click_menu", 1)  # unassigned: nothing happens
    tabs, datasets = [], []
    widget.handle_switch_tab = tabs.append
    widget.handle_select_dataset_func = datasets.append
    widget.menus = [{"icon": "mdi-check", "text": "One"}, {"icon": "mdi-database", "text": "Two"}]
    update(widget, active_menu=1)
    event(widget, "click_menu", 1)
    update(widget, selected_dataset="credit")
    event(widget, "select_dataset", "credit")
    assert tabs == [1] and datasets == ["credit"]
    assert (widget.active_menu, widget.selected_dataset) == (1, "credit")


def test_container_holds_widgets_by_reference():
    right = ipywidgets.HTML("<p>status</p>")
    logo = ipywidgets.HTML("V")
    widget = PanelContainerWidget(right_widget=right, logo_widget=logo)
    state = widget.get_state()
    assert state["right_widget"] == "IPY_MODEL_" + right.model_id
    assert state["logo_widget"] == "IPY_MODEL_" + logo.model_id
    replacement = ipywidgets.HTML("other")
    widget.right_widget = replacement
    assert widget.get_state()["right_widget"] == "IPY_MODEL_" + replacement.model_id
