"""Pairwise products: plain, symmetric, chosen and wedge-weighted."""

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import PolynomialFeatures

from vantor.data.feature_engineering.tarnel.bivector import (
    BivectorFeatures,
    SelectiveBivector,
    SymmetricBivector,
    WedgeBivector,
)


@pytest.fixture(scope="module")
def X4():
    return np.random.default_rng(0).normal(size=(50, 4)) * [1, 2, 3, 4]


def test_bivector_products_equal_polynomial_interactions(X4):
    X3 = X4[:, :3].astype(np.float32)
    bv = BivectorFeatures().fit(pd.DataFrame(X3))
    out = bv.transform(X3)
    expected = PolynomialFeatures(2, interaction_only=True, include_bias=False).fit_transform(X3)[:, 3:]
    assert out.dtype == np.float32 and np.array_equal(out, expected)
    assert bv.get_feature_names(["a", "b", "c"]) == ["a*b", "a*c", "b*c"]
    assert bv.get_feature_names() == ["x0*x1", "x0*x2", "x1*x2"]
    assert bv.get_pair_indices() is bv.pair_indices_


def test_bivector_selection_rules(X4):
    variance = BivectorFeatures(max_features=2, selection="variance").fit(X4)
    assert variance.pair_indices_ == [(1, 3), (2, 3)]
    assert len(variance.pair_variances_) == 6
    every = BivectorFeatures(max_features=2, selection="all").fit(X4)
    assert len(every.pair_indices_) == 6 and every.pair_variances_ is None
    np.random.seed(42)
    drawn = np.random.choice(6, 3, replace=False)
    assert BivectorFeatures(max_features=3, selection="random").fit(X4).pair_indices_ == [
        [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)][p] for p in drawn
    ]
    assert BivectorFeatures(max_features=0, selection="variance").fit(X4).transform(X4).shape == (50, 0)


@pytest.mark.parametrize(
    "params, error",
    [({"selection": "best"}, ValueError), ({"max_features": -1, "selection": "variance"}, ValueError)],
)
def test_bivector_rejects_bad_parameters(X4, params, error):
    with pytest.raises(error):
        BivectorFeatures(**params).fit(X4)


def test_bivector_one_column_and_unfitted_use():
    one = BivectorFeatures().fit(np.ones((3, 1)))
    assert one.transform(np.ones((3, 1))).shape == (3, 0) and one.get_feature_names() == []
    with pytest.raises(TypeError):
        BivectorFeatures().transform(np.ones((3, 2)))


def test_symmetric_bivector_blocks(X4):
    X3 = X4[:, :3]
    out = SymmetricBivector(include_linear=True).fit(X3).transform(X3)
    x = X3.astype(np.float32)
    expected = np.column_stack([x, x[:, 0] * x[:, 1], x[:, 0] * x[:, 2], x[:, 1] * x[:, 2], x**2])
    assert out.dtype == np.float32 and np.array_equal(out, expected)
    assert SymmetricBivector().fit(X3[:, :1]).transform(X3[:, :1]).shape == (50, 1)


def test_selective_bivector_pairs(X4):
    x = X4.astype(np.float32)
    assert np.array_equal(SelectiveBivector([(0, 2)]).transform(X4), x[:, [0]] * x[:, [2]])
    sb = SelectiveBivector().fit(X4[:, :3])
    assert sb.pairs == [(0, 1), (0, 2), (1, 2)]
    assert sb.fit(X4).pairs == [(0, 1), (0, 2), (1, 2)]  # an explicit list survives a refit
    assert np.array_equal(sb.set_pairs([(3, 3), (-1, 0)]).transform(X4), np.column_stack([x[:, 3] ** 2, x[:, 3] * x[:, 0]]))
    with pytest.raises(ValueError, match="Must set pairs before transform"):
        SelectiveBivector().transform(X4)


def test_wedge_weights_are_the_sine_of_the_column_angle():
    a = np.array([1.0, 2.0, 3.0, 4.0])
    b = np.array([2.0, -1.0, 4.0, -3.0])  # orthogonal to a
    X = np.column_stack([a, a, 3 * a, b, np.zeros(4)])
    wb = WedgeBivector().fit(X)
    weights = dict(zip(wb.pair_indices_, wb.sin_weights_))
    assert weights[(0, 1)] == 0.0 and weights[(0, 4)] == 0.0
    assert weights[(0, 2)] < 1e-3
    assert weights[(0, 3)] == pytest.approx(1.0, abs=1e-6)
    out = wb.transform(X)
    assert out.dtype == np.float32
    np.testing.assert_allclose(out[:, wb.pair_indices_.index((0, 3))], a * b, rtol=1e-6)
    assert wb.get_feature_names(["p", "q"])[:2] == ["wedge_f0^f1", "wedge_f0^f2"]


def test_wedge_selection_and_caps(X4):
    first = WedgeBivector(max_features=3, selection="anything").fit(X4)
    again = WedgeBivector(max_features=3, selection="random").fit(X4 + 1)
    assert first.pair_indices_ == again.pair_indices_
    assert WedgeBivector(max_features=1).fit(X4).pair_indices_ == [(2, 3)]
    empty = WedgeBivector(max_features=0).fit(X4)
    assert empty.transform(X4).shape == (50, 0) and len(empty.sin_weights_) == 0
