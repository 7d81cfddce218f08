"""Plain tables of rows of cells and paged tables of records."""

import pytest

from vantor.dashboard.custom_widgets.table import (
    VantorDatasetTable,
    VantorRegisterDataTable,
    VantorRegisteredDataTable,
    VantorRegisteredTable,
    VantorRegisterTable,
    VantorRowSelectableTable,
    VantorSelectDatasetTable,
    VantorSimpleTable,
)


def test_simple_table_traits():
    t = VantorSimpleTable(headers=["Attribute", "Count"], desserts=[["rows", 3]], dense=True,
                          style_="width:100%;")
    assert (t.headers, t.desserts, t.dense, t.class_) == (["Attribute", "Count"], [["rows", 3]], True, "")
    assert VantorSimpleTable().dense is False
    assert 'class="text-left"' in t.template and ':dense="dense"' in t.template
    for cls in (VantorRowSelectableTable, VantorRegisterTable, VantorRegisteredTable):
        assert "dense" not in cls.class_trait_names()


def test_row_selectable_table_reports_positions_and_keeps_highlight(event):
    t = VantorRowSelectableTable(headers=["Feature"], desserts=[["a"], ["b"], ["c"]])
    assert t.selected_idx == 0
    assert "r === selected_idx ? 'selected'" in t.template
    event(t, "click_row", 2)  # before any callback: ignored
    clicks = []
    t.on_click(clicks.append)
    event(t, "click_row", 2)
    assert clicks == [2] and t.selected_idx == 0

    def select(position):
        t.selected_idx = position

    t.on_click(select)
    event(t, "click_row", 2)
    assert t.selected_idx == 2 and clicks == [2]


def test_register_tables_hand_the_whole_row_to_the_last_callback(event):
    registered = VantorRegisteredTable(
        headers=["Model", "MSE"], desserts=[["A", 0.5], ["B", 0.7]],
        item_to_edit={"A": {"headers": ["Parameter", "Value"], "desserts": [["depth", "2"]]}},
    )
    first, second = [], []
    registered.on_click(first.append)
    registered.on_click(second.append)
    event(registered, "click_btn", ["B", 0.7])
    assert first == [] and second == [["B", 0.7]]
    register = VantorRegisterTable()
    assert (register.item_to_edit, register.disable_click) == ({}, False)
    assert ':disabled="disable_click"' in register.template
    assert "<th>Parameters</th><th>Register</th>" in register.template
    assert "<th>Parameters</th><th>Delete</th>" in registered.template
    assert "mdi-file-document-box-search-outline" in register.template


def test_callback_error_keeps_what_was_set_before(event):
    t = VantorRowSelectableTable(desserts=[["a"], ["b"]])

    def select_then_fail(position):
        t.selected_idx = position
        raise RuntimeError("drawing failed")

    t.on_click(select_then_fail)
    with pytest.raises(RuntimeError):
        t.vue_click_row(1)
    assert t.selected_idx == 1


def test_data_table_defaults_and_options():
    for cls in (VantorSelectDatasetTable, VantorDatasetTable, VantorRegisterDataTable, VantorRegisteredDataTable):
        t = cls()
        assert t.items is None and t.headers == []
        assert ':items-per-page="5"' in t.template and ':items="items || []"' in t.template
    sorted_table = VantorRegisterDataTable(items=[], headers=[], style_="width: 100%")
    assert (sorted_table.sort_metric, sorted_table.sort_asc, sorted_table.disable_btn) == ("", True, False)
    assert ':sort-desc="sort_asc" :sort-by="sort_metric"' in sorted_table.template
    assert VantorRegisteredDataTable().item_to_edit == {}
    assert VantorSelectDatasetTable().selected == []
    assert "single-select" in VantorSelectDatasetTable().template


def test_data_set_tables_call_their_handler_attributes(event):
    t = VantorSelectDatasetTable(items=[{"name": "credit", "rows": 10}])
    event(t, "select_dataset", {"item": {"name": "credit"}, "value": True})  # unassigned: skipped
    seen = []
    t.handle_select_dataset_func = seen.append
    t.handle_delete_item = lambda item: seen.append(("delete", item))
    event(t, "select_dataset", {"item": {"name": "credit", "rows": 10}, "value": True})
    event(t, "select_dataset", {"item": {"name": "credit", "rows": 10}, "value": False})
    event(t, "delete_item", {"name": "credit", "rows": 10})
    assert seen == [{"item": {"name": "credit", "rows": 10}, "value": True},
                    {"item": {"name": "credit", "rows": 10}, "value": False},
                    ("delete", {"name": "credit", "rows": 10})]
    assert t.selected == []
    plain = VantorDatasetTable()
    plain.handle_delete_item = seen.append
    event(plain, "delete_item", {"name": "x"})
    assert seen[-1] == {"name": "x"}


@pytest.mark.parametrize("cls", [VantorRegisterDataTable, VantorRegisteredDataTable])
def test_record_tables_hand_the_record_to_on_click(cls, event):
    t = cls()
    event(t, "click_btn", {"Model": "GLM", "MSE": 1.0})
    records = []
    t.on_click(records.append)
    event(t, "click_btn", {"Model": "GLM", "MSE": 1.0, "index": 3})
    assert records == [{"Model": "GLM", "MSE": 1.0, "index": 3}]
