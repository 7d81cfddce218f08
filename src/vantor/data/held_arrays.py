"""The arrays of a split a data set handed out, handed out again while somebody still holds them.

A model fitted on a split, every test of a suite and the caller's own variables read the same
split's (X, y, sample_weight) again and again; built anew each time, a large table's split is
held once per reader. A data set hands its arrays out read-only and remembers them here by
weak reference only: while a reader holds one of them, a read of the same split gets that very
array again (only those freed meanwhile are built anew: `y = y.astype(float)` keeping `X` keeps
`X` shared), and once the last reader drops an array it is freed, so the data set itself never
holds more than its frames.

They are handed out again only while the data set is in the state they were built from (its
state token, `vantor.utils.state.dataset_token`, which every change of its rows, target,
roles, split or preparation moves), the model inputs, target and weights are the same columns,
and the split has the same rows; anything else builds them anew.
"""

import weakref

import numpy as np

from vantor.utils.handed import HandedFrom, handed_from, locked, note_handed  # noqa: F401 - handed_from for callers
from vantor.utils.state import dataset_token

# data set -> {split name: _Handed}; kept beside the data sets, not in them, so that a copy or a
# pickle of a data set carries none of it.
_handed_out = weakref.WeakKeyDictionary()


class _Handed:
    __slots__ = ("token", "layout", "rows", "refs", "__weakref__")

    def __init__(self, token, layout, rows, refs):
        self.token, self.layout, self.rows, self.refs = token, layout, rows, refs


# In the arrays `held_arrays` returns, the place of one freed since, to be built anew.
FREED = object()


def held_arrays(dataset, split, layout, rows):
    """The (X, y, sample_weight) last handed out for `split`, built from the data set as it is,
    with the columns of `layout` and the rows `rows`: each still held, `FREED` in the place of
    one freed since; None when none is held or they were built otherwise."""
    try:
        entry = _handed_out.get(dataset, {}).get(split)
    except TypeError:  # a data set that takes no weak reference keeps no arrays
        return None
    if entry is None or entry.layout != layout:
        return None
    if entry.token != dataset_token(dataset) or not np.array_equal(entry.rows, rows):
        return None
    arrays = tuple(None if ref is None else ref() for ref in entry.refs)
    return tuple(FREED if ref is not None and array is None else array for ref, array in zip(entry.refs, arrays))


def _read_only(array):
    """`array` as a view that cannot be made writeable again: every array it is a view of is
    held read-only, and the view reads its values through a read-only buffer, so neither
    ``setflags(write=True)`` of the view nor a write through its ``base`` reaches them (an
    array handed out so already is returned as it is)."""
    if locked(array):
        return array
    held = array
    while isinstance(held, np.ndarray):
        held.flags.writeable = False
        held = held.base
    try:
        view = np.asarray(memoryview(array))
    except (TypeError, ValueError, BufferError):  # dates and times have no buffer format
        view = array.view()
    if view.dtype != array.dtype or view.shape != array.shape:
        view = array.view()
    return view


def hand_out(dataset, split, layout, rows, arrays):
    """`arrays`, made read-only (they may reach several readers) and remembered for `split`."""
    arrays = tuple(_read_only(array) if isinstance(array, np.ndarray) else array for array in arrays)
    if not all(array is None or isinstance(array, np.ndarray) for array in arrays):
        return arrays
    try:
        splits = _handed_out.setdefault(dataset, {})
    except TypeError:
        return arrays

    def forget(_, splits=splits):
        # The last of the arrays freed ends the entry: its rows are not kept for nothing.
        current = splits.get(split)
        if current is entry and all(ref is None or ref() is None for ref in entry.refs):
            del splits[split]

    refs = tuple(None if array is None else weakref.ref(array, forget) for array in arrays)
    entry = _Handed(dataset_token(dataset), layout, np.array(rows, copy=True), refs)
    splits[split] = entry
    if arrays and arrays[0] is not None:
        _note_source(dataset, split, layout, entry, arrays[0], arrays[1] if len(arrays) > 1 else None)
    return arrays


def _note_source(dataset, split, layout, entry, x, y):
    names = list(dataset.all_feature_names)
    features = tuple(names[index] for index in layout[0])
    weights = None if layout[2] is None else names[layout[2]]
    note_handed(x, HandedFrom(dataset, split, features, entry.rows, entry.token, weights, y))
