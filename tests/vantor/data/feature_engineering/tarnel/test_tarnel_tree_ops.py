"""Forest proximity, its Nyström map, the spectral embedding and the leaf-centroid stretch."""

import numpy as np
import pytest
import scipy.linalg
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from vantor import _native
from vantor.data.feature_engineering.tarnel.tree_ops import (
    DirectRSTransformer,
    RFProximityTransformer,
    SpectralProximityTransformer,
    _build_proximity,
    _is_classification,
)

pytestmark = pytest.mark.compiled_kernels


def _numpy_proximity(a, b, chunk=200):
    K = np.zeros((len(a), len(b)), dtype=np.float32)
    for start in range(0, len(a), chunk):
        block = a[start : start + chunk]
        K[start : start + chunk] = (block[:, None, :] == b[None, :, :]).mean(axis=2).astype(np.float32)
    return K


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 4)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] ** 2 > 0.5).astype(float)
    return X, y


@pytest.fixture(scope="module")
def leaves(data):
    X, y = data
    forest = RandomForestRegressor(n_estimators=7, max_depth=4, random_state=0).fit(X, X[:, 0] + X[:, 2])
    return forest.apply(X), forest.apply(X[:31] + 0.3)


@pytest.mark.parametrize(
    "y, expected",
    [
        (np.arange(20), True),
        (np.arange(21), False),
        (np.array([0.0, 1.0, 1.0]), True),
        (np.array([0.0, 0.5]), False),
        (np.array([True, False]), True),
        (np.array([-3, 7, 7]), True),
    ],
)
def test_is_classification(y, expected):
    assert _is_classification(y) is expected


def test_proximity_kernel_equals_the_numpy_definition_bit_for_bit(leaves):
    train, other = leaves
    for a, b in [(train, train), (other, train), (train, other)]:
        reference = _numpy_proximity(a, b)
        for chunk in (1, 7, 200, 1000):
            got = _build_proximity(a, b, chunk=chunk)
            assert got.dtype == np.float32 and np.array_equal(got, reference)
    # The triangle-only count of the self case gives what the full count gives.
    assert np.array_equal(_native.forest_proximity(train, train, symmetric=False), _build_proximity(train, train))
    K = _build_proximity(train, train)
    assert np.array_equal(K, K.T) and np.all(np.diag(K) == 1.0)
    # Identifiers spread far apart (and negative) are looked up by search instead of by table.
    wide = train * 1_000_003 - 2**40
    assert np.array_equal(_build_proximity(wide[:50], wide), K[:50])


def test_proximity_checks_its_input(leaves):
    train, _ = leaves
    with pytest.raises(ValueError, match=r"b_leaves must have shape \(rows, trees of a_leaves\)"):
        _build_proximity(train, train[:, :3])
    with pytest.raises(ValueError, match="chunk must be at least 1"):
        _build_proximity(train, train, chunk=0)
    assert _build_proximity(train[:0], train).shape == (0, len(train))


def test_rf_proximity_map_reproduces_the_landmark_kernel(data):
    X, y = data
    rf = RFProximityTransformer(n_estimators=30, max_depth=None, n_landmarks=6).fit(X, y)
    assert isinstance(rf.rf_, RandomForestClassifier)
    landmarks = np.random.RandomState(42).choice(len(X), 6, replace=False)
    K_LL = _build_proximity(rf.lm_leaves_, rf.lm_leaves_)
    assert np.linalg.eigvalsh(K_LL.astype(np.float64)).min() > 1e-6  # no eigenvalue floored
    phi = rf.transform(X[landmarks])
    assert phi.dtype == np.float32 and phi.shape == (6, 6)
    np.testing.assert_allclose(phi @ phi.T, K_LL, atol=1e-5)
    assert rf.get_feature_names(["ignored"]) == [f"rfp_{k}" for k in range(6)]
    assert np.array_equal(rf.fit_transform(X, y), rf.transform(X))


def test_rf_proximity_with_every_row_a_landmark_and_a_failed_decomposition(data, monkeypatch):
    X, y = data
    rf = RFProximityTransformer(n_estimators=5, n_landmarks=500).fit(X[:40], X[:40, 0])
    assert isinstance(rf.rf_, RandomForestRegressor) and rf.transform(X).shape == (120, 40)

    def broken(_):
        raise np.linalg.LinAlgError("no convergence")

    monkeypatch.setattr(np.linalg, "eigh", broken)
    raw = RFProximityTransformer(n_estimators=5, n_landmarks=8).fit(X, y)
    assert np.array_equal(raw.transform(X), _build_proximity(raw.rf_.apply(X), raw.lm_leaves_))


def test_spectral_embedding_extends_the_laplacian_eigenvectors(data):
    X, y = data
    spec = SpectralProximityTransformer(n_estimators=20, n_components=3).fit(X, y)
    emb = spec.transform(X)
    assert emb.shape == (120, 3) and emb.dtype == np.float32
    assert spec.get_feature_names() == ["spe_0", "spe_1", "spe_2"]
    lam = spec.eigvals_.astype(np.float64)
    assert lam.min() > 1e-6
    expected = (1 - lam) / lam * spec.eigvecs_ * spec.D_inv_sqrt_train_[:, None]
    np.testing.assert_allclose(emb, expected, rtol=2e-3, atol=1e-4)
    small = SpectralProximityTransformer(n_estimators=5, n_components=50)
    assert len(small.get_feature_names()) == 50
    assert small.fit(X[:8], y[:8]).transform(X[:8]).shape == (8, 7)
    assert SpectralProximityTransformer(n_estimators=3).fit(X[:1], y[:1]).get_feature_names() == []


@pytest.mark.parametrize("failure", [np.linalg.LinAlgError("no convergence"), MemoryError()])
def test_spectral_failed_decomposition_raises_instead_of_zero_columns(data, monkeypatch, failure):
    X, y = data

    def broken(*args, **kwargs):
        raise failure

    monkeypatch.setattr(scipy.linalg, "eigh", broken)
    with pytest.raises(type(failure), match="eigen-decomposition of the 40 x 40 proximity Laplacian"):
        SpectralProximityTransformer(n_estimators=3).fit(X[:40], y[:40])


def test_spectral_iterative_eigenpairs_equal_the_dense_ones():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(600, 3)).astype(np.float32)
    spec = SpectralProximityTransformer(n_estimators=8, max_depth=4, n_components=4).fit(X, X[:, 0] - X[:, 1])
    K = _build_proximity(spec.train_leaves_, spec.train_leaves_)
    s = spec.D_inv_sqrt_train_
    laplacian = np.eye(600) - (K * s[:, None] * s[None, :]).astype(np.float64)
    w, V = np.linalg.eigh(laplacian)
    np.testing.assert_allclose(spec.eigvals_, w[1:5], rtol=1e-5)
    np.testing.assert_allclose(np.abs(V[:, 1:5].T @ spec.eigvecs_), np.eye(4), atol=1e-4)


def _reference_stretch(X, leaves, regularization):
    d = X.shape[1]
    G = np.zeros((d, d))
    for t in range(leaves.shape[1]):
        for leaf in np.unique(leaves[:, t]):
            rows = X[leaves[:, t] == leaf]
            m = rows.mean(axis=0).astype(np.float64)
            G += len(rows) * float(rows.var()) * np.outer(m, m)
    G += regularization * np.eye(d)
    w, V = np.linalg.eigh(G)
    return (V * np.sqrt(np.maximum(w, 0))) @ V.T


def test_direct_rs_stretch_matches_the_leaf_statistics(data):
    X, y = data
    drs = DirectRSTransformer(n_estimators=6, max_depth=3).fit(X + 2.0, y)
    S = _reference_stretch(X + 2.0, drs.rf_.apply(X + 2.0), 1e-8)
    np.testing.assert_allclose(drs.S_, S, rtol=1e-4)
    out = drs.transform(X)
    assert out.dtype == np.float32 and drs.get_feature_names(["a"]) == ["drs_0", "drs_1", "drs_2", "drs_3"]
    np.testing.assert_allclose(out, X @ drs.S_, rtol=1e-5)


def test_direct_rs_constant_input_and_single_column(data):
    X, y = data
    constant = np.full((30, 3), 2.5, dtype=np.float32)
    out = DirectRSTransformer(n_estimators=4).fit(constant, y[:30]).transform(constant)
    np.testing.assert_allclose(out, constant * 1e-4, rtol=1e-6)
    one = DirectRSTransformer(n_estimators=4).fit(X[:, :1], y)
    S = _reference_stretch(X[:, :1], one.rf_.apply(X[:, :1]), 1e-8)
    np.testing.assert_allclose(one.transform(X[:, :1]), X[:, :1] * S[0, 0], rtol=1e-5)


def test_missing_target_fails_in_the_target_test(data):
    X, _ = data
    with pytest.raises(TypeError):
        DirectRSTransformer().fit_transform(X)
