"""ipywidgets' private parts the dashboard builds on.

`Widget._lock_property` is how the library itself takes a value from the page without sending
it back: inside it, setting the trait to that value sends no update.
"""

from ipywidgets import Widget

from vantor.utils.adapters import part_changed

if not callable(getattr(Widget, "_lock_property", None)):
    raise part_changed("ipywidgets", "Widget._lock_property", "the method is gone")


def holding_back(widget, **values):
    """A context in which setting `widget`'s traits to `values` sends no update to the page."""
    return widget._lock_property(**values)
