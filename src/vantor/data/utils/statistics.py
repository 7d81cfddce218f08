"""Profiles of tabular data: the whole array, and one column of each feature type.

Every function returns a plain mapping whose keys become the columns of the data summary's
tables. Fractions ("(%)", "percentage") lie between 0 and 1; nothing is rounded.
"""

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype

from vantor.data.utils.checks import check_inf, check_nan, is_numeric, read_dates
from vantor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

_QUANTILES = ("min", "25%", "median", "75%", "max")

# Kinds of object columns whose cells all convert to float exactly as NumPy converts them.
_NUMBER_KINDS = {"floating", "integer", "mixed-integer-float", "boolean", "empty"}


def _as_numbers(column):
    """The 1-D ``column`` as float64 when it holds only numbers (None and NaN as NaN), else None.

    Object columns are read cell by cell in Python by every check; a column of numbers held as
    objects is converted once and then checked by NumPy. Text, dates and pandas' own missing
    markers keep the object path, so what counts as missing or infinite stays the same.
    """
    column = np.asarray(column).ravel()
    if column.dtype.kind in "biuf":
        return column.astype(np.float64, copy=False)
    if column.dtype != object or infer_dtype(column, skipna=True) not in _NUMBER_KINDS:
        return None
    try:
        numbers = column.astype(np.float64)
    except (TypeError, ValueError):
        return None  # pandas' NA, for one, is missing to pandas but no float to NumPy
    if any(cell is not None and not isinstance(cell, (float, np.floating)) for cell in column[np.isnan(numbers)]):
        return None
    finite = numbers[np.isfinite(numbers)]
    if finite.size and np.abs(finite).max() > 2.0**53:
        return None  # whole numbers this large would no longer all differ as floats
    return numbers


class _ColumnCounts:
    """One column's distinct values, missing and infinite cells.

    `distinct` counts every distinct value (missing ones as one value), `valid` those neither
    missing nor infinite, or is None where that count would not be the one of the column's
    cells read as floats (which `_moments` counts). `codes()` numbers the distinct values.
    `quantiles`, the five quantiles of a float column's valid values when its sort gave them
    (else None); `categories`, the distinct values of a hashed column, coded by `codes()`.
    """

    __slots__ = ("_values", "_codes", "distinct", "valid", "missing", "infinite", "quantiles", "categories")

    def __init__(self, values, codes, distinct, valid, missing, infinite, quantiles=None, categories=None):
        self._values, self._codes = values, codes
        self.distinct, self.valid, self.missing, self.infinite = distinct, valid, missing, infinite
        self.quantiles, self.categories = quantiles, categories

    def codes(self):
        """Each cell's code: equal cells (missing ones alike) share one, 0 .. distinct - 1."""
        if self._codes is None:
            self._codes = pd.factorize(self._values, use_na_sentinel=False)[0]
        return self._codes


def _sorted_quantiles(finite):
    """`_QUANTILES` of a sorted float column's finite values, as `np.quantile` gives them from
    the column in any order; None when it holds a negative zero.

    `np.quantile` reads the values at the positions it picks, and values that compare equal are
    the same bits, 0.0 and -0.0 apart: with a negative zero the order of the zeros could change
    the result's sign. `finite` is partitioned in place.
    """
    zeros = finite[np.searchsorted(finite, 0.0, "left"): np.searchsorted(finite, 0.0, "right")]
    if not finite.size or np.signbit(zeros).any():
        return None
    finite = np.asarray(finite, dtype=np.float64)
    return [float(q) for q in np.quantile(finite, [0, 0.25, 0.5, 0.75, 1], overwrite_input=True)]


def _sorted_counts(values):
    """`_ColumnCounts` of a column of numbers (no objects), counted in its sorted copy.

    Equal as pandas' hashing holds them: every not-a-number alike, 0.0 and -0.0 alike.
    """
    ordered = np.sort(values)  # not-a-number values last
    missing = int(np.count_nonzero(np.isnan(ordered))) if ordered.dtype.kind == "f" else 0
    numbers = ordered[: ordered.size - missing]
    distinct = int(np.count_nonzero(numbers[1:] != numbers[:-1])) + 1 if numbers.size else 0
    infinite, valid, quantiles = 0, distinct, None
    if numbers.size and ordered.dtype.kind == "f":
        low, high = numbers[0] == -np.inf, numbers[-1] == np.inf
        infinite = int(np.count_nonzero(np.isinf(numbers)))
        valid -= int(low) + int(high)
        # The quantiles of the valid values while they are in order (the sort is done).
        first, end = np.searchsorted(numbers, -np.inf, "right"), np.searchsorted(numbers, np.inf, "left")
        quantiles = _sorted_quantiles(numbers[first:end])
    elif numbers.size and max(abs(int(numbers[0])), abs(int(numbers[-1]))) > 2**53:
        valid = None  # whole numbers this large would no longer all differ as floats
    return _ColumnCounts(values, None, distinct + (missing > 0), valid, missing, infinite, quantiles)


def _column_counts(frame):
    """`_ColumnCounts` of every column of a frame, in order.

    Columns of numbers are counted in a sorted copy (a sort costs a fraction of hashing a
    large column of distinct values, whose table outgrows the processor's caches); other
    columns by hashing, counting missing and infinite cells once per distinct value.
    """
    for k in range(frame.shape[1]):
        column = frame.iloc[:, k].to_numpy()
        numbers = _as_numbers(column) if column.dtype == object else None
        values = column if numbers is None else numbers
        if values.dtype.kind in "iuf":
            yield _sorted_counts(values)
            continue
        codes, distinct = pd.factorize(values, use_na_sentinel=False)
        counts = np.bincount(codes, minlength=len(distinct))
        distinct = pd.Series(distinct, dtype=getattr(distinct, "dtype", None))
        missing, infinite = distinct.isna().to_numpy(), distinct.isin([np.inf, -np.inf]).to_numpy()
        valid = int(len(distinct) - (missing | infinite).sum()) if values.dtype.kind == "b" else None
        yield _ColumnCounts(values, codes, len(distinct), valid, int(counts[missing].sum()),
                            int(counts[infinite].sum()), categories=distinct.to_numpy())


def _duplicated(counts, rows):
    """Rows equal to another row over all columns (every copy counted; missing equals missing)."""
    if not counts:
        return 0
    if rows and any(column.distinct == rows for column in counts):
        return 0  # one column tells every row apart
    codes = pd.DataFrame({k: column.codes() for k, column in enumerate(counts)}, index=range(rows))
    return int(codes.duplicated(keep=False).sum())


def column_counts(data):
    """`_ColumnCounts` of every column of a 2-D array or frame, as a list."""
    frame = data if isinstance(data, pd.DataFrame) else pd.DataFrame(data)
    return list(_column_counts(frame))


def _moments(values, unique=None, quantiles=None):
    """Mean, population deviation, the five quantiles and the distinct count of ``values``
    (`unique` and `quantiles`, when the caller has them)."""
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        stats = {"unique": 0, "mean": np.nan, "std": np.nan}
        stats.update(dict.fromkeys(_QUANTILES, np.nan))
        return stats
    # Distinct values by hashing: pandas holds 0.0 and -0.0 as one value, as a sort does.
    unique = int(pd.unique(values).size) if unique is None else unique
    stats = {"unique": unique, "mean": float(np.mean(values)),
             "std": float(np.std(values))}
    if quantiles is None:
        quantiles = (float(q) for q in np.quantile(values, [0, 0.25, 0.5, 0.75, 1]))
    stats.update(zip(_QUANTILES, quantiles))
    return stats


def _category_counts(values):
    """Distinct values in sorted order with their counts (``np.unique``'s result), counted by
    hashing and sorting only the distinct values."""
    values = np.asarray(values)
    codes, distinct = pd.factorize(values.ravel(), use_na_sentinel=False)
    order = np.argsort(np.asarray(distinct, dtype=values.dtype), kind="stable")
    categories = np.asarray(distinct, dtype=values.dtype)[order]
    counts = np.bincount(codes, minlength=len(distinct))[order].astype(np.int64)
    total = counts.sum()
    percentage = counts / total if total else counts.astype(np.float64)
    return categories, counts, percentage


def analyze_overview(data, feature_types=None, counts=None):
    """Size, type counts, duplicated rows and missing and infinite cells of a 2-D array.

    `counts`, the array's `column_counts` when the caller has them, spares reading its columns again.
    """
    rows, columns = np.shape(data)[0], np.shape(data)[1]
    types = list(feature_types or [])
    counts = column_counts(data) if counts is None else counts
    missing = sum(column.missing for column in counts)
    infinite = sum(column.infinite for column in counts)
    duplicated = _duplicated(counts, rows)
    cells = rows * columns
    return {
        "samples": int(rows),
        "features": int(columns),
        "numerical": types.count(NUMERICAL),
        "categorical": types.count(CATEGORICAL),
        "mixed": types.count(MIXED),
        "date": types.count(DATE),
        "duplicated": duplicated,
        "missing cells": missing,
        "missing cells (%)": missing / cells if cells else np.nan,
        "infinite cells": infinite,
        "infinite cells (%)": infinite / cells if cells else np.nan,
    }


def _flags(data):
    numbers = _as_numbers(data)
    if numbers is not None:
        return np.isnan(numbers), np.isinf(numbers)
    return check_nan(data).ravel(), check_inf(data).ravel()


def analyze_numerical(name, data, unique=None, counts=None):
    """Statistics of a numerical column over its valid (neither missing nor infinite) cells;
    `unique`, the number of distinct valid values when the caller has counted them, `counts`
    the column's `column_counts` entry, whose distinct count and quantiles are taken."""
    data = np.asarray(data).ravel()
    missing, infinite = _flags(data)
    result = {"type": NUMERICAL, "name": name, "missing": int(missing.sum()),
              "inf": int(infinite.sum())}
    quantiles = None
    if counts is not None:
        unique, quantiles = counts.valid, counts.quantiles
    result.update(_moments(data[~(missing | infinite)], unique, quantiles))
    return result


def _coded_categories(counts):
    """``_category_counts`` of a hashed column's cells that are not missing, from its codes."""
    categories = counts.categories
    present = ~pd.Series(categories, dtype=categories.dtype).isna().to_numpy()
    order = np.argsort(categories[present], kind="stable")
    tally = np.bincount(counts.codes(), minlength=len(categories))[present][order].astype(np.int64)
    total = tally.sum()
    return categories[present][order], tally, tally / total if total else tally.astype(np.float64)


def analyze_categorical(name, data, counts=None):
    """Categories of a column with their counts and shares, and its three most frequent ones;
    `counts`, the column's `column_counts` entry, spares hashing the column again."""
    data = np.asarray(data).ravel()
    if counts is not None and counts.categories is not None and counts.categories.dtype == data.dtype:
        n_missing = counts.missing
        categories, counts, percentage = _coded_categories(counts)
    else:
        missing = check_nan(data).ravel()
        n_missing = int(missing.sum())
        categories, counts, percentage = _category_counts(data[~missing])
    result = {"type": CATEGORICAL, "name": name, "missing": n_missing,
              "unique": int(categories.size), "categories": categories, "counts": counts,
              "percentage": percentage}
    ranking = np.argsort(counts, kind="stable")[::-1]
    for rank, position in enumerate(ranking[:3], start=1):
        result[f"top{rank}"] = categories[position]
        result[f"top{rank}-counts"] = int(counts[position])
    return result


def analyze_mixed(name, data):
    """Statistics of a mixed column: moments of its numeric cells, counts of the others."""
    column = pd.DataFrame(np.asarray(data).reshape(-1, 1), columns=[name])[name].to_numpy()
    missing, infinite = _flags(column)
    valid = column[~(missing | infinite)]
    numeric = np.array([is_numeric(v) for v in valid], dtype=bool)
    result = {"type": MIXED, "name": name, "missing": int(missing.sum()),
              "inf": int(infinite.sum())}
    result.update(_moments(np.asarray(valid[numeric], dtype=np.float64)))
    categories, counts, percentage = _category_counts(valid[~numeric])
    result.update(categories=categories, counts=counts, percentage=percentage)
    return result


def analyze_date(name, data):
    """Earliest and latest date, distinct dates and the whole days between; unreadable = missing."""
    series = data if isinstance(data, pd.Series) else pd.Series(np.asarray(data).ravel(), name=name)
    stamps = read_dates(series, name)
    readable = stamps.dropna()
    result = {"type": DATE, "name": name, "missing": int(stamps.isna().sum())}
    if readable.empty:
        result.update(unique=0, min=None, max=None, range_days=None)
        return result
    low, high = readable.min(), readable.max()
    result.update(unique=int(readable.nunique()), min=low, max=high, range_days=int((high - low).days))
    return result
