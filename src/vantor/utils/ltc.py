"""Clustering of rows by how a gradient-boosting model learns them."""


import numpy as np
from sklearn.cluster import KMeans
from sklearn.decomposition import PCA
from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from vantor.utils.toolkit_warnings import warn_the_user

_MODELS = {"Regression": GradientBoostingRegressor, "Classification": GradientBoostingClassifier}


class LearningTrajectoryCluster:
    """Groups rows by their learning trajectories: the model's output after every boosting stage.

    The trajectories are weighted stage by stage (later stages count more under "linear" and
    "quadratic"), optionally projected with PCA, and clustered with k-means; new rows go
    through the same steps and get the nearest k-means centre.

    Parameters
    ----------
    n_clusters : int
        Clusters asked for; ``fit`` lowers it for small samples and stores what it used.
    n_estimators, learning_rate, max_depth : gradient-boosting settings.
    random_state : int
        Seed of the boosting model, PCA and k-means.
    task : {"Regression", "Classification"}
    traj_weighting : None, "linear", "quadratic" or callable
        A callable gets the 0-based stage index and returns the stage's raw weight.
    traj_pca : int or None
        PCA components of the weighted trajectories, none for no projection.
    """

    def __init__(self, n_clusters=3, n_estimators=80, learning_rate=0.05, max_depth=3, random_state=42,
                 task="Regression", traj_weighting="linear", traj_pca=None):
        self.n_clusters = n_clusters
        self.n_estimators = n_estimators
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.random_state = random_state
        self.task = task
        self.traj_weighting = traj_weighting
        self.traj_pca = traj_pca
        self.model_ = None
        self.trajectories_ = None
        self.kmeans_ = None
        self.pca_ = None

    def fit(self, X, y, sample_weight=None):
        """Fit the boosting model, the trajectory projection and k-means; returns self."""
        if self.task not in _MODELS:
            raise ValueError(f"Invalid task {self.task}")
        self.model_ = _MODELS[self.task](n_estimators=self.n_estimators, learning_rate=self.learning_rate,
                                         max_depth=self.max_depth, random_state=self.random_state)
        self.model_.fit(X, y, sample_weight=sample_weight)
        self.feature_importances_ = self.model_.feature_importances_
        self.trajectories_ = self._weight_and_pca(self._extract_trajectories(X))

        n = self.trajectories_.shape[0]
        k = min(self.n_clusters, max(2, n // 5)) if n > 10 else min(self.n_clusters, max(2, n))
        if k != self.n_clusters:
            warn_the_user(f"Reducing n_clusters from {self.n_clusters} to {k} due to sample size.")
            self.n_clusters = k
        self.kmeans_ = KMeans(n_clusters=self.n_clusters, random_state=self.random_state)
        self.kmeans_.fit(self.trajectories_)
        return self

    def predict(self, X):
        """Cluster label, 0 to ``n_clusters`` - 1, of every row of ``X``."""
        if self.trajectories_ is None or self.kmeans_ is None:
            raise ValueError("Call fit() before predict().")
        traj = self._weighted(self._extract_trajectories(X))
        if self._projects(traj.shape[1]):
            traj = self.pca_.transform(traj)
        return self.kmeans_.predict(traj)

    def _extract_trajectories(self, X):
        """Raw trajectories: entry (i, t) is the model's output for row i after stage t + 1."""
        if self.task == "Regression":
            stages = list(self.model_.staged_predict(X))
            if not stages:
                return np.zeros((np.asarray(X).shape[0], self.n_estimators))
            return np.column_stack(stages)
        if hasattr(self.model_, "staged_decision_function"):
            stages = list(self.model_.staged_decision_function(X))
        else:
            stages = list(self.model_.staged_predict_proba(X))
        first = np.asarray(stages[0])
        if first.ndim == 1:
            return np.column_stack(stages)
        col = 1 if first.shape[1] > 1 else 0
        return np.column_stack([np.asarray(s)[:, col] for s in stages])

    def _weights(self, T):
        """Stage weights of unit norm (less the 1e-12 added to the norm)."""
        w = self.traj_weighting
        if w is None:
            v = np.ones(T)
        elif callable(w):
            v = np.asarray([w(t) for t in range(T)], dtype=float)
        elif w == "linear":
            v = np.linspace(1.0, 2.0, T)
        elif w == "quadratic":
            v = np.linspace(1.0, 2.0, T) ** 2
        else:
            v = np.ones(T)
        return v / (np.linalg.norm(v) + 1e-12)

    def _weighted(self, traj):
        traj = np.asarray(traj)
        if traj.ndim != 2:
            traj = traj.reshape(traj.shape[0], -1)
        return traj * self._weights(traj.shape[1])

    def _projects(self, T):
        # A PCA left from an earlier fit must not project trajectories this fit kept whole.
        return self.traj_pca is not None and self.traj_pca < T

    def _weight_and_pca(self, traj):
        """Weighted trajectories, projected with a newly fitted PCA when ``traj_pca`` asks."""
        traj = self._weighted(traj)
        if self._projects(traj.shape[1]):
            self.pca_ = PCA(n_components=self.traj_pca, random_state=self.random_state)
            traj = self.pca_.fit_transform(traj)
        return traj
