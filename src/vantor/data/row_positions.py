"""Row positions stored as a list, read back ascending without converting and sorting the list each time."""

import numpy as np


class PositionList(list):
    """A list of row positions (what the meta information stores and writes to its file) that
    keeps its distinct positions in ascending order as an integer array.

    Every read of a split's rows wants them ascending, as an array; turning a list of a million
    Python integers back into one, and sorting it, costs many times the read. The array (about
    a fifth of the list's memory) is read-only and dropped by any change made to the list in
    place, so it always holds the list's values. A copy or a pickle is a plain list.
    """

    __slots__ = ("_ascending",)

    def __init__(self, positions):
        array = np.array(positions, dtype=int)
        super().__init__(array.tolist())
        ascending = _sorted_distinct(array)
        del array
        ascending.flags.writeable = False
        self._ascending = ascending

    def __reduce__(self):
        return list, (list(self),)

    def sorted_distinct(self):
        """The distinct positions, ascending, as a read-only integer array."""
        if self._ascending is None:
            array = _sorted_distinct(np.asarray(self, dtype=int))
            array.flags.writeable = False
            self._ascending = array
        return self._ascending

    def _changed(self):
        self._ascending = None

    # Each change in place drops the array.
    def __setitem__(self, key, value):
        self._changed()
        super().__setitem__(key, value)

    def __delitem__(self, key):
        self._changed()
        super().__delitem__(key)

    def __iadd__(self, other):
        self._changed()
        return super().__iadd__(other)

    def __imul__(self, times):
        self._changed()
        return super().__imul__(times)

    def append(self, value):
        self._changed()
        super().append(value)

    def extend(self, values):
        self._changed()
        super().extend(values)

    def insert(self, index, value):
        self._changed()
        super().insert(index, value)

    def pop(self, index=-1):
        self._changed()
        return super().pop(index)

    def remove(self, value):
        self._changed()
        super().remove(value)

    def reverse(self):
        self._changed()
        super().reverse()

    def sort(self, *, key=None, reverse=False):
        self._changed()
        super().sort(key=key, reverse=reverse)

    def clear(self):
        self._changed()
        super().clear()


def position_array(positions):
    """`positions` (a list, a `PositionList`, an array or None) as an integer array, in order."""
    return np.asarray([] if positions is None else positions, dtype=int)


def sorted_distinct_positions(positions):
    """The distinct values of `positions` (as `position_array` takes them), ascending."""
    if isinstance(positions, PositionList):
        return positions.sorted_distinct()
    return _sorted_distinct(position_array(positions))


def _sorted_distinct(array):
    if np.all(array[1:] > array[:-1]):
        return array
    low, high = array.min(), array.max()
    if low >= 0 and high < 8 * len(array) + 1024:
        # A shuffled split of a frame's rows: a mark per row, read back in order, costs a third
        # of a sort and drops repeats on the way.
        marks = np.zeros(high + 1, dtype=bool)
        marks[array] = True
        return np.flatnonzero(marks)
    # A sort, with the distinct-value pass of np.unique (many times the sort's cost) only when
    # the sorted positions repeat one.
    array = np.sort(array)
    if not np.all(array[1:] > array[:-1]):
        array = np.unique(array)
    return array
