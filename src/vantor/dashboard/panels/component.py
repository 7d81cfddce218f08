"""Shared parts of the dashboard panels: containers, logo, setting widgets, tuning-range
inputs, the register dialog, snackbars and the variable-type dialog."""

import os
from typing import NamedTuple

import ipyvuetify as v
import ipywidgets as widgets
import traitlets

from vantor.dashboard.custom_widgets import VantorChipSelect, VantorNumberField
from vantor.dashboard.custom_widgets._protocol import take_shown_value

_ICONS = {"logo": "../images/logo.jpg"}
_ICON_SIZES = {"logo": "30px"}


def custom_widgets_container(widgets):
    """A grid column holding one row of a panel's extra drawer widgets."""
    return v.Col(style_="display: grid", children=[v.Row(children=widgets)])


def load_icons():
    """The drawer's images by name, read from the panels' `images` folder."""
    icons = {}
    for name, relative in _ICONS.items():
        path = os.path.normpath(os.path.join(__file__, relative))
        icons[name] = widgets.Image.from_file(path, width=_ICON_SIZES[name])
    return icons


def _labelled(label):
    return {} if label is None else {"label": label}


def follow_input(widget):
    """Make every input event of a Vuetify field set its ``v_model`` at once, unsent (see
    `take_shown_value`): a click read right after typing reads the whole text. Returns the widget."""
    widget.on_event("input", lambda field, event, data: take_shown_value(field, data))
    return widget


def get_param_widget(default, type, info, label=None, initial_wid=False, class_="", hide_details=False):
    """One setting widget for a parameter description, showing `default`.

    A list `info` gives a select (multiple for the `list` type); a `str` parameter a text field;
    a number with its `step`, `min` and `max` a number field holding its value as text.
    """
    common = dict(outlined=True, dense=True, class_=class_, hide_details=hide_details, v_model=default,
                  **_labelled(label))
    if isinstance(info, list):
        if type is list:
            return follow_input(v.Select(multiple=True, items=info, **common))
        return follow_input(v.Select(required=True, items=info, **common))
    if type is str:
        return follow_input(v.TextField(**common))
    if initial_wid:
        return follow_input(v.TextField(type="number", **common))
    return VantorNumberField(step=info["step"], min=info["min"], max=info["max"], **common)


def get_param_tune_widget(param_value, param_type, param_widget_info):
    """The search-range input of one catalogue parameter.

    Returns
    -------
    VantorChipSelect or tuple
        A chip select of candidate texts for a `str` parameter; else the widgets
        (scaling select, minimum, maximum, grid size).

    Raises
    ------
    ValueError
        "Not supported param type" for a `list` parameter.
    """
    flags = dict(outlined=True, dense=True, hide_details=True)
    if param_type is str:
        return VantorChipSelect(v_model=[param_value], items=param_widget_info, **flags)
    if param_type is list:
        raise ValueError("Not supported param type")
    minimum = VantorNumberField(label="Min", v_model=str(param_widget_info["min"]),
                                step=param_widget_info["step"], **flags)
    maximum = VantorNumberField(label="Max", v_model=str(param_widget_info["max"]),
                                step=param_widget_info["step"], **flags)
    scaling = follow_input(v.Select(label="Scaling", required=True, items=["Linear", "Logarithmic", "Exponential"],
                                    v_model="Linear", **flags))
    grid = VantorNumberField(label="n_grid", v_model="5", step=1, **flags)
    return scaling, minimum, maximum, grid


# A note says what happened or what to change: it stays until the user closes it or acts again.
# Vuetify 2 (ipyvuetify 1, the dashboard's pin) sets no timer for 0; Vuetify 3 would need -1,
# to be set here when the pin moves to ipyvuetify 3.
STAYS_OPEN = 0


def _close_button(snackbar):
    button = v.Btn(color="white", icon=True, children=[v.Icon(children=["mdi-window-close"])])

    def close(*_):
        snackbar.v_model = False

    button.on_event("click", close)
    return button


def _icon_dialog(width, icon, card):
    opener = v.Btn(v_on="x.on", color="info", dark=True, icon=True, children=[v.Icon(children=[icon])])
    return v.Dialog(width=width, v_model=False, children=[card],
                    v_slots=[{"name": "activator", "variable": "x", "children": opener}])


def _dialog_title(text):
    return v.CardTitle(class_="headline gray lighten-2", primary_title=True, children=[text])


class ConfirmDialog:
    """A dialog that asks before an action that replaces or deletes something.

    Place `dialog` in the panel; `ask(title, text, action, confirm="Confirm")` shows the question,
    and `action` runs (without arguments) only when the user confirms. Cancel closes it with
    nothing done.
    """

    def __init__(self):
        self.title = v.CardTitle(class_="headline", children=[])
        self.text = v.CardText(children=[])
        self.cancel_btn = v.Btn(text=True, children=["Cancel"])
        self.confirm_btn = v.Btn(color="error", text=True, children=["Confirm"])
        actions = v.CardActions(children=[v.Spacer(), self.cancel_btn, self.confirm_btn])
        self.dialog = v.Dialog(width="450px", persistent=True, v_model=False,
                               children=[v.Card(children=[self.title, self.text, actions])])
        self._action = None
        self.cancel_btn.on_event("click", lambda *_: self._close())
        self.confirm_btn.on_event("click", lambda *_: self._confirm())

    def ask(self, title, text, action, confirm="Confirm"):
        self.title.children = [title]
        self.text.children = [text]
        self.confirm_btn.children = [confirm]
        self._action = action
        self.dialog.v_model = True

    def _close(self):
        self.dialog.v_model = False
        self._action = None

    def _confirm(self):
        action = self._action
        self._close()
        if action is not None:
            action()


def register_btn_popup(experiment, register_func):
    """The register dialog: experiment name, a "Register" button and its confirmation.

    Parameters
    ----------
    experiment : str
        The experiment's name, shown read-only.
    register_func : callable
        Called without arguments by the "Register" button.
    """
    combobox = v.Combobox(label="Experiment", v_model=experiment, items=[experiment], required=True, dense=True,
                          outlined=True, hide_details=True, disabled=True)
    button = v.Btn(class_="mt-4 py-2", style_="font-color: white", color="primary",
                   children=[v.Icon(children=["mdi-file-edit-outline"]), "Register"])
    snackbar = v.Snackbar(v_model=False, absolute=False, color="info", timeout=STAYS_OPEN)
    snackbar.children = ["TestSuite Registered", _close_button(snackbar)]

    def register(*_):
        snackbar.v_model = False  # the note of an earlier click is not this click's
        # The button turns into a spinner, and takes no second click, until the note shows.
        button.loading = button.disabled = True
        try:
            register_func()
        finally:
            button.loading = button.disabled = False

    button.on_event("click", register)
    column = v.Col(style_="display: grid", children=[combobox, button, snackbar])
    card = v.Card(children=[_dialog_title("Register Test Results"), column])
    dialog = _icon_dialog("400px", "mdi-file-edit-outline", card)

    def opened(change):
        if change["new"]:
            snackbar.v_model = False

    dialog.observe(opened, "v_model")
    return dialog


def custom_snackbar(text, color="info", absolute=False, left=True, bottom=True, top=False):
    """A hidden snackbar with `text` and a close button; shown by setting `v_model`, it stays until
    it is closed (or its panel hides it at the user's next action)."""
    snackbar = v.Snackbar(v_model=False, absolute=absolute, left=left, bottom=bottom, top=top, color=color,
                          timeout=STAYS_OPEN)
    snackbar.children = [text, _close_button(snackbar)]
    return snackbar


class TypeChoice(NamedTuple):
    """The feature whose choice changed, as handed to a variable-type dialog's callback."""

    name: str


_TYPE_CARD = 'outlined style="height:70px; overflow-y:hidden"'


class VariableTypeChoices(v.VuetifyTemplate):
    """The variable-type dialog's content: a card with each feature's name beside a card with its
    categorical/numeric choice, drawn by one widget however many features there are.

    ``features`` holds the ``[name, type]`` pairs in the order shown; a choice the page sends
    is kept there and handed to ``type_change_func(TypeChoice(name), "change", value)``.
    """

    features = traitlets.List().tag(sync=True)

    def __init__(self, type_change_func, **kwargs):
        super().__init__(**kwargs)
        self._type_change_func = type_change_func

    @traitlets.default("template")
    def _template(self):
        return f"""
<template>
  <div style="display: flex; justify-content: center">
    <div style="display: flex; flex-direction: column">
      <v-card v-for="(row, r) in features" :key="r" {_TYPE_CARD}><v-card-title>{{{{ row[0] }}}}</v-card-title></v-card>
    </div>
    <div style="display: flex; flex-direction: column">
      <v-card v-for="(row, r) in features" :key="r" {_TYPE_CARD}>
        <v-radio-group style="width:300px" :value="row[1]" @change="choose({{name: row[0], value: $event}})">
          <v-radio label="Categorical" value="categorical" style="width:150px; margin:0px"></v-radio>
          <v-radio label="Numeric" value="numerical"></v-radio>
        </v-radio-group>
      </v-card>
    </div>
  </div>
</template>
"""

    def vue_choose(self, data):
        name, value = data["name"], data["value"]
        self.features = [[feature, value if feature == name else kind] for feature, kind in self.features]
        self._type_change_func(TypeChoice(name), "change", value)


def type_change_radio(ds, type_change_func):
    """The cog button and dialog "Variable Type Settings": one categorical/numeric choice per
    feature, each change handed to `type_change_func(TypeChoice(name), "change", value)`."""
    features = []
    if ds.data is not None:
        # Sorted by character codes: upper-case names before lower-case ones.
        pairs = zip(ds.all_feature_names, ds.all_feature_types)
        features = sorted(([name, kind] for name, kind in pairs), key=lambda pair: pair[0])
    content = VariableTypeChoices(type_change_func, features=features)
    card = v.Card(children=[_dialog_title("Variable Type Settings"), content])
    return _icon_dialog("800px", "mdi-cogs", card)
