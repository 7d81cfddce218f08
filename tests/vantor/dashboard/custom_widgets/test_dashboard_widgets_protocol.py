"""The widget protocol, the package's names and the four input widgets."""

import inspect
import re

import ipyvuetify as v
import pytest
import traitlets

import vantor.dashboard.custom_widgets as package
from vantor.dashboard.custom_widgets import container, file_inputs, inputs, page_focus, process, registry, table
from vantor.dashboard.custom_widgets.inputs import (
    VantorChipSelect,
    VantorMultiSelect,
    VantorNumberField,
    VantorRangeSlider,
)

EXPORTS = [
    "VantorNumberField", "VantorRangeSlider", "VantorChipSelect", "VantorMultiSelect",
    "VantorSimpleTable", "VantorRegisterTable", "VantorRowSelectableTable", "VantorRegisteredTable",
    "VantorDatasetTable", "VantorSelectDatasetTable", "RegistryWidget", "VantorFileInput",
    "DataProcessWidget", "VantorRegisterDataTable", "VantorRegisteredDataTable",
]

ALL_CLASSES = [
    cls
    for module in (inputs, table, process, registry, container, file_inputs, page_focus)
    for name, cls in vars(module).items()
    if inspect.isclass(cls) and issubclass(cls, v.VuetifyTemplate) and not name.startswith("_")
    and cls.__module__ == module.__name__
]
INPUTS = [VantorNumberField, VantorRangeSlider, VantorChipSelect, VantorMultiSelect]


def test_star_import_binds_the_fifteen_names_in_order():
    namespace = {}
    exec("from vantor.dashboard.custom_widgets import *", namespace)
    assert package.__all__ == EXPORTS
    assert [name for name in namespace if name != "__builtins__"] == EXPORTS
    assert "PanelContainerWidget" not in namespace


@pytest.mark.parametrize("cls", ALL_CLASSES, ids=lambda cls: cls.__name__)
def test_template_names_only_declared_traits_and_handlers(cls, template_check):
    widget = cls()
    assert widget.template.strip().startswith("<template>")
    assert "v-html" not in widget.template
    # A script block hands its component over as module.exports: any other name mounts it only
    # through the widget library's fallback, with a warning on every page that shows it.
    for script in re.findall(r"<script>(.*?)</script>", widget.template, re.S):
        assert re.match(r"\s*module\.exports = \{", script), script[:60]
    assert template_check(widget) == []
    for name in widget.trait_names():
        if not name.startswith("_") and name in cls.class_own_traits():
            assert widget.trait_metadata(name, "sync"), name


def test_template_check_catches_undeclared_names(template_check):
    class Broken(VantorNumberField):
        @traitlets.default("template")
        def _template(self):
            return '<template><v-text-field :label="lable" @change="missing(v_model)"></v-text-field></template>'

    assert len(template_check(Broken())) == 2


def test_number_field_defaults_and_text_value():
    field = VantorNumberField()
    assert (field.step, field.min, field.max, field.v_model) == (0.1, None, None, "")
    assert field.outlined and field.dense and field.hide_details and not field.disabled
    built = VantorNumberField(v_model="5", type="number", label="n_grid", step=1)
    assert (built.v_model, built.label, built.step) == ("5", "n_grid", 1.0)
    with pytest.raises(traitlets.TraitError):
        VantorNumberField(v_model=5)
    with pytest.raises(traitlets.TraitError):
        built.v_model = 0.5


def test_other_input_defaults():
    slider = VantorRangeSlider()
    assert (slider.min, slider.max, slider.step, slider.v_model) == (0, 1, 0.1, [])
    chips = VantorChipSelect()
    assert (chips.max_display, chips.v_model) == (6, None)
    multi = VantorMultiSelect()
    assert (multi.max_display, multi.max_text_length, multi.clearable, multi.v_models) == (6, 8, True, None)


@pytest.mark.parametrize("cls", INPUTS, ids=lambda cls: cls.__name__)
def test_change_callback_slot(cls, event, update):
    widget = cls()
    event(widget, "change_func", "ignored")  # no callback yet: nothing happens
    calls = []
    widget.on_event("change", lambda *args: calls.append(("f",) + args))
    update(widget, label="moved")  # a change of state alone calls nothing
    event(widget, "change_func", "0.25")
    assert calls == [("f", widget, "change", "0.25")]
    widget.on_event("change", lambda *args: calls.append(("g",) + args))
    event(widget, "change_func", "1")
    assert calls[-1] == ("g", widget, "change", "1") and len(calls) == 2
    with pytest.raises(ValueError, match='"change"'):
        widget.on_event("click", lambda *args: calls.append(("h",) + args))
    event(widget, "change_func", "2")
    assert calls[-1][0] == "g"
    widget.clean_event()
    event(widget, "change_func", "3")
    assert len(calls) == 3
    widget.on_event("change", lambda *args: calls.append(("k",) + args))
    event(widget, "change_func", [0, 1])
    assert calls[-1] == ("k", widget, "change", [0, 1])


def test_callback_errors_are_not_caught_by_the_widget():
    field = VantorNumberField()

    def fail(*args):
        raise RuntimeError("boom")

    field.on_event("change", fail)
    with pytest.raises(RuntimeError, match="boom"):
        field.vue_change_func("1")


@pytest.mark.parametrize(
    "start, hidden, shown",
    [("", " d-none", ""), ("mb-3", "mb-3 d-none", "mb-3"), ("d-none", "d-none d-none", "d-none"),
     ("my-2", "my-2 d-none", "my-2")],
)
@pytest.mark.parametrize("cls", INPUTS + [table.VantorRegisterTable, table.VantorRegisteredTable],
                         ids=lambda cls: cls.__name__)
def test_hide_and_show(cls, start, hidden, shown):
    widget = cls(class_=start)
    widget.hide()
    assert widget.class_ == hidden
    widget.hide()
    assert widget.class_ == hidden
    widget.show()
    assert widget.class_ == shown
    widget.show()
    assert widget.class_ == shown


def test_show_removes_every_marker_and_only_some_widgets_hide():
    field = VantorNumberField(class_="a d-none b d-none")
    field.show()
    assert field.class_ == "a b"
    for cls in (table.VantorSimpleTable, table.VantorRowSelectableTable, table.VantorRegisterDataTable):
        assert not hasattr(cls, "hide") and not hasattr(cls, "show")
