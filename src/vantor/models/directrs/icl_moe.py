"""In-context mixture of experts on a fitted DirectRS engine's stretched feature space z = S'x.

Every query is predicted from its k nearest training rows in z-space, mixed by the attention
weights softmax(-d²/τ), by one of four experts; every expert's explanation is exact: intercept
plus the row sum of contributions equals the prediction.
"""

import numpy as np
from sklearn.neighbors import KDTree

from vantor import _native
from vantor.models.directrs.core import _importance_result
from vantor.utils.threads import thread_count

_VARIANTS = ("point_expert", "local_linear", "leaf_expert", "hierarchical")
_ACTIVITY_FLOOR = 1e-12


def _names(feature_names, d):
    if feature_names is None:
        return [f"f{j}" for j in range(d)]
    return list(feature_names)[:d]


def _solve_local_ridge(Z_train, targets, indices, weights, penalty):
    """Per query, the weighted ridge on [1, z] of its neighbours: (n, d+1) coefficients.

    ``penalty`` is the (d+1,) diagonal added to the weighted Gram matrix. Where Cholesky fails
    (a system that is not positive definite) the minimum-norm least-squares solution is taken.
    """
    return _native.local_ridge(
        np.ascontiguousarray(Z_train, dtype=np.float64),
        np.ascontiguousarray(targets, dtype=np.float64),
        np.ascontiguousarray(indices, dtype=np.int64),
        np.ascontiguousarray(weights, dtype=np.float64),
        np.ascontiguousarray(penalty, dtype=np.float64),
        n_threads=thread_count(),
    )


class ICLMoECore:
    """Mixture of in-context experts over a fitted `DirectRSCore`.

    Parameters
    ----------
    directrs_core : DirectRSCore
        A fitted DirectRS engine, held by reference.
    variant : {"point_expert", "local_linear", "leaf_expert", "hierarchical"}
        The expert that predicts.
    k : int
        Neighbours of every query.
    tau : float
        Softmax temperature of the attention weights.
    ridge_lambda : float
        Ridge strength of the local-linear and hierarchical local fits.
    top_m : int
        Shown in the verbose summary only.
    """

    def __init__(self, directrs_core, variant="hierarchical", k=50, tau=1.0, ridge_lambda=1.0, top_m=5):
        if variant not in _VARIANTS:
            raise ValueError(f"Unknown variant {variant!r}. Choose from {_VARIANTS}.")
        self._core = directrs_core
        self.variant = variant
        self.k = k
        self.tau = tau
        self.ridge_lambda = ridge_lambda
        self.top_m = top_m
        self.S_prime = None
        self._Z_train = None
        self._y_train = None
        self._kd_tree = None
        self._leaf_coeffs = None
        self._residuals_train = None

    def fit(self, X_train, y_train, verbose=False, classification=False):
        """Embed and index the training rows; classification stores the DirectRS log-odds."""
        X = np.asarray(X_train, dtype=np.float64)
        y = np.asarray(y_train, dtype=np.float64).ravel()
        self.S_prime = np.array(self._core.S_prime, dtype=np.float64, copy=True)
        d = self.S_prime.shape[0]
        self._Z_train = X @ self.S_prime.T
        self._y_train = np.array(self._core.predict(X), dtype=np.float64) if classification else y.copy()
        self._kd_tree = KDTree(self._Z_train)
        if verbose:
            print(f"  [ICL-MoE] KDTree built: N={len(self._y_train)}, d={d}, k={self.k}")
        if self.variant in ("leaf_expert", "hierarchical"):
            self._extract_leaf_z_coefficients()
            if verbose:
                total = sum(len(records) for records in self._leaf_coeffs.values())
                print(f"  [ICL-MoE] Leaf experts: {total} across {len(self._leaf_coeffs)} trees")
        if self.variant == "hierarchical":
            self._residuals_train = self._y_train - self._predict_leaf_expert(X)
            if verbose:
                rmse = np.sqrt(np.mean(self._residuals_train ** 2))
                print(f"  [ICL-MoE] Residual RMSE after leaf experts: {rmse:.6f}")
        if verbose:
            print(f"  [ICL-MoE] variant={self.variant}, tau={self.tau}, lambda={self.ridge_lambda}, "
                  f"top_m={self.top_m}")
        return self

    def predict(self, X):
        """The variant's prediction per row (log-odds after a classification fit)."""
        X = np.asarray(X, dtype=np.float64)
        if self.variant == "point_expert":
            return self._predict_point_expert(X)
        if self.variant == "local_linear":
            return self._predict_local_linear(X)
        if self.variant == "leaf_expert":
            return self._predict_leaf_expert(X)
        if self.variant == "hierarchical":
            return self._predict_hierarchical(X)
        return None

    def _attention(self, X):
        Z_query = X @ self.S_prime.T
        dists, indices = self._kd_tree.query(Z_query, k=self.k)
        return Z_query, indices, self._softmax_weights(dists ** 2)

    def _predict_point_expert(self, X):
        _, indices, weights = self._attention(X)
        return (weights * self._y_train[indices]).sum(axis=1)

    def _local_fit(self, X, targets, penalize_intercept):
        Z_query, indices, weights = self._attention(X)
        d = Z_query.shape[1]
        penalty = np.full(d + 1, float(self.ridge_lambda))
        if not penalize_intercept:
            penalty[0] = 0.0
        thetas = _solve_local_ridge(self._Z_train, targets, indices, weights, penalty)
        return Z_query, thetas

    def _predict_local_linear(self, X):
        # The local intercept is not penalised, so neighbours that share a target predict it.
        Z_query, thetas = self._local_fit(X, self._y_train, penalize_intercept=False)
        return thetas[:, 0] + np.einsum("nd,nd->n", thetas[:, 1:], Z_query)

    def _leaf_arrays(self, t):
        coeffs = self._leaf_coeffs[t]
        alphas = np.array([rec["alpha"] for rec in coeffs], dtype=np.float64)
        gammas = np.array([rec["gamma"] for rec in coeffs], dtype=np.float64).reshape(len(coeffs), -1)
        return alphas, gammas

    def _predict_leaf_expert(self, X):
        Z_query = X @ self.S_prime.T
        core = self._core
        region_map = core._extract_regions(X)
        pred = np.full(Z_query.shape[0], core.bias, dtype=np.float64)
        for t in range(core.n_trees):
            a = region_map[:, t]
            if t not in self._leaf_coeffs:
                # A tree the refit left alone keeps its leaf value, as the DirectRS model does.
                pred += core._leaf_values[t][a]
                continue
            if not self._leaf_coeffs[t]:
                continue
            alphas, gammas = self._leaf_arrays(t)
            pred += alphas[a] + np.einsum("nd,nd->n", gammas[a], Z_query)
        return pred

    def _predict_hierarchical(self, X):
        leaf = self._predict_leaf_expert(X)
        Z_query, thetas = self._local_fit(X, self._residuals_train, penalize_intercept=True)
        return leaf + thetas[:, 0] + np.einsum("nd,nd->n", thetas[:, 1:], Z_query)

    def _extract_leaf_z_coefficients(self):
        """Per tree with a head, each leaf's constant and z-space slopes, in seq_idx order."""
        core = self._core
        d = core.n_features
        blk = d + 1
        self._leaf_coeffs = {}
        for t in range(core.n_trees):
            ridge = core.tree_ridges[t]
            if ridge is None:
                continue
            coeffs = []
            for _, leaf in sorted(core._trees[t]["leaves"].items(), key=lambda item: item[1]["seq_idx"]):
                s = leaf["seq_idx"]
                coeffs.append({
                    "alpha": float(ridge.intercept_) + float(ridge.coef_[s * blk]),
                    "gamma": np.array(ridge.coef_[s * blk + 1: s * blk + 1 + d], dtype=np.float64),
                    "cover": float(leaf["cover"]),
                })
            self._leaf_coeffs[t] = coeffs

    def _softmax_weights(self, sq_dists):
        """Row-wise softmax of -d²/τ after a max shift, so no row underflows."""
        logits = -np.asarray(sq_dists, dtype=np.float64) / self.tau
        logits -= logits.max(axis=1, keepdims=True)
        e = np.exp(logits)
        return e / e.sum(axis=1, keepdims=True)

    def explain_local(self, X, feature_names=None):
        """Exact decomposition of the variant's prediction: intercept plus one term per feature."""
        X = np.asarray(X, dtype=np.float64)
        _, d = X.shape
        names = _names(feature_names, d)
        if self.variant == "point_expert":
            return self._explain_local_point_expert(X, names)
        if self.variant == "local_linear":
            return self._explain_local_linear(X, names)
        if self.variant == "leaf_expert":
            return self._explain_local_leaf_expert(X, names)
        if self.variant == "hierarchical":
            return self._explain_local_hierarchical(X, names)
        return None

    @staticmethod
    def _result(intercept, contributions, names):
        return {"intercept": intercept, "contributions": contributions, "feature_names": names,
                "prediction": intercept + contributions.sum(axis=1)}

    def _explain_local_point_expert(self, X, names):
        N, _ = X.shape
        _, indices, weights = self._attention(X)
        prediction = (weights * self._y_train[indices]).sum(axis=1)
        activity = np.abs(np.diag(self.S_prime) * X)
        raw_total = activity.sum(axis=1, keepdims=True)
        shares = activity / np.maximum(raw_total, _ACTIVITY_FLOOR)
        mean_pred = self._y_train.mean()
        contributions = shares * (prediction - mean_pred)[:, None]
        intercept = np.full(N, mean_pred, dtype=np.float64)
        # Rows with (almost) no stretched activity keep the unexplained remainder in the intercept.
        faint = raw_total[:, 0] < _ACTIVITY_FLOOR
        intercept[faint] = prediction[faint] - contributions[faint].sum(axis=1)
        return {"intercept": intercept, "contributions": contributions, "feature_names": names,
                "prediction": prediction}

    def _explain_local_linear(self, X, names):
        _, thetas = self._local_fit(X, self._y_train, penalize_intercept=False)
        contributions = (thetas[:, 1:] @ self.S_prime.T) * X
        return self._result(thetas[:, 0].copy(), contributions, names)

    def _explain_local_leaf_expert(self, X, names):
        N, d = X.shape
        core = self._core
        region_map = core._extract_regions(X)
        intercepts = np.full(N, core.bias, dtype=np.float64)
        contributions = np.zeros((N, d))
        for t in range(core.n_trees):
            a = region_map[:, t]
            if t not in self._leaf_coeffs:
                intercepts += core._leaf_values[t][a]
                continue
            if not self._leaf_coeffs[t]:
                continue
            alphas, gammas = self._leaf_arrays(t)
            w_orig = gammas @ self.S_prime
            intercepts += alphas[a]
            contributions += w_orig[a] * X
        return self._result(intercepts, contributions, names)

    def _explain_local_hierarchical(self, X, names):
        leaf = self._explain_local_leaf_expert(X, names)
        _, thetas = self._local_fit(X, self._residuals_train, penalize_intercept=True)
        intercept = leaf["intercept"] + thetas[:, 0]
        contributions = leaf["contributions"] + (thetas[:, 1:] @ self.S_prime.T) * X
        return self._result(intercept, contributions, names)

    def importance_global(self, X, feature_names=None, mode="contrib_abs"):
        """Mean absolute or root-mean-square contribution per feature, normalised to sum 1."""
        names = _names(feature_names, self.S_prime.shape[0])
        C = self.explain_local(X, feature_names=names)["contributions"]
        if mode == "contrib_abs":
            importance = np.abs(C).mean(axis=0)
        elif mode == "contrib_rms":
            importance = np.sqrt((C ** 2).mean(axis=0))
        else:
            raise ValueError(f"Unknown mode: {mode!r}. Use 'contrib_abs' or 'contrib_rms'.")
        return _importance_result(importance, names, mode)

    def _query_row(self, X, sample_index):
        X = np.asarray(X, dtype=np.float64)
        n = X.shape[0]
        if not isinstance(sample_index, (int, np.integer)) or not 0 <= sample_index < n:
            raise ValueError(f"sample_index must lie in 0 ... {n - 1}, got {sample_index!r}.")
        return X, X[sample_index:sample_index + 1]

    def get_neighbor_analysis(self, X, sample_index=0, feature_names=None):
        """One query row's neighbours in z-space with their targets and attention weights."""
        X, q = self._query_row(X, sample_index)
        names = _names(feature_names, X.shape[1])
        z_q, indices, weights = self._attention(q)
        indices, weights = indices[0], weights[0]
        return {
            "query_z": z_q[0],
            "neighbor_z": self._Z_train[indices],
            "neighbor_y": self._y_train[indices],
            "neighbor_weights": weights,
            "neighbor_indices": indices,
            "prediction": float(self.predict(q)[0]),
            "feature_names": names,
        }

    def get_leaf_gating_analysis(self, X, sample_index=0, tree_index=0, feature_names=None):
        """One tree's hard routing of one row and every leaf's z-space prediction there."""
        if self.variant not in ("leaf_expert", "hierarchical"):
            raise ValueError("Leaf gating analysis requires variant 'leaf_expert' or 'hierarchical'.")
        X = np.asarray(X, dtype=np.float64)
        names = _names(feature_names, X.shape[1])
        try:
            known = tree_index in self._leaf_coeffs
        except TypeError:
            known = False
        if not known:
            raise ValueError(f"Tree {tree_index} has no leaf coefficients.")
        X, q = self._query_row(X, sample_index)
        coeffs = self._leaf_coeffs[tree_index]
        z_q = q[0] @ self.S_prime.T
        active_leaf = int(self._core._extract_regions(q)[0, tree_index])
        alphas, gammas = self._leaf_arrays(tree_index)
        covers = np.array([rec["cover"] for rec in coeffs], dtype=np.float64)
        leaf_predictions = alphas + gammas @ z_q
        leaf_weights = np.zeros(len(coeffs))
        leaf_weights[active_leaf] = 1.0
        return {
            "leaf_weights": leaf_weights,
            "leaf_predictions": leaf_predictions,
            "leaf_covers": covers,
            "active_leaf": active_leaf,
            "tree_index": tree_index,
            "prediction": float(leaf_predictions[active_leaf]),
            "feature_names": names,
        }
