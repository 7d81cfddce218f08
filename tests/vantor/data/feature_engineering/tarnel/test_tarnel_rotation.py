"""Rotor whitening and the rotation learned from an oblivious tree's splits."""

import numpy as np
import pytest
from scipy.spatial.distance import mahalanobis
from sklearn.decomposition import PCA

from vantor.data.feature_engineering.tarnel import rotation
from vantor.data.feature_engineering.tarnel.rotation import RotorWhitening, TreeRotor


@pytest.fixture(scope="module")
def X():
    rng = np.random.default_rng(0)
    return (rng.normal(size=(80, 4)) @ rng.normal(size=(4, 4)) + [1, -2, 3, 0]).astype(np.float32)


def test_whitening_equals_pca_whitening_up_to_signs(X):
    white = RotorWhitening(regularization=0).fit(X)
    ours, peer = white.transform(X), PCA(whiten=True).fit(X.astype(np.float64)).transform(X)
    assert ours.dtype == np.float64
    np.testing.assert_allclose(ours * np.sign(ours[0] * peer[0]), peer, atol=1e-8)
    np.testing.assert_allclose(np.cov(ours, rowvar=False), np.eye(4), atol=1e-9)
    assert white.get_rotation_matrix() is white.components_


def test_distance_is_the_regularised_mahalanobis_distance(X):
    white = RotorWhitening(regularization=0.5).fit(X)
    inverse = np.linalg.inv(np.cov(X, rowvar=False) + 0.5 * np.eye(4))
    mean = X.mean(axis=0, dtype=np.float64)
    expected = [mahalanobis(row, mean, inverse) for row in X[:5]]
    np.testing.assert_allclose(white.distance(X[:5]), expected, rtol=1e-9)
    np.testing.assert_allclose(white.inverse_transform(white.transform(X)), X, atol=1e-9)


def test_constant_column_one_row_and_fallback(X, monkeypatch):
    flat = X.copy()
    flat[:, 2] = 5.0
    white = RotorWhitening().fit(flat)
    assert white.scale_[-1] == pytest.approx(1e4)
    one = RotorWhitening().fit([[3.0]])
    assert one.scale_[0] == pytest.approx(1e4) and one.transform([[3.0]]) == [[0.0]]

    def broken(*args, **kwargs):
        raise np.linalg.LinAlgError("SVD did not converge")

    monkeypatch.setattr(np.linalg, "svd", broken)
    fallback = RotorWhitening().fit(X)
    np.testing.assert_allclose(fallback.transform(X), X - X.mean(axis=0, dtype=np.float64))
    assert np.array_equal(fallback.get_rotation_matrix(), np.eye(4))


def test_whitening_rejects_bad_shapes_and_keeps_the_earlier_fit(X):
    white = RotorWhitening().fit(X)
    mean = white.mean_
    with pytest.raises(ValueError, match="at least as many rows as columns, got 3 rows and 4 columns"):
        white.fit(X[:3])
    with pytest.raises(ValueError):
        white.fit(X[:, 0])
    assert white.mean_ is mean


def test_rotation_from_weights():
    rotor = TreeRotor()
    rotor.n_features_ = 2
    theta = np.radians(30.0)
    W = np.array([[np.cos(theta), np.sin(theta)], [-np.sin(theta), np.cos(theta)]])
    rotor._extract_rotation_from_weights(W)
    np.testing.assert_allclose(rotor.get_rotation_matrix(), W.T, atol=1e-12)
    assert rotor.get_rotation_angle() == pytest.approx(30.0)
    # Splits on distinct columns: a negative row keeps its sign as target, so nothing rotates;
    # an all-zero row targets column 0, and rows beyond the column count take no part.
    rotor.n_features_ = 3
    rotor._extract_rotation_from_weights([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0]])
    np.testing.assert_allclose(rotor.rotation_matrix_, np.eye(3), atol=1e-12)
    rotor._extract_rotation_from_weights([[0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [5.0, 5.0, 5.0]])
    np.testing.assert_allclose(rotor.rotation_matrix_, np.eye(3), atol=1e-12)
    assert rotor.rotation_angle_ == pytest.approx(0.0, abs=1e-9)


def test_device_is_resolved_at_construction(monkeypatch):
    assert TreeRotor(device="cpu").device == "cpu"
    monkeypatch.setattr(rotation, "_HAS_TORCH", False)
    assert TreeRotor().device == "cpu" and TreeRotor(device="").device == "cpu"


def test_real_tree_rotor_fit(X):
    y = (X[:, 0] > X[:, 0].mean()).astype(int)
    rotor = TreeRotor(depth=2, n_trees=3).fit(X, y)
    R = rotor.rotation_matrix_
    assert rotor.n_features_ == 4 and R.shape == (4, 4)
    np.testing.assert_allclose(R @ R.T, np.eye(4), atol=1e-10)
    np.testing.assert_allclose(rotor.transform(X), X.astype(np.float64) @ R)
    assert np.array_equal(rotor.fit_transform(X, y), rotor.transform(X))
