"""The frames of a registered data set as CSV files, and the column record that reads them back
with the types they had.

A CSV file keeps every value's text exactly but not its type: a code "001" reads back as the
number 1, the text "NA" as a missing value, a date with its zone as text, and the default number
parser rounds some floats in their last digit. `describe` records, for every column of a frame,
what the file alone cannot say (label, dtype, categories, which empty fields are empty texts
rather than missing values); `read_frame` reads the file with that record: numbers with the
exact parser, text as text without guessing missing values, dates with their zone, categories
with their categories, and checks that the file is the one written: its size and its SHA-256
digest are in the record.
"""

import csv
import hashlib
import json
import numbers
import os

import numpy as np
import pandas as pd
from pandas.api.types import CategoricalDtype, DatetimeTZDtype

# Stands in for the column labels while the file is parsed: duplicate labels and labels that
# are no text are restored from the record afterwards.
_PLACEHOLDER = "c{}"
_NUMPY_KINDS = "biuf"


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
    present = series.dropna()
    return bool(len(present)) and all(isinstance(value, str) for value in present.to_numpy())


def _empty_texts(series, is_empty):
    """Positions of the empty texts, kept only when the column also holds missing values (the
    file writes both as an empty field)."""
    missing = series.isna().to_numpy()
    if not missing.any():
        return None
    empty = np.flatnonzero(is_empty & ~missing)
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
    if not series.isna().any():
        # Every empty field of such a column is an empty text.
        entry["no_missing"] = True
    if isinstance(dtype, CategoricalDtype):
        categories = dtype.categories
        entry["categories"] = [_json_value(value) for value in categories]
        entry["categories_dtype"] = str(categories.dtype)
        entry["category_texts"] = _csv_texts(categories)
        entry["ordered"] = bool(dtype.ordered)
        codes = series.cat.codes.to_numpy()
        empty_codes = [i for i, text in enumerate(entry["category_texts"]) if text == ""]
        entry["empty"] = _empty_texts(series, np.isin(codes, empty_codes))
    elif dtype == object and _is_text_column(series):
        entry["dtype"] = "text"
        values = series.to_numpy()
        entry["empty"] = _empty_texts(series, np.array([value == "" for value in values], dtype=bool))
        missing = series.isna().to_numpy()
        if missing.any() and all(values[i] is None for i in np.flatnonzero(missing)):
            entry["missing"] = "None"
    elif dtype == object:
        kinds = [_cell_kind(value) for value in series.to_numpy()]
        if None not in kinds:
            entry["dtype"] = "cells"
            entry["kinds"] = "".join(kinds)
    elif isinstance(dtype, pd.StringDtype):
        entry["empty"] = _empty_texts(series, (series == "").fillna(False).to_numpy(dtype=bool))
    return entry


def describe(frame):
    """The record of a frame: its row count and one entry per column, in column order."""
    return {"rows": int(len(frame)), "columns": [_describe_column(frame.iloc[:, i]) for i in range(frame.shape[1])]}


def describe_stacked(mapping):
    """The record of stacked splits: each split's own record, in the mapping's order."""
    return {"splits": {str(name): describe(frame) for name, frame in mapping.items()}}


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
    if dtype in ("text", "cells", "category") or dtype.startswith("string"):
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
    if dtype == "text":
        return _restore_empty(values.astype(object), entry, None if entry.get("missing") == "None" else np.nan)
    if dtype.startswith("string"):
        return _restore_empty(values.astype(object), entry, None).astype(dtype)
    if dtype not in ("cells", "category") and values.dtype == object:
        # A column read as text for several splits of different kinds: empty fields are missing.
        values = values.where(values != "", np.nan)
    if dtype == "category":
        texts = values.astype(str).to_numpy()
        codes = pd.Index(entry["category_texts"]).get_indexer(texts)
        codes[_restore_empty(values.astype(object), entry, None).isna().to_numpy()] = -1
        categories = pd.Index(entry["categories"])
        try:
            categories = categories.astype(entry["categories_dtype"])
        except (TypeError, ValueError):
            pass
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


def _parse(path, plans, entry_name, label=None):
    """The file parsed with one read plan per column; placeholders stand in for the labels but
    for the split-name column ``label``, whose plan is None."""
    names = [label if plan is None else _PLACEHOLDER.format(i) for i, plan in enumerate(plans)]
    dtype = {name: str if plan is None else plan[0] for name, plan in zip(names, plans)
             if plan is None or plan[0] is not None}
    na_values = {name: [""] for name, plan in zip(names, plans) if plan is not None and plan[1]}
    try:
        return pd.read_csv(
            path, header=0, names=names, index_col=False, dtype=dtype, keep_default_na=False,
            na_values=na_values, float_precision="round_trip",
        )
    except (ValueError, pd.errors.ParserError) as error:
        _fail(entry_name, path, str(error).splitlines()[0] if str(error) else type(error).__name__)


def _typed(raw, record, entry_name, path):
    if len(raw) != record["rows"]:
        _fail(entry_name, path, f"it holds {len(raw)} rows, {record['rows']} were written")
    columns = {}
    for position, column in enumerate(record["columns"]):
        try:
            columns[position] = _finish(raw.iloc[:, position], column)
        except (TypeError, ValueError) as error:
            _fail(entry_name, path, f"column {column['name']!r} does not read as {column['dtype']}: {error}")
    frame = pd.DataFrame(columns, index=pd.RangeIndex(len(raw)))
    frame.columns = pd.Index([column["name"] for column in record["columns"]])
    return frame


def file_digest(path):
    """The SHA-256 digest of a file's bytes, as hexadecimal text."""
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def check_file(path, record, entry_name):
    """Refuse a file whose size or digest is not what its record says was written (a record
    of a version written before digests existed may hold neither)."""
    size = os.path.getsize(path)
    if "bytes" in record and size != record["bytes"]:
        _fail(entry_name, path, f"it holds {size} bytes, {record['bytes']} were written (cut short or edited)")
    if "sha256" in record and file_digest(path) != record["sha256"]:
        _fail(entry_name, path, "its SHA-256 digest is not the one written (edited)")


def read_frame(path, record, entry_name):
    """The frame written to ``path``, typed as ``record`` says; refused when the file is not the
    frame the record describes."""
    check_file(path, record, entry_name)
    _check_header(path, [column["name"] for column in record["columns"]], entry_name)
    plans = [_read_plan(column) for column in record["columns"]]
    return _typed(_parse(path, plans, entry_name), record, entry_name, path)


def read_stacked(path, record, label, entry_name):
    """(split name, frame) pairs of a stacked file, typed by each split's record, in order.

    The file's columns are those of all splits in order of first appearance (a split without a
    column has empty fields there); a column whose splits were read differently is parsed as
    text and turned into each split's type apart.
    """
    check_file(path, record, entry_name)
    splits = record["splits"]
    union = {}
    for split in splits.values():
        for column in split["columns"]:
            union.setdefault(str(column["name"]), set()).add(_read_plan(column))
        union.setdefault(label, None)
    _check_header(path, list(union), entry_name)
    plans = [None if found is None else next(iter(found)) if len(found) == 1 else (str, False)
             for found in union.values()]
    raw = _parse(path, plans, entry_name, label=label)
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
