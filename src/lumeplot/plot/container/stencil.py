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


def _fixed(value) -> bool:
    """Whether `value` (of a kind `_written_as_literal` takes) holds no mapping or list, at any
    depth: a value every copy may share."""
    kind = type(value)
    if kind is dict or kind is list:
        return False
    return kind is not tuple or all(_fixed(item) for item in value)


def _copy_expression(value, parts) -> str:
    """A Python expression building a fresh copy of `value`, a tree `_written_as_literal` takes:
    a mapping as ``{**part, key: copy, ...}`` over its own table (kept in `parts` under a name
    of its own), each value that holds a mapping or list built anew at its key, whose place the
    copied table keeps; a list of shared values as ``[*part]``; values that hold no mapping or
    list written out as literals."""
    kind = type(value)
    if kind is dict or (kind is list and all(_fixed(item) for item in value)):
        name = "_part%d" % len(parts)
        parts[name] = value
        if kind is list:
            return "[*%s]" % name
        changing = ", ".join("%r: %s" % (key, _copy_expression(item, parts))
                             for key, item in value.items() if not _fixed(item))
        return "{**%s%s}" % (name, ", " + changing if changing else "")
    if kind is list:
        return "[%s]" % ", ".join(_copy_expression(item, parts) for item in value)
    if kind is tuple and not _fixed(value):
        return "(%s,)" % ", ".join(_copy_expression(item, parts) for item in value)
    return repr(value)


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
            # The tree written out as one expression: each call builds its mappings and lists
            # anew, each a copy of the pattern's own (a mapping's table copied whole, the
            # mappings and lists it holds built anew over it in their places), and shares its
            # texts, numbers and tuples of them, which cannot change. The pattern is a copy of
            # the caller's tree, which the caller may go on changing.
            parts = {}
            code = compile("lambda: " + _copy_expression(marshal.loads(marshal.dumps(tree)), parts),
                           "<option tree stencil>", "eval")
            self._make = eval(code, {"__builtins__": {}, **parts})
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
