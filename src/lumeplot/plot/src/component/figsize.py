"""Figure size component."""

from lumeplot.plot.src.record import Record

__all__ = ["Figsize"]

PIXELS_PER_UNIT = 100


def _to_pixels(value):
    # a text such as "100%" or "600px" is already a finished length
    return value if isinstance(value, str) else value * PIXELS_PER_UNIT


class Figsize(Record):
    """Size of a chart's drawing area, given in units of 100 pixels.

    Examples
    --------
    >>> Figsize(6.5, 4).get_params()
    {'height': 400, 'width': 650.0}
    """

    fields = (("width", 8), ("height", 6))
    key_order = ("height", "width")

    def _prepare(self, values):
        return {key: _to_pixels(value) for key, value in values.items()}
