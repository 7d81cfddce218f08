"""Text whose strongest tokens carry background colours from a red scale."""

from __future__ import annotations

import html
import re

import numpy as np

__all__ = ["colored_text"]

# Stands for markup in the searched copy of the text: it is no word character,
# so word boundaries next to markup stay where they were, and no token can
# match across or inside a tag.
_MASK = "\x00"


def _color_table():
    from matplotlib import colormaps
    from matplotlib.colors import rgb2hex

    cmap = colormaps["Reds"]
    return [rgb2hex(cmap(i)) for i in range(cmap.N)]


def _style_block(colors):
    rules = "".join(
        f"\n        .span_color-{k} {{\n          background-color: {color} ! important;\n        }}\n        "
        for k, color in enumerate(colors, start=1)
    )
    return "<style>" + rules + "</style>"


def _bins(color_value, color_bar_range, n_colors):
    edges = np.linspace(color_bar_range[0], color_bar_range[1], n_colors)
    # the number of edges at or below each value; NaN sorts after every edge
    return np.searchsorted(edges, np.asarray(color_value, dtype=float).ravel(), side="right")


def _keep_strongest(bins, base, top_n):
    """Return the bins with all but the `top_n` strongest (ties counted) set to `base`."""
    bins = bins.copy()
    if np.count_nonzero(bins != base) <= top_n:
        return bins
    threshold = np.sort(bins)[len(bins) - top_n]
    d = threshold - base
    bins[(bins > base - d) & (bins < base + d)] = base
    return bins


def _wrap_nth(text, masked, pattern, bin_index, n, base, token):
    """Wrap the n-th match of `pattern` in `text` (searched in `masked`) in a colour span."""
    matches = list(pattern.finditer(masked))
    if not matches:
        return text, masked
    if n > len(matches):
        raise IndexError(f"the token {token!r} is listed {n} times but occurs {len(matches)} times in the text")
    start, end = matches[n - 1].span()
    if bin_index == base:
        return text, masked
    opening, closing = f"<span class='span_color-{bin_index}'>", "</span>"
    text = text[:start] + opening + text[start:end] + closing + text[end:]
    masked = masked[:start] + _MASK * len(opening) + masked[start:end] + _MASK * len(closing) + masked[end:]
    return text, masked


def colored_text(
    doc,
    tokens,
    color_value,
    color_bar_range=[-1, 1],  # noqa: B006 - only read
    base_color_position=128,
    top_n_colored=30,
    silent=False,
):
    """Return (and show) an HTML fragment of `doc` with its strongest tokens coloured.

    Parameters
    ----------
    doc : str
        The text; it is escaped for HTML.
    tokens : list of str
        The tokens to colour, in the order in which they occur in `doc`; a
        token listed n times marks its n-th case-insensitive whole-word occurrence.
    color_value : numpy.ndarray
        One value per token (flattened in row-major order).
    color_bar_range : list, default [-1, 1]
        Values mapped onto the colour scale, from lightest to darkest.
    base_color_position : int, default 128
        The colour bin drawn without colour.
    top_n_colored : int, default 30
        How many of the strongest bins keep their colour (ties counted).
    silent : bool, default False
        Only return the fragment, without showing it.

    Returns
    -------
    str
        A style block of one class per colour, then the text with spans.

    Raises
    ------
    IndexError
        When `color_value` has fewer values than `tokens`, or a token is
        listed more often than it occurs in `doc`.
    """
    colors = _color_table()
    bins = _keep_strongest(_bins(color_value, color_bar_range, len(colors)), base_color_position, top_n_colored)
    text = html.escape(doc, quote=False)
    masked = text
    counts = {}
    for p, token in enumerate(tokens):
        counts[token] = counts.get(token, 0) + 1
        pattern = re.compile(r"\b" + re.escape(html.escape(token, quote=False)) + r"\b", re.IGNORECASE)
        text, masked = _wrap_nth(text, masked, pattern, int(bins[p]), counts[token], base_color_position, token)
    fragment = _style_block(colors) + text
    if not silent:
        from IPython.display import HTML, display

        display(HTML(fragment))
    return fragment
