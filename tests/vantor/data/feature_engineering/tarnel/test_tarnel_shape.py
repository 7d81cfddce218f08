"""Context distances and memberships, triplet and quadruplet products, grade ratios."""

from itertools import combinations

import numpy as np
import pytest
from scipy.spatial.distance import mahalanobis
from scipy.stats import kurtosis, skew

from vantor.data.feature_engineering.tarnel.rotation import RotorWhitening
from vantor.data.feature_engineering.tarnel.shape import (
    ContextShape,
    GradeRatioShape,
    MultiGradeShape,
    QuadrupletShape,
    TripletShape,
)


@pytest.fixture(scope="module")
def classes():
    rng = np.random.default_rng(0)
    X = np.vstack([rng.normal(size=(30, 3)), rng.normal(loc=2.0, size=(30, 3)) * [1, 2, 0.5]])
    return X.astype(np.float32), np.r_[np.zeros(30), np.ones(30)]


def test_multigrade_distances_per_class(classes):
    X, y = classes
    shape = MultiGradeShape(grades=[4, 2, 3, 2]).fit(X, y)
    assert shape.task_ == "classification" and list(shape.context_labels_) == [0.0, 1.0]
    out = shape.transform(X[:4])
    assert out.shape == (4, 6)
    assert shape.get_feature_names() == [
        "mahal_ctx0.0", "skew_ctx0.0", "kurt_ctx0.0", "mahal_ctx1.0", "skew_ctx1.0", "kurt_ctx1.0",
    ]  # fmt: skip
    rows = X[y == 1.0]
    mean = rows.mean(axis=0)
    inverse = np.linalg.inv(np.cov(rows, rowvar=False) + 1e-8 * np.eye(3))
    np.testing.assert_allclose(out[:, 3], [mahalanobis(x, mean, inverse) for x in X[:4]], rtol=1e-6)
    stretch = 1 + np.abs(kurtosis(rows, axis=0))
    np.testing.assert_allclose(out[:, 5], np.linalg.norm((X[:4] - mean) * stretch, axis=1), rtol=1e-5)
    np.testing.assert_allclose(shape.contexts_[0.0]["skewness"], skew(X[y == 0], axis=0), rtol=1e-5)
    assert MultiGradeShape().fit(X, y.astype(int)).get_feature_names() == ["mahal_ctx0", "mahal_ctx1"]


def test_multigrade_bins_empty_contexts_and_refit():
    X = np.arange(6.0).reshape(3, 2)
    shape = MultiGradeShape().fit(X, [0.5, 10.5, 20.5])
    np.testing.assert_allclose(shape.bin_edges_, [0.5, 4.5, 8.5, 12.5, 16.5, 20.5])
    assert shape.task_ == "regression" and shape.context_labels_ == [0, 1, 2, 3, 4]
    assert np.array_equal(shape.transform(X), np.full((3, 5), 1e6))
    assert shape.get_feature_names() == [f"mahal_ctx{i}" for i in range(5)]
    y = np.linspace(0, 1, 50)
    X = np.random.default_rng(1).normal(size=(50, 2))
    shape.fit(X, y)
    assert shape.context_labels_ == [0, 1, 2, 3, 4] and len(shape.contexts_) == 5
    assert shape.fit(X[:3], y[:3] * 0.3 + 0.1).contexts_ == {}  # a refit keeps no older record


def test_multigrade_rejects_unknown_grades_and_reports_no_columns(classes):
    X, y = classes
    with pytest.raises(ValueError, match="grades must be drawn from 2, 3 and 4"):
        MultiGradeShape(grades=[2, 5]).fit(X, y)
    with pytest.raises(ValueError, match="no output column"):
        MultiGradeShape(grades=[]).fit(X, y).transform(X)
    one = MultiGradeShape().fit(X[:, :1], y)
    rows = X[y == 0, 0]
    np.testing.assert_allclose(one.transform(X[:2, :1])[:, 0], np.abs(X[:2, 0] - rows.mean()) / rows.std(ddof=1), rtol=1e-5)


def test_context_shape_memberships(classes):
    X, y = classes
    soft = ContextShape(grades=[2, 3]).fit(X, y)
    out = soft.transform(X)
    assert out.shape == (60, 4)
    np.testing.assert_allclose(out[:, :2].sum(axis=1), 1.0)
    assert soft.get_feature_names() == ["soft_mahal_ctx0.0", "soft_mahal_ctx1.0", "soft_skew_ctx0.0", "soft_skew_ctx1.0"]
    distances = soft.shape_.transform(X)
    z = np.exp(-distances[:, [0, 2]])
    np.testing.assert_allclose(out[:, :2], z / z.sum(axis=1, keepdims=True), rtol=1e-6)


def test_context_shape_softmax_on_known_distances(monkeypatch, classes):
    X, y = classes
    soft = ContextShape().fit(X, y)
    monkeypatch.setattr(soft.shape_, "transform", lambda X: np.array([[1.0, 2.0], [1e6, 1e6]]))
    np.testing.assert_allclose(soft.transform(X), [[0.731059, 0.268941], [0.5, 0.5]], rtol=1e-5)
    soft.set_params(temperature=0.01)
    assert soft.transform(X)[0, 0] == pytest.approx(1.0)
    assert ContextShape(grades=[]).get_feature_names() == []


def test_triplets_and_quadruplets():
    X = np.random.default_rng(2).normal(size=(40, 5)) * [1, 1, 1, 1, 10]
    triplets = TripletShape().fit(X)
    assert triplets.triplet_indices_ == list(combinations(range(5), 3))
    assert triplets.get_feature_names()[-1] == "x2*x3*x4"
    assert triplets.get_feature_names(list("abcde"))[0] == "a*b*c"
    x = X.astype(np.float32)
    assert np.array_equal(triplets.transform(X)[:, 0], x[:, 0] * x[:, 1] * x[:, 2])
    quads = QuadrupletShape(max_quadruplets=2).fit(X)
    assert all(4 in combo for combo in quads.quad_indices_)
    assert quads.transform(X).shape == (40, 2) and quads.get_feature_names()[0].count("*") == 3
    assert QuadrupletShape().fit(X[:, :3]).transform(X[:, :3]).shape == (40, 0)
    np.random.seed(42)
    drawn = np.random.choice(10, 4, replace=False)
    assert TripletShape(4, "random").fit(X).triplet_indices_ == [list(combinations(range(5), 3))[p] for p in drawn]
    with pytest.raises(ValueError, match="selection must be one of"):
        TripletShape(selection="largest").fit(X)
    with pytest.raises(ValueError, match="max_quadruplets must be None or a non-negative integer"):
        QuadrupletShape(max_quadruplets=-2).fit(X)


@pytest.mark.parametrize("d, scale, kept", [(2, 0.0, 0), (7, 1.0, 35), (8, 1.12, 50), (10, 2.4, 50)])
def test_grade_ratio_triples(d, scale, kept):
    X = np.random.default_rng(d).normal(size=(60, d))
    ratio = GradeRatioShape().fit(X)
    assert ratio.scale_ == pytest.approx(scale) and ratio.triplet_indices_.shape == (kept, 3)
    assert ratio.triplet_indices_.dtype == np.int32
    again = GradeRatioShape().fit(X * 3 + 1)
    assert np.array_equal(ratio.triplet_indices_, again.triplet_indices_)
    out = ratio.transform(X)
    assert out.shape == (60, 1) and out.dtype == np.float32
    if d == 2:
        assert np.all(out == 0.0)


def test_grade_ratio_value_on_three_columns():
    X = np.random.default_rng(3).normal(size=(50, 3))
    ratio = GradeRatioShape().fit(X)
    a, b, c = RotorWhitening().fit(X.astype(np.float32)).transform(X[:5]).T
    expected = np.abs(a * b * c) / (np.abs(a * b) + np.abs(a * c) + np.abs(b * c) + 1e-8)
    np.testing.assert_allclose(ratio.transform(X[:5])[:, 0], expected, rtol=1e-6)
    assert ratio.transform(X.mean(axis=0, keepdims=True).astype(np.float32))[0, 0] == pytest.approx(0.0, abs=1e-6)
    assert ratio.get_feature_names(["a"]) == ["grade_ratio"]
    with pytest.raises(ZeroDivisionError, match="max_triplets is 0"):
        GradeRatioShape(max_triplets=0).fit(X)
