import itertools

import numpy as np
import pytest
from kernel_paths import result_without

from vantor import _native
from vantor.testsuite.interpret.fanova.tree_constant.utils import (
    convergence_check, purify_once, purify_repeated, search_nodes)
from vantor.utils.toolkit_warnings import VantorWarning


def _slice_means(mat, weights, k):
    """Reference: the slice loop, one weighted mean per position of the other axes."""
    moved = np.moveaxis(mat, k, -1)
    w = np.moveaxis(weights, k, -1)
    out = np.empty(moved.shape[:-1])
    for p in itertools.product(*[range(n) for n in moved.shape[:-1]]):
        sw = w[p].sum()
        out[p] = (w[p] * moved[p]).sum() / sw if sw > 0 else moved[p].mean()
    return out


def _reference_pass(mat, weights):
    mat = mat.copy()
    marginals = []
    for k in range(mat.ndim):
        m = _slice_means(mat, weights, k)
        marginals.append(m)
        mat = mat - np.expand_dims(m, k)
    return marginals, mat


def _rebuild(marginals, table):
    total = table.copy()
    for k, m in enumerate(marginals):
        total = total + np.expand_dims(m, k)
    return total


def test_two_by_two_table_is_purified_in_one_pass():
    mat = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert convergence_check(mat) == pytest.approx(3.5)
    marginals, table = purify_repeated(mat)
    np.testing.assert_allclose(marginals[0], [2.0, 3.0])
    np.testing.assert_allclose(marginals[1], [-1.0, 1.0])
    np.testing.assert_allclose(table, 0.0, atol=1e-15)
    np.testing.assert_allclose(_rebuild(marginals, table), mat)
    assert mat[0, 0] == 1.0  # the caller's table is left as it was


def test_one_axis_and_zero_weight_slices():
    marginals, table = purify_repeated(np.array([1.0, 2.0, 6.0]))
    assert marginals[0].shape == () and float(marginals[0]) == pytest.approx(3.0)
    np.testing.assert_allclose(table, [-2.0, -1.0, 3.0])
    # A slice whose weights add up to 0 is centred on its plain mean.
    mat = np.array([[1.0, 3.0], [5.0, 9.0]])
    weights = np.array([[0.0, 0.0], [1.0, 3.0]])
    marginals, table = purify_once(mat.copy(), [], weights)
    np.testing.assert_allclose(marginals[0], [5.0, 9.0])
    np.testing.assert_allclose(marginals[1], [-5.0, 0.0])  # row 0 weighs nothing: plain mean


def test_pure_table_runs_no_pass_and_marginals_accumulate():
    mat = np.array([[1.0, -1.0], [-1.0, 1.0]])
    marginals, table = purify_repeated(mat, tolerance=1e-5)
    assert table is not mat and np.array_equal(table, mat)
    assert all(not m.any() for m in marginals)
    given = [np.ones(2), np.zeros(2)]
    out, _ = purify_once(np.array([[1.0, 2.0], [3.0, 4.0]]), given)
    assert out is given
    np.testing.assert_allclose(given[0], [3.0, 4.0])


def test_pass_loop_is_capped_with_a_warning():
    mat = np.array([[1.0, 2.0], [3.0, 4.0]])
    # Tolerance 0 can never be met: the loop stops after its cap, total intact.
    with pytest.warns(VantorWarning, match="slice mean"):
        marginals, table = purify_repeated(mat, tolerance=0.0)
    np.testing.assert_allclose(_rebuild(marginals, table), mat)


@pytest.mark.parametrize("shape", [(7,), (4, 5), (3, 4, 2), (2, 3, 2, 3), (2, 2, 3, 2, 2)])
def test_purification_kernels_match_the_slice_loop(shape):
    rng = np.random.default_rng(len(shape))
    mat = rng.normal(size=shape) * 10
    weights = rng.uniform(0.0, 2.0, size=shape)
    weights.reshape(-1)[: shape[-1]] = 0.0  # some slices weigh nothing
    expected_max = max(np.abs(_slice_means(mat, weights, k)).max() for k in range(mat.ndim))
    assert abs(convergence_check(mat, weights) - expected_max) < 1e-12
    expected_marg, expected_table = _reference_pass(mat, weights)
    marginals, table = purify_once(mat.copy(), [], weights)
    for got, want in zip(marginals, expected_marg):
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
    np.testing.assert_allclose(table, expected_table, rtol=0, atol=1e-12)


def _ordered_slice_means(mat, weights, k):
    """The slice means with each slice's sums taken position by position along axis k, in order."""
    moved, w = np.moveaxis(mat, k, 0), np.moveaxis(weights, k, 0)
    sw, swx, sx = (np.zeros(moved.shape[1:]) for _ in range(3))
    for j in range(moved.shape[0]):
        sw += w[j]
        swx += w[j] * moved[j]
        sx += moved[j]
    return np.where(sw > 0, swx / np.where(sw > 0, sw, 1.0), sx / moved.shape[0])


@pytest.mark.parametrize("shape", [(9,), (3, 700), (700, 3), (2, 40, 600), (3, 5, 2, 520), (4, 6, 9), (6, 5, 17),
                                   (2, 3, 1031), (2, 2, 7, 13)])
def test_slice_kernels_are_exact_on_tables_wider_than_a_block(shape):
    # Slices are summed side by side in blocks of the inner axes; each must keep its own order of
    # additions, whatever the block and thread split, so the results are exact, not just close.
    rng = np.random.default_rng(sum(shape))
    mat = rng.normal(size=shape) * 10
    weights = rng.uniform(0.0, 2.0, size=shape)
    weights.reshape(-1)[: shape[-1]] = 0.0
    for k in range(mat.ndim):
        means = _ordered_slice_means(mat, weights, k)
        for threads in (1, 3):
            assert _native.slice_mean_max(mat, weights, k, n_threads=threads) == np.abs(means).max()
            table, marginal = mat.copy(), np.ones(means.shape)
            _native.purify_axis(table, weights, marginal, k, n_threads=threads)
            assert np.array_equal(marginal, 1.0 + means)
            assert np.array_equal(table, mat - np.expand_dims(means, k))


def test_kernels_check_shapes():
    table = np.zeros((2, 3))
    with pytest.raises(ValueError, match="densities must have the shape"):
        _native.slice_mean_max(table, np.ones((3, 2)), 0)
    with pytest.raises(ValueError, match="marginal must have the shape"):
        _native.purify_axis(table, np.ones((2, 3)), np.zeros(2), 0)
    with pytest.raises(ValueError, match="one cell more"):
        _native.effect_lookup(np.zeros((1, 1)), np.array([0]), np.array([0.5]), np.array([0, 1]),
                              np.zeros(3), True)


def _reference_lookup(X, fidx, splits, values, right_inclusive, shift32):
    index = []
    for f, s in zip(fidx, splits):
        inner, x = np.asarray(s[1:-1]), X[:, f]
        if shift32:
            inner, x = (inner + 1e-07).astype(np.float32), x.astype(np.float32)
        b = np.searchsorted(inner, x, side="left" if right_inclusive else "right")
        index.append(np.where(np.isnan(x), len(inner), b))
    return values[tuple(index)]


# Few inner boundaries an axis are counted (a dozen in groups of four), up to 64 in two steps of
# eight (a last group full, part-filled, or one boundary long; beside an axis counted one by one),
# more searched.
@pytest.mark.parametrize("widths", [(4,), (4, 4), (4, 4, 4), (4,) * 5, (12, 12), (40,), (40, 40),
                                    (64, 5), (63, 63, 33), (57, 65)])
@pytest.mark.parametrize("right_inclusive,shift32", [(True, False), (False, False), (False, True)])
def test_lookup_kernel_equals_searchsorted(widths, right_inclusive, shift32):
    axes = len(widths)
    rng = np.random.default_rng(axes)
    splits = [np.concatenate([[-np.inf], np.sort(rng.choice(np.linspace(-2, 2, 81), width, replace=False)), [np.inf]])
              for width in widths]
    values = rng.normal(size=tuple(len(s) - 1 for s in splits))
    X = rng.normal(size=(3005, 6))  # rows looked up in eights and the few left one at a time
    fidx = rng.choice(6, axes, replace=False)
    # Values on the boundaries, within a float32 step of them, and missing.
    for a, f in enumerate(fidx):
        X[:100, f] = rng.choice(splits[a][1:-1], 100)
        X[100:200, f] = X[:100, f] + 1e-07 + rng.uniform(-1e-08, 1e-08, 100)
        X[200:250, f] = np.nan
    args = (X, fidx.astype(np.int64), np.concatenate([s[1:-1] for s in splits]),
            np.concatenate([[0], np.cumsum(widths)]).astype(np.int64), values, right_inclusive, shift32)
    got = _native.effect_lookup(*args, n_threads=2)
    one_thread = _native.effect_lookup(*args, n_threads=1)
    expected = _reference_lookup(X, fidx, splits, values, right_inclusive, shift32)
    assert np.array_equal(got, expected) and np.array_equal(got, one_thread)


def test_lookup_of_many_boundaries_is_the_same_without_avx512(tmp_path):
    # Axes of 33 to 64 boundaries are looked up eight rows at a time where the processor has
    # AVX-512 and one row at a time in two steps of eight elsewhere: the same bins to the bit.
    rng = np.random.default_rng(5)
    splits = [np.sort(rng.normal(size=w)) for w in (63, 40, 12)]
    X = rng.normal(size=(20_011, 4))
    X[:50, 1] = rng.choice(splits[1], 50)  # on the boundaries
    X[50:80, 0] = np.nan
    widths = [len(s) for s in splits]
    args = [X, np.array([0, 1, 3], dtype=np.int64), np.concatenate(splits),
            np.concatenate([[0], np.cumsum(widths)]).astype(np.int64), rng.normal(size=tuple(w + 1 for w in widths))]
    statements = ("result = np.stack([_native.effect_lookup(*args, inclusive, shift, n_threads=2) "
                  "for inclusive, shift in ((True, False), (False, False), (False, True))])")
    here = np.stack([_native.effect_lookup(*args, inclusive, shift, n_threads=2)
                     for inclusive, shift in ((True, False), (False, False), (False, True))])
    assert np.array_equal(here, result_without("avx512f", statements, args, tmp_path))


def _tree(feature, threshold, left, right, value):
    return {"feature": np.array(feature), "threshold": np.array(threshold, dtype=float),
            "children_left": np.array(left), "children_right": np.array(right),
            "value": np.array(value, dtype=float).reshape(-1, 1, 1)}


def test_walk_narrows_bounds_and_keeps_siblings_apart():
    # Root splits f0 at 5; its left child splits f0 at 2, its right child splits f1 at 1.
    tree = _tree([0, 0, -2, -2, 1, -2, -2], [5, 2, -2, -2, 1, -2, -2], [1, 2, -1, -1, 5, -1, -1],
                 [4, 3, -1, -1, 6, -1, -1], [0, 0, 1, 2, 0, 3, 4])
    rule = {}
    records = list(search_nodes(tree, 0, rule, 0.5))
    assert rule == {}
    assert [r["values"] for r in records] == [0.5, 1.0, 1.5, 2.0]
    # Without "missing_left" a missing value takes the right child at every split.
    assert records[0]["splits"] == {"f0": {"upper": 2.0, "lower": -np.inf, "missing": False}}
    assert records[1]["splits"] == {"f0": {"upper": 5.0, "lower": 2.0, "missing": False}}
    assert records[2]["splits"] == {"f0": {"lower": 5.0, "upper": np.inf, "missing": True},
                                    "f1": {"upper": 1.0, "lower": -np.inf, "missing": False}}
    assert records[3]["splits"]["f1"] == {"lower": 1.0, "upper": np.inf, "missing": True}
    # Missing values sent left at the root and right below it: only the leaf (f0 in (2, 5]) holds them.
    tree["missing_left"] = np.array([1, 0, 0, 0, 1, 0, 0], dtype=bool)
    held = [r["splits"]["f0"]["missing"] for r in search_nodes(tree, 0, {}, 0.5)]
    assert held == [False, True, False, False]
    assert list(search_nodes(_tree([-2], [-2], [-1], [-1], [3.0]), 0, {}, 0.25)) == [{"splits": {}, "values": 0.75}]
