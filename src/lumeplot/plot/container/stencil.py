"""Option trees of many charts of one kind, copied from a tree rendered once."""

from __future__ import annotations

import marshal
import math

__all__ = ["TreeStencil", "chart_settings"]

_SCALARS = (str, int, bool, type(None))


def _written_as_literal(value) -> bool:
    """Whether ``repr(value)`` is a Python literal of the very value: mappings with text keys,
    lists, tuples, texts, whole numbers, finite floats, True, False and None (of those exact
    kinds) all the way down; raises ValueError for a value of no kind a tree may hold."""
    kind = type(value)
    if kind is dict:
        return all(type(key) is str for key in value) and all(_written_as_literal(item) for item in value.values())
    if kind is list or kind is tuple:
        return all(_written_as_literal(item) for item in value)
    if kind is float:
        return math.isfinite(value)
    if kind in _SCALARS:
        return True
    raise ValueError(f"An option tree of a stencil holds plain values only; got a {kind.__name__}.")


class TreeStencil:
    """A rendered option tree held as a pattern for charts of one kind.

    Each :meth:`tree` is a fresh copy of the pattern, every mapping and list of it its own, in
    which the caller writes what its chart holds of its own. Copying the pattern costs a small
    part of building and rendering a figure anew.

    Parameters
    ----------
    tree : dict
        The pattern: mappings, lists, tuples, texts, numbers, True, False and None only (as a
        figure's ``render()`` is once its data are taken out).

    Raises
    ------
    ValueError
        When the tree holds a value of another kind.
    """

    def __init__(self, tree: dict):
        if _written_as_literal(tree):
            # The tree written out as one literal: each call builds its mappings and lists anew
            # (its texts, numbers and tuples, which cannot change, are shared).
            code = compile("lambda: " + repr(tree), "<option tree stencil>", "eval")
            self._make = eval(code, {"__builtins__": {}})
        else:
            # NaN or infinite numbers have no literal: the tree is copied from its marshalled
            # form, which keeps the order of every mapping's keys and the kind of every value.
            pattern = marshal.dumps(tree)
            self._make = lambda: marshal.loads(pattern)

    def tree(self) -> dict:
        """Return a new copy of the pattern."""
        return self._make()


def chart_settings() -> tuple:
    """The package defaults a figure reads as it is built (margins and palettes): a stencil
    taken while they held other values no longer gives the figure's tree."""
    from lumeplot.plot import config

    return (config.DEFAULT_MARGIN_WIDTH, config.DEFAULT_RIGHT_MARGIN, tuple(config.DEFAULT_QUALITATIVE_PALETTE),
            tuple(config.DEFAULT_OPACITY_PALETTE))
