"""Panels tests: the screen size stored beforehand (no waits), and browser-side changes."""

import pytest

SCREEN = {"height": 800, "width": 1000}


@pytest.fixture(autouse=True)
def screen_size():
    """The size a chart page would have posted, so panels read it on the first attempt."""
    from lumeplot.render.local_server.utils import add_share_data

    add_share_data("screen_size", dict(SCREEN))
    return SCREEN


def browser_change(widget, value):
    """A change made in the browser: the new value, then the widget's "change" event."""
    if hasattr(widget, "vue_change_func"):  # the dashboard's template widgets
        widget.v_model = value
        widget._handle_msg({"content": {"data": {"method": "custom", "content": {
            "event": "change_func", "data": value}}}, "buffers": []})
    else:
        widget.v_model = value
        widget.fire_event("change", value)


@pytest.fixture
def change():
    return browser_change
