"""Kinematic summaries of rows read as short time series of feature vectors."""

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from ._common import as_float32

_EPS = 1e-10


class KinematicsTransformer(BaseEstimator, TransformerMixin):
    """Last velocity, last acceleration, mean speed, energy and directional persistence of rows.

    A row of a two-dimensional input holds T time steps of d features, step by step (column
    t * d + j is feature j at step t); a three-dimensional input is (rows, T, d).

    Parameters
    ----------
    n_timesteps, n_features_per_step : int or None, default None
        T and d of a flat row; what is not given is inferred from the column count by `fit`
        (neither given: every column is one step of a single feature).
    include_velocity, include_acceleration, include_speed, include_energy, include_persistence : bool
        Which outputs to emit (all by default): d, d, 1, 1 and 1 columns.
    """

    def __init__(
        self,
        n_timesteps=None,
        n_features_per_step=None,
        include_velocity=True,
        include_acceleration=True,
        include_speed=True,
        include_energy=True,
        include_persistence=True,
    ):
        self.n_timesteps = n_timesteps
        self.n_features_per_step = n_features_per_step
        self.include_velocity = include_velocity
        self.include_acceleration = include_acceleration
        self.include_speed = include_speed
        self.include_energy = include_energy
        self.include_persistence = include_persistence
        self.n_timesteps_ = None
        self.n_features_per_step_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        if X.ndim == 3:
            steps, per_step = X.shape[1], X.shape[2]
        else:
            columns = X.shape[1]
            steps, per_step = self.n_timesteps, self.n_features_per_step
            if steps is None and per_step is None:
                steps, per_step = columns, 1
            elif steps is None:
                steps = columns // per_step
            elif per_step is None:
                per_step = columns // steps
        self.n_timesteps_ = steps
        self.n_features_per_step_ = per_step
        return self

    def transform(self, X):
        X = as_float32(X)
        n = X.shape[0]
        steps, d = self.n_timesteps_, self.n_features_per_step_
        series = X if X.ndim == 3 else X.reshape(n, steps, d)

        def zeros(width):
            return np.zeros((n, width), dtype=np.float32)

        velocity = acceleration = speed = energy = persistence = None
        if steps >= 2:
            v = np.diff(series, axis=1)
            speeds = np.linalg.norm(v, axis=2)
            velocity = v[:, -1, :]
            speed = speeds.mean(axis=1, keepdims=True)
            energy = np.sum(speeds * speeds, axis=1, keepdims=True)
            if steps >= 3:
                acceleration = v[:, -1, :] - v[:, -2, :]
                dots = np.sum(v[:, :-1, :] * v[:, 1:, :], axis=2)
                cosines = dots / (speeds[:, :-1] * speeds[:, 1:] + _EPS)
                persistence = cosines.mean(axis=1, keepdims=True)
        blocks = []
        for flag, value, width in (
            (self.include_velocity, velocity, d),
            (self.include_acceleration, acceleration, d),
            (self.include_speed, speed, 1),
            (self.include_energy, energy, 1),
            (self.include_persistence, persistence, 1),
        ):
            if flag:
                blocks.append(zeros(width) if value is None else np.asarray(value, dtype=np.float32))
        if not blocks:
            return zeros(0)
        return np.hstack(blocks)

    def get_feature_names(self):
        names = []
        if self.include_velocity:
            names += [f"kin_vel_{j}" for j in range(self.n_features_per_step_)]
        if self.include_acceleration:
            names += [f"kin_acc_{j}" for j in range(self.n_features_per_step_)]
        for flag, name in (
            (self.include_speed, "kin_mean_speed"),
            (self.include_energy, "kin_energy"),
            (self.include_persistence, "kin_persistence"),
        ):
            if flag:
                names.append(name)
        return names
