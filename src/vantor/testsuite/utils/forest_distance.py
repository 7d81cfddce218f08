"""Distances between rows as the leaves of a fitted forest see them."""

import numpy as np

from vantor import _native
from vantor.utils.threads import thread_count


def _leaf_matrix(leaves, name):
    arr = np.asarray(leaves)
    if arr.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array of leaf ids (rows, trees), got shape {arr.shape}")
    if not np.issubdtype(arr.dtype, np.integer):
        rounded = arr.astype(np.int64)
        if not np.array_equal(rounded, arr):
            raise ValueError(f"{name} must hold integer leaf ids")
        arr = rounded
    return np.ascontiguousarray(arr, dtype=np.int64)


def leaf_hamming_distances(leaves, reference_leaves):
    """Share of the trees in which two rows end in different leaves.

    Parameters
    ----------
    leaves : array of shape (n, n_trees)
        Leaf ids of n rows, as a forest's ``apply`` returns them.
    reference_leaves : array of shape (m, n_trees)
        Leaf ids of the reference rows in the same trees.

    Returns
    -------
    ndarray of shape (n, m)
        Entry (i, j) is the Hamming distance of row i of ``leaves`` to row j of
        ``reference_leaves``: 0 when they share every leaf, 1 when they share none.
    """
    L = _leaf_matrix(leaves, "leaves")
    R = _leaf_matrix(reference_leaves, "reference_leaves")
    if R.shape[1] != L.shape[1]:
        raise ValueError(
            f"reference_leaves must have {L.shape[1]} columns (one per tree) as leaves has, "
            f"got shape {R.shape}"
        )
    return _native.leaf_hamming(L, R, thread_count())
