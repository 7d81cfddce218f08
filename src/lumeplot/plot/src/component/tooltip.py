"""Tooltip option component."""

from lumeplot.plot.src.record import Record

__all__ = ["Tooltip"]


class Tooltip(Record):
    """Floating box shown over data items or axis positions.

    ``custom_tooltip`` and ``precision`` are read by the chart page's own
    tooltip script, not by the chart library.
    """

    fields = (
        ("show", True),
        ("custom_tooltip", False),
        ("trigger", "item"),
        ("axisPointer", None),
        ("showContent", True),
        ("alwaysShowContent", None),
        ("triggerOn", "mousemove|click"),
        ("showDelay", None),
        ("hideDelay", 100),
        ("enterable", True),
        ("renderMode", "html"),
        ("confine", True),
        ("appendToBody", None),
        ("className", None),
        ("transitionDuration", 0.4),
        ("position", None),
        ("formatter", None),
        ("valueFormatter", None),
        ("precision", None),
        ("borderColor", "#333"),
        ("borderWidth", None),
        ("padding", 5),
        ("textStyle", None),
        ("extraCssText", None),
        ("order", "seriesAsc"),
    )
