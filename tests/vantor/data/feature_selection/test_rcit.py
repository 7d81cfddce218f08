import math

import numpy as np
import pytest

from vantor.data.feature_selection import rcit as rcit_module
from vantor.data.feature_selection.rcit import FeatureSelectRCIT
from vantor.data.feature_selection.weighted_chi2 import hbe, lpb4

WEIGHTS = [
    ([1.5, 1.2, 0.9, 0.4], 3.0),
    ([5.0, 3.0, 1.0, 0.5, 0.25, 0.1], 10.0),
    (list(np.linspace(2, 0.01, 25)), 20.0),
    ([3.0, 1.0, 0.2, 0.05], 0.5),
    ([1.0, 0.5], 3.0),
]


@pytest.fixture(scope="module")
def reference():
    """The published package's approximations; its lpb4 still reads `numpy.math`, gone in NumPy 2."""
    momentchi2 = pytest.importorskip("momentchi2")
    patched = not hasattr(np, "math")
    if patched:
        np.math = math
    yield momentchi2
    if patched:
        del np.math


@pytest.mark.parametrize("weights, x", WEIGHTS)
def test_approximations_agree_with_the_reference(reference, weights, x):
    w = np.array(weights)
    assert hbe(w, x) == pytest.approx(reference.hbe(w, x), abs=1e-6)
    if len(w) < 4:
        with pytest.raises(ValueError, match="at least 4 weights"):
            lpb4(w, x)
    else:
        assert lpb4(w, x) == pytest.approx(reference.lpb4(w, x), abs=1e-6)


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(0)
    x = rng.normal(size=300)
    return x, x + 0.1 * rng.normal(size=300), rng.normal(size=300)


def test_unconditional_test(sample):
    x, y, unrelated = sample
    pval, stat = FeatureSelectRCIT.rit(x, y)
    assert pval <= 1e-6 and stat > 0
    assert FeatureSelectRCIT.rit(x, unrelated)[0] > 0.05
    assert FeatureSelectRCIT.rit(x, unrelated) == FeatureSelectRCIT.rit(x[:, None], unrelated)
    assert FeatureSelectRCIT.rcit(x, y, z=None, n_fourier2=3) == FeatureSelectRCIT.rit(x, y, n_fourier2=3)
    for degenerate in (np.ones(300), np.r_[np.nan, x[1:]]):
        assert FeatureSelectRCIT.rit(degenerate, y) == (1, 0)
        assert FeatureSelectRCIT.rcit(degenerate, y, z=unrelated[:, None]) == (1, 0)


def test_conditional_test(sample):
    x, y, unrelated = sample
    # Without a varying conditioning column: the unconditional test with 5 features per variable.
    for z in (np.zeros((300, 0)), np.ones((300, 2))):
        assert FeatureSelectRCIT.rcit(x, y, z=z, n_fourier2=3) == FeatureSelectRCIT.rit(x, y)
    z = np.c_[np.ones(300), unrelated]
    first = FeatureSelectRCIT.rcit(x, y, z=z, n_fourier=10)
    assert first == FeatureSelectRCIT.rcit(x, y, z=z[:, 1:], n_fourier=10)  # the constant column is dropped
    assert first[0] <= 1e-6
    # y depends on the conditioning column alone: given it, x tells nothing more.
    rng = np.random.default_rng(1)
    target = unrelated + 0.1 * rng.normal(size=300)
    assert FeatureSelectRCIT.rcit(x, target, z=unrelated[:, None])[0] > 0.01


def test_no_positive_eigenvalue_gives_p_value_one(monkeypatch):
    def failing(*args):
        raise AssertionError("no approximation is consulted without weights")

    monkeypatch.setattr(rcit_module, "lpb4", failing)
    monkeypatch.setattr(rcit_module, "hbe", failing)
    zeros = np.zeros((10, 2))
    assert rcit_module._p_value(zeros, zeros, 0.0) == 1.0


def test_normalize_and_fourier_features():
    x = np.c_[np.arange(6.0), np.full(6, 4.0)]
    before = x.copy()
    out = FeatureSelectRCIT.normalize(x)
    np.testing.assert_array_equal(out[:, 1], 0)
    np.testing.assert_allclose(out[:, 0].std(), 1)
    np.testing.assert_array_equal(x, before)

    features = FeatureSelectRCIT.random_fourier_features(x, n_fourier=7, sigma=0, random_state=3)
    assert features.shape == (6, 7) and np.all(np.abs(features) <= np.sqrt(2))
    np.testing.assert_array_equal(features, FeatureSelectRCIT.random_fourier_features(x, 7, 1, random_state=3))
    assert not np.array_equal(FeatureSelectRCIT.random_fourier_features(x, 7), FeatureSelectRCIT.random_fourier_features(x, 7))


def test_bandwidth_reads_the_first_500_rows():
    rng = np.random.default_rng(2)
    head = rng.normal(size=(500, 1))
    assert rcit_module._bandwidth(np.r_[head, 100 + rng.normal(size=(50, 1))]) == rcit_module._bandwidth(head)
    assert FeatureSelectRCIT(dataset="ds").key == "data_fs_rcit"
