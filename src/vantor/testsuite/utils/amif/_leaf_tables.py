"""Leaf tables of a fitted forest and the rarity scores they give."""

import numpy as np

from vantor import _native
from vantor.utils.threads import thread_count

# Share given to a leaf that no fit row reached: it scores -ln(1e-12) = 27.631021115928547.
EPS = 1e-12


def _offsets(forest):
    counts = [est.tree_.node_count for est in forest.estimators_]
    return np.concatenate([[0], np.cumsum(counts, dtype=np.int64)]).astype(np.int64)


def _leaves(forest, X):
    return np.ascontiguousarray(forest.apply(X), dtype=np.int64)


def fill_leaf_tables(tables, forest, X):
    """Refill ``tables`` in place: tree position -> {leaf id: share of the rows of ``X``}."""
    offsets = _offsets(forest)
    shares = _native.leaf_shares(_leaves(forest, X), offsets)
    tables.clear()
    for b in range(len(forest.estimators_)):
        block = shares[offsets[b]:offsets[b + 1]]
        ids = np.flatnonzero(block)
        tables[b] = dict(zip(ids.tolist(), block[ids].tolist()))


def leaf_rarity_scores(forest, tables, X):
    """Mean over the trees of -ln(max(share of the row's leaf, 1e-12)) for every row of ``X``."""
    n_trees = len(forest.estimators_)
    if n_trees == 0:
        return np.zeros(np.asarray(X).shape[0])
    offsets = _offsets(forest)
    shares = np.zeros(int(offsets[-1]))
    for b in range(n_trees):
        table = tables.get(b, {})
        if table:
            shares[offsets[b] + np.fromiter(table.keys(), dtype=np.int64, count=len(table))] = np.fromiter(
                table.values(), dtype=float, count=len(table))
    return _native.leaf_rarity(_leaves(forest, X), offsets, shares, EPS, thread_count())
