"""A list of an array's values that is made only when something reads it as a list.

A test's per-row record (every evaluated row's inputs, target, prediction ...) is a list of Python
values, one per row. On a large split, building those lists costs more than the test's own
arithmetic, while the callers that read them (the slicing and clustering tests) turn them straight
back into arrays. `ArrayList` keeps the array and stands for ``array.tolist()``: it compares, reads,
iterates, prints, copies, pickles and is written to JSON as that list, and hands NumPy the array
itself, so a caller that asks for an array gets it without the round trip through Python values.
"""

import operator
from collections.abc import Sequence

import numpy as np

from vantor.utils.collector import collector_paused

# Kinds of array whose `tolist()` NumPy turns back into the very same array (dtype and values).
_EXACT_DTYPES = (np.dtype(np.float64), np.dtype(np.int64), np.dtype(np.bool_))


class ArrayList(Sequence):
    """``array.tolist()``, made the first time it is read as a list.

    Parameters
    ----------
    array : array-like
        The values, one entry per row (a 2-D array gives a list of row lists). The array is
        taken over, not copied: the caller hands in an array no one else writes to.
    rows : array of int, optional
        The rows of `array` that the list holds, in this order (``array[rows]``, taken when the
        values are first read); all rows by default.
    """

    __slots__ = ("_source", "_rows", "_taken", "_list")

    def __init__(self, array, rows=None):
        array = np.asarray(array).view()
        array.flags.writeable = False
        self._source, self._rows = array, None if rows is None else np.asarray(rows)
        self._taken = array if rows is None else None
        self._list = None

    @property
    def _array(self):
        if self._taken is None:
            taken = self._source[self._rows]
            taken.flags.writeable = False
            self._taken = taken
        return self._taken

    def tolist(self):
        """The plain list (made once, then kept): the same object on every call."""
        if self._list is None:
            # Many small objects at once: the collector's passes would walk them again and again.
            with collector_paused():
                self._list = self._array.tolist()
        return self._list

    # -- the sequence, read through the list -----------------------------------------------------

    def __len__(self):
        return len(self._source if self._rows is None else self._rows)

    def __getitem__(self, index):
        return self.tolist()[index]

    def __iter__(self):
        return iter(self.tolist())

    def __reversed__(self):
        return reversed(self.tolist())

    def __contains__(self, item):
        return item in self.tolist()

    def index(self, *args):
        return self.tolist().index(*args)

    def count(self, item):
        return self.tolist().count(item)

    def __eq__(self, other):
        if isinstance(other, ArrayList):
            other = other.tolist()
        return self.tolist() == other if isinstance(other, list) else NotImplemented

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = None  # as a list's

    def __add__(self, other):
        if isinstance(other, ArrayList):
            other = other.tolist()
        return self.tolist() + other if isinstance(other, list) else NotImplemented

    def __radd__(self, other):
        return other + self.tolist() if isinstance(other, list) else NotImplemented

    def __mul__(self, times):
        return self.tolist() * times

    __rmul__ = __mul__

    def _compared(self, other, compare):
        if isinstance(other, ArrayList):
            other = other.tolist()
        return compare(self.tolist(), other) if isinstance(other, list) else NotImplemented

    def __lt__(self, other):
        return self._compared(other, operator.lt)

    def __le__(self, other):
        return self._compared(other, operator.le)

    def __gt__(self, other):
        return self._compared(other, operator.gt)

    def __ge__(self, other):
        return self._compared(other, operator.ge)

    def copy(self):
        """A plain list of the values, as ``list.copy`` gives."""
        return list(self.tolist())

    def __repr__(self):
        return repr(self.tolist())

    # -- NumPy, copies and storage -------------------------------------------------------------

    def __array__(self, dtype=None, copy=None):
        """The values as NumPy makes them of the list: the array itself (a writable copy) when
        NumPy would rebuild it unchanged, else the array of the list."""
        array = self._array
        # An empty 2-D array's list is [], which NumPy reads as shape (0,).
        if array.dtype in _EXACT_DTYPES and (array.size or array.ndim == 1):
            return np.array(array, dtype=dtype, copy=True)
        return np.array(self.tolist(), dtype=dtype)

    def __reduce__(self):
        # Stored and loaded as the plain list it stands for.
        return list, (self.tolist(),)

    def __copy__(self):
        return ArrayList(self._source, self._rows)

    def __deepcopy__(self, memo):
        return self.__copy__()
