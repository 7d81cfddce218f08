"""Coordination density and the blade-energy spectrum."""

from itertools import combinations

import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors

from vantor import _native
from vantor.data.feature_engineering.tarnel.row_geometry import BladeSpectrum, CoordinationDensity

pytestmark = pytest.mark.compiled_kernels


def test_density_on_two_rows_at_distance_two():
    X = [[0.0, 0.0], [2.0, 0.0]]
    density = CoordinationDensity(log_density=False).fit(X)
    assert density.sigma_ == pytest.approx(2 / 1.1774100225154747)
    np.testing.assert_allclose(density.transform(X), [[0.75], [0.75]], rtol=1e-6)
    density.set_params(log_density=True)
    np.testing.assert_allclose(density.transform(X), [[np.log(0.75)]] * 2, rtol=1e-6)
    assert density.get_feature_names(["a", "b"]) == ["coord_density"]


def test_density_widths_and_degenerate_references():
    single = CoordinationDensity().fit([[1.0, 1.0]])
    assert single.sigma_ == pytest.approx(0.8493218002880191)
    assert single.transform([[1.0, 1.0]])[0, 0] == pytest.approx(1e-10, abs=1e-9)
    fixed = CoordinationDensity(bandwidth="1.0", log_density=False).fit([[0.0]])
    np.testing.assert_allclose(fixed.transform([[1.0], [0.0]]).ravel(), [np.exp(-0.5), 1.0], rtol=1e-6)
    same = CoordinationDensity().fit(np.ones((5, 2)))
    assert same.sigma_ == 1e-8
    np.testing.assert_allclose(same.transform([[1.0, 1.0], [2.0, 1.0]]).ravel(), [1e-10, np.log(1e-10)], atol=1e-6)


def test_density_matches_a_direct_kernel_mean():
    X = np.random.default_rng(0).normal(size=(300, 3)).astype(np.float32)
    density = CoordinationDensity(n_reference=50, log_density=False).fit(X)
    again = CoordinationDensity(n_reference=50).fit(X)
    assert np.array_equal(density.X_ref_, again.X_ref_) and density.sigma_ == again.sigma_
    squared = ((X[:, None, :] - density.X_ref_[None, :, :]) ** 2).sum(axis=2)
    expected = np.exp(-squared / (2 * density.sigma_**2)).mean(axis=1)
    np.testing.assert_allclose(density.transform(X).ravel(), expected, rtol=1e-4)


@pytest.mark.parametrize(
    "params", [{"n_reference": 0}, {"bandwidth": 0}, {"bandwidth": -1.0}, {"bandwidth": "wide"}]
)
def test_density_rejects_bad_parameters(params):
    with pytest.raises(ValueError):
        CoordinationDensity(**params).fit(np.ones((4, 2)))


def _part_energies(points, idx, chosen, scale):
    """The vectorised definition: per-pair and per-triple copies of the neighbour vectors."""
    V = points[idx]
    e1 = np.linalg.norm(V, axis=2).sum(axis=1)
    a, b = np.triu_indices(idx.shape[1], 1)
    Va, Vb = V[:, a], V[:, b]
    q = (Va * Va).sum(2) * (Vb * Vb).sum(2) - (Va * Vb).sum(2) ** 2
    e2 = np.sqrt(np.maximum(q, 0.0)).sum(axis=1)
    T = V[:, chosen]
    gram = np.einsum("ntad,ntbd->ntab", T, T)
    e3 = scale * np.sqrt(np.maximum(np.linalg.det(gram), 0.0)).sum(axis=1)
    return np.column_stack([e1, e2, e3])


def test_blade_energy_kernel_equals_the_vectorised_form():
    rng = np.random.default_rng(1)
    points = rng.normal(size=(200, 5))
    idx = NearestNeighbors(n_neighbors=11).fit(points).kneighbors(points[:40], return_distance=False)
    chosen = np.array(list(combinations(range(11), 3)))[rng.choice(165, 50, replace=False)]
    got = _native.blade_energies(points, idx, chosen, 3.3)
    np.testing.assert_allclose(got, _part_energies(points, idx, chosen, 3.3), rtol=1e-9)
    flat = points[:, :2].copy()  # two coordinates span no volume
    got = _native.blade_energies(flat, idx, chosen, 1.0)
    assert np.all(got[:, 2] < 1e-6 * got[:, 0] ** 3)
    with pytest.raises(ValueError, match="neighbours holds 200, outside 0 .. 200 - 1"):
        _native.blade_energies(points, np.array([[0, 200]]), chosen[:0], 1.0)
    with pytest.raises(ValueError, match=r"triples must have shape \(samples, 3\)"):
        _native.blade_energies(points, idx, chosen[:, :2].copy(), 1.0)


def test_spectrum_of_orthonormal_neighbours(monkeypatch):
    blade = BladeSpectrum(n_neighbors=2).fit(np.random.default_rng(2).normal(size=(10, 3)))
    blade.X_train_w_ = np.eye(3)
    monkeypatch.setattr(blade.nn_, "kneighbors", lambda X, n_neighbors, return_distance: np.array([[0, 1, 2]]))
    out = blade.transform(np.zeros((1, 3)))
    np.testing.assert_allclose(out[0], [3, 3, 1, 3 / 7, 3 / 7, 1 / 7, -np.log(3) / 2, 1], rtol=1e-6)
    blade.X_train_w_ = np.zeros((3, 3))
    np.testing.assert_allclose(blade.transform(np.zeros((1, 3)))[0], [0, 0, 0, 0, 0, 0, 0, 1], atol=1e-12)


def test_blade_spectrum_on_real_neighbourhoods():
    X = np.random.default_rng(3).normal(size=(80, 4)).astype(np.float32)
    blade = BladeSpectrum().fit(X)
    out = blade.transform(X)
    assert out.shape == (80, 8) and out.dtype == np.float32
    assert set(np.unique(out[:, 7])) <= {1.0, 2.0, 3.0}
    np.testing.assert_allclose(out[:, 3:6].sum(axis=1), 1.0, rtol=1e-5)
    assert np.array_equal(out, BladeSpectrum().fit_transform(X))
    assert blade.get_feature_names() == ["bs_E1", "bs_E2", "bs_E3", "bs_lam1", "bs_lam2", "bs_lam3", "bs_alpha", "bs_kstar"]
    pair_only = BladeSpectrum(n_neighbors=1).fit(X).transform(X[:3])
    assert np.all(pair_only[:, 2] == 0.0) and np.all(pair_only[:, 5] == 0.0)
    with pytest.raises(ZeroDivisionError):
        BladeSpectrum(max_triplets=0).fit(X).transform(X[:2])
