"""The leaf-share, rarity and leaf-walk kernels against the per-tree loops they replace."""

import numpy as np
import pytest
from sklearn.ensemble import ExtraTreesClassifier, RandomForestClassifier, RandomForestRegressor

from kernel_paths import result_without
from vantor import _native
from vantor.testsuite.utils.amif._leaf_tables import forest_leaves, forest_nodes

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


@pytest.mark.parametrize("threads", [1, 3])
def test_shares_and_rarity_are_the_same_on_every_path(threads, tmp_path):
    # Trees of 20 to 32 nodes: with AVX-512 their counts and costs lie in tables 32 apart and the
    # ids are checked as they are used (two blocks of rows, a partial group of trees and rows left
    # over from the groups of eight); the other paths check each block first. The counts and the
    # sums are the same, added in the same order.
    rng = np.random.default_rng(7)
    counts = rng.integers(20, 33, size=19)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    leaves = np.column_stack([rng.integers(0, c, 1003) for c in counts]).astype(np.int64)
    code = ("shares = _native.leaf_shares(args[0][::2], args[1])\n"  # some leaves unreached: the eps cost
            f"result = np.concatenate([shares, _native.leaf_rarity(args[0], args[1], shares, 1e-12, {threads})])")
    scope = {"_native": _native, "np": np, "args": [leaves, offsets]}
    exec(code, scope)
    assert scope["result"].tobytes() == result_without("avx512f", code, [leaves, offsets], tmp_path).tobytes()


@pytest.mark.parametrize("rows", [65535, 65536, 140001])
def test_shares_count_past_sixteen_bits(rows):
    # Small trees' counts are kept 16 bits wide between additions to the full counts: a leaf that
    # every row reaches (tree 2), one no row does, and the rest at random, around and past the
    # 65,535 rows a 16-bit count holds.
    rng = np.random.default_rng(rows)
    trees, nodes = 11, 60
    leaves = rng.integers(0, nodes - 1, size=(rows, trees)).astype(np.int64)
    leaves[:, 2] = nodes - 1
    offsets = np.arange(0, (trees + 1) * nodes, nodes, dtype=np.int64)
    expected = np.bincount((leaves + offsets[:-1]).ravel(), minlength=trees * nodes) / rows
    assert _native.leaf_shares(leaves, offsets).tobytes() == expected.tobytes()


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


_ALTERNATING = np.concatenate([[0], np.cumsum(4 + np.arange(13) % 2)])


@pytest.mark.parametrize("leaves, offsets, message", [
    (np.array([[3]]), np.array([0, 3]), "leaf 3 outside the 3 nodes of tree 0"),
    (np.array([[-1]]), np.array([0, 3]), "leaf -1"),
    (np.array([[0, 0]]), np.array([0, 3]), r"offsets must have shape \(3,\)"),
    (np.array([0, 0]), np.array([0, 3]), r"leaves must have shape \(n, trees\)"),
    (_with_leaf(np.zeros((250, 100)), (200, 3), 5), np.arange(0, 505, 5), "leaf 5 outside the 5 nodes of tree 3"),
    # 13 trees of 4 and 5 nodes in turn: the check's eight ids at a time wrap around the rows
    # (each id against its own tree's count), and the last ids are left over
    (_with_leaf(np.zeros((123, 13)), (61, 10), 4), _ALTERNATING, "leaf 4 outside the 4 nodes of tree 10"),
    (_with_leaf(np.zeros((123, 13)), (122, 12), 4), _ALTERNATING, "leaf 4 outside the 4 nodes of tree 12"),
])
def test_kernels_reject_leaves_outside_their_tree(leaves, offsets, message):
    leaves, offsets = leaves.astype(np.int64), offsets.astype(np.int64)
    with pytest.raises(ValueError, match=message):
        _native.leaf_shares(leaves, offsets)
    with pytest.raises(ValueError, match=message):
        _native.leaf_rarity(leaves, offsets, np.zeros(offsets[-1]), EPS, 1)
    held = np.ones((leaves.shape[-1], leaves.shape[0]), np.uint8)
    with pytest.raises(ValueError, match=message):
        _native.out_of_bag_votes(leaves, held, np.zeros((offsets[-1], 2)), offsets, 1)


def _missing_rows(n, seed=4):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    X[rng.random(X.shape) < 0.2] = np.nan
    return X, (np.nan_to_num(X[:, 0]) + rng.normal(size=n) > 0).astype(int)


# Forests as the scorers grow them: deep trees over missing values (the adversarial forest's),
# depth-limited extra trees (CARF's), integer rows the forest makes float32, trees of one leaf.
@pytest.mark.parametrize("make, rows", [
    (lambda X, y: RandomForestClassifier(n_estimators=6, min_samples_leaf=2, random_state=0).fit(X, y), None),
    (lambda X, y: ExtraTreesClassifier(n_estimators=5, max_depth=6, random_state=0).fit(np.nan_to_num(X), y),
     lambda X: np.nan_to_num(X)),
    (lambda X, y: RandomForestClassifier(n_estimators=4, random_state=0).fit(np.round(np.nan_to_num(X) * 4), y),
     lambda X: np.round(np.nan_to_num(X) * 4).astype(np.int64)),
    (lambda X, y: RandomForestRegressor(n_estimators=3, random_state=0).fit(np.nan_to_num(X), np.ones(len(X))),
     lambda X: np.nan_to_num(X)),
])
def test_forest_leaves_are_the_forests_own(make, rows, monkeypatch):
    X, y = _missing_rows(2101)  # rows beyond one block of the walk and a partial group of eight
    forest = make(X, y)
    X = X if rows is None else rows(X)
    expected = forest.apply(X)
    for threads in ("1", "3"):
        monkeypatch.setenv("VANTOR_NUM_THREADS", threads)
        assert np.array_equal(forest_leaves(forest, X), expected)
    X32 = np.ascontiguousarray(X, dtype=np.float32)
    for threads in (1, 3):
        assert np.array_equal(_native.forest_leaves(X32, *forest_nodes(forest.estimators_), threads), expected)


def test_known_leaves_stand_for_the_same_rows_only():
    X, y = _missing_rows(300)
    forest = RandomForestClassifier(n_estimators=4, random_state=0).fit(X, y)
    marked = np.full((len(X), 4), -7, dtype=np.int64)  # not leaves: shows when they are taken
    assert forest_leaves(forest, X, (X, marked)) is marked
    assert forest_leaves(forest, X * (1 + 1e-12), (X, marked)) is marked  # the same float32 rows
    changed = X.copy()
    changed[5, 1] = 50.0
    for rows in (changed, X[:-1]):
        assert np.array_equal(forest_leaves(forest, rows, (X, marked)), forest.apply(rows))


def test_leaf_walk_checks_node_arrays():
    nodes = (np.array([1, -1], np.int64), np.array([5, -1], np.int64), np.array([0, -2], np.int64), np.zeros(2),
             np.zeros(2, np.uint8), np.array([0], np.int64))
    with pytest.raises(ValueError, match="child outside 0..1"):
        _native.forest_leaves(np.zeros((2, 1), np.float32), *nodes)
