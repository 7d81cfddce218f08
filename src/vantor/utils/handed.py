"""Which data set, split and rows an array was handed out from, read by a fit that is given it.

A data set remembers every X it hands out here (`note_handed`), by the array's identity and a
weak reference only: the entry goes with the array, and a new array at a freed address is never
taken for it.
"""

import weakref

import numpy as np

# id of a handed-out X -> (a weak reference to it, its `HandedFrom`): what a fit on it was given.
_sources = {}


def locked(array):
    """Whether `array` is a view that no ``setflags(write=True)`` makes writeable: it and every
    array under it read-only, down to an array owning its memory or a read-only buffer. Only
    such an array keeps its values for as long as it lives."""
    if array.base is None:
        return False  # an array owning its memory can be made writeable again
    held = array
    while isinstance(held, np.ndarray):
        if held.flags.writeable:
            return False
        held = held.base
    return held is None or (isinstance(held, memoryview) and held.readonly)


class HandedFrom:
    """Where a handed-out X came from: the data set (weakly), the split, its columns' names in
    order, the rows (positions), the data set's state token when it was handed out, and the
    target handed out with it (weakly; None without one)."""

    __slots__ = ("dataset", "split", "features", "rows", "token", "weights", "target")

    def __init__(self, dataset, split, features, rows, token, weights, target=None):
        self.dataset, self.split, self.features = weakref.ref(dataset), split, features
        self.rows, self.token, self.weights = rows, token, weights
        self.target = None if target is None else weakref.ref(target)

    def handed_target(self, y):
        """Whether `y` is the target handed out with the X."""
        return y is not None and self.target is not None and self.target() is y


def handed_from(array):
    """The `HandedFrom` of `array` while it is an X a data set handed out (None otherwise)."""
    found = _sources.get(id(array))
    if found is None or found[0]() is not array:
        return None
    return found[1]


def note_handed(x, handed):
    """Remember that the array `x` was handed out as `handed` (a `HandedFrom`)."""
    key = id(x)
    _sources[key] = (weakref.ref(x, lambda _, key=key: _sources.pop(key, None)), handed)
