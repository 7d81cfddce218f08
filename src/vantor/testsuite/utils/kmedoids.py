"""k-medoids clustering of a precomputed distance matrix."""

import numpy as np

from vantor import _native
from vantor.utils.threads import thread_count

_METHODS = ("pam", "alternate")
# Passes of SWAP or of alternation at most; real data settle in a few dozen.
_MAX_ITER = 300


class KMedoids:
    """k-medoids on precomputed distances.

    Both methods start from the greedy BUILD medoids, so a result depends on the distance
    matrix alone. "pam" then applies, pass after pass, the single swap of a medoid and a
    non-medoid that lowers the total distance most, until no swap lowers it; "alternate"
    assigns every point to its nearest medoid and moves each medoid to the point of its
    cluster with the least total distance to the others, until the medoids stay put.
    Ties go to the lowest index.

    Parameters
    ----------
    n_clusters : int
        Number of medoids.
    method : {"pam", "alternate"}
    metric : {"precomputed"}
        Distances are given, ``fit`` takes an (m, m) matrix.
    random_state : int or None
        Kept for interface compatibility; no step is random.

    Attributes
    ----------
    medoid_indices_ : ndarray of shape (n_clusters,)
        Row positions of the medoids; cluster k is the medoid at position k.
    labels_ : ndarray of shape (m,)
        Cluster of every fitted row (its nearest medoid, the first in medoid order on ties).
    """

    def __init__(self, n_clusters=8, method="pam", metric="precomputed", random_state=None):
        self.n_clusters = n_clusters
        self.method = method
        self.metric = metric
        self.random_state = random_state

    def _check_settings(self):
        if self.metric != "precomputed":
            raise ValueError(f"metric must be 'precomputed', got {self.metric!r}")
        if self.method not in _METHODS:
            raise ValueError(f"method must be one of {_METHODS}, got {self.method!r}")

    def fit(self, X, y=None):
        """Find the medoids of the (m, m) distance matrix ``X`` (entry (i, j): row i to row j)."""
        self._check_settings()
        D = np.ascontiguousarray(X, dtype=np.float64)
        if D.ndim != 2 or D.shape[0] != D.shape[1]:
            raise ValueError(f"X must be a square (m, m) distance matrix, got shape {D.shape}")
        if not np.all(np.isfinite(D)):
            raise ValueError("X must hold finite distances")
        k = int(self.n_clusters)
        if not 1 <= k <= D.shape[0]:
            raise ValueError(f"n_clusters must be between 1 and the number of rows ({D.shape[0]}), got {k}")
        medoids, labels, _ = _native.kmedoids_fit(D, k, self.method, _MAX_ITER, thread_count())
        self.medoid_indices_ = medoids
        self.labels_ = labels
        return self

    def predict(self, X):
        """Cluster of every row of ``X`` (n, m): distances to the fitted rows, in their order."""
        if not hasattr(self, "medoid_indices_"):
            raise ValueError("Call fit() before predict().")
        D = np.asarray(X, dtype=np.float64)
        if D.ndim != 2 or D.shape[1] != self.labels_.shape[0]:
            raise ValueError(
                f"X must have shape (n, {self.labels_.shape[0]}): distances to the fitted rows, "
                f"got shape {D.shape}"
            )
        return np.argmin(D[:, self.medoid_indices_], axis=1)
