"""Where each row lies among the training rows: a Gaussian kernel density against reference
rows, and the blade-energy spectrum of its whitened neighbourhood."""

from itertools import combinations
from math import log, sqrt

import numpy as np
from scipy.spatial.distance import pdist
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.neighbors import NearestNeighbors

from vantor import _native
from vantor.utils.threads import thread_count

from ._common import as_float32
from .rotation import RotorWhitening

_EPS = 1e-10
_SIGMA_FLOOR = 1e-8
# sqrt(2 ln 2): a pair at the median distance then has kernel similarity 0.5.
_HALF_WIDTH = sqrt(2 * log(2))
# Rows per block of the transform, so that the (rows x references) kernel stays a few MB.
_BLOCK_ROWS = 4096
_BLADE_NAMES = ["bs_E1", "bs_E2", "bs_E3", "bs_lam1", "bs_lam2", "bs_lam3", "bs_alpha", "bs_kstar"]


class CoordinationDensity(BaseEstimator, TransformerMixin):
    """Gaussian kernel density of every row against a seeded subsample of training rows.

    Parameters
    ----------
    bandwidth : "median" or float, default "median"
        Kernel width σ; "median" takes the median distance between reference rows over
        sqrt(2 ln 2) (at least 1e-8).
    n_reference : int, default 500
        Most reference rows kept (at least 1).
    log_density : bool, default True
        Return ln(ρ + 1e-10) instead of the mean kernel similarity ρ.
    random_state : int or None, default 42
        Seed of the reference subsample.
    """

    def __init__(self, bandwidth="median", n_reference=500, log_density=True, random_state=42):
        self.bandwidth = bandwidth
        self.n_reference = n_reference
        self.log_density = log_density
        self.random_state = random_state
        self.X_ref_ = None
        self.sigma_ = None
        self.centre_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        if self.n_reference < 1:
            raise ValueError(f"n_reference must be at least 1, got {self.n_reference}")
        sigma = None if _is_median(self.bandwidth) else _positive_width(self.bandwidth)
        n = X.shape[0]
        rows = np.random.RandomState(self.random_state).choice(n, min(self.n_reference, n), replace=False)
        self.X_ref_ = X[rows].copy()
        # The kernel is taken about the reference rows' mean: squared distances expanded from
        # coordinates far from the origin (a city's latitudes and longitudes) would cancel to
        # noise in single precision.
        self.centre_ = self.X_ref_.mean(axis=0, dtype=np.float64)
        if sigma is None:
            distances = pdist(self.X_ref_)
            median = float(np.median(distances)) if len(distances) else 1.0
            sigma = max(median / _HALF_WIDTH, _SIGMA_FLOOR)
        self.sigma_ = sigma
        return self

    def transform(self, X):
        X = as_float32(X)
        centre = getattr(self, "centre_", None)
        if centre is None:
            # A density fitted before the centre was kept: its own mean serves alike.
            centre = self.X_ref_.mean(axis=0, dtype=np.float64)
        # Centred in double precision, then single: the distances about the centre are as exact
        # as the coordinates, and the kernel runs at single-precision speed.
        reference = (self.X_ref_ - centre).astype(np.float32)
        ref_sq = np.sum(reference * reference, axis=1)
        scale = 2.0 * self.sigma_**2
        density = np.empty(X.shape[0], dtype=np.float32)
        for start in range(0, X.shape[0], _BLOCK_ROWS):
            block = (X[start : start + _BLOCK_ROWS] - centre).astype(np.float32)
            sq = np.sum(block * block, axis=1)[:, None] + ref_sq[None, :] - 2 * (block @ reference.T)
            np.maximum(sq, 0.0, out=sq)
            density[start : start + len(block)] = np.mean(np.exp(-sq / scale), axis=1)
        if self.log_density:
            density = np.log(density + _EPS)
        return density.astype(np.float32).reshape(-1, 1)

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    def get_feature_names(self, input_features=None):
        return ["coord_density"]


def _is_median(bandwidth):
    return isinstance(bandwidth, str) and bandwidth == "median"


def _positive_width(bandwidth):
    sigma = float(bandwidth)
    if not sigma > 0:
        raise ValueError(f"bandwidth must be 'median' or a positive number, got {bandwidth!r}")
    return sigma


class BladeSpectrum(BaseEstimator, TransformerMixin):
    """Blade-energy spectrum of grades 1 to 3 of every row's nearest training rows in whitened
    space: energies E1, E2, E3, their shares, the spectral slope and the dominant grade.

    Parameters
    ----------
    n_neighbors : int, default 10
        Each row uses its n_neighbors + 1 nearest training rows (a training row finds itself).
    max_triplets : int, default 50
        Most neighbour triples sampled for E3, which is scaled to all triples.
    regularization : float, default 1e-8
        Regularization of the whitening.
    random_state : int or None, default 42
        Seed of the triple sample, drawn afresh at every transform.
    """

    def __init__(self, n_neighbors=10, max_triplets=50, regularization=1e-08, random_state=42):
        self.n_neighbors = n_neighbors
        self.max_triplets = max_triplets
        self.regularization = regularization
        self.random_state = random_state
        self.whitener_ = None
        self.X_train_w_ = None
        self.nn_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        self.whitener_ = RotorWhitening(regularization=self.regularization).fit(X)
        self.X_train_w_ = self.whitener_.transform(X)
        k = min(self.n_neighbors + 1, X.shape[0])
        self.nn_ = NearestNeighbors(n_neighbors=k, algorithm="auto")
        self.nn_.fit(self.X_train_w_)
        return self

    def transform(self, X):
        X = as_float32(X)
        generator = np.random.RandomState(self.random_state)
        whitened = self.whitener_.transform(X)
        k = min(self.n_neighbors + 1, self.X_train_w_.shape[0])
        neighbours = self.nn_.kneighbors(whitened, n_neighbors=k, return_distance=False)
        all_triples = np.array(list(combinations(range(neighbours.shape[1]), 3)), dtype=np.int64).reshape(-1, 3)
        triples, scale = all_triples, 0.0
        if len(all_triples):
            n_sample = min(self.max_triplets, len(all_triples))
            triples = all_triples[generator.choice(len(all_triples), n_sample, replace=False)]
            if n_sample == 0:
                raise ZeroDivisionError("max_triplets is 0: no neighbour triple is left to estimate E3")
            scale = len(all_triples) / n_sample
        energies = _native.blade_energies(
            np.ascontiguousarray(self.X_train_w_, dtype=np.float64),
            np.ascontiguousarray(neighbours, dtype=np.int64),
            np.ascontiguousarray(triples),
            scale,
            n_threads=thread_count(),
        )
        return _spectrum(energies).astype(np.float32)

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    def get_feature_names(self, input_features=None):
        return list(_BLADE_NAMES)


def _spectrum(energies):
    """The eight columns E1, E2, E3, their shares, the slope of the log-share over the grades
    and the dominant grade, from the (rows, 3) energies."""
    total = energies.sum(axis=1, keepdims=True) + _EPS
    shares = energies / total
    grades = np.array([1.0, 2.0, 3.0])
    logs = np.log(np.maximum(shares, _EPS))
    centred = grades - grades.mean()
    alpha = ((logs - logs.mean(axis=1, keepdims=True)) @ centred) / np.sum(centred**2)
    k_star = 1.0 + np.argmax(shares, axis=1)
    return np.column_stack([energies, shares, alpha, k_star])

