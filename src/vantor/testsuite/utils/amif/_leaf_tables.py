"""Leaf tables of a fitted forest, the rarity scores they give, and the leaves rows reach."""

import numpy as np
from scipy import sparse

from vantor import _native
from vantor.utils.threads import forest_read_threads, thread_count

# Share given to a leaf that no fit row reached: it scores -ln(1e-12) = 27.631021115928547.
EPS = 1e-12


def node_offsets(forest):
    """Where each tree's nodes start among all the trees' nodes, and their total last."""
    counts = [est.tree_.node_count for est in forest.estimators_]
    return np.concatenate([[0], np.cumsum(counts, dtype=np.int64)]).astype(np.int64)


def forest_nodes(trees):
    """The node arrays of ``trees`` joined as the compiled walks take them: (children_left,
    children_right, feature, threshold, missing_go_to_left, roots), children and roots as node
    numbers among all the trees' nodes, -1 at a leaf."""
    counts = [est.tree_.node_count for est in trees]
    offsets = np.cumsum([0] + counts, dtype=np.int64)
    shift = np.repeat(offsets[:-1], counts)

    def joined(name, dtype):
        return np.ascontiguousarray(np.concatenate([getattr(est.tree_, name) for est in trees]), dtype=dtype)

    def children(name):
        child = joined(name, np.int64)
        np.add(child, shift, out=child, where=child != -1)
        return child

    return (children("children_left"), children("children_right"), joined("feature", np.int64),
            joined("threshold", np.float64), joined("missing_go_to_left", np.uint8),
            np.ascontiguousarray(offsets[:-1]))


def forest_leaves(forest, X, known=None):
    """The leaf of every row of ``X`` in every tree of ``forest``, an (n, trees) int64 matrix equal
    to ``forest.apply(X)``.

    The rows are checked and made float32 by the forest itself, as its ``apply`` does; the compiled
    walk then splits them among the threads their work is worth, each row walked by one thread,
    where the forest's own threads each take whole trees and spend most of a small tree's walk
    taking turns at the interpreter (8,000 rows of 30 trees took as long on two threads as on one).

    ``known``, (rows, their leaves in this forest) found before, is returned as it is, unwalked,
    when ``X`` holds those rows as the forest reads them (the same float32 values, which take the
    same branches): a scorer scoring the rows it was fitted on.
    """
    trees = forest.estimators_
    X = forest._validate_X_predict(X)
    if sparse.issparse(X) or not trees:
        return np.ascontiguousarray(forest.apply(X), dtype=np.int64)
    X = np.ascontiguousarray(X, dtype=np.float32)
    if known is not None and known[0].shape == X.shape and np.array_equal(
            np.asarray(known[0], dtype=np.float32), X, equal_nan=True):
        return known[1]
    threads = forest_read_threads(X.shape[0], len(trees), max(est.tree_.max_depth for est in trees))
    return _native.forest_leaves(X, *forest_nodes(trees), n_threads=threads)


def fill_leaf_tables(tables, forest, X, known=None):
    """Refill ``tables`` in place: tree position -> {leaf id: share of the rows of ``X``}
    (``known`` as `forest_leaves` takes it)."""
    offsets = node_offsets(forest)
    shares = _native.leaf_shares(forest_leaves(forest, X, known), offsets)
    tables.clear()
    for b in range(len(forest.estimators_)):
        block = shares[offsets[b]:offsets[b + 1]]
        ids = np.flatnonzero(block)
        tables[b] = dict(zip(ids.tolist(), block[ids].tolist()))


def leaf_rarity_scores(forest, tables, X, known=None):
    """Mean over the trees of -ln(max(share of the row's leaf, 1e-12)) for every row of ``X``
    (``known`` as `forest_leaves` takes it)."""
    n_trees = len(forest.estimators_)
    if n_trees == 0:
        return np.zeros(np.asarray(X).shape[0])
    offsets = node_offsets(forest)
    shares = np.zeros(int(offsets[-1]))
    for b in range(n_trees):
        table = tables.get(b, {})
        if table:
            shares[offsets[b] + np.fromiter(table.keys(), dtype=np.int64, count=len(table))] = np.fromiter(
                table.values(), dtype=float, count=len(table))
    return _native.leaf_rarity(forest_leaves(forest, X, known), offsets, shares, EPS, thread_count())
