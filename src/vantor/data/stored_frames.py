"""The frames of a registered data set as CSV files, and the column record that reads them back
with the types they had.

`write_frame` writes the file pandas' ``to_csv(index=False)`` writes, cell for cell, but formats
numbers, flags and texts with Arrow's compute kernels; `read_frame` parses it with the compiled
core's reader when every column is of float64, int64 or text and no field holds a line break,
else with Arrow's CSV reader. Columns of other kinds are formatted by pandas, as before.

A CSV file keeps every value's text exactly but not its type: a code "001" reads back as the
number 1, the text "NA" as a missing value, a date with its zone as text, and the default number
parser rounds some floats in their last digit. `describe` records, for every column of a frame,
what the file alone cannot say (label, dtype, categories, which empty fields are empty texts
rather than missing values); `read_frame` reads the file with that record: numbers with the
exact parser, text as text without guessing missing values, dates with their zone, categories
with their categories, and checks that the file is the one written: its size and its SHA-256
digest are in the record.
"""

import contextlib
import csv
import hashlib
import io
import json
import numbers
import os
import re
import shutil
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pa_csv
from pandas.api.types import CategoricalDtype, DatetimeTZDtype

from vantor import _native
from vantor.utils.adapters.pandas_parts import frame_of_blocks
from vantor.utils.mlflow import file_digest
from vantor.utils.adapters.pandas_parts import default_text_dtype, is_str_dtype, str_dtype
from vantor.utils.threads import thread_count

# Stands in for the column labels while the file is parsed: duplicate labels and labels that
# are no text are restored from the record afterwards.
_PLACEHOLDER = "c{}"
_NUMPY_KINDS = "biuf"
# pandas 3 parses floats exactly by default (and deprecates asking for it); pandas 2 is asked.
# Goes once pandas 3 is the oldest the package takes.
_EXACT_FLOATS = {} if int(pd.__version__.split(".")[0]) >= 3 else {"float_precision": "round_trip"}


class StoredFrameError(ValueError):
    """A stored frame file does not match its record (cut short, edited, or of another frame)."""


def _label(label):
    """The column label as JSON can hold it: text and plain numbers as they are, else its text."""
    if isinstance(label, (bool, np.bool_)):
        return bool(label)
    if isinstance(label, numbers.Integral):
        return int(label)
    if isinstance(label, numbers.Real):
        return float(label)
    return label if isinstance(label, str) else str(label)


def _json_value(value):
    if isinstance(value, (str, bool)):
        return value
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, numbers.Number):
        return value
    return str(value)


def _csv_texts(values):
    """The cells the CSV writer gives for ``values``, each as the reader gets it back."""
    text = pd.DataFrame({"v": list(values)}).to_csv(index=False, header=False, lineterminator="\n")
    return [row[0] if row else "" for row in csv.reader(text.splitlines(keepends=True))] if len(values) else []


def _is_text_column(series):
    # "string": every present value is a str, and at least one is present.
    return pd.api.types.infer_dtype(series, skipna=True) == "string"


def _holds_text(values):
    """Whether a column (or an index) is text: of pandas' ``str`` dtype, or objects that are all
    texts. The record keeps both as "text", so that a file written on one pandas major reads
    back on the other as that major's own text."""
    dtype = values.dtype
    if dtype == object:
        return _is_text_column(values)
    return isinstance(dtype, pd.StringDtype) and is_str_dtype(dtype)


def _text_form(dtype):
    """What a text entry records of its dtype: nothing for the default text dtype of the pandas
    that writes it (the reader gives its own default), else "object" or "str"."""
    if dtype == default_text_dtype():
        return None
    return "str" if is_str_dtype(dtype) else "object"


def _as_text(values, form):
    """Texts read as objects in the dtype a record's text form names (None: the default of the
    pandas that reads them)."""
    dtype = default_text_dtype() if form is None else str_dtype() if form == "str" else np.dtype(object)
    return values if dtype == object else values.astype(dtype)


def _empty_texts(missing, is_empty):
    """Positions of the empty texts, kept only when the column also holds missing values (the
    file writes both as an empty field); ``missing`` is the column's mask of missing values,
    ``is_empty()`` gives the mask of empty cells."""
    if not missing.any():
        return None
    empty = np.flatnonzero(is_empty() & ~missing)
    return empty.tolist() if empty.size else None


def _cell_kind(value):
    """One letter for the kind of a cell of a column of mixed Python values (None: another kind,
    which the file cannot bring back)."""
    if value is None:
        return "n"
    if isinstance(value, str):
        return "s"
    if isinstance(value, (bool, np.bool_)):
        return "b"
    if isinstance(value, numbers.Integral):
        return "i"
    if isinstance(value, numbers.Real):
        return "f"
    return None


_FROM_TEXT = {
    "n": lambda text: None,
    "s": lambda text: text,
    "b": lambda text: text == "True",
    "i": int,
    "f": lambda text: float(text) if text else np.nan,
}


def _describe_column(series):
    dtype = series.dtype
    entry = {"name": _label(series.name), "dtype": str(dtype)}
    missing = series.isna().to_numpy()
    if not missing.any():
        # Every empty field of such a column is an empty text.
        entry["no_missing"] = True
    if isinstance(dtype, CategoricalDtype):
        categories = dtype.categories
        entry["categories"] = [_json_value(value) for value in categories]
        entry["categories_dtype"] = "text" if _holds_text(categories) else str(categories.dtype)
        if entry["categories_dtype"] == "text" and _text_form(categories.dtype):
            entry["categories_as"] = _text_form(categories.dtype)
        entry["category_texts"] = _csv_texts(categories)
        entry["ordered"] = bool(dtype.ordered)
        codes = series.cat.codes.to_numpy()
        empty_codes = [i for i, text in enumerate(entry["category_texts"]) if text == ""]
        entry["empty"] = _empty_texts(missing, lambda: np.isin(codes, empty_codes))
    elif _holds_text(series):
        entry["dtype"] = "text"
        if _text_form(dtype):
            entry["as"] = _text_form(dtype)
        if dtype == object:
            values = series.to_numpy()
            entry["empty"] = _empty_texts(missing, lambda: np.asarray(values == "", dtype=bool))
            if missing.any() and all(values[i] is None for i in np.flatnonzero(missing)):
                entry["missing"] = "None"
        else:  # compared where pandas keeps them: no Python text is made for each cell
            entry["empty"] = _empty_texts(missing, lambda: (series == "").to_numpy(dtype=bool, na_value=False))
    elif dtype == object:
        kinds = [_cell_kind(value) for value in series.to_numpy()]
        if None not in kinds:
            entry["dtype"] = "cells"
            entry["kinds"] = "".join(kinds)
    elif isinstance(dtype, pd.StringDtype):
        entry["empty"] = _empty_texts(missing, lambda: (series == "").fillna(False).to_numpy(dtype=bool))
    return entry


def describe(frame):
    """The record of a frame: its row count and one entry per column, in column order."""
    return {"rows": int(len(frame)), "columns": [_describe_column(frame.iloc[:, i]) for i in range(frame.shape[1])]}


def describe_stacked(mapping):
    """The record of stacked splits: each split's own record, in the mapping's order."""
    return {"splits": {str(name): describe(frame) for name, frame in mapping.items()}}


# -- writing -----------------------------------------------------------------------------------

# Rows formatted and written at a time: bounds the memory the texts of a large frame take.
_ROWS_PER_BLOCK = 1 << 15
# A field holding one of these is quoted (and its quotes doubled), as the csv module does; a
# carriage return is quoted too, which pandas' writer leaves bare and its readers then split at.
_NEEDS_QUOTES = '[,"\r\n]'
_NULLABLE_INTEGERS = ("Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64")


def _float_texts(values):
    """Python's ``repr`` of each float (as pandas writes them), missing values as empty texts;
    formatted by the compiled core, which gives up the interpreter meanwhile."""
    data, offsets = _native.float_repr_texts(np.ascontiguousarray(values, dtype=np.float64))
    return pa.LargeStringArray.from_buffers(len(offsets) - 1, pa.py_buffer(offsets), pa.py_buffer(data))


def _quoted(texts):
    needs = pc.match_substring_regex(texts, _NEEDS_QUOTES)
    if not pc.any(needs).as_py():
        return texts
    quoted = pc.binary_join_element_wise('"', pc.replace_substring(texts, '"', '""'), '"', "")
    return pc.if_else(needs, quoted, texts)


def _fast_texts(series):
    """The cells of a column as Arrow texts (nulls for empty fields), or None for a column that
    pandas formats itself."""
    dtype = series.dtype
    if dtype == np.float64:
        return _float_texts(series.to_numpy())
    if dtype.kind in "iu" and not isinstance(dtype, pd.api.extensions.ExtensionDtype):
        return pc.cast(pa.array(series.to_numpy()), pa.string())
    if str(dtype) in _NULLABLE_INTEGERS:
        return pc.cast(pa.array(series), pa.string())
    if dtype == np.bool_ or str(dtype) == "boolean":
        return pc.if_else(pa.array(series), "True", "False")
    if _holds_text(series):
        # pandas' str dtype hands Arrow its own array, where it keeps one.
        return _quoted(pa.array(series, type=pa.string(), from_pandas=True))
    return None


def _pandas_texts(block):
    """The cells pandas writes for the columns of ``block``, read back as texts."""
    text = block.to_csv(index=False, header=False, lineterminator="\n")
    names = [str(i) for i in range(block.shape[1])]
    table = pa_csv.read_csv(
        io.BytesIO(text.encode("utf-8")),
        read_options=pa_csv.ReadOptions(column_names=names),
        parse_options=pa_csv.ParseOptions(newlines_in_values=True),
        convert_options=pa_csv.ConvertOptions(column_types={name: pa.string() for name in names},
                                              strings_can_be_null=False, quoted_strings_can_be_null=False),
    )
    return [_quoted(table.column(i).combine_chunks()) for i in range(block.shape[1])]


@contextlib.contextmanager
def _arrow_threads(count=None):
    """Arrow's thread pool at ``count`` threads (the package's thread count by default) for the
    length of a call (the pool is the process's: its size is given back afterwards)."""
    before, count = pa.cpu_count(), count or thread_count()
    if count != before:
        pa.set_cpu_count(count)
    try:
        yield count
    finally:
        if count != before:
            pa.set_cpu_count(before)


def _text_buffers(texts):
    """The bytes and the int64 offsets of a column of texts, nulls as empty texts."""
    texts = pc.fill_null(pc.cast(texts, pa.large_string()), "")
    if isinstance(texts, pa.ChunkedArray):
        texts = texts.combine_chunks()
    _, offsets, data = texts.buffers()
    offsets = np.frombuffer(offsets, dtype=np.int64)[texts.offset: texts.offset + len(texts) + 1]
    return (np.empty(0, np.uint8) if data is None else np.frombuffer(data, dtype=np.uint8)), offsets


def _block_bytes(block, pool, threads):
    """The CSV lines of a block of rows, as buffers in order, and whether a field holds a line
    break.
    Float columns are formatted by the compiled core as it lays out the lines; the others
    first, in ``pool`` (Arrow's kernels let go of the interpreter while they work)."""
    series = [block.iloc[:, i] for i in range(block.shape[1])]
    floats = [column.dtype == np.float64 for column in series]
    texts = list(pool.map(_fast_texts, (column for column, is_float in zip(series, floats) if not is_float)))
    slow = [i for i, found in enumerate(texts) if found is None]
    if slow:
        others = [i for i, is_float in enumerate(floats) if not is_float]
        for i, found in zip(slow, _pandas_texts(block.iloc[:, [others[i] for i in slow]])):
            texts[i] = found
    buffers = [_text_buffers(found) for found in texts]
    breaks = any(np.any((data == 10) | (data == 13)) for data, _ in buffers)
    return breaks, _native.csv_lines(
        [np.ascontiguousarray(column.to_numpy(), dtype=np.float64) for column, is_float in zip(series, floats)
         if is_float],
        [data for data, _ in buffers], [offsets for _, offsets in buffers],
        [0 if is_float else 1 for is_float in floats], len(block), n_threads=threads,
    )


def _place_copy(path, copy):
    """``copy`` as a second name of the file ``path`` (a hard link: its bytes are neither
    written nor stored twice), or as a copy of its bytes where the file system has no links."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(copy)
    try:
        os.link(path, copy)
    except OSError:
        shutil.copyfile(path, copy)


def write_frame(frame, path, copies=()):
    """Write ``frame`` without its index to the CSV file ``path`` (and to each file of
    ``copies``, linked to it where the file system allows), as ``frame.to_csv(path,
    index=False)`` does, and return what the record keeps of the file: its size ("bytes"), its
    SHA-256 digest ("sha256") and whether a field holds a line break ("newlines"; the reader
    splits the file faster when none does)."""
    written = _write_frame(frame, path)
    for copy in copies:
        _place_copy(path, copy)
    return written


def _write_frame(frame, path):
    if len(frame) == 0 and frame.shape[1] and any("\r" in str(label) for label in frame.columns):
        with open(path, "wb") as handle:
            handle.write(_header_line(frame.columns))
        return {"bytes": os.path.getsize(path), "sha256": file_digest(path), "newlines": True}
    if frame.shape[1] == 0 or len(frame) == 0:
        frame.to_csv(path, index=False, lineterminator="\n")
        return {"bytes": os.path.getsize(path), "sha256": file_digest(path), "newlines": True}
    header = _header_line(frame.columns)
    digest = hashlib.sha256()
    size, newlines = len(header), header.count(b"\n") > 1 or b"\r" in header

    def write(chunks):
        for chunk in chunks:
            handle.write(chunk)

    def hash_(chunks):
        for chunk in chunks:
            digest.update(chunk)

    # The writing stays inside the thread setting: the writer and the hasher take two of its
    # threads beside the formatting when it has three or more, and otherwise run in turn with it.
    threads = thread_count()
    beside = threads >= 3
    with (open(path, "wb") as handle, _arrow_threads(threads - 2 if beside else threads) as count,
          ThreadPoolExecutor(count) as pool, ThreadPoolExecutor(1) as writer, ThreadPoolExecutor(1) as hasher):
        write([header])
        hash_([header])
        # Each block is written, and hashed beside it, while the next is formatted.
        pending = []
        for start in range(0, len(frame), _ROWS_PER_BLOCK):
            breaks, chunks = _block_bytes(frame.iloc[start: start + _ROWS_PER_BLOCK], pool, count)
            for done in pending:
                done.result()
            if beside:
                pending = [writer.submit(write, chunks), hasher.submit(hash_, chunks)]
            else:
                write(chunks)
                hash_(chunks)
            size += sum(chunk.nbytes for chunk in chunks)
            newlines = newlines or breaks
        for done in pending:
            done.result()
    return {"bytes": size, "sha256": digest.hexdigest(), "newlines": bool(newlines)}


# -- reading -----------------------------------------------------------------------------------

def _numpy_dtype(text):
    try:
        dtype = np.dtype(text)
    except TypeError:
        return None
    return dtype if dtype.kind in _NUMPY_KINDS else None


def _read_plan(entry):
    """(dtype handed to the parser, whether an empty field is a missing value)."""
    dtype = entry["dtype"]
    numpy_dtype = _numpy_dtype(dtype)
    if numpy_dtype is not None:
        return (str(numpy_dtype) if numpy_dtype.kind in "biu" or numpy_dtype == np.float64 else "float64"), True
    if dtype in ("Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32",
                 "Float64", "boolean"):
        return dtype, True
    if dtype in ("text", "str", "cells", "category") or dtype.startswith("string"):
        return str, False
    if dtype == "object":
        return None, True
    # Dates, durations and every other kind are parsed from their text afterwards.
    return str, True


def _parse_offsets(texts):
    """Date-times written with their UTC offset ("2020-03-29 03:00:00+02:00") as UTC times.

    The offset is read apart from the local time, which parses on the fast fixed-format path;
    texts of any other form go through the general parser.
    """
    present = texts.dropna()
    if len(present) and present.str.match(r".*[+-]\d\d:\d\d$").all():
        local = pd.to_datetime(texts.str.slice(0, -6), format="ISO8601", errors="coerce")
        offsets = texts.str.slice(-6)
        distinct = offsets.dropna().unique()
        minutes = {o: (1 if o[0] == "+" else -1) * (int(o[1:3]) * 60 + int(o[4:6])) for o in distinct}
        shift = pd.to_timedelta(offsets.map(minutes), unit="min")
        parsed = (local - shift).dt.tz_localize("UTC")
        if not (parsed.isna() & texts.notna()).any():
            return parsed
    return pd.to_datetime(texts, utc=True, format="ISO8601")


def _restore_empty(values, entry, missing_value):
    """Text values read without missing values: empty fields become missing, except the
    recorded empty texts."""
    if entry.get("no_missing"):
        return values
    empty = values.to_numpy() == ""
    keep = entry.get("empty")
    if keep:
        empty[np.asarray(keep, dtype=int)] = False
    if empty.any():
        values = values.where(~empty, missing_value)
    return values


def _number(text, dtype):
    """A cell of a column that stacking with other splits wrote in their form (a flag or an
    integer as the float text "1.0")."""
    if dtype.kind == "b":
        return text in ("True", "1", "1.0")
    try:
        return dtype.type(text)
    except ValueError:
        return dtype.type(float(text))


def _finish(values, entry):
    """One column as read from the file, turned into the recorded dtype."""
    dtype = entry["dtype"]
    if dtype in ("text", "str"):
        # "str": a text column as pandas 3 recorded it before text had one entry on both majors.
        missing = None if entry.get("missing") == "None" else np.nan
        return _as_text(_restore_empty(values.astype(object), entry, missing), entry.get("as"))
    if dtype.startswith("string"):
        return _restore_empty(values.astype(object), entry, None).astype(dtype)
    if dtype not in ("cells", "category") and values.dtype == object:
        # A column read as text for several splits of different kinds: empty fields are missing.
        values = values.where(values != "", np.nan)
    if dtype == "category":
        texts = values.astype(str).to_numpy()
        codes = pd.Index(entry["category_texts"]).get_indexer(texts)
        codes[_restore_empty(values.astype(object), entry, None).isna().to_numpy()] = -1
        categories = _categories(entry)
        category = CategoricalDtype(categories, ordered=entry["ordered"])
        return pd.Series(pd.Categorical.from_codes(codes, dtype=category), index=values.index)
    if dtype == "object":
        return values.astype(object)
    if dtype == "cells":
        kinds = entry["kinds"]
        if len(kinds) != len(values):
            raise ValueError(f"{len(kinds)} cell kinds were recorded for {len(values)} rows")
        cells = [_FROM_TEXT[kind](text) for kind, text in zip(kinds, values.to_numpy())]
        return pd.Series(cells, index=values.index, dtype=object)
    if dtype.startswith("datetime64"):
        target = pd.api.types.pandas_dtype(dtype)
        if isinstance(target, DatetimeTZDtype):
            return _parse_offsets(values).dt.tz_convert(target.tz).astype(target)
        return pd.to_datetime(values, format="ISO8601").astype(target)
    if dtype.startswith("timedelta64"):
        return pd.to_timedelta(values).astype(dtype)
    numpy_dtype = _numpy_dtype(dtype)
    if numpy_dtype is not None and values.dtype != numpy_dtype:
        if values.dtype == object:
            values = values.map(lambda text: _number(text, numpy_dtype) if text == text else np.nan)
        return values.astype(numpy_dtype)
    if values.dtype == object and dtype not in ("object",):
        try:
            return values.astype(dtype)
        except (TypeError, ValueError):
            return values
    return values


def _categories(entry):
    categories = pd.Index(entry["categories"])
    kind = entry["categories_dtype"]
    # Records written before text had one entry on both majors name pandas 2's object.
    if kind == "text" or (kind in ("object", "str") and _holds_text(categories)):
        return pd.Index(_as_text(pd.Series(categories, dtype=object), entry.get("categories_as")))
    try:
        return categories.astype(kind)
    except (TypeError, ValueError):
        return categories


def _header_line(labels):
    """The header line of a frame's file, as the csv module (and pandas) write it; a label with
    a carriage return is quoted, which the csv module leaves bare (its reader then splits the
    label there)."""
    texts = [str(label) for label in labels]
    if any("\r" in text for text in texts):
        fields = ['"' + text.replace('"', '""') + '"' if re.search(_NEEDS_QUOTES, text) else text for text in texts]
        return (",".join(fields) + "\n").encode("utf-8")
    line = io.StringIO()
    csv.writer(line, lineterminator="\n").writerow(texts)
    return line.getvalue().encode("utf-8")


#: The most characters of a column label the store's files hold: the csv reader that reads a
#: file's header back refuses longer fields.
MAX_LABEL_CHARS = 100_000


def refuse_unstorable_labels(frame, what="data set"):
    """Refuse, before anything is written, a frame whose column labels its file cannot give
    back: a label longer than `MAX_LABEL_CHARS` or one holding a lone surrogate (no UTF-8
    text holds it).

    Raises
    ------
    ValueError
        Naming the column and the way on.
    """
    for label in frame.columns:
        text = str(label)
        if len(text) > MAX_LABEL_CHARS:
            raise ValueError(
                f"The {what} cannot be registered: its column {text[:40] + '...'!r} has a name of {len(text)} "
                f"characters, and the store's files hold at most {MAX_LABEL_CHARS}. Rename the column.")
        _refuse_surrogates(text, f"The {what} cannot be registered: its column name {text[:60]!r}")


def _refuse_surrogates(text, subject):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"{subject} holds {text[error.start]!r}, a lone surrogate that no UTF-8 text can hold (the store's "
            f"files are UTF-8). Replace it, for example with text.encode('utf-8', 'replace').decode().") from None


def refuse_unstorable_texts(frame, what="data set"):
    """Name the column of `frame` whose texts hold a lone surrogate (`refuse_unstorable_labels`'s
    error), for a write that met one."""
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if column.dtype != object and not isinstance(column.dtype, pd.StringDtype):
            continue
        for value in column.dropna().unique():
            if isinstance(value, str):
                _refuse_surrogates(value, f"The {what} cannot be registered: a text of its column "
                                          f"{str(frame.columns[position])[:60]!r}, {value[:40]!r},")


def _header(path):
    with open(path, newline="", encoding="utf-8") as handle:
        return next(csv.reader(handle), [])


def _fail(entry, path, what):
    raise StoredFrameError(f"The registered dataset {entry} has a damaged file {path}: {what}.")


def _check_header(path, labels, entry):
    header = _header(path)
    expected = [str(label) for label in labels]
    if header != expected:
        _fail(entry, path, f"its columns are {header[:8]}{'...' if len(header) > 8 else ''}, "
                           f"expected {expected[:8]}{'...' if len(expected) > 8 else ''}")


def _arrow_type(dtype):
    """The Arrow type the reader parses a column of a plan's dtype into (None: no such type)."""
    if dtype is str:
        return pa.string()
    if dtype in _NULLABLE_INTEGERS or dtype in ("Float32", "Float64"):
        return pa.from_numpy_dtype(np.dtype(dtype.lower()))
    if dtype == "boolean":
        return pa.bool_()
    numpy_dtype = _numpy_dtype(dtype) if isinstance(dtype, str) else None
    return None if numpy_dtype is None else pa.from_numpy_dtype(numpy_dtype)


def _column_values(column, dtype, empty_is_missing):
    """One parsed column as the pandas values the typing takes, or None when a column of a
    NumPy dtype has empty fields (which that dtype cannot hold)."""
    if dtype is str:
        values = pd.Series(column.to_pandas(), dtype=object)
        return values.where(values != "", np.nan) if empty_is_missing else values
    if not (dtype in _NULLABLE_INTEGERS or dtype in ("Float32", "Float64", "boolean")):
        if column.null_count and np.dtype(dtype).kind != "f":
            return None
        return pd.Series(column.to_numpy())
    target = pd.api.types.pandas_dtype(dtype)
    return pd.Series(column.to_pandas(types_mapper=lambda _: target))


# Bytes of the file read and parsed at a time by the compiled reader.
_BLOCK_BYTES = 1 << 24
# The compiled reader's kind of a column, by the dtype its read plan hands the parser.
_NATIVE_KINDS = {"float64": 0, "int64": 1, str: 2}


def _native_kinds(plans):
    """The compiled reader's kind of every column, or None when a column is of another plan."""
    kinds = [_NATIVE_KINDS.get(str if plan is None else plan[0]) for plan in plans]
    return None if None in kinds else kinds


def _read_native(path, start, kinds, rows, names):
    """The body of the file from byte ``start`` on, parsed by the compiled reader a block at a
    time on the package's threads: the frame of its float and integer columns, laid in
    pandas' blocks as Arrow's conversion lays them (a block a dtype, in the order of their
    first columns; empty float fields are NaN as there), and its text columns as Arrow arrays
    by position. None when a field is not of the forms the writer gives or the file holds
    another number of rows than ``rows``: the general reader then reads it (and refuses it as
    damaged where it is)."""
    floats = np.empty((kinds.count(0), rows))
    ints = np.empty((kinds.count(1), rows), dtype=np.int64)
    texts = [[] for kind in kinds if kind == 2]
    buffer, filled, done, final, threads = np.empty(_BLOCK_BYTES, np.uint8), 0, 0, False, thread_count()
    with open(path, "rb", buffering=0) as handle:
        handle.seek(start)
        while True:
            while filled < len(buffer) and not final:
                got = handle.readinto(memoryview(buffer)[filled:])
                final = not got
                filled += got or 0
            found = _native.csv_block(buffer[:filled], final, kinds, floats, ints, done, threads)
            if found is None:
                return None
            used, read, chunks = found
            done += read
            for column, chunk in zip(texts, chunks if read else ()):
                column.append(chunk)
            if final:
                break
            if used == 0:  # a line longer than the buffer
                buffer = np.concatenate([buffer, np.empty_like(buffer)])
                continue
            buffer[: filled - used] = buffer[used:filled]
            filled -= used
    if done != rows:
        return None
    text_columns, text = {}, iter(texts)
    for position in (i for i, kind in enumerate(kinds) if kind == 2):
        chunks = []
        for data, offsets in next(text):
            chunk = pa.StringArray.from_buffers(len(offsets) - 1, pa.py_buffer(offsets), pa.py_buffer(data))
            # Texts beyond ASCII are checked to be UTF-8, as the general reader checks them.
            if data.size and data.max() >= 0x80:
                try:
                    chunk.validate(full=True)
                except pa.ArrowInvalid:
                    return None
            chunks.append(chunk)
        text_columns[position] = pa.chunked_array(chunks, type=pa.string())
    numeric = [i for i, kind in enumerate(kinds) if kind != 2]
    blocks = {}
    for rank, i in enumerate(numeric):
        blocks.setdefault(kinds[i], []).append(rank)
    frame = frame_of_blocks([(floats if kind == 0 else ints, ranks) for kind, ranks in blocks.items()],
                            [names[i] for i in numeric], rows)
    return frame, text_columns


def _parse_arrow(path, plans, names, entry_name, newlines, labels, rows=None):
    types = [_arrow_type(str if plan is None else plan[0]) for plan in plans]
    head = _header_line(labels)
    with open(path, "rb") as handle:
        # The body is read from the end of the header on: a label may hold a line break.
        same_head = handle.read(len(head)) == head
    if any(kind is None for kind in types) or not same_head or os.path.getsize(path) == len(head):
        return None
    placeholders = ["c" + str(i) for i in range(len(plans))]
    # Each line takes a byte a field at least: a row count beyond that is a damaged record's.
    fits = isinstance(rows, int) and 0 <= rows <= (os.path.getsize(path) - len(head)) // len(plans)
    kinds = _native_kinds(plans) if fits and not newlines else None
    native = None if kinds is None else _read_native(path, len(head), kinds, rows, names)
    try:
        if native is None:
            with _arrow_threads(), pa.OSFile(path, "r") as source:
                source.seek(len(head))
                table = pa_csv.read_csv(
                    source,
                    read_options=pa_csv.ReadOptions(column_names=placeholders),
                    parse_options=pa_csv.ParseOptions(newlines_in_values=newlines),
                    convert_options=pa_csv.ConvertOptions(
                        column_types=dict(zip(placeholders, types)), null_values=[""], strings_can_be_null=False,
                        quoted_strings_can_be_null=False, true_values=["True", "TRUE", "true"],
                        false_values=["False", "FALSE", "false"]),
                )
    except (pa.ArrowInvalid, OSError) as error:
        _fail(entry_name, path, str(error).splitlines()[0] if str(error) else type(error).__name__)
    plans = [(str, False) if plan is None else plan for plan in plans]
    if native is not None:
        frame, others = native
    else:
        # Columns of a NumPy dtype that can hold what was read go into pandas' blocks in one
        # copy made by Arrow's threads; the others are added one by one.
        direct = [i for i, (dtype, _) in enumerate(plans) if _direct(table.column(i), dtype)]
        with _arrow_threads():
            frame = table.select(direct).rename_columns([names[i] for i in direct]).to_pandas()
        others = {i: table.column(i) for i in range(len(plans)) if i not in set(direct)}
    for i, column in others.items():
        name, (dtype, empty_is_missing) = names[i], plans[i]
        values = _column_values(column, dtype, empty_is_missing)
        if values is None:
            _fail(entry_name, path, f"column {i} of type {dtype} has empty fields")
        frame.insert(i, name, values)
    return frame


def _direct(column, dtype):
    if dtype is str or dtype in _NULLABLE_INTEGERS or dtype in ("Float32", "Float64", "boolean"):
        return False
    return column.null_count == 0 or np.dtype(dtype).kind == "f"


def _parse(path, plans, entry_name, labels, label=None, newlines=True, rows=None):
    """The file parsed with one read plan per column; placeholders stand in for the labels but
    for the split-name column ``label``, whose plan is None. ``labels``: the file's header, as
    checked already. ``newlines``: whether a field may hold a line break (the file's record
    says so; records written before it did not). ``rows``: the rows the record says the file
    holds.

    The compiled reader parses a file of float64, int64 and text columns without line breaks
    in its fields (floats exactly, as Arrow's parser does); a field of any form the writer does
    not give sends the file to Arrow's reader, which parses every column of a known type; a
    column whose type pandas infers
    (a column of mixed Python objects), or a header written otherwise than this module writes
    it, sends the whole file to pandas' reader.
    """
    names = [label if plan is None else _PLACEHOLDER.format(i) for i, plan in enumerate(plans)]
    parsed = _parse_arrow(path, plans, names, entry_name, newlines, labels, rows)
    if parsed is not None:
        return parsed
    dtype = {name: str if plan is None else plan[0] for name, plan in zip(names, plans)
             if plan is None or plan[0] is not None}
    na_values = {name: [""] for name, plan in zip(names, plans) if plan is not None and plan[1]}
    try:
        return pd.read_csv(
            path, header=0, names=names, index_col=False, dtype=dtype, keep_default_na=False,
            na_values=na_values, **_EXACT_FLOATS,
        )
    except (ValueError, pd.errors.ParserError) as error:
        _fail(entry_name, path, str(error).splitlines()[0] if str(error) else type(error).__name__)


def _typed(raw, record, entry_name, path):
    if len(raw) != record["rows"]:
        _fail(entry_name, path, f"it holds {len(raw)} rows, {record['rows']} were written")
    changed = {}
    for position, column in enumerate(record["columns"]):
        values = raw.iloc[:, position]
        try:
            finished = _finish(values, column)
        except (TypeError, ValueError) as error:
            _fail(entry_name, path, f"column {column['name']!r} does not read as {column['dtype']}: {error}")
        if finished is not values:
            changed[position] = finished
    # Columns read as they are wanted keep their blocks (no copy); the others are replaced.
    frame = raw.copy(deep=False)
    for position, values in changed.items():
        frame.isetitem(position, values)
    frame.columns = pd.Index([column["name"] for column in record["columns"]])
    frame.index = pd.RangeIndex(len(raw))
    return frame


def same_bytes(path, other):
    """Whether the files ``path`` and ``other`` hold the same bytes (at once for two names of
    one file)."""
    if os.path.samefile(path, other):
        return True
    if os.path.getsize(path) != os.path.getsize(other):
        return False
    with open(path, "rb") as first, open(other, "rb") as second:
        while True:
            block = first.read(1 << 22)
            if block != second.read(1 << 22):
                return False
            if not block:
                return True


def _check_size(path, record, entry_name):
    size = os.path.getsize(path)
    if "bytes" in record and size != record["bytes"]:
        _fail(entry_name, path, f"it holds {size} bytes, {record['bytes']} were written (cut short or edited)")


def _check_digest(path, digest, record, entry_name):
    if digest != record["sha256"]:
        _fail(entry_name, path, "its SHA-256 digest is not the one written (edited)")


def check_file(path, record, entry_name, digest=None):
    """Refuse a file whose size or digest is not what its record says was written (a record
    of a version written before digests existed may hold neither); ``digest`` is the file's
    digest when it is known already."""
    _check_size(path, record, entry_name)
    if "sha256" in record:
        _check_digest(path, file_digest(path) if digest is None else digest, record, entry_name)


@contextlib.contextmanager
def _checked(path, record, entry_name):
    """Check the file's size at once and its digest while the body reads the file (hashing lets
    go of the interpreter); a file of another digest is refused as edited, whatever the body
    found in it."""
    _check_size(path, record, entry_name)
    if "sha256" not in record:
        yield
        return
    with ThreadPoolExecutor(1) as pool:
        digest = pool.submit(file_digest, path)
        try:
            yield
        except StoredFrameError:
            _check_digest(path, digest.result(), record, entry_name)
            raise
        _check_digest(path, digest.result(), record, entry_name)


def read_frame(path, record, entry_name):
    """The frame written to ``path``, typed as ``record`` says; refused when the file is not the
    frame the record describes."""
    with _checked(path, record, entry_name):
        labels = [column["name"] for column in record["columns"]]
        _check_header(path, labels, entry_name)
        plans = [_read_plan(column) for column in record["columns"]]
        parsed = _parse(path, plans, entry_name, labels, newlines=record.get("newlines", True) is not False,
                        rows=record.get("rows"))
        return _typed(parsed, record, entry_name, path)


def read_stacked(path, record, label, entry_name):
    """The (split name, frame) pairs of a stacked file, typed by each split's record, in order.

    The file's columns are those of all splits in order of first appearance (a split without a
    column has empty fields there); a column whose splits were read differently is parsed as
    text and turned into each split's type apart.
    """
    with _checked(path, record, entry_name):
        return list(_split_frames(path, record, label, entry_name))


def _split_frames(path, record, label, entry_name):
    splits = record["splits"]
    union = {}
    for split in splits.values():
        for column in split["columns"]:
            union.setdefault(str(column["name"]), set()).add(_read_plan(column))
        union.setdefault(label, None)
    _check_header(path, list(union), entry_name)
    plans = [None if found is None else next(iter(found)) if len(found) == 1 else (str, False)
             for found in union.values()]
    raw = _parse(path, plans, entry_name, list(union), label=label,
                 newlines=record.get("newlines", True) is not False,
                 rows=sum(split.get("rows", np.nan) for split in splits.values()))
    names = raw[label]
    found = list(dict.fromkeys(names.tolist()))
    if found != list(splits):
        _fail(entry_name, path, f"it holds the splits {found[:8]}, expected {list(splits)[:8]}")
    position = {name: i for i, name in enumerate(union)}
    for split, split_record in splits.items():
        keep = [position[str(column["name"])] for column in split_record["columns"]]
        rows = raw.iloc[(names == split).to_numpy(), keep].reset_index(drop=True)
        yield split, _typed(rows, split_record, entry_name, path)


def write_record(path, record):
    with open(path, "w", encoding="ascii") as handle:
        handle.write(json.dumps(record))


def read_record(path, entry_name):
    """The column record at ``path``; refused when it is no JSON object of ASCII text."""
    try:
        with open(path, encoding="ascii") as handle:
            record = json.load(handle)
    except (UnicodeDecodeError, ValueError) as error:
        _fail(entry_name, path, f"it is no column record ({type(error).__name__}: {error})")
    if not isinstance(record, dict):
        _fail(entry_name, path, f"it is no column record (a JSON {type(record).__name__})")
    return record
