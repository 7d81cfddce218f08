"""Messages as the browser sends them to a widget's comm, delivered without a browser."""


def browser_event(widget, event, data=None, buffers=None):
    """Deliver a template call as the kernel's comm does: a "custom" message."""
    widget._handle_msg({
        "content": {"data": {"method": "custom", "content": {"event": event, "data": data}}},
        "buffers": buffers or [],
    })


def browser_update(widget, **state):
    """Deliver a browser change of state: an "update" message."""
    widget._handle_msg({"content": {"data": {"method": "update", "state": state, "buffer_paths": []}},
                        "buffers": []})
