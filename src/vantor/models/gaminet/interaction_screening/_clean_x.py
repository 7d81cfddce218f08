"""Cleaning of the feature matrix of interaction screening.

The feature matrix is first pre-cleaned (brought to a two-dimensional array, a data frame, a
sparse matrix or a mapping of columns, and counted), its feature names are settled against its
columns, and then its columns are taken out one at a time by :func:`unify_columns`, each typed and
encoded for binning: continuous values as 64-bit floats with NaN where missing, categorical
values as 64-bit codes against an insertion-ordered mapping from category text to code (0 marks
a missing row, -1 a value outside known categories).

Every refusal is logged at error level on this module's logger, then raised with the same text.
"""

import logging
from collections import Counter

import numpy as np

try:
    import pandas as pd

    from vantor.utils.adapters.pandas_parts import is_str_dtype

    _pandas_installed = True
except ImportError:
    pd = None
    _pandas_installed = False

from vantor.utils.adapters.pandas_parts import is_str_dtype

try:
    import scipy as sp
    import scipy.sparse

    _scipy_installed = True
except ImportError:
    sp = None
    _scipy_installed = False

_log = logging.getLogger(__name__)

_disallowed_types = frozenset(
    [complex, list, tuple, range, bytes, bytearray, memoryview, set, frozenset, dict]
)
_none_ndarray = np.array(None)

_END_OF_ROWS = object()

_BINNING_TYPES = ("quantile", "rounded_quantile", "uniform", "winsorized")

# Columns longer than this first try the distinct values of a strided sample: when those cover
# every row, the sort of the whole column is not needed.
_SAMPLE_ROWS = 4096


def _refuse(kind, message):
    _log.error(message)
    raise kind(message)


def _is_text(value, text):
    return isinstance(value, str) and value == text


def _is_ignore(feature_type):
    return _is_text(feature_type, "ignore")


def _is_dataframe(X):
    return _pandas_installed and isinstance(X, pd.DataFrame)


def _is_series(X):
    return _pandas_installed and isinstance(X, pd.Series)


def _is_sparse(X):
    return _scipy_installed and sp.sparse.issparse(X)


def _spread(values, nonmissings, fill):
    """Lay values of the present rows out over all rows, ``fill`` at the missing ones."""
    if nonmissings is None:
        return values
    out = np.full(len(nonmissings), fill, dtype=values.dtype)
    out[nonmissings] = values
    return out


def _present_mask(values):
    """True where an object array holds a value (neither None nor NaN)."""
    if _pandas_installed:
        return np.asarray(pd.notna(values), dtype=np.bool_)
    return (values != _none_ndarray) & (values == values)


def _single_item(value):
    arr = np.empty(1, dtype=np.object_)
    arr[0] = value
    return arr


def _flatten_2d(shape, flatten):
    """The values of a frame-like object that is one row or one column, else refuse."""
    if shape[0] == 1 or shape[1] == 1:
        return flatten()
    if shape[0] == 0 or shape[1] == 0:
        return np.empty(0, dtype=np.object_)
    return _refuse(ValueError, f"Cannot reshape to 1D. Original shape was {tuple(shape)}")


def _densify_object_ndarray(X_col):
    """Cast an object column to one uniform element type, refusing unusable element types."""
    types = set(map(type, X_col))
    if len(types) == 1:
        if str in types:
            return X_col.astype(np.str_)
        if bool in types:
            return X_col.astype(np.bool_)

    if all(one_type is int or issubclass(one_type, np.integer) for one_type in types):
        if all(issubclass(one_type, np.unsignedinteger) for one_type in types):
            if types <= {np.uint8}:
                return X_col.astype(np.uint8)
            types.discard(np.uint8)
            if types <= {np.uint16}:
                return X_col.astype(np.uint16)
            types.discard(np.uint16)
            return X_col.astype(np.uint32 if types <= {np.uint32} else np.uint64)
        if types <= {np.int8}:
            return X_col.astype(np.int8)
        types.discard(np.int8)
        if types <= {np.uint8, np.int16}:
            return X_col.astype(np.int16)
        types.difference_update((np.uint8, np.int16))
        if types <= {np.uint16, np.int32}:
            return X_col.astype(np.int32)
        try:
            return X_col.astype(np.int64)
        except OverflowError:
            return X_col.astype(np.str_)

    if all(one_type is float or issubclass(one_type, np.floating) for one_type in types):
        if types <= {np.float16}:
            return X_col.astype(np.float16)
        types.discard(np.float16)
        return X_col.astype(np.float32 if types <= {np.float32} else np.float64)

    is_float_conversion = False
    for one_type in types:
        if one_type is str or one_type is int or one_type is bool:
            continue
        if one_type is float:
            is_float_conversion = True
        elif issubclass(one_type, np.generic):
            if one_type is not np.float64 and issubclass(one_type, np.floating):
                is_float_conversion = True
        elif one_type in _disallowed_types:
            _refuse(TypeError, f"X contains the disallowed type {one_type}")
        elif hasattr(one_type, "__iter__") or hasattr(one_type, "__getitem__"):
            _refuse(TypeError, f"X contains the disallowed iterable type {one_type}")
        elif hasattr(one_type, "__contains__"):
            _refuse(TypeError, f"X contains the disallowed set type {one_type}")
        elif not any("__str__" in vars(klass) for klass in one_type.__mro__ if klass is not object):
            _refuse(TypeError, f"X contains the type {one_type} which does not define a __str__ function")

    if is_float_conversion:
        # Narrow floats must print with the digits of their 64-bit value, as numeric columns do.
        X_col = X_col.copy()
        places = np.fromiter(
            (one_type is float or issubclass(one_type, np.floating) for one_type in map(type, X_col)),
            dtype=np.bool_,
            count=len(X_col),
        )
        X_col[places] = X_col[places].astype(np.float64)
    return X_col.astype(np.str_)


def _drop_missing(X_col, nonmissings):
    """Take NaN rows out of a floating column and make an object column uniform.

    An incoming mask is narrowed, never replaced: a row stays present only when it was present
    before and is not NaN, so results still span every row of the data.
    """
    if X_col.dtype.kind == "f":
        nans = np.isnan(X_col)
        if nans.any():
            present = ~nans
            X_col = X_col[present]
            if nonmissings is None:
                nonmissings = present
            else:
                nonmissings = nonmissings.copy()
                nonmissings[nonmissings] = present
    elif X_col.dtype == np.object_:
        X_col = _densify_object_ndarray(X_col)
    return X_col, nonmissings


def _unique_inverse_counts(X_col):
    """Sorted distinct values, the position of each element among them, and their counts."""
    n_rows = len(X_col)
    if n_rows > 16 * _SAMPLE_ROWS:
        sample = X_col[:: n_rows // _SAMPLE_ROWS]
        guess = np.unique(sample)
        # A sample of mostly distinct values means a column of many: go straight to the sort.
        if 8 * len(guess) <= len(sample):
            indexes = np.searchsorted(guess, X_col)
            np.minimum(indexes, len(guess) - 1, out=indexes)
            if np.array_equal(guess[indexes], X_col):
                return guess, indexes, np.bincount(indexes, minlength=len(guess))
    uniques, indexes, counts = np.unique(X_col, return_inverse=True, return_counts=True)
    return uniques, indexes.reshape(-1), counts


def _category_texts(uniques):
    if uniques.dtype.kind == "f":
        uniques = uniques.astype(np.float64, copy=False)
    return uniques.astype(np.str_)


def _process_column_initial(X_col, nonmissings, processing, min_unique_continuous):
    """Type a column seen for the first time and encode it.

    Returns (64-bit floats, None) when the column is continuous, else (64-bit codes,
    categories), the categories in the order that ``processing`` selects.
    """
    X_col, nonmissings = _drop_missing(X_col, nonmissings)
    kind = X_col.dtype.kind
    numeric = kind in "fiu"
    if numeric and min_unique_continuous is not None and min_unique_continuous <= 0:
        # Every numeric column passes a threshold of 0: no distinct values are needed.
        return _spread(X_col.astype(np.float64, copy=False), nonmissings, np.nan), None

    uniques, indexes, counts = _unique_inverse_counts(X_col)
    texts = None
    if numeric:
        # The same numbers the texts of the distinct values read as.
        floats = uniques.astype(np.float64, copy=False)
    else:
        texts = uniques.astype(np.str_)
        try:
            floats = texts.astype(np.float64)
        except ValueError:
            floats = None

    if (
        min_unique_continuous is not None
        and floats is not None
        and min_unique_continuous <= len(np.unique(floats))
    ):
        return _spread(floats[indexes], nonmissings, np.nan), None

    if texts is None:
        texts = _category_texts(uniques)
    if processing == "nominal_prevalence":
        keys = (texts, -counts) if floats is None else (texts, floats, -counts)
        order = np.lexsort(keys)
    elif processing != "nominal_alphabetical" and floats is not None:
        order = np.lexsort((texts, floats))
    else:
        order = np.argsort(texts, kind="stable")

    codes_of_uniques = np.empty(len(order), dtype=np.int64)
    codes_of_uniques[order] = np.arange(1, len(order) + 1, dtype=np.int64)
    categories = dict(zip(texts[order].tolist(), range(1, len(order) + 1)))
    return _spread(codes_of_uniques[indexes], nonmissings, 0), categories


def _encode_categorical_existing(X_col, nonmissings, categories):
    """Encode a column against known categories; values outside them are coded -1 and listed in ``bad``."""
    X_col, nonmissings = _drop_missing(X_col, nonmissings)
    uniques, indexes, _ = _unique_inverse_counts(X_col)
    texts = _category_texts(uniques)
    mapping = np.fromiter(
        (categories.get(text, -1) for text in texts.tolist()), dtype=np.int64, count=len(texts)
    )
    codes = mapping[indexes]
    bad = None
    if (mapping < 0).any():
        unknown = codes < 0
        bad = np.full(len(codes), None, dtype=np.object_)
        bad[unknown] = texts[indexes[unknown]].astype(np.object_)
        bad = _spread(bad, nonmissings, None)
    return _spread(codes, nonmissings, 0), bad


def _encode_pandas_categorical_initial(X_col, pd_categories, is_ordered, processing):
    """Encode pandas categorical codes in the dtype's own category order."""
    printed = f"{processing} type invalid for pandas.CategoricalDtype"
    if isinstance(processing, str):
        if processing == "nominal":
            if is_ordered:
                _refuse(ValueError, "nominal type invalid for ordered pandas.CategoricalDtype")
        elif processing == "ordinal":
            if not is_ordered:
                _refuse(ValueError, "ordinal type invalid for unordered pandas.CategoricalDtype")
        elif processing != "auto":
            _refuse(ValueError, printed)
    elif processing is not None:
        try:
            n_items, n_ordinals, n_continuous = _count_items(processing)
        except TypeError:
            _refuse(ValueError, printed)
        if n_continuous == n_items:
            _refuse(ValueError, "continuous type invalid for pandas.CategoricalDtype")
        if n_ordinals == n_items:
            if is_ordered:
                _refuse(
                    ValueError,
                    "cannot specify ordinal categories for a pandas.CategoricalDtype which already has categories",
                )
            _refuse(ValueError, "ordinal type invalid for unordered pandas.CategoricalDtype")
        _refuse(ValueError, printed)

    categories = dict(zip(pd_categories.tolist(), range(1, len(pd_categories) + 1)))
    return X_col.astype(np.int64, copy=False) + 1, categories


def _encode_pandas_categorical_existing(X_col, pd_categories, categories):
    """Encode pandas categorical codes against known categories."""
    mapping = np.fromiter(
        (categories.get(label, -1) for label in pd_categories.tolist()),
        dtype=np.int64,
        count=len(pd_categories),
    )
    n_known = len(categories)
    codes = X_col.astype(np.int64) + 1
    # The common cases, the known labels in their order (maybe followed by new ones), only
    # shift the dtype codes.
    if len(mapping) <= n_known and np.array_equal(mapping, np.arange(1, len(mapping) + 1)):
        return codes, None
    if len(mapping) > n_known and np.array_equal(mapping[:n_known], np.arange(1, n_known + 1)):
        new_rows = X_col >= n_known
        bad = np.full(len(X_col), None, dtype=np.object_)
        bad[new_rows] = pd_categories[X_col[new_rows]].astype(np.object_)
        codes[new_rows] = -1
        return codes, bad
    codes = np.concatenate(([0], mapping))[codes]
    unknown = codes < 0
    if not unknown.any():
        return codes, None
    bad = np.full(len(X_col), None, dtype=np.object_)
    bad[unknown] = pd_categories[X_col[unknown]].astype(np.object_)
    return codes, bad


def _process_continuous(X_col, nonmissings):
    """Convert a column to 64-bit floats over all rows; values that read as no number go to ``bad``."""
    kind = X_col.dtype.kind
    if kind == "f":
        return _spread(X_col.astype(np.float64, copy=False), nonmissings, np.nan), None
    if kind in "iub":
        return _spread(X_col.astype(np.float64), nonmissings, np.nan), None

    bad = None
    try:
        floats = X_col.astype(np.float64)
    except (TypeError, ValueError):
        floats = np.zeros(len(X_col), dtype=np.float64)
        bad = np.full(len(X_col), None, dtype=np.object_)
        for idx in range(len(X_col)):
            one_item_array = X_col[idx : idx + 1]
            try:
                floats[idx] = one_item_array.astype(np.float64)[0]
            except TypeError:
                # No numeric conversion of its own: the element may still print as a number.
                one_str_array = one_item_array.astype(np.str_)
                try:
                    floats[idx] = one_str_array.astype(np.float64)[0]
                except ValueError:
                    bad[idx] = one_str_array.item()
            except ValueError:
                bad[idx] = one_item_array.item()
        if all(entry is None for entry in bad):
            bad = None
    if bad is not None:
        bad = _spread(bad, nonmissings, None)
    return _spread(floats, nonmissings, np.nan), bad


def _count_items(processing):
    """Count the items of a list request: (all, texts, numbers); TypeError when not iterable."""
    n_items = n_ordinals = n_continuous = 0
    for item in processing:
        n_items += 1
        if isinstance(item, str):
            n_ordinals += 1
        elif isinstance(item, (int, float, np.integer, np.floating)):
            n_continuous += 1
    return n_items, n_ordinals, n_continuous


def _process_ndarray(X_col, nonmissings, categories, processing, min_unique_continuous):
    """Dispatch one one-dimensional column by its feature type request."""
    if isinstance(processing, str):
        if processing == "continuous" or processing in _BINNING_TYPES:
            X_col, bad = _process_continuous(X_col, nonmissings)
            return "continuous", X_col, None, bad
        if processing in ("nominal", "ordinal"):
            if categories is None:
                X_col, categories = _process_column_initial(X_col, nonmissings, None, None)
                return processing, X_col, categories, None
            X_col, bad = _encode_categorical_existing(X_col, nonmissings, categories)
            return processing, X_col, categories, bad
        if processing == "auto":
            return _process_auto(X_col, nonmissings, min_unique_continuous)
        if processing in ("nominal_prevalence", "nominal_alphabetical"):
            X_col, categories = _process_column_initial(X_col, nonmissings, processing, None)
            return "nominal", X_col, categories, None
        if processing == "ignore":
            X_col, categories = _process_column_initial(X_col, nonmissings, None, None)
            mapping = np.empty(len(categories) + 1, dtype=np.object_)
            mapping[0] = None
            mapping[1:] = list(categories)
            return "ignore", None, None, mapping[X_col]
        return _refuse(ValueError, f"{processing} type invalid")
    if processing is None:
        return _process_auto(X_col, nonmissings, min_unique_continuous)
    if isinstance(processing, int):
        return _process_auto(X_col, nonmissings, processing)

    try:
        items = list(processing)
        n_items, n_ordinals, n_continuous = _count_items(items)
    except TypeError:
        _refuse(TypeError, f"{processing} type invalid")
    if n_continuous == n_items:
        X_col, bad = _process_continuous(X_col, nonmissings)
        return "continuous", X_col, None, bad
    if n_ordinals == n_items:
        categories = {str(item): position for position, item in enumerate(items, 1)}
        X_col, bad = _encode_categorical_existing(X_col, nonmissings, categories)
        return "ordinal", X_col, categories, bad
    return _refuse(TypeError, f"{processing} type invalid")


def _process_auto(X_col, nonmissings, min_unique_continuous):
    X_col, categories = _process_column_initial(X_col, nonmissings, None, min_unique_continuous)
    return ("continuous" if categories is None else "nominal"), X_col, categories, None


def _reshape_1D_if_possible(col):
    """Return ``col`` as a one-dimensional array when at most one of its axes exceeds 1."""
    if col.ndim == 1:
        return col
    if col.ndim == 0:
        return np.empty(0, dtype=col.dtype)
    if sum(extent > 1 for extent in col.shape) >= 2:
        _refuse(ValueError, f"Cannot reshape to 1D. Original shape was {col.shape}")
    return col.reshape(-1)


def _process_numpy_column(X_col, categories, feature_type, min_unique_continuous):
    """Drop masked entries (and None and NaN of object columns), then dispatch the column."""
    nonmissings = None
    if isinstance(X_col, np.ma.MaskedArray):
        mask = X_col.mask
        if mask is np.ma.nomask:
            X_col = X_col.data
        else:
            X_col = X_col.compressed()
            if len(X_col) != mask.size:
                nonmissings = ~mask.reshape(-1)
    if X_col.dtype == np.object_:
        present = _present_mask(X_col)
        if not present.all():
            X_col = X_col[present]
            if nonmissings is None:
                nonmissings = present
            else:
                nonmissings[nonmissings] = present
    return _process_ndarray(X_col, nonmissings, categories, feature_type, min_unique_continuous)


def _process_pandas_column(X_col, categories, feature_type, min_unique_continuous):
    """Clean one data-frame column, by its dtype."""
    dtype = X_col.dtype
    if isinstance(dtype, np.dtype):
        scalar = dtype.type
        if issubclass(scalar, (np.floating, np.integer)) or scalar is np.bool_:
            return _process_ndarray(X_col.to_numpy(), None, categories, feature_type, min_unique_continuous)
        if scalar is np.object_:
            values, nonmissings = _present_values(X_col, None)
            return _process_ndarray(values, nonmissings, categories, feature_type, min_unique_continuous)
    elif isinstance(dtype, pd.CategoricalDtype):
        pd_categories = np.asarray(dtype.categories.astype(str), dtype=np.str_)
        codes = X_col.cat.codes.to_numpy()
        if _is_ignore(feature_type):
            labels = np.empty(len(pd_categories) + 1, dtype=np.object_)
            labels[0] = None
            labels[1:] = pd_categories.tolist()
            return "ignore", None, None, labels[codes.astype(np.intp) + 1]
        if categories is None:
            X_col, categories = _encode_pandas_categorical_initial(
                codes, pd_categories, dtype.ordered, feature_type
            )
            bad = None
        else:
            X_col, bad = _encode_pandas_categorical_existing(codes, pd_categories, categories)
        return ("ordinal" if dtype.ordered else "nominal"), X_col, categories, bad
    elif is_str_dtype(dtype):
        # pandas 3's default dtype of text, as the objects pandas 2 keeps text in; the "string"
        # dtype stays refused on both majors.
        values, nonmissings = _present_values(X_col, np.object_)
        return _process_ndarray(values, nonmissings, categories, feature_type, min_unique_continuous)
    elif issubclass(dtype.type, np.integer) or dtype.type is np.bool_:
        values, nonmissings = _present_values(X_col, dtype.type)
        return _process_ndarray(values, nonmissings, categories, feature_type, min_unique_continuous)
    elif is_str_dtype(dtype):
        # pandas 3 reads texts as its str dtype: such a column holds what an object column of
        # texts holds on pandas 2, and is cleaned as one.
        values, nonmissings = _present_values(X_col, np.object_)
        return _process_ndarray(values, nonmissings, categories, feature_type, min_unique_continuous)
    return _refuse(TypeError, f"{type(dtype)} not supported")


def _present_values(X_col, scalar):
    """The present values of a Series as a NumPy array, with the mask of present rows or None."""
    present = X_col.notna().to_numpy()
    if present.all():
        return X_col.to_numpy(dtype=scalar), None
    return X_col[present].to_numpy(dtype=scalar), present


def _process_scipy_column(X_col, categories, feature_type, min_unique_continuous):
    """Clean one column (or row) of a sparse matrix."""
    values = X_col.toarray().reshape(-1)
    nonmissings = None
    if values.dtype == np.object_:
        present = _present_mask(values)
        if not present.all():
            values = values[present]
            nonmissings = present
    return _process_ndarray(values, nonmissings, categories, feature_type, min_unique_continuous)


def _process_dict_column(X_col, categories, feature_type, min_unique_continuous):
    """Clean the value a mapping holds for one feature."""
    if isinstance(X_col, np.ndarray):
        values = X_col
    elif _is_series(X_col):
        return _process_pandas_column(X_col, categories, feature_type, min_unique_continuous)
    elif _is_dataframe(X_col):
        if X_col.shape[1] == 1:
            return _process_pandas_column(X_col.iloc[:, 0], categories, feature_type, min_unique_continuous)
        values = _flatten_2d(X_col.shape, lambda: X_col.to_numpy(dtype=np.object_).reshape(-1))
    elif _is_sparse(X_col):
        if X_col.shape[0] == 1 or X_col.shape[1] == 1:
            return _process_scipy_column(X_col, categories, feature_type, min_unique_continuous)
        values = _flatten_2d(X_col.shape, lambda: np.empty(0, dtype=np.object_))
    elif isinstance(X_col, (list, tuple)):
        values = np.array(X_col, dtype=np.object_)
    elif isinstance(X_col, str):
        values = _single_item(X_col)
    else:
        try:
            values = np.array(list(X_col), dtype=np.object_)
        except TypeError:
            values = _single_item(X_col)
    values = _reshape_1D_if_possible(values)
    return _process_numpy_column(values, categories, feature_type, min_unique_continuous)


def _positional_map(n_cols, feature_names_in, feature_types):
    """Column position of every feature when ``X`` leaves the ignored features out, else None."""
    if n_cols == len(feature_names_in):
        return None
    if feature_types is None:
        feature_types = [None] * len(feature_names_in)
    keep_cols = np.fromiter(
        (not _is_ignore(feature_type) for feature_type in feature_types),
        dtype=np.bool_,
        count=len(feature_types),
    )
    if n_cols != keep_cols.sum():
        _refuse(ValueError, f"The model has {len(feature_types)} features, but X has {n_cols} columns")
    # Ignored features have no column: -1 marks them.
    col_map = np.full(len(feature_types), -1, dtype=np.int64)
    col_map[keep_cols] = np.arange(n_cols, dtype=np.int64)
    return col_map


def _frame_names(X, feature_names_in, feature_types):
    """Map feature names to column positions of a data frame: by label where possible, else by position."""
    labels = [str(label) for label in X.columns]
    n_cols = len(labels)
    names_dict = {label: idx for idx, label in enumerate(labels)}
    if len(names_dict) < n_cols:
        # Labels that print alike cannot be told apart by name.
        occurrences = Counter(labels)
        names_dict = {label: idx for label, idx in names_dict.items() if occurrences[label] == 1}
    if feature_types is None:
        feature_types = [None] * len(feature_names_in)
    needed = [name for name, kind in zip(feature_names_in, feature_types) if not _is_ignore(kind)]
    if all(name in names_dict for name in needed):
        return names_dict
    if n_cols == len(feature_names_in):
        return {name: idx for idx, name in enumerate(feature_names_in)}
    kept = [name for name, kind in zip(feature_names_in, feature_types) if not _is_ignore(kind)]
    names_dict = {name: idx for idx, name in enumerate(kept)}
    if len(names_dict) != n_cols:
        _refuse(ValueError, f"The model has {len(feature_types)} features, but X has {n_cols} columns")
    return names_dict


def unify_columns(X, requests, feature_names_in, feature_types=None, min_unique_continuous=0, go_fast=False):
    """Yield the cleaned column of each requested feature, in request order.

    Nothing is examined until the first item is asked for.

    Parameters
    ----------
    X : ndarray, DataFrame, sparse matrix or dict
        The feature matrix as :func:`preclean_X` returns it.
    requests : iterable of (int, dict or None)
        Feature index and the categories known for it (None: type the column afresh).
    feature_names_in : list of str
        The settled feature names, ignored features included.
    feature_types : list or None
        One type request per feature.
    min_unique_continuous : int or None
        Distinct numbers from which an untyped column counts as continuous.
    go_fast : bool
        Accepted for compatibility; changes nothing.

    Yields
    ------
    tuple
        (feature type, column over all rows or None, categories or None, bad or None).
    """
    if isinstance(X, np.ndarray):
        if np.issubdtype(X.dtype, np.complexfloating):
            _refuse(TypeError, "Complex data not supported")
        if np.issubdtype(X.dtype, np.void):
            _refuse(TypeError, "np.void data not supported")
        yield from _positional_walk(X, lambda col_idx: X[:, col_idx], _process_numpy_column,
                                    requests, feature_names_in, feature_types, min_unique_continuous)
    elif _is_dataframe(X):
        names_dict = _frame_names(X, feature_names_in, feature_types)
        for feature_idx, categories in requests:
            col_idx = names_dict[feature_names_in[feature_idx]]
            feature_type = None if feature_types is None else feature_types[feature_idx]
            yield _process_pandas_column(X.iloc[:, col_idx], categories, feature_type, min_unique_continuous)
    elif _is_sparse(X):
        if X.format not in ("csr", "csc", "lil", "dok"):
            X = X.tocsc()
        yield from _positional_walk(X, lambda col_idx: X[:, [col_idx]], _process_scipy_column,
                                    requests, feature_names_in, feature_types, min_unique_continuous)
    elif _is_series(X):
        _refuse(ValueError, "X as pandas.Series is unsupported")
    elif isinstance(X, dict):
        for feature_idx, categories in requests:
            feature_type = None if feature_types is None else feature_types[feature_idx]
            yield _process_dict_column(X[feature_names_in[feature_idx]], categories, feature_type,
                                       min_unique_continuous)
    else:
        _refuse(ValueError, "internal error")


def _positional_walk(X, column, process, requests, feature_names_in, feature_types, min_unique_continuous):
    col_map = _positional_map(X.shape[1], feature_names_in, feature_types)
    for feature_idx, categories in requests:
        feature_type = None if feature_types is None else feature_types[feature_idx]
        if col_map is None:
            col_idx = feature_idx
        else:
            col_idx = col_map[feature_idx]
            if col_idx < 0:
                # An ignored feature that X leaves out: there is no column to read.
                yield "ignore", None, None, None
                continue
        yield process(column(col_idx), categories, feature_type, min_unique_continuous)


def _count_ignored(feature_types):
    if feature_types is None:
        return 0
    return sum(1 for feature_type in feature_types if _is_ignore(feature_type))


def _determine_min_cols(feature_names=None, feature_types=None):
    """The least number of columns ``X`` must carry, or None when nothing is known."""
    if feature_types is None:
        return None if feature_names is None else len(feature_names)
    n_required = len(feature_types) - _count_ignored(feature_types)
    if feature_names is None or len(feature_names) in (len(feature_types), n_required):
        return n_required
    return _refuse(
        ValueError,
        f"feature_names has length {len(feature_names)} which does not match the length of "
        f"feature_types {len(feature_types)}",
    )


def unify_feature_names(X, feature_names_given=None, feature_types_given=None):
    """Settle one name per feature against the columns of a pre-cleaned ``X``.

    Ignored features without a name get "feature_" and a four-digit number not taken by another
    name.

    Returns
    -------
    list of str
        One name per feature, ignored features included.
    """
    if isinstance(X, np.ndarray) or _is_sparse(X):
        X_names, n_cols = None, X.shape[1]
    elif _is_dataframe(X):
        X_names = [str(label) for label in X.columns]
        n_cols = len(X_names)
    elif _is_series(X):
        X_names, n_cols = None, 1
    elif isinstance(X, dict):
        X_names = sorted(str(key) for key in X)
        n_cols = len(X_names)
    else:
        return _refuse(ValueError, "internal error")

    n_ignored = _count_ignored(feature_types_given)
    if feature_names_given is None:
        if feature_types_given is not None:
            if len(feature_types_given) not in (n_cols, n_cols + n_ignored):
                _refuse(
                    ValueError,
                    f"There are {len(feature_types_given)} feature_types, but X has {n_cols} columns",
                )
            n_cols = len(feature_types_given)
        feature_names_in = X_names
        if X_names is None:
            # Unnamed columns: every feature gets a generated name below.
            feature_names_in = []
            feature_types_given = ["ignore"] * n_cols
    else:
        n_final = len(feature_names_given)
        if feature_types_given is not None:
            n_final = len(feature_types_given)
            if n_final not in (len(feature_names_given), len(feature_names_given) + n_ignored):
                _refuse(
                    ValueError,
                    f"There are {n_final} feature_types and {len(feature_names_given)} feature_names "
                    "which is a mismatch",
                )
        feature_names_in = [str(name) for name in feature_names_given]
        by_position = X_names is None
        if not by_position:
            names_used = feature_names_in
            if feature_types_given is not None and len(feature_types_given) == len(feature_names_in):
                names_used = [
                    name for name, kind in zip(feature_names_in, feature_types_given) if not _is_ignore(kind)
                ]
            X_names_unique = {name for name, count in Counter(X_names).items() if count == 1}
            by_position = any(name not in X_names_unique for name in names_used)
        if by_position and n_final not in (n_cols, n_cols + n_ignored):
            _refuse(ValueError, f"There are {n_final} features, but X has {n_cols} columns")

    if feature_types_given is not None:
        if len(feature_types_given) == len(feature_names_in):
            used = [name for name, kind in zip(feature_names_in, feature_types_given) if not _is_ignore(kind)]
            if len(feature_names_in) - n_ignored != len(set(used)):
                _refuse(ValueError, "cannot have duplicate feature names")
            return feature_names_in
        feature_names_in = _generate_ignored_names(feature_names_in, feature_types_given)

    if len(set(feature_names_in)) != len(feature_names_in):
        _refuse(ValueError, "cannot have duplicate feature names")
    return feature_names_in


def _generate_ignored_names(feature_names_in, feature_types):
    names_set = set(feature_names_in)
    names = iter(feature_names_in)
    feature_idx = 0
    result = []
    for feature_type in feature_types:
        if _is_ignore(feature_type):
            name = f"feature_{feature_idx:04}"
            feature_idx += 1
            while name in names_set:
                name = f"feature_{feature_idx:04}"
                feature_idx += 1
            result.append(name)
        else:
            result.append(next(names))
    return result


def _check_count(n_samples, count, sample_source):
    if n_samples is not None and n_samples != count:
        _refuse(ValueError, f"{sample_source} has {n_samples} samples, but X has {count}")


def _reshape_X(X, min_cols, n_samples, sample_source):
    """Make an array that lacks two dimensions two-dimensional."""
    if X.ndim == 0 or X.shape[0] == 0:
        return np.empty((0, 0), dtype=X.dtype)
    if X.ndim != 1:
        _refuse(ValueError, f"X must have 2 dimensions, but has {X.ndim}")
    n_values = X.shape[0]
    if n_samples is not None:
        if n_samples == 1:
            return X.reshape((1, n_values))
        _check_count(n_samples, n_values, sample_source)
        return X.reshape((n_values, 1))
    if min_cols is None or min_cols == 1:
        return X.reshape((n_values, 1))
    if min_cols <= n_values:
        return X.reshape((1, n_values))
    return _refuse(ValueError, "X is 1 dimensional")


def _finish_array(X, min_cols, n_samples, sample_source):
    if X.ndim != 2:
        X = _reshape_X(X, min_cols, n_samples, sample_source)
    _check_count(n_samples, X.shape[0], sample_source)
    return X, X.shape[0]


def _normalize_row(sample):
    """The one-dimensional form of one row of a list ``X``.

    None when the row stays as it is; ``_END_OF_ROWS`` for a text or a scalar, which ends the walk.
    """
    if isinstance(sample, (list, tuple)):
        return None
    if isinstance(sample, np.ma.MaskedArray):
        return _reshape_1D_if_possible(sample.astype(np.object_, copy=False).filled(np.nan))
    if isinstance(sample, np.ndarray):
        return None if sample.ndim == 1 else _reshape_1D_if_possible(sample)
    if _is_series(sample):
        return sample.to_numpy(dtype=np.object_)
    if _is_dataframe(sample):
        return _flatten_2d(sample.shape, lambda: sample.to_numpy(dtype=np.object_).reshape(-1))
    if _is_sparse(sample):
        return _flatten_2d(sample.shape, lambda: sample.toarray().reshape(-1))
    if callable(getattr(sample, "__array__", None)):
        return _reshape_1D_if_possible(sample.__array__())
    if isinstance(sample, str):
        return _END_OF_ROWS
    try:
        return list(sample)
    except TypeError:
        return _END_OF_ROWS


def _normalize_rows(X, owned):
    """Bring every row of a list ``X`` to a list, tuple or one-dimensional array.

    The caller's list is never written: it is copied before the first row is replaced. A text or
    a scalar row ends the walk (the rows are then single values).
    """
    for idx in range(len(X)):
        row = _normalize_row(X[idx])
        if row is _END_OF_ROWS:
            break
        if row is None:
            continue
        if not owned:
            X = list(X)
            owned = True
        X[idx] = row
    return X


def preclean_X(X, feature_names, feature_types, n_samples=None, sample_source="y"):
    """Bring ``X`` to an accepted form and count its samples.

    Parameters
    ----------
    X : array-like, DataFrame, Series, sparse matrix, dict or iterable of rows
    feature_names, feature_types : sequence or None
    n_samples : int or None
        The expected sample count; a different one is refused.
    sample_source : str
        Where the expected count comes from; begins the count-mismatch message.

    Returns
    -------
    tuple
        (X as a two-dimensional array, DataFrame, Series, sparse matrix or dict, sample count).
    """
    min_cols = _determine_min_cols(feature_names, feature_types)
    if isinstance(X, np.ndarray):
        return _finish_array(X, min_cols, n_samples, sample_source)
    if _is_dataframe(X):
        _check_count(n_samples, X.shape[0], sample_source)
        return X, X.shape[0]
    if _is_series(X):
        if min_cols is not None and min_cols != 1:
            _refuse(ValueError, "X cannot be a pandas.Series unless there is only 1 feature")
        _check_count(n_samples, X.shape[0], sample_source)
        return X, X.shape[0]
    if _is_sparse(X):
        _check_count(n_samples, X.shape[0], sample_source)
        return X, X.shape[0]
    if isinstance(X, dict):
        count = 0
        if X:
            first = next(iter(X.values()))
            if not (isinstance(first, np.ndarray) and first.ndim == 0):
                count = len(first)
        _check_count(n_samples, count, sample_source)
        return X, count

    owned = False
    if isinstance(X, (list, tuple)):
        pass
    elif callable(getattr(X, "__array__", None)):
        return _finish_array(X.__array__(), min_cols, n_samples, sample_source)
    elif X is None:
        _refuse(TypeError, "X cannot be None")
    elif isinstance(X, str):
        _refuse(TypeError, "X cannot be a str type")
    else:
        try:
            X = list(X)
        except TypeError:
            _refuse(TypeError, "X must be an iterable")
        owned = True

    X = np.array(_normalize_rows(X, owned), dtype=np.object_)
    return _finish_array(X, min_cols, n_samples, sample_source)
