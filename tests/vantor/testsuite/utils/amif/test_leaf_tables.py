"""The leaf-share and rarity kernels against the per-tree loop they replace."""

import numpy as np
import pytest

from vantor import _native

pytestmark = pytest.mark.compiled_kernels

EPS = 1e-12


def _shares_reference(leaves, node_counts):
    tables = {}
    for b in range(leaves.shape[1]):
        ids, counts = np.unique(leaves[:, b], return_counts=True)
        tables[b] = dict(zip(ids.tolist(), (counts / counts.sum()).tolist()))
    return tables


def _rarity_reference(leaves, tables):
    scores = np.zeros(leaves.shape[0])
    for b in range(leaves.shape[1]):
        table = tables.get(b, {})
        ids, inv = np.unique(leaves[:, b], return_inverse=True)
        vals = np.array([-np.log(max(table.get(int(u), EPS), EPS)) for u in ids])
        scores += vals[inv]
    return scores / max(leaves.shape[1], 1)


def _dense(tables, offsets):
    shares = np.zeros(offsets[-1])
    for b, table in tables.items():
        for leaf, share in table.items():
            shares[offsets[b] + leaf] = share
    return shares


# The last case spans several blocks of rows, groups of trees and a partial group, with rows
# left over from the groups of eight rows summed together.
@pytest.mark.parametrize("n_fit, n_score, trees, nodes",
                         [(200, 50, 7, 31), (1, 3, 1, 1), (30, 30, 4, 200), (300, 251, 101, 40)])
def test_shares_and_rarity_match_the_loop(n_fit, n_score, trees, nodes):
    rng = np.random.default_rng(n_fit)
    counts = rng.integers(1, nodes + 1, size=trees)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    fit = np.column_stack([rng.integers(0, c, n_fit) for c in counts]).astype(np.int64)
    scored = np.column_stack([rng.integers(0, c, n_score) for c in counts]).astype(np.int64)

    tables = _shares_reference(fit, counts)
    shares = _native.leaf_shares(fit, offsets)
    assert np.array_equal(shares, _dense(tables, offsets))

    expected = _rarity_reference(scored, tables)  # leaves no fit row reached take the 1e-12 share
    for threads in (1, 3):
        got = _native.leaf_rarity(scored, offsets, shares, EPS, threads)
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)


def test_rarity_of_unreached_and_missing_tables():
    offsets = np.array([0, 3, 6], dtype=np.int64)
    shares = np.array([0.0, 0.25, 0.75, 0.0, 0.0, 0.0])  # tree 1 has no table at all
    leaves = np.array([[0, 1], [2, 2]], dtype=np.int64)
    got = _native.leaf_rarity(leaves, offsets, shares, EPS, 1)
    np.testing.assert_allclose(got, [-np.log(EPS), (-np.log(0.75) - np.log(EPS)) / 2], atol=1e-12)
    assert -np.log(EPS) == pytest.approx(27.631021115928547, abs=1e-12)


def _with_leaf(leaves, at, leaf):
    leaves[at] = leaf
    return leaves


@pytest.mark.parametrize("leaves, offsets, message", [
    (np.array([[3]]), np.array([0, 3]), "leaf 3 outside the 3 nodes of tree 0"),
    (np.array([[-1]]), np.array([0, 3]), "leaf -1"),
    (np.array([[0, 0]]), np.array([0, 3]), r"offsets must have shape \(3,\)"),
    (np.array([0, 0]), np.array([0, 3]), r"leaves must have shape \(n, trees\)"),
    (_with_leaf(np.zeros((250, 100)), (200, 3), 5), np.arange(0, 505, 5), "leaf 5 outside the 5 nodes of tree 3"),
])
def test_kernels_reject_leaves_outside_their_tree(leaves, offsets, message):
    leaves, offsets = leaves.astype(np.int64), offsets.astype(np.int64)
    with pytest.raises(ValueError, match=message):
        _native.leaf_shares(leaves, offsets)
    with pytest.raises(ValueError, match=message):
        _native.leaf_rarity(leaves, offsets, np.zeros(offsets[-1]), EPS, 1)
