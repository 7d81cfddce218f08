"""Profiles of tabular data: the whole array, and one column of each feature type.

Every function returns a plain mapping whose keys become the columns of the data summary's
tables. Fractions ("(%)", "percentage") lie between 0 and 1; nothing is rounded.
"""

import numpy as np
import pandas as pd

from vantor.data.utils.checks import check_inf, check_nan, is_numeric
from vantor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL

_QUANTILES = ("min", "25%", "median", "75%", "max")


def _moments(values):
    """Mean, population deviation, the five quantiles and the distinct count of ``values``."""
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        stats = {"unique": 0, "mean": np.nan, "std": np.nan}
        stats.update(dict.fromkeys(_QUANTILES, np.nan))
        return stats
    stats = {"unique": int(np.unique(values).size), "mean": float(np.mean(values)),
             "std": float(np.std(values))}
    stats.update(zip(_QUANTILES, (float(q) for q in np.quantile(values, [0, 0.25, 0.5, 0.75, 1]))))
    return stats


def _category_counts(values):
    categories, counts = np.unique(np.asarray(values), return_counts=True)
    total = counts.sum()
    percentage = counts / total if total else counts.astype(np.float64)
    return categories, counts, percentage


def _duplicated_rows(data):
    """Rows equal to another row over all columns, every copy counted (missing equals missing).

    The columns are first replaced by the codes of their distinct values, so the row comparison
    runs on integers instead of Python objects.
    """
    frame = data if isinstance(data, pd.DataFrame) else pd.DataFrame(data)
    codes = pd.DataFrame({k: pd.factorize(frame.iloc[:, k], use_na_sentinel=False)[0]
                          for k in range(frame.shape[1])})
    return int(codes.duplicated(keep=False).sum())


def analyze_overview(data, feature_types=None):
    """Size, type counts, duplicated rows and missing and infinite cells of a 2-D array."""
    missing, infinite = check_nan(data), check_inf(data)
    rows, columns = np.shape(data)[0], np.shape(data)[1]
    types = list(feature_types or [])
    cells = missing.size
    return {
        "samples": int(rows),
        "features": int(columns),
        "numerical": types.count(NUMERICAL),
        "categorical": types.count(CATEGORICAL),
        "mixed": types.count(MIXED),
        "date": types.count(DATE),
        "duplicated": _duplicated_rows(data),
        "missing cells": int(missing.sum()),
        "missing cells (%)": float(missing.mean()) if cells else np.nan,
        "infinite cells": int(infinite.sum()),
        "infinite cells (%)": float(infinite.mean()) if cells else np.nan,
    }


def _flags(data):
    return check_nan(data).ravel(), check_inf(data).ravel()


def analyze_numerical(name, data):
    """Statistics of a numerical column over its valid (neither missing nor infinite) cells."""
    data = np.asarray(data).ravel()
    missing, infinite = _flags(data)
    result = {"type": NUMERICAL, "name": name, "missing": int(missing.sum()),
              "inf": int(infinite.sum())}
    result.update(_moments(data[~(missing | infinite)]))
    return result


def analyze_categorical(name, data):
    """Categories of a column with their counts and shares, and its three most frequent ones."""
    data = np.asarray(data).ravel()
    missing = check_nan(data).ravel()
    categories, counts, percentage = _category_counts(data[~missing])
    result = {"type": CATEGORICAL, "name": name, "missing": int(missing.sum()),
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
    stamps = pd.to_datetime(series, errors="coerce")
    readable = stamps.dropna()
    result = {"type": DATE, "name": name, "missing": int(stamps.isna().sum())}
    if readable.empty:
        result.update(unique=0, min=None, max=None, range_days=None)
        return result
    low, high = readable.min(), readable.max()
    result.update(unique=int(readable.nunique()), min=low, max=high, range_days=int((high - low).days))
    return result
