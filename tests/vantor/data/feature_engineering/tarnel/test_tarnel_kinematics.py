"""Rows read as time series: velocity, acceleration, speed, energy, persistence."""

import numpy as np
import pytest

from vantor.data.feature_engineering.tarnel.kinematics import KinematicsTransformer


def test_layout_inference_and_names():
    X = np.random.default_rng(0).normal(size=(4, 15))
    kin = KinematicsTransformer(n_timesteps=5, n_features_per_step=3).fit(X)
    assert kin.transform(X).shape == (4, 9)
    assert kin.get_feature_names() == [
        "kin_vel_0", "kin_vel_1", "kin_vel_2", "kin_acc_0", "kin_acc_1", "kin_acc_2",
        "kin_mean_speed", "kin_energy", "kin_persistence",
    ]  # fmt: skip
    default = KinematicsTransformer().fit(X[:, :5])
    assert (default.n_timesteps_, default.n_features_per_step_) == (5, 1)
    assert KinematicsTransformer(n_features_per_step=3).fit(X[:, :12]).n_timesteps_ == 4
    assert KinematicsTransformer(n_timesteps=3).fit(X).n_features_per_step_ == 5
    with pytest.raises(ValueError):
        KinematicsTransformer(n_features_per_step=3).fit(X[:, :10]).transform(X[:, :10])


def test_values_on_known_motions():
    steady = [0, 0, 1, 1, 2, 2, 3, 3]  # constant velocity (1, 1), T = 4, d = 2
    still = [5] * 8
    back_and_forth = [0, 0, 1, 0, 0, 0, 1, 0]
    out = KinematicsTransformer(n_features_per_step=2).fit_transform(np.array([steady, still, back_and_forth]))
    np.testing.assert_allclose(out[0], [1, 1, 0, 0, np.sqrt(2), 6, 1], rtol=1e-6)
    np.testing.assert_allclose(out[1], 0.0)
    np.testing.assert_allclose(out[2, -1], -1.0, rtol=1e-6)


def test_short_series_give_zeros_of_full_width():
    X = np.arange(6.0).reshape(2, 3)
    assert np.array_equal(KinematicsTransformer(n_timesteps=1).fit(X).transform(X), np.zeros((2, 9)))
    two = KinematicsTransformer(n_timesteps=2, n_features_per_step=1).fit(X[:, :2]).transform(X[:, :2])
    np.testing.assert_allclose(two, [[1, 0, 1, 1, 0], [1, 0, 1, 1, 0]])


def test_three_dimensional_input_and_flags():
    X = np.random.default_rng(1).normal(size=(3, 4, 2))
    flat = X.reshape(3, 8)
    cube = KinematicsTransformer().fit(X)
    assert np.array_equal(cube.transform(X), KinematicsTransformer(4, 2).fit(flat).transform(flat))
    off = dict.fromkeys(
        ["include_velocity", "include_acceleration", "include_speed", "include_energy", "include_persistence"], False
    )
    none = KinematicsTransformer(**off).fit(flat)
    assert none.transform(flat).shape == (3, 0) and none.get_feature_names() == []
