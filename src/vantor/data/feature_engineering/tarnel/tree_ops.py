"""Random-forest based transformers: proximity to landmark rows (a Nyström map), a spectral
embedding of the proximity graph, and a stretch along the forest's leaf centroids."""

import numpy as np
import scipy.linalg
import scipy.sparse
import scipy.sparse.linalg
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from vantor import _native
from vantor.utils.threads import thread_count

from ._common import as_float32
from ._common import is_classification as _is_classification

_EIGEN_FLOOR = 1e-10
_DEGREE_GUARD = 1e-10


def _build_proximity(a_leaves, b_leaves, chunk=200):
    """Share of trees in which row i of `a_leaves` and row j of `b_leaves` reach the same leaf.

    Parameters
    ----------
    a_leaves, b_leaves : integer arrays (rows, trees)
        Leaf matrices of one forest (its `apply`).
    chunk : int, default 200
        Rows of `a_leaves` handled at a time; the result does not depend on it.

    Returns
    -------
    float32 array (rows of a_leaves, rows of b_leaves)
    """
    a = np.ascontiguousarray(a_leaves, dtype=np.int64)
    b = np.ascontiguousarray(b_leaves, dtype=np.int64)
    if chunk < 1:
        raise ValueError(f"chunk must be at least 1, got {chunk}")
    # A matrix compared with itself is symmetric: only one triangle needs counting.
    symmetric = a_leaves is b_leaves or (a.shape == b.shape and np.array_equal(a, b))
    return _native.forest_proximity(a, b, chunk=int(chunk), symmetric=symmetric, n_threads=thread_count())


def _fit_forest(transformer, X, y):
    """Grow the transformer's forest on X and y (a classifier for a class-like target, else a
    regressor, on all cores); returns X as float32."""
    X = as_float32(X)
    y = np.asarray(y)
    transformer.n_features_in_ = X.shape[1]
    forest_class = RandomForestClassifier if _is_classification(y) else RandomForestRegressor
    transformer.rf_ = forest_class(
        n_estimators=transformer.n_estimators,
        max_depth=transformer.max_depth,
        random_state=transformer.random_state,
        n_jobs=-1,
    )
    transformer.rf_.fit(X, y)
    return X


class RFProximityTransformer(BaseEstimator, TransformerMixin):
    """Nyström map of the forest proximity to a seeded random set of landmark training rows.

    Parameters
    ----------
    n_estimators : int, default 100
    max_depth : int, default 6
    n_landmarks : int, default 50
        Landmark rows wanted (at most the number of training rows).
    random_state : int, default 42
        Seed of the forest and of the landmark draw.
    """

    def __init__(self, n_estimators=100, max_depth=6, n_landmarks=50, random_state=42):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.n_landmarks = n_landmarks
        self.random_state = random_state
        self.rf_ = None
        self.lm_leaves_ = None
        self.V_ = None
        self.w_inv_sqrt_ = None
        self.n_features_in_ = None

    def fit(self, X, y):
        X = _fit_forest(self, X, y)
        n = X.shape[0]
        n_lm = min(self.n_landmarks, n)
        landmarks = np.random.RandomState(self.random_state).choice(n, n_lm, replace=False)
        # Only the landmark rows' leaves are kept, so only they go through the forest.
        self.lm_leaves_ = self.rf_.apply(X[landmarks])
        kernel = _build_proximity(self.lm_leaves_, self.lm_leaves_)
        try:
            w, V = np.linalg.eigh(kernel.astype(np.float64))
            w = np.maximum(w, _EIGEN_FLOOR)
            self.V_ = V.astype(np.float32)
            self.w_inv_sqrt_ = (1.0 / np.sqrt(w)).astype(np.float32)
        except Exception:
            # Without a decomposition the map falls back to the raw proximity to the landmarks.
            self.V_ = np.eye(n_lm, dtype=np.float32)
            self.w_inv_sqrt_ = np.ones(n_lm, dtype=np.float32)
        return self

    def transform(self, X):
        leaves = self.rf_.apply(as_float32(X))
        phi = (_build_proximity(leaves, self.lm_leaves_) @ self.V_) * self.w_inv_sqrt_
        return phi.astype(np.float32, copy=False)

    def get_feature_names(self, input_features=None):
        return [f"rfp_{k}" for k in range(len(self.lm_leaves_))]


class SpectralProximityTransformer(BaseEstimator, TransformerMixin):
    """Embedding by the smallest non-trivial eigenvectors of the normalised forest-proximity
    Laplacian of the training rows, extended to any rows through their proximity to them.

    Parameters
    ----------
    n_estimators : int, default 100
    max_depth : int, default 6
    n_components : int, default 10
        Spectral components wanted (at most the number of training rows minus one).
    random_state : int, default 42
        Seed of the forest.

    Notes
    -----
    The fit holds dense (rows x rows) matrices: its memory grows with the square and its time
    with the cube of the number of training rows.
    """

    def __init__(self, n_estimators=100, max_depth=6, n_components=10, random_state=42):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.n_components = n_components
        self.random_state = random_state
        self.rf_ = None
        self.train_leaves_ = None
        self.eigvecs_ = None
        self.eigvals_ = None
        self.D_inv_sqrt_train_ = None
        self.n_features_in_ = None

    def fit(self, X, y):
        X = _fit_forest(self, X, y)
        self.train_leaves_ = self.rf_.apply(X)
        n = X.shape[0]
        K = _build_proximity(self.train_leaves_, self.train_leaves_)
        degrees = K.sum(axis=1) + _DEGREE_GUARD
        self.D_inv_sqrt_train_ = (1.0 / np.sqrt(degrees)).astype(np.float32)
        n_comp = min(self.n_components + 1, n)
        try:
            eigvals, eigvecs = _smallest_laplacian_eigenpairs(K, self.D_inv_sqrt_train_, n_comp)
        except np.linalg.LinAlgError as error:
            raise np.linalg.LinAlgError(
                f"the eigen-decomposition of the {n} x {n} proximity Laplacian did not converge: {error}"
            ) from error
        except MemoryError as error:
            raise MemoryError(
                f"not enough memory for the eigen-decomposition of the {n} x {n} proximity Laplacian; "
                "fit on fewer rows"
            ) from error
        self.eigvecs_ = eigvecs[:, 1:].astype(np.float32)
        self.eigvals_ = np.maximum(eigvals[1:], _EIGEN_FLOOR).astype(np.float32)
        return self

    def transform(self, X):
        leaves = self.rf_.apply(as_float32(X))
        K = _build_proximity(leaves, self.train_leaves_)
        degrees = K.sum(axis=1) + _DEGREE_GUARD
        K /= degrees[:, None]
        K *= self.D_inv_sqrt_train_[None, :]
        return ((K @ self.eigvecs_) / self.eigvals_).astype(np.float32, copy=False)

    def get_feature_names(self, input_features=None):
        count = self.n_components if self.eigvecs_ is None else self.eigvecs_.shape[1]
        return [f"spe_{k}" for k in range(count)]


# Below this many rows, or when most eigenpairs are wanted, the dense solver is the quicker one.
_DENSE_EIGEN_ROWS = 500


def _smallest_laplacian_eigenpairs(K, d_inv_sqrt, count):
    """The `count` smallest eigenpairs (ascending) of L = I - S K S, S = diag(d_inv_sqrt).

    L is formed in float32 and decomposed in double. For large graphs with few components the
    largest eigenpairs of S K S (eigenvalue 1 - λ) come from a Lanczos iteration with a fixed
    start vector, falling back to the dense solver if it does not converge.
    """
    n = len(K)
    laplacian = K
    laplacian *= d_inv_sqrt[:, None]
    laplacian *= d_inv_sqrt[None, :]
    np.negative(laplacian, out=laplacian)
    laplacian[np.diag_indices(n)] += 1.0
    laplacian = laplacian.astype(np.float64)
    if count == 0:
        return np.empty(0), np.empty((n, 0))
    if n >= _DENSE_EIGEN_ROWS and 4 * count < n:
        # I - L is S K S itself, so its largest eigenpairs are L's smallest.
        similarity = -laplacian
        similarity[np.diag_indices(n)] += 1.0
        start = np.random.RandomState(0).uniform(0.5, 1.5, size=n)
        try:
            mu, vectors = scipy.sparse.linalg.eigsh(similarity, k=count, which="LA", v0=start, tol=0)
            order = np.argsort(-mu)
            return 1.0 - mu[order], vectors[:, order]
        except scipy.sparse.linalg.ArpackNoConvergence:
            pass
    return scipy.linalg.eigh(laplacian, subset_by_index=[0, count - 1])


class DirectRSTransformer(BaseEstimator, TransformerMixin):
    """Stretch of the feature space along the leaf centroids of a forest grown on the target.

    Learns S, the positive semi-definite square root of G = sum over trees and leaves of
    (rows x pooled variance) x centroid centroidᵀ plus `regularization` on the diagonal, and
    maps every row x to S x.

    Parameters
    ----------
    n_estimators : int, default 50
    max_depth : int, default 4
    regularization : float, default 1e-8
    random_state : int, default 42
        Seed of the forest.
    """

    def __init__(self, n_estimators=50, max_depth=4, regularization=1e-08, random_state=42):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.regularization = regularization
        self.random_state = random_state
        self.rf_ = None
        self.S_ = None
        self.n_features_in_ = None

    def fit(self, X, y):
        X = as_float32(X)
        _, d = X.shape
        X = _fit_forest(self, X, y)
        G = _leaf_centroid_moment(X, self.rf_.apply(X))
        G[np.diag_indices(d)] += self.regularization
        try:
            eigvals, V = np.linalg.eigh(G)
            eigvals = np.maximum(eigvals, 0.0)
            self.S_ = ((V * np.sqrt(eigvals)) @ V.T).astype(np.float32)
        except Exception:
            self.S_ = np.eye(d, dtype=np.float32)
        return self

    def transform(self, X):
        return (as_float32(X) @ self.S_.T).astype(np.float32, copy=False)

    def get_feature_names(self, input_features=None):
        return [f"drs_{i}" for i in range(self.n_features_in_)]


def _leaf_centroid_moment(X, leaves):
    """sum over every tree and leaf of (c * v) * m mᵀ, with c the leaf's row count, m its
    centroid and v the variance of all of its values pooled, as a double (d, d) matrix."""
    n, d = X.shape
    X64 = X.astype(np.float64)
    row_sum = X64.sum(axis=1)
    row_mean = row_sum / d
    # Pooled spread of a leaf = within-row spread + d * spread of the row means about the leaf's
    # pooled mean; each part is summed from deviations, so equal values give exactly 0.
    within = ((X64 - row_mean[:, None]) ** 2).sum(axis=1)
    group_rows, group_ids, counts, spreads = [], [], [], []
    offset = 0
    for t in range(leaves.shape[1]):
        # Leaf identifiers are node numbers of the tree, so a table indexed by them numbers the
        # leaves in ascending order without sorting the rows.
        ids = leaves[:, t]
        leaf_ids = np.flatnonzero(np.bincount(ids))
        lookup = np.zeros(ids.max() + 1, dtype=np.intp)
        lookup[leaf_ids] = np.arange(len(leaf_ids))
        group = lookup[ids]
        count = np.bincount(group).astype(np.float64)
        pooled_mean = np.bincount(group, weights=row_sum) / (count * d)
        between = np.bincount(group, weights=(row_mean - pooled_mean[group]) ** 2)
        spreads.append((np.bincount(group, weights=within) + d * between) / (count * d))
        counts.append(count)
        group_ids.append(group + offset)
        group_rows.append(np.arange(n))
        offset += len(leaf_ids)
    if offset == 0:
        return np.zeros((d, d))
    membership = scipy.sparse.csr_matrix(
        (np.ones(n * leaves.shape[1]), (np.concatenate(group_ids), np.concatenate(group_rows))), shape=(offset, n)
    )
    count = np.concatenate(counts)
    centroids = np.asarray(membership @ X64) / count[:, None]
    weight = count * np.concatenate(spreads)
    return (centroids * weight[:, None]).T @ centroids
