"""Leaf-kernel engine on a fitted XGBoost ensemble.

Two rows are alike in proportion to the number of trees in which they reach the same leaf. The
engine keeps the training rows with their leaf ids and predicts through five heads on that one
geometry; it never refits or changes the ensemble it is given.
"""


import numpy as np
import pandas as pd
from scipy.linalg import LinAlgError, cho_factor, cho_solve
from scipy.sparse import csr_matrix
from scipy.special import expit

from vantor import _native
from vantor.utils.xgb_nodes import read_nodes
from vantor.utils.threads import thread_count
from vantor.utils.toolkit_warnings import warn_the_user

_VALID_HEADS = ("exact_gbdt", "gnw_label", "gnw_leaf", "krr", "residual_gnw")

_CLIP = 1e-6
_ROUTING_VOTERS = 25


def _unwrap_xgb(base_model):
    """The XGBoost estimator inside a product wrapper, or the object itself."""
    if hasattr(base_model, "estimator"):
        return base_model.estimator
    return base_model


def _extract_leaf_scores(xgb_estimator):
    """Per tree, a mapping from leaf node id to leaf value, as the booster holds them."""
    return read_nodes(xgb_estimator.get_booster()).leaf_values()


def _routing_table(nodes):
    """The node arrays `_native.forest_leaves` walks, holding XGBoost's splits in its comparisons,
    or None when a tree holds a split the walk does not make (a categorical one) or node ids with
    gaps (the walk numbers a leaf by its place among its tree's nodes).

    XGBoost sends a float32 value below its float32 split to "yes" and a missing value to its
    "missing" child; the walk sends a value at most its threshold left, so the threshold is the
    float32 just below the split.
    """
    if nodes.categorical.any():
        return None
    parts = nodes.tree_slices()
    roots = np.array([part.start for part in parts], dtype=np.int64)
    base = np.repeat(roots, [part.stop - part.start for part in parts])
    if not np.array_equal(nodes.node, np.arange(len(nodes.node)) - base):
        return None
    leaf = nodes.is_leaf
    split = np.where(leaf, 0.0, nodes.split).astype(np.float32)
    return (np.where(leaf, -1, nodes.yes + base), np.where(leaf, -1, nodes.no + base),
            np.where(leaf, 0, nodes.feature), np.nextafter(split, np.float32(-np.inf)).astype(np.float64),
            (nodes.missing == nodes.yes).astype(np.uint8), roots)


def _lookup_table(mapping, fill):
    """A dense array indexed by node id holding the mapping's values, `fill` elsewhere."""
    size = max(mapping) + 1 if mapping else 0
    values = np.array(list(mapping.values()))
    table = np.full(size, fill, dtype=values.dtype if values.size else float)
    if mapping:
        table[np.fromiter(mapping.keys(), dtype=np.int64, count=len(mapping))] = values
    return table


def _gather(table, ids, missing):
    """table[ids] with ids outside the table giving `missing`."""
    inside = (ids >= 0) & (ids < table.size)
    out = np.full(ids.shape, missing, dtype=table.dtype)
    out[inside] = table[ids[inside]]
    return out


def _build_sparse_leaf_indicator(leaf_idx, leaf_to_col, total_cols):
    """The one-hot leaf indicator: one float32 entry per row and tree, in that tree's columns.

    Raises
    ------
    KeyError
        For a leaf id that its tree's mapping does not hold.
    IndexError
        When `leaf_idx` has more columns than there are mappings.
    """
    leaf_idx = np.asarray(leaf_idx)
    n, n_cols = leaf_idx.shape
    if n_cols > len(leaf_to_col):
        raise IndexError(f"leaf_idx has {n_cols} tree columns but only {len(leaf_to_col)} leaf maps are given.")
    cols = np.empty((n, n_cols), dtype=np.int64)
    for t in range(n_cols):
        ids = leaf_idx[:, t].astype(np.int64)
        found = _gather(_lookup_table(leaf_to_col[t], -1), ids, -1)
        if np.any(found < 0):
            raise KeyError(int(ids[np.argmax(found < 0)]))
        cols[:, t] = found
    rows = np.repeat(np.arange(n, dtype=np.int64), n_cols)
    data = np.ones(n * n_cols, dtype=np.float32)
    return csr_matrix((data, (rows, cols.ravel())), shape=(n, total_cols))


def _topk_per_row(weights, k):
    """The k largest entries of every row, in decreasing order (lower position first on ties)."""
    weights = np.asarray(weights)
    k = min(int(k), weights.shape[1])
    # A stable sort of the negated row keeps equal values in position order, so the cut at the
    # k-th place is reproducible and agrees with the compiled search.
    idx = np.argsort(-weights, axis=1, kind="stable")[:, :k]
    return idx, np.take_along_axis(weights, idx, axis=1)


def _logit(p, eps=1e-06):
    """Log-odds of p clipped into [eps, 1 - eps]."""
    p = np.clip(p, eps, 1 - eps)
    return np.log(p / (1 - p))


def _row_log_loss(y, p):
    return -(y * np.log(np.clip(p, _CLIP, 1 - _CLIP)) + (1 - y) * np.log(np.clip(1 - p, _CLIP, 1 - _CLIP)))


class LeafKernelCore:
    """Leaf-kernel engine: five prediction heads on the leaves of a fitted XGBoost ensemble.

    Parameters
    ----------
    base_model : XGBoost regressor or binary classifier, or a wrapper holding one in `estimator`
        Already fitted; kept by reference and never changed.
    classification : bool
        True for a binary classifier (margins are log-odds).
    kernel_topk, kernel_rho : int, float
        Training neighbours kept per query and the sharpening exponent of their weights.
    ridge_lambda : float
        Penalty of the "krr" head.
    n_clusters, nystrom_landmarks, residual_gamma_max, gate_mode, gate_tmin, shrink_tau, random_state
        Settings of the residual correction and its validation clusters.
    """

    def __init__(self, base_model, classification=False, kernel_topk=200, kernel_rho=1.0, ridge_lambda=1.0,
                 n_clusters=8, nystrom_landmarks=300, residual_gamma_max=1.5, gate_mode="defensive",
                 gate_tmin=1.96, shrink_tau=20.0, random_state=0):
        self.base_model = base_model
        self.classification = classification
        self.kernel_topk = int(kernel_topk)
        self.kernel_rho = float(kernel_rho)
        self.ridge_lambda = float(ridge_lambda)
        self.n_clusters = int(n_clusters)
        self.nystrom_landmarks = int(nystrom_landmarks)
        self.residual_gamma_max = float(residual_gamma_max)
        self.gate_mode = gate_mode
        self.gate_tmin = float(gate_tmin)
        self.shrink_tau = float(shrink_tau)
        self.random_state = int(random_state)
        self._xgb = None
        self._X_train = None
        self._y_train = None
        self._fhat_train = None
        self._n_trees = None
        self._leaf_scores = None
        self._leaf_idx_train = None
        self._leaf_to_col = None
        self._total_cols = None
        self._Z_train = None
        self._base_score = None
        self._krr_coefs = None
        self._clear_residual_state()

    def _clear_residual_state(self):
        self._residuals_train = None
        self._global_gamma = None
        self._cluster_labels = None
        self._cluster_gamma = None
        self._X_val = None
        self.__dict__.pop("_y_val_cache", None)

    def fit(self, X, y, X_val=None, y_val=None, verbose=False):
        """Read the ensemble's leaves, keep the training rows and fit the ridge head.

        With both `X_val` and `y_val` the residual correction of "residual_gnw" is fitted too.
        Returns the engine.
        """
        # A residual state left by an earlier fit is indexed by the earlier training rows.
        self._clear_residual_state()
        self._X_train = np.asarray(X, dtype=float)
        self._y_train = np.asarray(y, dtype=float).ravel()
        self._xgb = _unwrap_xgb(self.base_model)
        nodes = read_nodes(self._xgb.get_booster())
        self._leaf_scores = nodes.leaf_values()
        self._value_table = None
        self._n_trees = len(self._leaf_scores)
        self._routing = None
        self._leaf_idx_train = self._leaf_ids(X)
        # Rows are routed in the compiled core where it reaches the leaves the ensemble's own
        # `apply` reaches on the training rows (the same trees, splits and missing values).
        routing = _routing_table(nodes)
        if routing is not None and np.array_equal(self._routed_leaves(X, routing), self._leaf_idx_train):
            self._routing = routing
        self._leaf_to_col = []
        offset = 0
        for scores in self._leaf_scores:
            leaves = sorted(scores)
            self._leaf_to_col.append({leaf: offset + j for j, leaf in enumerate(leaves)})
            offset += len(leaves)
        self._total_cols = offset
        self._Z_train = _build_sparse_leaf_indicator(self._leaf_idx_train, self._leaf_to_col, self._total_cols)
        margin = np.asarray(self._xgb.predict(self._engine_input(X), output_margin=True), dtype=float).ravel()
        leaf_sum = self._sum_leaf_scores(self._leaf_idx_train)
        self._base_score = float(np.median(margin - leaf_sum))
        self._fhat_train = leaf_sum + self._base_score
        self._fit_krr(self._fit_krr_target(self._y_train))
        if X_val is not None and y_val is not None:
            self._fit_residual_correction(X_val, y_val, verbose=verbose)
        if verbose:
            print(f"  [LeafKernel] n_train={self._X_train.shape[0]}, n_trees={self._n_trees}, "
                  f"leaf_cols={self._total_cols}, head_default=exact_gbdt")
        return self

    def predict(self, X, head="exact_gbdt"):
        """The chosen head's output per row (margins in classification, but "gnw_label").

        Raises
        ------
        ValueError
            For a head outside `_VALID_HEADS`.
        RuntimeError
            Before `fit`.
        """
        if head not in _VALID_HEADS:
            raise ValueError(f"Unknown head {head!r}; choose from {_VALID_HEADS}.")
        self._check_fitted()
        X = np.asarray(X, dtype=float)
        if head == "exact_gbdt":
            return self._predict_exact_gbdt(X)
        if head == "gnw_label":
            return self._predict_gnw(X, values=self._y_train)
        if head == "gnw_leaf":
            return self._predict_gnw(X, values=self._fhat_train)
        if head == "krr":
            return self._predict_krr(X)
        return self._predict_residual_gnw(X)

    def _check_fitted(self):
        if self._xgb is None:
            raise RuntimeError("LeafKernelCore.fit() must be called first.")

    def _engine_input(self, X):
        """Rows as the ensemble takes them: under its feature names when it was fitted with some."""
        if isinstance(X, pd.DataFrame):
            return X
        names = getattr(self._xgb.get_booster(), "feature_names", None)
        X = np.asarray(X, dtype=float)
        if names is not None and X.ndim == 2 and X.shape[1] == len(names):
            return pd.DataFrame(X, columns=list(names))
        return X

    def _leaf_ids(self, X):
        routing = self.__dict__.get("_routing")
        if routing is not None and not isinstance(X, pd.DataFrame):
            X = np.asarray(X, dtype=float)
            # XGBoost reads infinities and its own `missing` value as it alone knows, and so a
            # finite value past float32's range, which reads as an infinity in its float32 rows.
            if X.ndim == 2 and np.isnan(self._xgb.missing):
                rows = np.ascontiguousarray(X, dtype=np.float32)
                if not np.isinf(rows).any():
                    return self._routed_leaves(rows, routing)
        leaves = np.asarray(self._xgb.apply(self._engine_input(X)))
        return np.ascontiguousarray(leaves.reshape(leaves.shape[0], -1), dtype=np.int64)

    def _routed_leaves(self, X, routing):
        """The (n, trees) leaf ids of the rows of X through the compiled walk of `routing`."""
        # XGBoost reads the rows as float32, rounded to nearest as this cast rounds them; rows
        # cast already (`_leaf_ids`) are walked as they are.
        rows = np.asarray(X)
        if rows.dtype != np.float32:
            rows = np.asarray(rows, dtype=float)
        rows = np.ascontiguousarray(rows, dtype=np.float32)
        return _native.forest_leaves(rows, *routing, n_threads=thread_count())

    # -- exact, neighbour and ridge heads ------------------------------------------------------

    def _leaf_value_table(self):
        """Leaf values of every tree in one (trees, largest node id + 1) array, 0.0 off the leaves."""
        table = self.__dict__.get("_value_table")
        if table is None or table.shape[0] != len(self._leaf_scores):
            width = max((max(scores) + 1 for scores in self._leaf_scores if scores), default=0)
            table = np.zeros((len(self._leaf_scores), width))
            for t, scores in enumerate(self._leaf_scores):
                table[t, list(scores)] = list(scores.values())
            self._value_table = table
        return table

    def _sum_leaf_scores(self, leaf_idx):
        leaf_idx = np.asarray(leaf_idx, dtype=np.int64)
        table = self._leaf_value_table()
        n_trees, width = table.shape
        # One gather from the table laid flat, an id outside its tree's row reading the 0.0
        # appended after the last.
        flat = np.append(table.ravel(), 0.0)
        cells = leaf_idx + np.arange(leaf_idx.shape[1], dtype=np.int64) * width
        if leaf_idx.shape[1] > n_trees:
            raise IndexError(f"{leaf_idx.shape[1]} columns of leaf ids for {n_trees} trees")
        outside = (leaf_idx < 0) | (leaf_idx >= width)
        if outside.any():
            cells[outside] = flat.size - 1
        return flat.take(cells).sum(axis=1)

    def _predict_exact_gbdt(self, X):
        return self._sum_leaf_scores(self._leaf_ids(X)) + self._base_score

    def _kernel_counts(self, X):
        """Dense query-by-training shared-tree counts and the query leaf ids."""
        leaf_idx = self._leaf_ids(X)
        counts = np.zeros((leaf_idx.shape[0], self._leaf_idx_train.shape[0]))
        for t in range(leaf_idx.shape[1]):
            counts += leaf_idx[:, t][:, None] == self._leaf_idx_train[:, t][None, :]
        return counts, leaf_idx

    def _neighbours(self, query_leaves, reference_leaves, k):
        """The k reference rows of largest shared-tree count per query, and those counts."""
        return _native.leaf_kernel_topk(np.ascontiguousarray(query_leaves, dtype=np.int64),
                                        np.ascontiguousarray(reference_leaves, dtype=np.int64), max(int(k), 0),
                                        n_threads=thread_count())

    def _normalized_weights(self, X, return_aux=False):
        """Indices, normalised weights (and kernel values) of each query's strongest training rows."""
        return self._weights_against(X, self._leaf_idx_train, return_aux)

    def _weights_against(self, X, reference_leaves, return_aux=False):
        """Neighbour weights of the query rows among the rows whose leaf ids are given."""
        k = min(self.kernel_topk, reference_leaves.shape[0])
        idx, counts = self._neighbours(self._leaf_ids(X), reference_leaves, k)
        kvals = counts / float(self._n_trees)
        sharp = np.maximum(kvals, 0.0) ** self.kernel_rho
        w = sharp / (sharp.sum(axis=1, keepdims=True) + 1e-12)
        return (idx, w, kvals) if return_aux else (idx, w)

    def _predict_gnw(self, X, values):
        idx, w = self._normalized_weights(X)
        return (w * np.asarray(values, dtype=float)[idx]).sum(axis=1)

    def _fit_krr_target(self, y):
        if self.classification:
            return np.asarray(self._fhat_train, dtype=float)
        return np.asarray(y, dtype=float).ravel()

    def _fit_krr(self, target):
        Z = self._Z_train
        # Whole counts are exact in float32; the solve runs in double, where the system's
        # condition (about n * T / lambda) leaves room.
        G = np.asarray((Z.T @ Z).toarray(), dtype=float)
        r = np.asarray(Z.T @ target, dtype=float).ravel()
        G[np.diag_indices_from(G)] += self.ridge_lambda
        try:
            beta = cho_solve(cho_factor(G, lower=True), r)
        except LinAlgError:
            beta = np.linalg.solve(G, r)
        self._krr_coefs = beta

    def _predict_krr(self, X):
        Z = _build_sparse_leaf_indicator(self._leaf_ids(X), self._leaf_to_col, self._total_cols)
        return np.asarray(Z @ self._krr_coefs, dtype=float).ravel()

    # -- residual head -------------------------------------------------------------------------

    def _smooth(self, X, values):
        idx, w = self._normalized_weights(X)
        return (w * values[idx]).sum(axis=1)

    def _predict_residual_gnw(self, X):
        base = self._predict_exact_gbdt(X)
        if self._global_gamma is None:
            warn_the_user("residual_gnw requested but no residual correction was fit; returning base prediction. "
                          "Pass X_val/y_val to fit() or call fit_residual_correction().")
            return base
        r_hat = self._smooth(X, self._residuals_train)
        if self._cluster_gamma is not None and self._X_val is not None:
            gamma = np.asarray(self._cluster_gamma)[self._assign_clusters(X)]
        else:
            gamma = np.full(base.shape, self._global_gamma)
        return base + gamma * r_hat

    def _fit_residual_correction(self, X_val, y_val, verbose=False):
        X_val = np.asarray(X_val, dtype=float)
        y_val = np.asarray(y_val, dtype=float).ravel()
        self._X_val = X_val
        self._y_val_cache = y_val
        if self.classification:
            self._residuals_train = self._y_train - expit(self._fhat_train)
        else:
            self._residuals_train = self._y_train - self._fhat_train
        q_val = self._smooth(X_val, self._residuals_train)
        if self.classification:
            p_val_base = expit(self._predict_exact_gbdt(X_val))
            e_val = y_val - p_val_base
            self._global_gamma = float(self._grid_gamma_logloss(p_val_base, q_val, y_val))
        else:
            p_val_base = None
            e_val = y_val - self._predict_exact_gbdt(X_val)
            slope = np.sum(e_val * q_val) / (np.sum(q_val ** 2) + 1e-12)
            self._global_gamma = float(np.clip(slope, 0.0, 1.0))
        self._cluster_labels = self._cluster_validation(X_val, verbose=verbose)
        if self.gate_mode == "defensive":
            self._cluster_gamma = self._defensive_gates(e_val, q_val, y_val, p_val_base)
        else:
            self._cluster_gamma = self._adaptive_gates(e_val, q_val, y_val, p_val_base)
        if verbose:
            print(f"  [LeafKernel] global gamma* = {self._global_gamma:.3f}, n_clusters = {self.n_clusters}, "
                  f"gate_mode = {self.gate_mode}")

    def _grid_gamma_logloss(self, p_base, q_val, y_val, grid=31):
        y_val = np.asarray(y_val, dtype=float).ravel()
        idx, w = self._normalized_weights(self._X_val)
        p_oof = expit(self._fhat_train)
        p_y_smooth = (w * self._y_train[idx]).sum(axis=1)
        p_oof_smooth = (w * p_oof[idx]).sum(axis=1)
        delta = _logit(p_y_smooth) - _logit(p_oof_smooth)
        base_logit = _logit(np.asarray(p_base, dtype=float))
        best_gamma, best_loss = 0.0, np.inf
        for gamma in np.linspace(0.0, self.residual_gamma_max, int(grid)):
            p_new = np.clip(expit(base_logit + gamma * delta), _CLIP, 1 - _CLIP)
            loss = -np.mean(y_val * np.log(p_new) + (1 - y_val) * np.log(1 - p_new))
            if loss < best_loss:
                best_loss, best_gamma = loss, float(gamma)
        return best_gamma

    # -- validation clusters -------------------------------------------------------------------

    def _cluster_validation(self, X_val, verbose=False):
        from sklearn.cluster import KMeans

        Z_val = _build_sparse_leaf_indicator(self._leaf_ids(X_val), self._leaf_to_col, self._total_cols)
        n_val = Z_val.shape[0]
        m = min(self.nystrom_landmarks, n_val)
        land_idx = np.random.RandomState(self.random_state).choice(n_val, size=m, replace=False)
        Z_land = Z_val[land_idx]
        C = np.asarray((Z_val @ Z_land.T).toarray(), dtype=float) / self._n_trees
        W = np.asarray((Z_land @ Z_land.T).toarray(), dtype=float) / self._n_trees
        lam, V = np.linalg.eigh(W + 1e-8 * np.eye(m))
        lam = np.maximum(lam, 1e-8)
        phi = C @ (V @ np.diag(1.0 / np.sqrt(lam)) @ V.T)
        U = np.linalg.svd(phi, full_matrices=False)[0]
        U_k = U[:, :min(self.n_clusters, U.shape[1])]
        U_k = U_k / (np.linalg.norm(U_k, axis=1, keepdims=True) + 1e-12)
        return KMeans(n_clusters=self.n_clusters, n_init=10, random_state=self.random_state).fit_predict(U_k)

    def _defensive_gates(self, e_val, q_val, y_val, p_val_base):
        gamma_star = self._global_gamma
        gammas = np.full(self.n_clusters, gamma_star, dtype=float)
        e_val, q_val = np.asarray(e_val, dtype=float), np.asarray(q_val, dtype=float)
        if self.classification:
            y_val = np.asarray(y_val, dtype=float)
            p_base = np.asarray(p_val_base, dtype=float)
            p_corr = expit(_logit(p_base) + gamma_star * q_val)
            delta = _row_log_loss(y_val, p_base) - _row_log_loss(y_val, p_corr)
        else:
            delta = e_val ** 2 - (e_val - gamma_star * q_val) ** 2
        labels = np.asarray(self._cluster_labels)
        for g in range(self.n_clusters):
            d = delta[labels == g]
            if d.size < 2:
                continue
            t_g = d.mean() / ((d.std(ddof=1) + 1e-12) / np.sqrt(d.size))
            if t_g < -self.gate_tmin:
                gammas[g] = 0.0
        return gammas

    def _adaptive_gates(self, e_val, q_val, y_val, p_val_base):
        gammas = np.zeros(self.n_clusters)
        e_val, q_val = np.asarray(e_val, dtype=float), np.asarray(q_val, dtype=float)
        labels = np.asarray(self._cluster_labels)
        for g in range(self.n_clusters):
            rows = labels == g
            n_g = int(rows.sum())
            if n_g < 2:
                continue
            e_g, q_g = e_val[rows], q_val[rows]
            num = np.sum(e_g * q_g)
            den = np.sum(q_g ** 2) + 1e-12
            slope = num / den
            if slope <= 0:
                continue
            sigma = np.std(e_g - slope * q_g, ddof=1) + 1e-12
            if abs(num / (sigma * np.sqrt(den))) < self.gate_tmin:
                continue
            gammas[g] = n_g / (n_g + self.shrink_tau) * min(slope, 1.0)
        return gammas

    def _assign_clusters(self, X):
        """Route rows to validation clusters by a kernel-weighted vote of 25 validation rows.

        Raises
        ------
        RuntimeError
            Before a validation fit.
        """
        if self._X_val is None or self._cluster_labels is None:
            raise RuntimeError("Cluster routing requires a validation fit.")
        leaf_q = self._leaf_ids(X)
        leaf_v = self._leaf_ids(self._X_val)
        idx, counts = self._neighbours(leaf_q, leaf_v, min(_ROUTING_VOTERS, leaf_v.shape[0]))
        vals = counts / float(leaf_q.shape[1])
        votes = np.zeros((leaf_q.shape[0], self.n_clusters))
        rows = np.repeat(np.arange(leaf_q.shape[0]), idx.shape[1])
        np.add.at(votes, (rows, np.asarray(self._cluster_labels)[idx].ravel()), vals.ravel())
        return np.argmax(votes, axis=1).astype(np.int64)

    # -- analyses ------------------------------------------------------------------------------

    def explain_local(self, X, feature_names=None):
        """The evidence ledger: every query's kept neighbours and six diagnostics of their support."""
        X = np.asarray(X, dtype=float)
        idx, w, kvals = self._normalized_weights(X, return_aux=True)
        topk_y = self._y_train[idx]
        topk_fhat = self._fhat_train[idx]
        y_bar = (w * topk_y).sum(axis=1)
        q_bar = (w * topk_fhat).sum(axis=1)
        predictions = self._predict_exact_gbdt(X)
        return {
            "predictions": predictions,
            "topk_idx": idx,
            "topk_weights": w,
            "topk_y": topk_y,
            "topk_fhat": topk_fhat,
            "topk_K": kvals,
            "neff": 1.0 / ((w ** 2).sum(axis=1) + 1e-12),
            "delta_y": (w * (topk_y - y_bar[:, None]) ** 2).sum(axis=1),
            "delta_q": (w * (topk_fhat - q_bar[:, None]) ** 2).sum(axis=1),
            "G_q": np.abs(predictions - q_bar),
            "delta_K": 2.0 * (1.0 - (w * kvals).sum(axis=1)),
            "C_cal": (w * (topk_y - topk_fhat)).sum(axis=1),
            "feature_names": _names(feature_names, X.shape[1]),
            "X": X,
        }

    def importance_global(self, X, feature_names=None):
        """Per feature, how closely neighbours keep the query's value relative to its spread."""
        X = np.asarray(X, dtype=float)
        idx, w = self._normalized_weights(X)
        offsets = self._X_train[idx] - X[:, None, :]
        disp = (w[:, :, None] * offsets ** 2).sum(axis=1)
        global_var = self._X_train.var(axis=0) + 1e-12
        ratio = np.clip(disp.mean(axis=0) / global_var, 0.0, 1.0) if X.shape[0] else np.zeros(X.shape[1])
        concentration = 1.0 - ratio
        return {"feature_names": _names(feature_names, X.shape[1]),
                "importance": concentration / (concentration.sum() + 1e-12)}

    def get_neighbor_analysis(self, X, sample_index=0):
        """The neighbour table of one query row."""
        X = np.asarray(X, dtype=float)
        idx, w, kvals = self._normalized_weights(X, return_aux=True)
        s = int(sample_index)
        positions = idx[s]
        weights = w[s]
        return {
            "sample_index": s,
            "neighbor_idx": positions,
            "neighbor_weights": weights,
            "neighbor_y": self._y_train[positions],
            "neighbor_fhat": self._fhat_train[positions],
            "neighbor_K": kvals[s],
            "prediction": float(self._predict_exact_gbdt(X[[s]])[0]),
            "neff": float(1.0 / (np.sum(weights ** 2) + 1e-12)),
        }

    def _validation_error(self, y, output, head):
        if not self.classification:
            return float(np.mean((y - output) ** 2))
        p = np.clip(output, 0.0, 1.0) if head == "gnw_label" else expit(output)
        return float(np.mean(_row_log_loss(y, p)))

    def nominate_head(self, X_val, y_val):
        """Every head's hold-out error, four structural diagnostics and the recommended head."""
        X_val = np.asarray(X_val, dtype=float)
        y_val = np.asarray(y_val, dtype=float).ravel()
        errors = {"exact_gbdt": self._validation_error(y_val, self._predict_exact_gbdt(X_val), "exact_gbdt")}
        for head in ("gnw_label", "gnw_leaf", "krr"):
            try:
                errors[head] = self._validation_error(y_val, self.predict(X_val, head=head), head)
            except Exception:  # a failing head is scored, not fatal: it can never be recommended
                errors[head] = float("inf")
        if self._global_gamma is not None:
            errors["residual_gnw"] = self._validation_error(
                y_val, self.predict(X_val, head="residual_gnw"), "residual_gnw")
        bias, variance = [], []
        first_tree = self._leaf_idx_train[:, 0]
        residuals = self._y_train - self._fhat_train
        for leaf in np.unique(first_tree):
            rows = first_tree == leaf
            if rows.sum() < 2:
                continue
            bias.append(np.var(self._fhat_train[rows]))
            variance.append(np.var(residuals[rows]))
        G = (self._Z_train.T @ self._Z_train).toarray()
        lam = np.maximum(np.linalg.eigvalsh(G)[::-1], 0.0)
        total = lam.sum()
        return {
            "head_errors": errors,
            "recommended_head": min(errors, key=errors.get),
            "B_R": float(np.mean(bias)) if bias else 0.0,
            "V_R": float(np.mean(variance)) if variance else 0.0,
            "df_lambda": float(np.sum(lam / (lam + self.ridge_lambda))),
            "C_m": float(lam[:10].sum() / total) if total > 0 else 0.0,
        }

    def diagnose_weakness(self, top_features=8, n_bins=10):
        """Score the validation clusters, pick the weakest and profile its features.

        Raises
        ------
        RuntimeError
            When the engine was fitted without validation data.
        """
        if self._cluster_labels is None or self._X_val is None:
            raise RuntimeError("diagnose_weakness requires a validation fit (pass X_val, y_val to fit).")
        X, labels, y = self._X_val, self._cluster_labels, self._y_val_cache
        f = self._predict_exact_gbdt(X)
        if self.classification:
            p = expit(f)
            e = np.where(y > 0.5, -np.log(np.clip(p, _CLIP, 1 - _CLIP)), -np.log(np.clip(1 - p, _CLIP, 1 - _CLIP)))
        else:
            e = np.abs(y - f)
        overall = e.mean()
        n_total = X.shape[0]
        rows = []
        for g in range(self.n_clusters):
            members = labels == g
            n_g = int(members.sum())
            if n_g == 0:
                continue
            L_g = float(e[members].mean())
            rows.append({"cluster": g, "n_g": n_g, "L_g": L_g, "bias_g": float(np.mean(y[members] - f[members])),
                         "W_g": L_g / max(overall, 1e-12) * np.sqrt(n_g / n_total)})
        cluster_table = pd.DataFrame(rows, columns=["cluster", "n_g", "L_g", "bias_g", "W_g"])
        cluster_table = cluster_table.sort_values("W_g", ascending=False, kind="stable").reset_index(drop=True)
        weak = int(cluster_table["cluster"].iloc[0])
        inside = labels == weak
        profile = []
        for j in range(X.shape[1]):
            a, b = X[inside, j], X[~inside, j]
            profile.append({"feature_index": j, **_feature_contrast(a, b, int(n_bins))})
        js_table = pd.DataFrame(profile, columns=["feature_index", "js", "mean_in", "mean_out", "cohen_d"])
        js_table = js_table.sort_values("js", ascending=False, kind="stable").reset_index(drop=True)
        return {
            "cluster_table": cluster_table,
            "weak_cluster": weak,
            "js_table": js_table.head(int(top_features)).reset_index(drop=True),
            "cluster_labels": labels,
            "X_val": X,
            "n_total": n_total,
        }


def _names(feature_names, d):
    return [f"x{j}" for j in range(d)] if feature_names is None else list(feature_names)


def _feature_contrast(a, b, n_bins):
    """Jensen-Shannon divergence of a against b on b's quantile bins, the means and Cohen's d."""
    edges = np.quantile(b, np.linspace(0.0, 1.0, n_bins + 1))
    edges[0], edges[-1] = -np.inf, np.inf

    def shares(values):
        # Each bin holds its left edge; equal consecutive edges leave a bin empty.
        position = np.clip(np.searchsorted(edges, values, side="right") - 1, 0, n_bins - 1)
        counts = np.bincount(position, minlength=n_bins).astype(float)
        return (counts + 1e-12) / (counts.sum() + 1e-12 * n_bins)

    p_a, p_b = shares(a), shares(b)
    r = (p_a + p_b) / 2
    js = 0.5 * np.sum(p_a * np.log(p_a / r)) + 0.5 * np.sum(p_b * np.log(p_b / r))
    spread = np.sqrt((np.var(a) + np.var(b)) / 2.0)
    return {"js": float(js), "mean_in": float(np.mean(a)), "mean_out": float(np.mean(b)),
            "cohen_d": float((np.mean(a) - np.mean(b)) / (spread + 1e-12))}
