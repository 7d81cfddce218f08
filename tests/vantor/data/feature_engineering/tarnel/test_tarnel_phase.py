"""Phase encoding of columns against percentile thresholds."""

import numpy as np
import pytest

from vantor.data.feature_engineering.tarnel.phase import PhaseEncoder


@pytest.fixture(scope="module")
def X():
    return np.column_stack([np.arange(9.0), np.linspace(-1, 1, 9) ** 3])


def test_thresholds_and_encoding(X):
    enc = PhaseEncoder().fit(X)
    np.testing.assert_allclose(enc.thresholds_[0], [0, 2, 4, 6, 8])
    out = enc.transform(X)
    assert out.shape == (9, 10) and out.dtype == np.float32
    assert enc.get_feature_names()[:6] == ["ph_f0_q0", "ph_f0_q1", "ph_f0_q2", "ph_f0_q3", "ph_f0_q4", "ph_f1_q0"]
    # A value at a threshold encodes as 1 against it; min and max are -1 against each other.
    np.testing.assert_allclose(out[2, 1], 1.0, atol=1e-6)
    np.testing.assert_allclose([out[0, 4], out[8, 0]], [-1.0, -1.0], atol=1e-6)
    theta = np.pi * (X[:, 1] - X[:, 1].min()) / np.ptp(X[:, 1])
    phi = np.pi * (np.percentile(X[:, 1], 25) - X[:, 1].min()) / np.ptp(X[:, 1])
    np.testing.assert_allclose(out[:, 6], np.cos(theta - phi), atol=1e-6)
    # A value one range above the maximum cycles on: cos(π) against the maximum threshold.
    np.testing.assert_allclose(enc.transform([[16.0, 0.0]])[0, 4], -1.0, atol=1e-6)


def test_include_original_names_every_column(X):
    enc = PhaseEncoder(n_thresholds=2, include_original=True).fit(X)
    out = enc.transform(X)
    names = enc.get_feature_names()
    assert len(names) == out.shape[1] == 6
    assert names[:3] == ["ph_orig_f0", "ph_orig_f1", "ph_f0_q0"]
    assert np.array_equal(out[:, :2], X.astype(np.float32))


def test_constant_column_and_single_threshold():
    enc = PhaseEncoder(n_thresholds=1).fit([[3.0], [3.0]])
    assert enc.vrange_[0] == np.float32(1e-8)
    np.testing.assert_allclose(enc.transform([[3.0]]), [[1.0]])
    ramp = PhaseEncoder(n_thresholds=1).fit([[0.0], [1.0], [2.0]]).transform([[0.0], [1.0], [2.0]])
    np.testing.assert_allclose(ramp.ravel(), [1.0, 0.0, -1.0], atol=1e-6)
