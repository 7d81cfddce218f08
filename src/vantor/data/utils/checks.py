"""Column type inference and cell checks for data frames.

`check_type` gives every column one of the four feature types; the cell checks find missing,
infinite and duplicated values. All functions are stateless and leave their input unchanged.
"""

import re
import warnings

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype, is_numeric_dtype

from vantor.utils.constants import CATEGORICAL, DATE, MIXED, NUMERICAL


def is_numeric(value):
    """Whether ``value`` converts to a float (text is parsed, "nan" and "inf" included)."""
    try:
        float(value)
    except ValueError:
        return False
    return True


# Rows read before counting a whole column: when they already hold more distinct values than
# the category threshold, the column is numerical whatever the other rows hold.
_PREFIX_ROWS = 1024


def _distinct(series):
    """The column's distinct values (missing ones included) in order of first appearance.

    Every rule of the typing is decided by which values occur, not by how often, so the slow
    per-value conversions of text columns run over the distinct values only.
    """
    return pd.Series(pd.unique(series.to_numpy()), dtype=object)


# A date written as day, month and year (or month, day and year) in numbers: 15/01/2020,
# 15.01.2020, 1-15-20.
_NUMBERED_DATE = re.compile(r"\s*(\d{1,2})([/.-])(\d{1,2})\2\d{2}(?:\d{2})?(?!\d)")


def day_first(values, name=None):
    """Whether the dates written in numbers among `values` put the day first: true where one of
    them has a first number above 12 (15/01/2020), false where none has or where they put the
    month first (01/15/2020). A column doing both is refused, naming an example of each."""
    day = month = None
    if getattr(values, "dtype", None) is not None and values.dtype.kind in "Mm":
        return False
    if pd.api.types.infer_dtype(values, skipna=True) not in ("string", "mixed"):
        return False  # no texts: date-times, numbers or nothing but missing values
    # The distinct texts, in order of first appearance (date-times and missing values passed over).
    for text in dict.fromkeys(value for value in np.asarray(values, dtype=object).ravel() if isinstance(value, str)):
        found = _NUMBERED_DATE.match(text)
        if found is None:
            continue
        first, second = int(found[1]), int(found[3])
        if first > 12 >= second and day is None:
            day = text
        elif second > 12 >= first and month is None:
            month = text
        if day is not None and month is not None:
            raise ValueError(
                f"The column {name!r} holds dates written day first ({day!r}) and month first ({month!r}): "
                "expected one order in a column. Write them in one order (or as YYYY-MM-DD) and load the "
                f"frame again, or keep them as texts with set_feature_type({name!r}, 'categorical')."
            )
    return day is not None


def read_dates(values, name=None):
    """`values` as date-times, a value that is no date missing: texts of dates written in numbers
    read day first where the column's values say so (`day_first`, which refuses a column mixing
    both orders)."""
    first = day_first(values, name)
    with warnings.catch_warnings():
        # pandas warns when it cannot guess one format and parses value by value instead.
        warnings.simplefilter("ignore", UserWarning)
        return pd.to_datetime(values, errors="coerce", dayfirst=first)


def _to_datetime(values):
    try:
        return read_dates(values)
    except ValueError:  # dates in both orders: texts, not dates
        return pd.Series(pd.NaT, index=getattr(values, "index", None))


# A date written as text names its year: a four-digit year ("2021-01-05", "May 2021"), three
# numbers ("1/5/21"), two numbers around or after a word ("5 Jan 21", "Jan 5 21"), or it is a
# time of day ("12:30"). Texts without any of these, such as ordinals ("1st", "10th"), the names
# of months and weekdays and number ranges ("1-2", "6-10"), are categories, whichever pandas
# parses them: pandas 3 reads "1st", "May" or "1-2" as dates of the year 1, pandas 2 does not.
# Read in one pass over the text's runs of digits and the gaps between them, so that a long
# text (a note, a document in a cell) costs its length.
_DIGIT_RUNS = re.compile(r"(\d+)")
_LETTER = re.compile(r"[^\W\d_]")


# The longest text read as a date: the longest dates written out ("Wednesday, 30 September
# 2020 12:30:45.123456789 +05:30") are half as long; a longer text is a note, never parsed.
_LONGEST_DATE_TEXT = 100


def _names_a_date(text):
    """Whether ``text`` holds what a date written as text holds: a run of four digits, three
    runs of digits, a time of day (a digit, ":", two digits), two runs of digits with a letter
    between them, or a letter followed by two runs of digits with nothing but non-digits
    between the letter and the first; and is no longer than a date is written."""
    if len(text) > _LONGEST_DATE_TEXT:
        return False
    parts = _DIGIT_RUNS.split(text)  # gap, digits, gap, digits, ..., gap
    runs, gaps = parts[1::2], parts[0::2]
    if len(runs) >= 3 or any(len(run) >= 4 for run in runs):
        return True
    for i in range(1, len(runs)):  # the gap between runs i-1 and i
        if (gaps[i] == ":" and len(runs[i]) >= 2) or _LETTER.search(gaps[i]):
            return True
    # a letter in the gap before run i, and a run after it
    return any(_LETTER.search(gaps[i]) for i in range(len(runs) - 1))


def _all_dates(distinct, numbers):
    """Whether no value reads as a number and every value as a date-time (none missing)."""
    if numbers.notna().any():
        return False
    texts = [value for value in distinct if isinstance(value, str)]
    if texts and not all(_names_a_date(text) for text in texts):
        return False
    return bool(_to_datetime(distinct).notna().all())


def is_date_column(series):
    """Whether every value of the column reads as a date-time and none as a number."""
    if is_datetime64_any_dtype(series.dtype):
        return True
    if is_numeric_dtype(series.dtype):
        return False
    distinct = _distinct(series)
    return _all_dates(distinct, pd.to_numeric(distinct, errors="coerce"))


def _count_type(series, max_categories):
    head = series.iloc[:_PREFIX_ROWS]
    if head.nunique() > max_categories or series.nunique() > max_categories:
        return NUMERICAL
    return CATEGORICAL


def _distinct_cells(column):
    """`_distinct`, refusing cells that hold containers (lists, arrays, mappings), naming the column."""
    try:
        return _distinct(column)
    except TypeError:
        kinds = column.map(type)
        odd = column[kinds.isin([list, dict, set, np.ndarray])]
        example = f" such as {odd.iloc[0]!r}" if len(odd) else ""
        raise ValueError(
            f"Column {column.name!r} holds cells that are collections{example}: expected one number, "
            "text or date per cell."
        ) from None


def _column_type(column, max_categories):
    """The column's type, with its distinct values when they were computed (else None)."""
    if is_datetime64_any_dtype(column.dtype):
        return DATE, None
    if is_numeric_dtype(column.dtype):
        # Numbers convert to themselves: a missing value makes the column numerical.
        return (NUMERICAL if column.isna().any() else _count_type(column, max_categories)), None
    distinct = _distinct_cells(column)
    if isinstance(column.dtype, pd.CategoricalDtype):
        # The caller has declared the column's categories, whatever they read as.
        return CATEGORICAL, distinct
    numbers = pd.to_numeric(distinct, errors="coerce")
    if _all_dates(distinct, numbers):
        return DATE, distinct
    if numbers.notna().all():
        return (CATEGORICAL if distinct.notna().sum() <= max_categories else NUMERICAL), distinct
    if column.dtype == "object" or isinstance(column.dtype, pd.StringDtype):
        # Some rows fail to convert; the column is mixed when others do convert.
        return (MIXED if numbers.notna().any() else CATEGORICAL), distinct
    return NUMERICAL, distinct


def check_type(df, max_categories=5):
    """Infer the feature type of every column of ``df``.

    Returns
    -------
    tuple of (list, dict)
        The types in column order, and for each "mixed" column that has non-numeric values the
        list of those distinct values, in order of first appearance.
    """
    types = {}
    distinct_values = {}
    for label in df.columns:
        types[label], distinct_values[label] = _column_type(df[label], max_categories)
    ordered_column_types = [types[label] for label in df.columns]
    mixed_values_columns = {}
    for label, column_type in types.items():
        if column_type != MIXED:
            continue
        marked = [value for value in distinct_values[label] if not pd.isna(value) and not is_numeric(value)]
        if marked:
            mixed_values_columns[label] = marked
    return ordered_column_types, mixed_values_columns


def _as_frame(data):
    return data if isinstance(data, pd.DataFrame) else pd.DataFrame(data)


def check_nan(data):
    """Boolean array of the frame's shape, true where a cell is missing."""
    return _as_frame(data).isna().to_numpy()


def check_inf(data):
    """Boolean array of the frame's shape, true where a cell is a floating-point infinity."""
    return _as_frame(data).isin([np.inf, -np.inf]).to_numpy()


def check_duplicate(data):
    """Every row that occurs more than once, first occurrences included, with its index label."""
    frame = _as_frame(data)
    return frame[frame.duplicated(keep=False)]
