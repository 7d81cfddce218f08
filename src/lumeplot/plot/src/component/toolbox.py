"""Toolbox option component."""

from lumeplot.plot.src.record import Record

__all__ = ["Toolbox"]


class Toolbox(Record):
    """Row or column of tool buttons; ``popup`` is read by the page renderer."""

    fields = (
        ("id_", "id", None),
        ("show", True),
        ("orient", "horizontal"),
        ("itemSize", 15),
        ("itemGap", 8),
        ("showTitle", True),
        ("feature", None),
        ("iconStyle", None),
        ("emphasis", None),
        ("zlevel", None),
        ("z", 2),
        ("left", "auto"),
        ("top", "auto"),
        ("right", "auto"),
        ("bottom", "auto"),
        ("width", "auto"),
        ("height", "auto"),
        ("tooltip", None),
        ("popup", True),
    )
    changed_name_key = {"id_": "id"}
