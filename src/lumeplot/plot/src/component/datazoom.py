"""Inside and slider data-zoom option components."""

from lumeplot.plot.src.record import Record

__all__ = ["DatazoomInside", "DatazoomSlider"]

# window settings shared by both kinds, after their ``type``
_WINDOW = (
    ("disabled", None),
    ("xAxisIndex", None),
    ("yAxisIndex", None),
    ("radiusAxisIndex", None),
    ("angleAxisIndex", None),
    ("filterMode", "filter"),
    ("start", None),
    ("end", 100),
    ("startValue", None),
    ("endValue", None),
    ("minSpan", None),
    ("minValueSpan", None),
    ("maxSpan", None),
    ("maxValueSpan", None),
    ("orient", None),
    ("zoomLock", None),
    ("throttle", 100),
    ("rangeMode", None),
)


class DatazoomInside(Record):
    """Zoom worked by the mouse wheel and by dragging inside the plot."""

    fields = (("type_", "type", "inside"),) + _WINDOW + (
        ("zoomOnMouseWheel", True),
        ("moveOnMouseMove", True),
        ("moveOnMouseWheel", None),
        ("preventDefaultMouseMove", True),
    )
    changed_name_key = {"type_": "type"}


class DatazoomSlider(Record):
    """Zoom bar with two handles."""

    fields = (("id_", "id", None), ("show", True), ("type_", "type", "slider")) + _WINDOW + (
        ("backgroundColor", None),
        ("dataBackground", None),
        ("fillerColor", None),
        ("borderColor", "#ddd"),
        ("handleIcon", None),
        ("handleSize", "100%"),
        ("handleStyle", None),
        ("moveHandleIcon", None),
        ("moveHandleSize", 7),
        ("moveHandleStyle", None),
        ("labelPrecision", "auto"),
        ("labelFormatter", None),
        ("showDetail", True),
        ("showDataShadow", "auto"),
        ("realtime", True),
        ("textStyle", None),
        ("zlevel", None),
        ("z", 2),
        ("left", None),
        ("top", None),
        ("right", None),
        ("bottom", None),
        ("width", None),
        ("height", None),
        ("brushSelect", True),
        ("brushStyle", None),
    )
    # the window settings lead, then id and show, then the slider's own
    key_order = ("type",) + tuple(name for name, _ in _WINDOW) + ("id", "show")
