"""Chart-wide animation settings."""

from lumeplot.plot.src.record import Record

__all__ = ["Animation"]


class Animation(Record):
    """Animation settings, merged into the top level of the option tree.

    ``duration`` and ``easing`` are kept together under ``stateAnimation``.
    """

    fields = (
        ("animation", True),
        ("animationThreshold", 2000),
        ("animationDuration", 1000),
        ("animationEasing", "cubicOut"),
        ("animationDelay", 0),
        ("animationDurationUpdate", 300),
        ("animationEasingUpdate", "cubicOut"),
        ("animationDelayUpdate", 0),
        ("duration", 300),
        ("easing", "cubicOut"),
    )

    def _prepare(self, values):
        state = {"duration": values.pop("duration"), "easing": values.pop("easing")}
        values["stateAnimation"] = state
        return values
