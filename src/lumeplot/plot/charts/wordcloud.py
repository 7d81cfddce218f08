"""Weighted words placed inside a shape."""

from __future__ import annotations

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import WordcloudSeries

__all__ = ["wordcloud"]


def wordcloud(data, color=None, shape="circle", size_range=[20, 80], left="5%", top="5%", right="5%", bottom="5%"):  # noqa: B006 - only read
    """Draw words sized by their weights.

    Parameters
    ----------
    data : list of dict
        One mapping per word with "name" and "value"; each "value" is turned
        into a float in place, and with `color` each "textStyle" is replaced.
    color : list, optional
        One colour per word, by position.
    shape : str, default "circle"
        Outline the words fill.
    size_range : list, default [20, 80]
        Smallest and largest font size.
    left, top, right, bottom : str, default "5%"
        Margins of the cloud.

    Returns
    -------
    Figure
        One word-cloud series.
    """
    words = []
    for idx, entry in enumerate(data):
        if color is not None:
            entry["textStyle"] = {"color": color[idx]}
        entry["value"] = float(entry["value"])
        words.append(entry)
    series = WordcloudSeries(
        data=words,
        top=top,
        left=left,
        bottom=bottom,
        right=right,
        shape=shape,
        sizeRange=size_range,
        emphasis={"focus": "self", "textStyle": {"textShadowBlur": 10, "textShadowColor": "#333"}},
    )
    return Figure(series=[series])
