"""Free texts placed at chart coordinates."""

from __future__ import annotations

import numpy as np

from lumeplot.plot.container import Figure
from lumeplot.plot.src.series import ScatterSeries

from .utils import check_input

__all__ = ["text"]


def text(x, y, text, color="#000000", fontsize=14):
    """Write texts at the points (x, y), without markers.

    Parameters
    ----------
    x, y : array-like
        Positions of equal length; dates become text.
    text : array-like
        One shown value per position (numbers stay numbers).
    color : str or sequence, default "#000000"
        One colour for all texts or one per position.
    fontsize : int or sequence, default 14
        One font size for all texts or one per position.

    Returns
    -------
    Figure
        One silent text-layer scatter series.
    """
    x, y, text = check_input([x, y, text])
    rows = np.hstack([np.asarray(x, dtype=object).reshape(-1, 1), np.asarray(y, dtype=object).reshape(-1, 1)])
    data = []
    for r in range(rows.shape[0]):
        row_color = color if isinstance(color, str) else color[r]
        row_size = fontsize if isinstance(fontsize, int) else fontsize[r]
        formatter = text[r].item() if isinstance(text[r], np.generic) else text[r]
        data.append(
            {
                "value": _plain(rows[r].tolist()),
                "label": {"show": True, "formatter": formatter, "color": row_color, "fontSize": row_size},
            }
        )
    series = ScatterSeries(data=data, type_="scatter", silent=True, symbolSize=0, is_text=True)
    return Figure(series=[series])


def _plain(values):
    return [v.item() if isinstance(v, np.generic) else v for v in values]
