"""Title option component."""

from lumeplot.plot.src.record import Record

__all__ = ["Title"]


class Title(Record):
    """Title of a chart: main text, subtitle, links, position and box.

    Settings are stored under the chart library's option keys; ``id_`` is
    stored as ``id``.  Nested ``textStyle``/``subtextStyle`` components are
    expanded into their mappings by :meth:`get_params`.
    """

    fields = (
        ("id_", "id", None),
        ("show", True),
        ("text", ""),
        ("link", ""),
        ("target", "blank"),
        ("textStyle", None),
        ("subtext", ""),
        ("sublink", ""),
        ("subtarget", "blank"),
        ("subtextStyle", None),
        ("textAlign", "auto"),
        ("textVerticalAlign", "auto"),
        ("triggerEvent", None),
        ("padding", 0),
        ("itemGap", 10),
        ("zlevel", None),
        ("z", 2),
        ("left", "auto"),
        ("top", "auto"),
        ("right", "auto"),
        ("bottom", "auto"),
        ("backgroundColor", "transparent"),
        ("borderColor", "#ccc"),
        ("borderWidth", None),
        ("borderRadius", None),
        ("shadowBlur", None),
        ("shadowColor", None),
        ("shadowOffsetX", None),
        ("shadowOffsetY", None),
    )
    changed_name_key = {"id_": "id"}
