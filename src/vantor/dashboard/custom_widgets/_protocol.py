"""What every template widget of the dashboard shares: the callback slots and visibility.

A widget's template calls a handler by name; the kernel then runs the widget's ``vue_<name>``
member as found on the instance at that moment, so a callback registered later replaces the
class's own handler by storing an instance attribute of the same name.
"""

import traitlets

from vantor.utils.adapters.ipywidgets_parts import holding_back

_HIDDEN = " d-none"


def _ignore(data):
    return None


def call_handler(handler, *args):
    """Call a handler attribute the owner assigned; one still None is skipped."""
    if handler is not None:
        handler(*args)


def take_shown_value(widget, value, name="v_model"):
    """Set the widget's trait `name` to `value`, the value the page shows, without sending it back.

    While the kernel answers a state change of a widget, the page holds back its later ones, but
    it sends events at once and in order: a click right after typing could otherwise read the
    text of the first keystroke. Sending the value back could undo what was typed since.
    """
    with holding_back(widget, **{name: value}):
        try:
            setattr(widget, name, value)
        except traitlets.TraitError:  # not a value of the trait (a cleared box): the state brings it
            pass


class ChangeRegistration:
    """``on_event("change", func)``: later changes call ``func(widget, "change", value)``."""

    def on_event(self, event, func):
        if event != "change":
            raise ValueError(f'on_event serves only the event "change", got {event!r}')

        def change_func(data):
            func(self, event, data)

        self.vue_change_func = change_func


class ChangeEvents(ChangeRegistration):
    """Change events from the widget's creation on, with a callback slot that can be cleared."""

    def vue_change_func(self, data):
        return None

    def clean_event(self):
        """Ignore change events until the next ``on_event``."""
        self.vue_change_func = _ignore


class Hideable:
    """Hide and show through the text " d-none" in ``class_``."""

    def hide(self):
        text = str(self.class_)
        if _HIDDEN not in text:
            self.class_ = text + _HIDDEN

    def show(self):
        self.class_ = str(self.class_).replace(_HIDDEN, "")


def _store_click(widget, handler_name, func):
    def click_func(data):
        func(data)

    setattr(widget, handler_name, click_func)


class RowClicks:
    """Row clicks: ``on_click(func)`` makes every later click call ``func(position)``."""

    def vue_click_row(self, data):
        return None

    def on_click(self, func):
        _store_click(self, "vue_click_row", func)


class ButtonClicks:
    """Button clicks: ``on_click(func)`` makes every later click call ``func(row)``."""

    def vue_click_btn(self, data):
        return None

    def on_click(self, func):
        _store_click(self, "vue_click_btn", func)
