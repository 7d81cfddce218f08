"""Choice of column combinations and the compiled product-variance kernel behind it."""

from itertools import combinations

import numpy as np
import pytest

from vantor import _native
from vantor.data.feature_engineering.tarnel import _common

pytestmark = pytest.mark.compiled_kernels


def _numpy_product_variances(X, combos):
    out = []
    for combo in combos:
        column = X[:, combo[0]] * X[:, combo[1]]
        for c in combo[2:]:
            column = column * X[:, c]
        out.append(np.var(column.astype(np.float64)))
    return np.array(out, dtype=np.float32)


@pytest.mark.parametrize("k", [2, 3, 4])
def test_product_variances_match_numpy(k):
    rng = np.random.default_rng(k)
    X = (rng.normal(size=(500, 7)) * rng.uniform(0.1, 10, size=7) + 3).astype(np.float32)
    combos = _common.combination_array(7, k)
    got = _native.product_variances(X, combos)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, _numpy_product_variances(X, combos), rtol=1e-6)
    # The ranking picks the same combinations as NumPy's own float32 variances.
    numpy_float32 = np.array([np.var(np.prod(X[:, list(c)], axis=1)) for c in combos])
    assert set(np.argsort(got)[-10:]) == set(np.argsort(numpy_float32)[-10:])


def test_product_variances_edge_inputs():
    X = np.array([[1.0, 5.0, np.nan], [1.0, 6.0, 2.0], [1.0, 7.0, 3.0]], dtype=np.float32)
    got = _native.product_variances(X, np.array([[0, 1], [0, 2], [0, 0]]))
    np.testing.assert_allclose(got[0], np.var([5.0, 6.0, 7.0]), rtol=1e-7)
    assert np.isnan(got[1]) and got[2] == 0.0
    assert np.isnan(_native.product_variances(np.zeros((0, 2), np.float32), np.array([[0, 1]])))[0]
    with pytest.raises(ValueError, match="outside 0 .. 3 - 1"):
        _native.product_variances(X, np.array([[0, 3]]))
    with pytest.raises(ValueError, match=r"\(combinations, k\) with k in 2, 3, 4"):
        _native.product_variances(X, np.array([[0, 1, 2, 0, 1]]))


def test_random_choice_equals_the_seeded_global_draw_and_leaves_the_global_generator():
    X = np.random.default_rng(0).normal(size=(20, 8)).astype(np.float32)
    np.random.seed(7)
    before = np.random.get_state()[1].copy()
    kept, _ = _common.choose_combinations(X, 3, 12, "random")
    assert np.array_equal(np.random.get_state()[1], before)
    np.random.seed(42)
    drawn = np.random.choice(56, 12, replace=False)
    assert kept == [list(combinations(range(8), 3))[p] for p in drawn]


def test_variance_choice_orders_ascending_and_ranks_nan_highest():
    rng = np.random.default_rng(1)
    X = (rng.normal(size=(200, 5)) * np.arange(1, 6)).astype(np.float32)
    kept, variances = _common.choose_combinations(X, 2, 3, "variance")
    assert kept == [(2, 3), (2, 4), (3, 4)]  # variances about 144, 225, 400
    assert variances.shape == (10,)
    X[0, 0] = np.nan
    kept, _ = _common.choose_combinations(X, 2, 5, "variance")
    assert set(kept[-4:]) == {(0, 1), (0, 2), (0, 3), (0, 4)}


@pytest.mark.parametrize("selection", ["random", "variance", "all"])
def test_a_cap_of_zero_keeps_nothing(selection):
    X = np.ones((4, 4), dtype=np.float32)
    kept, _ = _common.choose_combinations(X, 3, 0, selection)
    assert kept == ([] if selection != "all" else [(0, 1, 2), (0, 1, 3), (0, 2, 3), (1, 2, 3)])


def test_caps_and_selections_are_checked():
    assert _common.check_cap(None, "cap") is None and _common.check_cap(np.int64(3), "cap") == 3
    with pytest.raises(ValueError, match="cap must be None or a non-negative integer, got -1"):
        _common.check_cap(-1, "cap")
    with pytest.raises(TypeError):
        _common.check_cap(2.5, "cap")
    with pytest.raises(ValueError, match="one of 'all', 'random', 'variance', got 'best'"):
        _common.check_selection("best")
