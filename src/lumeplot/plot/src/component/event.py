"""Chart event binding read by the chart page."""

from lumeplot.plot.src.record import Record

__all__ = ["Event"]


class Event(Record):
    """Which chart event calls which registered callback.

    ``type_`` keeps its underscore as option key: the renderer reads "type_".
    """

    fields = (
        ("type_", None),
        ("task", None),
        ("plot_type", None),
        ("event_id", None),
        ("link_id", None),
    )
