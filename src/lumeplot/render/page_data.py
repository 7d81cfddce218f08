"""Large numeric arrays of an option tree, written into pages as base64 typed arrays.

A page spends most of its bytes, and the encoder most of its time, on the
numbers of large series: 100,000 scatter points written as JSON text run to
8 MB. `pack_tree` returns a copy of the tree in which every large array of
numbers (and every large list of alike data items, column by column) is
replaced by a packed record; the caller's tree is not changed. The page's
`lumeplot_unpack_option` (utils.js) turns the records back into the very
arrays and objects the tree held, before any call line reads the option, so
the chart library, the plug-in functions and the pop-up see the same option
as before; it keeps the packed text, which the pop-up hands to its inner
page instead of a second copy in the page.

Packed records are objects with the key `PACKED`:

- ``{"__lumeplot_packed__": "vector", "dtype": "f8", "data": "<base64>"}``: an
  array of numbers, little-endian, in the smallest of the types "i1", "u1",
  "i2", "u2", "i4", "f4" and "f8" that holds every value exactly; NaN and
  infinities (which JSON writes as null) become null again.
- ``{"__lumeplot_packed__": "constant", "value": v, "n": n}``: n copies of v.
- ``{"__lumeplot_packed__": "rows", "n": n, "columns": [...]}``: n arrays whose
  i-th entries form column i (each a vector or constant record).
- ``{"__lumeplot_packed__": "records", "n": n, "fields": {...}}``: n objects
  with the same keys; each field's values form a column, which is a packed
  record or a plain array.
"""

import base64
import itertools
import marshal
import struct
from operator import itemgetter

import numpy as np

PACKED = "__lumeplot_packed__"

#: Arrays shorter than this are written as JSON: packing pays off only for many values.
PACK_MIN = 1000

_NUMBER_TYPES = frozenset({int, float, np.float64, np.float32, np.int64, np.int32})
_FLOAT_ONLY = frozenset({float})
_INTEGER_TYPES = (
    ("i1", np.int8),
    ("u1", np.uint8),
    ("i2", np.int16),
    ("u2", np.uint16),
    ("i4", np.int32),
)
_FLOAT_LIMIT = 2.0**53
_FLOAT32_MAX = float(np.finfo(np.float32).max)

#: The first values of an array that a type test reads before the whole array: a column of
#: measurements shows a fraction, or a value no float32 holds, among them already.
_FIRST = 64

# marshal's format 2 writes a float as the tag "g" and its eight bytes (little-endian) and a list
# as the tag "[" and its length (four bytes, little-endian), and refers back to no object
# written before (format 3 does).
_MARSHAL_FORMAT = 2
_LIST_TAG, _FLOAT_TAG = ord("["), ord("g")

# Format 4 writes an object held elsewhere too (its reference count above one) in full the first
# time, with the flag bit set on its tag, and as the tag "r" and the object's index in the order
# of the flagged objects every later time: an item's keys (held by every item) and a number that
# every item shares are references; its own mappings, lists and numbers are written in full.
# Texts of ASCII are "z" or "Z" (interned) and a length byte, or "a" and "A" and four bytes.
_REFERRING_FORMAT = 4
_FLAG_REF = 0x80
_DICT_TAG, _DICT_END, _REF_TAG = ord("{"), ord("0"), ord("r")
_SHORT_TEXT_TAGS = frozenset(map(ord, "zZ"))
_TEXT_TAGS = {ord("a"): "ascii", ord("A"): "ascii", ord("u"): "utf-8", ord("t"): "utf-8"}
_UINT32 = struct.Struct("<I")


def _vector(values):
    """The packed record of a 1-D numeric array, or None when no exact typed array holds it."""
    kind = values.dtype.kind
    if values.size and kind in "iu":
        low, high = int(values.min()), int(values.max())
        if low == high:
            return {PACKED: "constant", "value": low, "n": int(values.size)}
        for code, dtype in _INTEGER_TYPES:
            info = np.iinfo(dtype)
            if info.min <= low and high <= info.max:
                return _typed(values.astype(dtype), code)
        if -_FLOAT_LIMIT <= low and high <= _FLOAT_LIMIT:
            return _typed(values.astype(np.float64), "f8")
        return None
    if kind != "f":
        return None
    values = values.astype(np.float64, copy=False)
    finite = np.isfinite(values)
    all_finite = values.size and finite.all()
    if all_finite:
        low, high = values.min(), values.max()
        if low == high:
            return {PACKED: "constant", "value": float(low), "n": int(values.size)}
        if -_FLOAT_LIMIT <= low and high <= _FLOAT_LIMIT and _whole(values[:_FIRST]) and _whole(values):
            # Whole numbers (such as cell indexes next to a column of values) pack as integers.
            return _vector(values.astype(np.int64))
        if -_FLOAT32_MAX <= low and high <= _FLOAT32_MAX and not _float32_exact(values[:_FIRST]):
            # No value overflows a float32 (the cast of the whole array would warn of nothing), and
            # a first value that a float32 does not hold settles the type.
            return _typed(values, "f8")
    narrow = values.astype(np.float32)
    widened, kept = narrow.astype(np.float64), values
    if not all_finite:
        # Only the finite values must come back exact (the others are read as null); an array
        # of finite values is compared whole, without two copies through the mask.
        widened, kept = widened[finite], values[finite]
    with np.errstate(invalid="ignore"):
        exact = np.array_equal(widened, kept)
    if exact:
        return _typed(narrow, "f4")
    return _typed(values, "f8")


def _whole(values):
    return np.array_equal(values, np.trunc(values))


def _float32_exact(values):
    return np.array_equal(values.astype(np.float32).astype(np.float64), values)


def _typed(values, code):
    data = np.ascontiguousarray(values, dtype=values.dtype.newbyteorder("<"))
    # The encoder reads the array's own bytes, without a copy of them as a bytes object.
    return {PACKED: "vector", "dtype": code, "data": base64.b64encode(data).decode("ascii")}


def _float_lists(items):
    """The float64 array of a list of Python floats (1-D), or of a list of lists of as many
    Python floats each (2-D), or None when `items` is anything else.

    The values are those that reading them one by one gives, read in one step: `marshal` walks
    the lists in C and writes every value with a tag of its type, exactly "g" for a float alone
    (a float subclass, a NumPy scalar, a boolean and an integer each get another tag or none),
    followed by the double's own bytes.
    """
    first = items[0]
    if type(first) is list:
        width = len(first)
        if not width or type(first[0]) is not float:
            return None
        head = 5  # each row's tag and length
    elif type(first) is float:
        width, head = 1, 0
    else:
        return None
    try:
        written = marshal.dumps(items, _MARSHAL_FORMAT)
    except ValueError:  # a list subclass, or an object marshal cannot write
        return None
    n, size = len(items), head + 9 * width
    if len(written) != 5 + n * size or written[0] != _LIST_TAG:
        return None
    # The records of the rows (or values) one after the other, each checked where its tags stand:
    # when every one holds its tags, each row is a list of `width` floats.
    records = np.frombuffer(written, dtype=np.uint8, offset=5).reshape(n, size)
    if head and not (records[:, :head] == np.frombuffer(written[5:5 + head], dtype=np.uint8)).all():
        return None
    if not (records[:, head::9] == _FLOAT_TAG).all():
        return None
    doubles = np.ndarray((n, width), dtype="<f8", buffer=written, offset=5 + head + 1, strides=(size, 9))
    values = np.ascontiguousarray(doubles, dtype=np.float64)
    return values if head else values.reshape(n)


def _numeric_array(items):
    """A 1-D or 2-D numeric array of `items`, or None when they are anything else.

    Booleans, None, texts and rows of unequal length leave the items as they are.
    """
    if isinstance(items, np.ndarray):
        return items if items.dtype.kind in "iuf" and items.ndim in (1, 2) else None
    floats = _float_lists(items)
    if floats is not None:
        return floats
    if type(items[0]) not in (list, tuple):
        types = set(map(type, items))
        if not types <= _NUMBER_TYPES:
            return None
        if types == _FLOAT_ONLY:
            # Python floats are doubles already: read straight into their array, as np.array makes it.
            return np.fromiter(items, dtype=np.float64, count=len(items))
        try:
            array = np.array(items)
        except (ValueError, OverflowError):
            return None
        return array if array.dtype.kind in "iuf" else None
    try:
        widths = set(map(len, items))
    except TypeError:
        return None
    if len(widths) != 1:
        return None
    (width,) = widths
    # The rows' values once in one list, whose types and numbers are each read faster from it
    # than from a chain of the rows each time.
    values = list(itertools.chain.from_iterable(items))
    if not set(map(type, values)) <= _NUMBER_TYPES:
        return None
    # As doubles, as the browser holds every number (and as it would read them from JSON).
    try:
        flat = np.fromiter(values, dtype=np.float64, count=len(values))
    except OverflowError:  # integers beyond any double stay as JSON writes them
        return None
    return flat.reshape(len(items), width)


def _rows(array):
    # Each column read once into its own run of memory: every check of it then reads a run.
    return _rows_of(array.shape[0], [np.ascontiguousarray(array[:, j]) for j in range(array.shape[1])])


def _rows_of(n, columns):
    columns = [_vector(column) for column in columns]
    if any(column is None for column in columns):
        return None
    return {PACKED: "rows", "n": int(n), "columns": columns}


def _records_of(n, fields):
    return {PACKED: "records", "n": n, "fields": fields}


def _records(items):
    """The packed record of a list of objects with the same keys, or None."""
    keys = list(items[0])
    # Every item holds the first one's keys and as many keys in all: the same keys. An
    # item that is no mapping fails one of the two steps.
    try:
        if not keys or sum(map(len, items)) != len(keys) * len(items):
            return None
        columns = {key: list(map(itemgetter(key), items)) for key in keys}
    except (KeyError, TypeError, IndexError):
        return None
    return _records_of(len(items), {key: _column(values) for key, values in columns.items()})


def _plain_item(item):
    """Whether `item` is of the form `_written_records` reads: a mapping (of its own type, not
    empty) whose values are Python floats, lists of them (not empty) or such mappings."""
    if type(item) is not dict or not item:
        return False
    for value in item.values():
        kind = type(value)
        if kind is float or (kind is dict and _plain_item(value)):
            continue
        if kind is not list or not value or any(type(number) is not float for number in value):
            return False
    return True


class _Unread(Exception):
    """A written record holds what `_RecordReader` does not read."""


class _RecordReader:
    """Reads records one by one from the text marshal wrote of a list of items.

    A record reads as a tree: a mapping is ("dict", [(key, value), ...]), a list ("list",
    [values]) and a float ("float", offset of its eight bytes, shared), shared when it is a
    reference to a float written before (the same object, so the same number, wherever a
    record holds that reference). Anything else, and a reference to anything but a text or a
    float, is not read.
    """

    def __init__(self, written):
        self.written = written
        self.flagged = []  # the objects written with the flag, in their order: texts and floats, else None

    def read(self, at):
        written = self.written
        tag = written[at]
        flag = tag & _FLAG_REF
        tag ^= flag
        if flag:
            index = len(self.flagged)
            self.flagged.append(None)
        at += 1
        if tag == _FLOAT_TAG:
            node, at = ("float", at, False), at + 8
        elif tag == _REF_TAG and not flag:
            (index,) = _UINT32.unpack_from(written, at)
            at += 4
            target = self.flagged[index] if index < len(self.flagged) else None
            if target is None:
                raise _Unread
            node = target if type(target) is str else ("float", target[1], True)
        elif tag in _SHORT_TEXT_TAGS:
            length = written[at]
            node, at = written[at + 1:at + 1 + length].decode("ascii"), at + 1 + length
        elif tag in _TEXT_TAGS:
            (length,) = _UINT32.unpack_from(written, at)
            node, at = written[at + 4:at + 4 + length].decode(_TEXT_TAGS[tag], "surrogatepass"), at + 4 + length
        elif tag == _LIST_TAG:
            (length,) = _UINT32.unpack_from(written, at)
            at += 4
            values = []
            for _ in range(length):
                value, at = self.read(at)
                values.append(value)
            node = ("list", values)
        elif tag == _DICT_TAG:
            fields = []
            while written[at] != _DICT_END:
                key, at = self.read(at)
                value, at = self.read(at)
                if type(key) is not str:
                    raise _Unread
                fields.append((key, value))
            node, at = ("dict", fields), at + 1
        else:
            raise _Unread
        if flag and (type(node) is str or node[0] == "float"):
            self.flagged[index] = node
        return node, at


def _form(node):
    """The keys, lengths and kinds of a read item, which alike items share: None when the item
    is no mapping of floats, lists of floats and such mappings."""
    if type(node) is str:
        return None
    kind, content = node[0], node[1]
    if kind == "list":
        floats = content and all(type(value) is tuple and value[0] == "float" for value in content)
        return ("list", len(content)) if floats else None
    if kind == "dict":
        fields = tuple((key, _form(value)) for key, value in content)
        return ("dict", fields) if fields and all(form is not None for _, form in fields) else None
    return "float"


def _floats_of(node):
    """The float nodes of a read item, in the order of its fields."""
    if node[0] == "float":
        return [node]
    if node[0] == "list":
        return node[1]
    return [leaf for _, value in node[1] for leaf in _floats_of(value)]


def _double(written, offset):
    return np.frombuffer(written, dtype="<f8", count=1, offset=offset)[0]


#: The records read one by one before the one every later record is compared with: a number
#: that the items from the second on share is written in full in the second's record and as a
#: reference in every later one.
_HEAD = 2


def _written_records(items):
    """The record `_records` makes of `items`, read from the text marshal writes of them, or None.

    Items of one form (mappings whose values are Python floats, lists of them or such mappings)
    that are alike in every key, kind and length are written as records alike in every byte
    but their numbers' own: once the first records are read, comparing the bytes of every
    later record with the first of them (all but the numbers' bytes) tells that they are
    alike, and every number of a field stands at one place of each record. Every item's keys
    and values are thus seen, as counting each item's keys and reading each field saw them; a
    list that is not of this form, or whose items differ in anything (a key, a kind, a length,
    or a number one item shares with another where the rest hold their own), is left to
    `_records`.
    """
    n = len(items)
    if type(items) is not list or n <= _HEAD or not (_plain_item(items[0]) and _plain_item(items[-1])):
        return None
    try:
        written = marshal.dumps(items, _REFERRING_FORMAT)
    except ValueError:  # a type marshal cannot write
        return None
    reader = _RecordReader(written)
    try:
        if written[0] & ~_FLAG_REF != _LIST_TAG or _UINT32.unpack_from(written, 1)[0] != n:
            return None
        if written[0] & _FLAG_REF:
            reader.flagged.append(None)
        read, start = [], 5
        for _ in range(_HEAD + 1):
            node, end = reader.read(start)
            read.append((node, start))
            start = end
    except (_Unread, IndexError, struct.error, UnicodeDecodeError):
        return None
    (pattern, start), size, rest = read[-1], end - read[-1][1], n - _HEAD
    form = _form(pattern)
    if form is None or form[0] != "dict" or any(_form(node) != form for node, _ in read[:-1]):
        return None
    if len(written) != start + rest * size:
        return None
    own = sorted(offset - start for _, offset, shared in _floats_of(pattern) if not shared)
    # The bytes of every later record but its own numbers', compared with the pattern's in runs
    # of up to eight bytes.
    kept, position = [], 0
    for offset in own + [size]:
        kept.append((position, offset))
        position = offset + 8
    for low, high in kept:
        while low < high:
            width = 8 if high - low >= 8 else 4 if high - low >= 4 else 2 if high - low >= 2 else 1
            run = np.ndarray((rest,), dtype=f"<u{width}", buffer=written, offset=start + low, strides=(size,))
            if not (run == run[0]).all():
                return None
            low += width
    columns = []
    for leaves in zip(*(_floats_of(node) for node, _ in read)):
        column = np.empty(n, dtype=np.float64)
        for i, (_, offset, _) in enumerate(leaves[:-1]):
            column[i] = _double(written, offset)
        _, offset, shared = leaves[-1]
        if shared:
            column[_HEAD:] = _double(written, offset)
        else:
            column[_HEAD:] = np.ndarray((rest,), dtype="<f8", buffer=written, offset=offset, strides=(size,))
        columns.append(column)
    return _records_of_read(n, pattern, iter(columns))


def _records_of_read(n, node, columns):
    """The packed record of the fields of a read item, each column taken in turn from `columns`."""
    kind, content = node[0], node[1]
    if kind == "dict":
        return _records_of(n, {key: _records_of_read(n, value, columns) for key, value in content})
    if kind == "list":
        return _rows_of(n, [next(columns) for _ in content])
    return _vector(next(columns))


def _column(values):
    packed = _pack(values)
    return values if packed is None else packed


def _pack(items, lists_of_rows=True):
    """The packed record of a list or array, or None when it stays as it is.

    Reading a list of row lists value by value costs Python more than the
    JSON encoder spends on it; with `lists_of_rows` false such a list stays
    JSON (its rows are packed when they are a field of data items, where the
    items themselves would cost as much).
    """
    if len(items) == 0:
        return None
    if not lists_of_rows and type(items) is list and type(items[0]) in (list, tuple):
        return None
    if not isinstance(items, np.ndarray) and type(items[0]) is dict:
        return _records(items)
    array = _numeric_array(items)
    if array is None:
        return None
    return _vector(array) if array.ndim == 1 else _rows(array)


class PackedRecord(dict):
    """A packed record its series made from its own arrays, ahead of `pack_tree`.

    `pack_tree` hands it on as a plain mapping, so that the page unpacks it.
    """


def _as_read_back(values):
    """`values` as NumPy reads back the Python numbers of its `tolist()`, or None.

    Integer types that a double may not hold exactly, booleans and anything
    that is no number leave the caller to build and read the items themselves.
    """
    kind, size = values.dtype.kind, values.dtype.itemsize
    if kind == "f":
        return values.astype(np.float64, copy=False)
    if kind == "i" or (kind == "u" and size < 8):
        return values.astype(np.int64, copy=False)
    return None


def packed_point_items(columns, opacity):
    """The record `pack_tree` makes of point items built from 1-D arrays, or None.

    The items are ``{"value": [columns[0][i], columns[1][i], ...], "itemStyle":
    {"opacity": opacity[i]}}``, their numbers as `tolist()` gives them; the
    record is the one their list packs to, without building them. None when
    the list would not be packed, or not in that form.
    """
    n = len(opacity)
    if n < PACK_MIN:
        return None
    read = [_as_read_back(np.asarray(col)) for col in (*columns, opacity)]
    if any(col is None for col in read):
        return None
    # Rows of a data item are read back as doubles, whatever their numbers.
    rows = _rows(np.column_stack([col.astype(np.float64, copy=False) for col in read[:-1]]))
    opacity_column = _vector(read[-1])
    if rows is None or opacity_column is None:
        return None
    return PackedRecord(_records_of(n, {"value": rows, "itemStyle": _records_of(n, {"opacity": opacity_column})}))


def pack_tree(tree):
    """Return `tree` with its large arrays packed, or `tree` itself when it has none.

    A result that is not `tree` itself holds packed records, which the page
    must unpack.

    Mappings and lists on the way to a packed array are copied; everything
    else is shared with the caller's tree, which is not changed.
    """
    if isinstance(tree, dict):
        if type(tree) is PackedRecord:
            return dict(tree)
        packed = {key: pack_tree(value) for key, value in tree.items()}
        return tree if all(packed[key] is value for key, value in tree.items()) else packed
    if isinstance(tree, (list, np.ndarray)) and len(tree) >= PACK_MIN:
        record = _written_records(tree) if type(tree) is list else None
        if record is None:
            record = _pack(tree, lists_of_rows=False)
        return tree if record is None else record
    if isinstance(tree, list):
        packed = [pack_tree(value) for value in tree]
        return tree if all(new is old for new, old in zip(packed, tree)) else packed
    return tree

