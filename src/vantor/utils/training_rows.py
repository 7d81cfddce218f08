"""The rows a model was trained on (`TrainingRows`), kept in its fit record
(`vantor.utils.fit_record`): by the data set's row identity, a bitmap over its rows.
"""

import weakref

import numpy as np

from vantor.utils.state import array_digest, filed_name, rows_identity


class TrainingRows:
    """The rows a model was trained on, by the data set's row identity: the data set's identity
    and a bitmap over its rows (bytes, which nothing writes to). One object per split of a data set, shared by the models fitted
    on it; it never changes, so copies of a model share it too."""

    __slots__ = ("dataset", "n_rows", "count", "bits", "digest")

    def __init__(self, dataset, positions, n_rows):
        positions = np.asarray(positions, dtype=np.int64)
        mask = np.zeros(n_rows, dtype=bool)
        mask[positions] = True
        self.dataset, self.n_rows, self.count = dataset, int(n_rows), int(np.count_nonzero(mask))
        self.bits = np.packbits(mask).tobytes()  # bytes: nothing can write to them
        self.digest = array_digest(positions)

    def overlap(self, rows):
        """How many of the row positions `rows` the model was trained on."""
        rows = np.asarray(rows, dtype=np.int64)
        bits = np.frombuffer(self.bits, dtype=np.uint8)
        if rows.size * 8 < self.n_rows or not rows.size:
            # Few rows of many: each one's bit read from its byte.
            rows = rows[(rows >= 0) & (rows < self.n_rows)]
            return int(np.count_nonzero((bits[rows >> 3] >> (7 - (rows & 7))) & 1))
        # Rows of the order of the data set's: the bitmap unpacked once and read at the rows,
        # which costs a fraction of the shifts per row.
        if not (rows.min() >= 0 and rows.max() < self.n_rows):
            rows = rows[(rows >= 0) & (rows < self.n_rows)]
        return int(np.count_nonzero(np.unpackbits(bits, count=self.n_rows).view(bool)[rows]))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name in self.__slots__:
            setattr(self, name, state[name])
        if isinstance(self.bits, np.ndarray):  # a file written while the bitmap was an array
            self.bits = self.bits.tobytes()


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


# source data set -> its latest TrainingRows and their positions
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
    ident = dataset_identity(source)
    try:
        held = _training_rows.get(source)
    except TypeError:
        held = None
    if held is not None and (held[0].dataset, held[0].n_rows) == (ident, n_rows) and np.array_equal(held[1], positions):
        return held[0]
    rows = TrainingRows(ident, positions, n_rows)
    try:
        _training_rows[source] = (rows, positions.copy())
    except TypeError:
        pass
    return rows


# --- training rows by their content ----------------------------------------------------------

_U64 = np.uint64
# A row's key is kept as its bucket (one bucket per training row) and the low `_LOW_BITS` bits of
# its key: 14 bits a row, and a row of other values is taken for a training row with a chance
# of about 2.4e-4.
_LOW_BITS = 12  # `_packed_lows` packs two of them in three bytes


def _mixed(h):
    """splitmix64's finaliser of the uint64 array `h`, in place."""
    h ^= h >> _U64(30)
    h *= _U64(0xBF58476D1CE4E5B9)
    h ^= h >> _U64(27)
    h *= _U64(0x94D049BB133111EB)
    h ^= h >> _U64(31)
    return h


def _weights(n_words):
    """An odd multiplier per word of a row, the same in every process."""
    return _mixed(np.arange(1, n_words + 1, dtype=_U64) * _U64(0x9E3779B97F4A7C15)) | _U64(1)


def _as_float_words(values, out):
    """Write each value as the 32 bits of the float32 it rounds to (-0 as 0, every NaN as one)
    into the float32 array `out`, so that a cast of the inputs to float32, or of ints to floats,
    reads the same rows."""
    out[...] = values
    out += np.float32(0.0)
    gaps = out != out
    if gaps.any():
        out[gaps] = np.nan


def _other_words(values):
    """32-bit words of a column of values that are not numbers (texts, categories, dates)."""
    values = np.asarray(values)
    if values.dtype.kind in "mM":
        found = values.view(np.int64).astype(_U64)
    else:
        import pandas as pd

        found = pd.util.hash_array(np.asarray(values, dtype=object).astype(str).astype(object),
                                  categorize=False).astype(_U64)
    return (found ^ (found >> _U64(32))).astype(np.uint32)


def _words(n_rows, columns):
    """The (rows, an even number of columns) uint32 words of `columns` (1-D arrays): a row's
    words are equal where its values are as a model reads them (the reference of the compiled
    `_native.row_keys`, which reads them in place)."""
    width = len(columns) + (len(columns) & 1)
    words = np.zeros((n_rows, width), dtype=np.uint32)
    floats = words.view(np.float32)
    for position, column in enumerate(columns):
        _column_words(np.asarray(column), floats[:, position])
    return words


def _column_words(column, floats):
    """Write the words of the 1-D array `column` into the float32 array `floats` (a number's
    float32, another value's 32-bit hash)."""
    if column.dtype.kind in "biuf":
        _as_float_words(column, floats)
        return
    try:
        _as_float_words(column, floats)  # numbers held as objects
    except (TypeError, ValueError):
        floats.view(np.uint32)[...] = _other_words(column)


def row_keys_of_words(words, positions):
    """A mixed 64-bit key of each uint64 word with its position (an array of the same size)."""
    keys = positions * _U64(0x9E3779B97F4A7C15)
    keys ^= words
    return _mixed(keys)


def _keys_of_words(words):
    pairs = words.view(_U64)  # two words a number
    return _mixed(pairs @ _weights(pairs.shape[1]))  # the products' sum, modulo 2**64


# The columns the compiled core reads as they are; any other is read as its words first.
_READ_IN_PLACE = (np.dtype(np.float64), np.dtype(np.float32))


def _compiled_keys(columns, rows):
    """`row_keys` of the 1-D arrays `columns` at the positions `rows` (None: every row), in the
    compiled core: float64 and float32 columns read in place, any other as its words."""
    from vantor import _native
    from vantor.utils.threads import thread_count

    columns = [np.asarray(column) for column in columns]
    if rows is not None and any(column.dtype not in _READ_IN_PLACE for column in columns):
        columns, rows = [column[rows] for column in columns], None  # words of the rows read
    read = []
    for column in columns:
        if column.dtype not in _READ_IN_PLACE:
            floats = np.zeros(column.shape[0], dtype=np.float32)
            _column_words(column, floats)
            column = floats
        read.append(column)
    return _native.row_keys(read, rows, _weights(-(-len(read) // 2)), n_threads=thread_count())


def row_keys(columns, n_rows, rows=None):
    """A 64-bit key per row of the values of `columns` (each a 1-D array of `n_rows`, or of
    the rows `rows` picks out of them) in order, equal for rows of equal values as a model
    reads them (to float32 precision)."""
    columns = list(columns)
    if rows is not None:
        rows = np.ascontiguousarray(rows, dtype=np.int64)
    if columns and all(np.ndim(column) == 1 for column in columns):
        return _compiled_keys(columns, rows)
    if rows is not None:
        columns, n_rows = [np.asarray(column)[rows] for column in columns], rows.size
    return _keys_of_words(_words(n_rows, columns))


def array_row_keys(X):
    """`row_keys` of the rows of a 2-D array or frame `X` (None for anything else)."""
    if getattr(X, "columns", None) is not None and getattr(X, "ndim", 0) == 2:
        return row_keys([X.iloc[:, position].to_numpy() for position in range(X.shape[1])], X.shape[0])
    if X is None or not (hasattr(X, "__array__") or isinstance(X, (list, tuple))):
        return None
    X = np.asarray(X)
    if X.ndim != 2:
        return None
    if X.dtype.kind in "biuf" and X.dtype not in _READ_IN_PLACE:
        X = X.astype(np.float32)  # one cast of the whole array
    return row_keys([X[:, position] for position in range(X.shape[1])], X.shape[0])


def _packed_lows(lows):
    """The 12-bit values `lows` one after the other, most significant bit first: two in three bytes."""
    n = lows.size
    if n & 1:
        lows = np.append(lows, np.uint16(0))
    first, second = lows[0::2], lows[1::2]
    found = np.empty((first.size, 3), dtype=np.uint8)
    found[:, 0] = first >> 4
    found[:, 1] = ((first & 15) << 4) | (second >> 8)
    found[:, 2] = second & 255
    return found.tobytes()[: -(-n * _LOW_BITS // 8)]


def _unpacked_lows(data, n):
    """The `n` 12-bit values `_packed_lows` wrote."""
    found = np.zeros(-(-n // 2) * 3, dtype=np.uint8)
    found[: len(data)] = np.frombuffer(data, dtype=np.uint8)
    found = found.reshape(-1, 3).astype(np.uint16)
    lows = np.empty(found.shape[0] * 2, dtype=np.uint16)
    lows[0::2] = (found[:, 0] << 4) | (found[:, 1] >> 4)
    lows[1::2] = ((found[:, 1] & 15) << 8) | found[:, 2]
    return lows[:n]


def _unpacked(data, n_bits):
    return np.unpackbits(np.frombuffer(data, dtype=np.uint8), count=n_bits)


class RowKeys:
    """The training rows by their content, whatever object held them: their `row_keys`, each
    kept as its bucket (one bucket a training row, unary-coded) and its low `_LOW_BITS` bits,
    sorted. A training row is always found; a row of other values is taken for one with the
    chance `chance`. It never changes, so copies of a model share it."""

    __slots__ = ("count", "n_columns", "highs", "lows", "__weakref__")

    def __init__(self, keys, n_columns):
        keys = np.asarray(keys, dtype=_U64)
        self.count, self.n_columns = int(keys.size), int(n_columns)
        codes = self._codes(keys)
        codes.sort()
        places = (codes >> _U64(_LOW_BITS)).view(np.int64)  # each key's bucket, below the count
        places += np.arange(self.count)
        ones = np.zeros(self.count + self.count, dtype=bool)  # a one per key, a zero per bucket
        ones[places] = True
        self.highs = np.packbits(ones).tobytes()
        self.lows = _packed_lows((codes & _U64((1 << _LOW_BITS) - 1)).astype(np.uint16))

    def sound(self):
        """Whether the fields hold what a fit writes (sizes that agree)."""
        return (isinstance(self.count, int) and isinstance(self.highs, bytes) and isinstance(self.lows, bytes)
                and len(self.highs) == -(-2 * self.count // 8) and len(self.lows) == -(-self.count * _LOW_BITS // 8))

    def _codes(self, keys):
        """Each key's bucket (its high 32 bits scaled onto the buckets) and low bits, as one number."""
        codes = keys >> _U64(32)  # one array, worked on in place
        codes *= _U64(max(self.count, 1))
        codes >>= _U64(32 - _LOW_BITS)
        codes &= ~_U64((1 << _LOW_BITS) - 1)
        codes |= keys & _U64((1 << _LOW_BITS) - 1)
        return codes

    @property
    def chance(self):
        """The chance that a row of other values is taken for a training row."""
        return float(min(1.0, 2.0 ** -_LOW_BITS))

    def _held_codes(self):
        n = self.count
        highs = np.flatnonzero(_unpacked(self.highs, n + n)) - np.arange(n)
        return (highs.astype(_U64) << _U64(_LOW_BITS)) | _unpacked_lows(self.lows, n).astype(_U64)

    def holds(self, keys):
        """Whether each of the row keys `keys` is (most likely) a training row's."""
        keys = np.asarray(keys, dtype=_U64)
        held = _decoded.get(self)
        if held is None:
            held = _decoded[self] = self._held_codes()
        if not held.size:
            return np.zeros(keys.size, dtype=bool)
        codes = self._codes(keys)
        order = np.argsort(codes)  # sought in order, the searches walk the held codes once
        found = np.empty(codes.size, dtype=np.intp)
        found[order] = np.searchsorted(held, codes[order])
        found = found.clip(max=held.size - 1)
        return held[found] == codes

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__[:-1]}

    def __setstate__(self, state):
        for name in self.__slots__[:-1]:
            setattr(self, name, state[name])


# RowKeys -> its codes decoded, while it is in use in this process
_decoded = weakref.WeakKeyDictionary()
