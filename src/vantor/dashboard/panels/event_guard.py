"""One guard for every event handler of a panel: a value its widget cannot hold is refused in the
panel's words, and an error of the handler is shown in the panel, never raised out of it.

A page only sends what its widgets offer, but a comm message may carry anything (a hostile or
broken client): a select's entry it never listed, a number where a name goes, a text of
millions of characters. `guard_panel_events` wraps the handlers the widgets of a shown panel
hold; each checks the event's value against its widget before the handler runs. Widgets a
handler adds (a row of settings and its delete button, a tab built once a data set is chosen),
and handlers it sets, are guarded as it returns: every guarded handler guards the panel's tree
again on its way out, before the page can send another event.
"""

import functools
from numbers import Real

import ipyvuetify as v

# The most characters of a text an event may carry; a text field's entry is far shorter.
LONGEST_EVENT_TEXT = 10_000
# The characters of a refused value the refusal quotes.
_QUOTED = 40


def _quoted(value):
    text = repr(value)
    return text if len(text) <= _QUOTED else f"{text[:_QUOTED]}... ({len(text):,} characters)"


def _choices(widget):
    """The values a select offers (its entries' values), or None for a widget without entries
    or one that takes texts of the user's own besides (a combobox)."""
    items = getattr(widget, "items", None)
    if isinstance(widget, v.Combobox):
        return None
    if not isinstance(items, (list, tuple)):
        return None
    return [item.get("value", item.get("text")) if isinstance(item, dict) else item for item in items]


def _label(widget):
    label = getattr(widget, "label", None)
    return f"The select {label!r}" if isinstance(label, str) and label else "The select"


def _same(value, choice):
    """Whether a sent value is the entry `choice`: a number as a number (a page sends 1.0 as 1),
    anything else of the entry's own type."""
    numbers = [isinstance(item, Real) and not isinstance(item, bool) for item in (value, choice)]
    if all(numbers):
        return value == choice
    return type(value) is type(choice) and value == choice


def _multiple(widget):
    return bool(getattr(widget, "multiple", False)) or "v_models" in getattr(widget, "keys", ())


def refused_value(widget, event, data):
    """Why `data`, the value of the event `event` a page sent for `widget`, is none the widget
    can hold, in the panel's words; None when it can."""
    if isinstance(data, str) and len(data) > LONGEST_EVENT_TEXT:
        return f"A text of {len(data):,} characters was sent; the panel takes at most {LONGEST_EVENT_TEXT:,}."
    choices = _choices(widget)
    if choices is None or event.split(".")[0] not in ("change", "input") or data is None:
        return None
    values = data if _multiple(widget) else [data]
    if _multiple(widget) and not isinstance(data, (list, tuple)):
        return f"{_label(widget)} takes a list of its entries, not {_quoted(data)}."
    for value in values:
        if not any(_same(value, choice) for choice in choices):
            return f"{_label(widget)} holds no entry {_quoted(value)}: choose one of those it lists."
    return None


def _guarded(panel, callback):
    if getattr(callback, "guarded_event", False):
        return callback

    @functools.wraps(callback)
    def guarded(widget, event, data):
        refusal = refused_value(widget, event, data)
        if refusal is not None:
            panel.show_failure(ValueError(refusal))
            return None
        try:
            return callback(widget, event, data)
        except Exception as error:  # noqa: BLE001 - shown in the panel: nothing may leave a handler
            panel.show_failure(error)
            return None
        finally:
            # What the handler added to the panel, or the handlers it set, run in the guard too.
            guard_panel_events(panel)

    guarded.guarded_event = True
    return guarded


def _widgets(root, seen):
    """Every widget reachable from `root` through children, slots and the attributes of a panel."""
    stack = [root]
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, (list, tuple)):
            stack.extend(item)
            continue
        if isinstance(item, dict):
            stack.extend(item.values())
            continue
        if not hasattr(item, "keys") or not hasattr(item, "comm"):
            continue  # not a widget
        yield item
        for name in ("children", "v_slots"):
            value = getattr(item, name, None)
            if value:
                stack.append(value)


def guard_panel_events(panel):
    """Wrap every event handler that the widgets of `panel` (its attributes and the shown panel's
    tree) hold in the guard (`refused_value`, errors shown in the panel). Idempotent."""
    seen = set()
    roots = [value for value in vars(panel).values()] + [getattr(panel, "whole_panel", None)]
    for widget in _widgets(roots, seen):
        for dispatcher in (getattr(widget, "_event_handlers_map", None) or {}).values():
            callbacks = getattr(dispatcher, "callbacks", None)
            if isinstance(callbacks, list):
                callbacks[:] = [_guarded(panel, callback) for callback in callbacks]
