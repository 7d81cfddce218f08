"""The rows a model was trained on (`TrainingRows`), kept in its fit record
(`vantor.utils.fit_record`): by the data set's row identity, a bitmap over its rows.
"""

import weakref

import numpy as np

from vantor.utils.state import array_digest, filed_name, rows_identity


class TrainingRows:
    """The rows a model was trained on, by the data set's row identity: the data set's identity
    and a bitmap over its rows. One object per split of a data set, shared by the models fitted
    on it; it never changes, so copies of a model share it too."""

    __slots__ = ("dataset", "n_rows", "count", "bits", "digest")

    def __init__(self, dataset, positions, n_rows):
        positions = np.asarray(positions, dtype=np.int64)
        mask = np.zeros(n_rows, dtype=bool)
        mask[positions] = True
        self.dataset, self.n_rows, self.count = dataset, int(n_rows), int(np.count_nonzero(mask))
        self.bits = np.packbits(mask)
        self.bits.flags.writeable = False
        self.digest = array_digest(positions)

    def overlap(self, rows):
        """How many of the row positions `rows` the model was trained on."""
        rows = np.asarray(rows, dtype=np.int64)
        rows = rows[(rows >= 0) & (rows < self.n_rows)]
        return int(np.count_nonzero((self.bits[rows >> 3] >> (7 - (rows & 7))) & 1))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name in self.__slots__:
            setattr(self, name, state[name])
        self.bits.flags.writeable = False


def source_of(dataset):
    """The data set a view in another feature order was made of (the data set itself otherwise)."""
    source = getattr(dataset, "_ordered_source", None)
    return dataset if source is None else source


def dataset_identity(dataset):
    """The identity of `dataset`'s rows (`vantor.utils.state.rows_identity`): made when rows are
    loaded, kept by copies, pickles, registration and loading; None for no data set."""
    if dataset is None:
        return None
    return rows_identity(source_of(dataset))


def dataset_filed_name(dataset):
    """The entry `dataset`'s rows were last registered as or loaded from
    (`vantor.utils.state.filed_name`); None before, or for no data set."""
    if dataset is None or not hasattr(dataset, "__dict__"):
        return None
    return filed_name(source_of(dataset))


# source data set -> its latest TrainingRows
_training_rows = weakref.WeakKeyDictionary()


def training_rows(dataset, positions):
    """The `TrainingRows` of `positions` in `dataset`: the one its models fitted on the same rows
    share, or a new one."""
    source = source_of(dataset)
    frame = source.__dict__.get("_data")
    n_rows = 0 if frame is None else len(frame)
    positions = np.asarray(positions, dtype=np.int64)
    if positions.size and (positions.min() < 0 or positions.max() >= n_rows):
        return None
    ident, digest = dataset_identity(source), array_digest(positions)
    try:
        held = _training_rows.get(source)
    except TypeError:
        held = None
    if held is not None and (held.dataset, held.n_rows, held.digest) == (ident, n_rows, digest):
        return held
    rows = TrainingRows(ident, positions, n_rows)
    try:
        _training_rows[source] = rows
    except TypeError:
        pass
    return rows
