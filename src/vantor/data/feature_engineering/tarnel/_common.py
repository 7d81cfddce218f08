"""Helpers shared by the transformers of the library: input conversion, the choice of column
combinations, the target-kind test and the quantile contexts of a target."""

import operator
from itertools import chain, combinations
from math import comb

import numpy as np

from vantor import _native
from vantor.utils.threads import thread_count

SELECTIONS = ("all", "random", "variance")


def as_float32(X):
    """X as a NumPy array of 32-bit floats (the caller's array is never written to)."""
    return np.asarray(X, dtype=np.float32)


def combination_array(d, k):
    """Every k-subset of the positions 0 .. d-1 in lexicographic order, as an int64 (N, k) array."""
    count = comb(d, k) if d >= k else 0
    flat = np.fromiter(chain.from_iterable(combinations(range(d), k)), dtype=np.int64, count=count * k)
    return flat.reshape(count, k)


def check_cap(cap, name):
    """A cap on kept combinations: None or a non-negative integer."""
    if cap is None:
        return None
    cap = operator.index(cap)
    if cap < 0:
        raise ValueError(f"{name} must be None or a non-negative integer, got {cap}")
    return cap


def check_selection(selection, name="selection"):
    if selection not in SELECTIONS:
        raise ValueError(f"{name} must be one of 'all', 'random', 'variance', got {selection!r}")


def random_positions(total, cap, seed):
    """`cap` distinct positions of 0 .. total-1 in draw order, from a generator of the call's own."""
    return np.random.RandomState(seed).choice(total, cap, replace=False)


def product_variances(X, candidates):
    """Population variance of the float32 product column of every candidate combination."""
    if len(candidates) == 0:
        return np.empty(0, dtype=np.float32)
    return _native.product_variances(np.ascontiguousarray(X, dtype=np.float32), np.ascontiguousarray(candidates),
                                     n_threads=thread_count())


def largest_variance_positions(variances, cap):
    """Positions of the `cap` largest variances in ascending order of variance (NaN ranks highest)."""
    if cap == 0:
        return np.empty(0, dtype=np.intp)
    return np.argsort(variances)[-cap:]


def choose_combinations(X, k, cap, selection, seed=42):
    """Column combinations of size k kept by a cap and a selection mode ("all", "random", "variance").

    Returns the kept combinations as a list of tuples in output order, and the product variances
    of every candidate in enumeration order when they were ranked (else None).
    """
    candidates = combination_array(X.shape[1], k)
    total = len(candidates)
    variances = None
    if cap is None or selection == "all" or cap >= total:
        chosen = candidates
    elif selection == "random":
        chosen = candidates[random_positions(total, cap, seed)]
    else:
        variances = product_variances(X, candidates)
        chosen = candidates[largest_variance_positions(variances, cap)]
    return [tuple(int(i) for i in row) for row in chosen], variances


def products(X, combos):
    """float32 (n, len(combos)) array whose column t is the product of the columns of combos[t]."""
    X = np.asfortranarray(X)
    out = np.zeros((X.shape[0], len(combos)), dtype=np.float32, order="F")
    for t, combo in enumerate(combos):
        column = out[:, t]
        np.multiply(X[:, combo[0]], X[:, combo[1]], out=column)
        for c in combo[2:]:
            np.multiply(column, X[:, c], out=column)
    return out


def product_names(n_features, combos, input_features=None):
    """Names of product columns: the input names of each combination joined by "*" (x0, x1, ...
    when no names are given)."""
    if input_features is None:
        input_features = [f"x{i}" for i in range(n_features)]
    return ["*".join(str(input_features[i]) for i in combo) for combo in combos]


def is_classification(y):
    """True when y holds at most 20 distinct values and each one is a whole number."""
    values = np.unique(y)
    if len(values) > 20:
        return False
    return bool(np.all(values.astype(int) == values))


def quantile_edges(y, n_bins):
    """Sorted distinct percentiles of y at n_bins + 1 evenly spaced levels from 0 to 100."""
    return np.unique(np.percentile(y, np.linspace(0, 100, n_bins + 1)))


def bin_of(values, edges):
    """Bin number of each value: how many interior edges are less than or equal to it."""
    return np.searchsorted(edges[1:-1], values, side="right")
