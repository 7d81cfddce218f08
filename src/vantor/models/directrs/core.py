"""DirectRS engine: per-leaf linear refit of a tree ensemble on one stretched feature space.

The trees keep their partitions; every leaf's constant becomes an affine function of z = S'x,
S' being the symmetric square root of a feature-coupling operator G read off the tree geometry.
Because S' is symmetric, each prediction is exactly an intercept plus one term per feature.
"""

import sys

import numpy as np
from scipy.special import expit as _sigmoid
from sklearn.linear_model import Ridge
from sklearn.metrics import log_loss, r2_score, roc_auc_score

from vantor.models.directrs.tree_parsers import _get_parser
from vantor.utils.toolkit_warnings import VantorDeprecationWarning, warn_the_user

_CONSTRUCTIONS = ("A", "B", "C", "M")
_MODES = ("slope", "slope2", "contrib_abs", "contrib_rms")
_CLIP = (1e-07, 0.9999999)
# Eigenvalues of S' at or below this share of the largest are taken as zero in its logarithm.
_LOG_RANGE_TOL = 1e-12


def _names(feature_names, d):
    if feature_names is None:
        return [f"f{j}" for j in range(d)]
    return list(feature_names)[:d]


def _importance_result(importance, names, mode):
    """The importance normalised to sum 1 (when its sum is positive) beside its raw copy."""
    raw = importance.copy()
    total = importance.sum()
    if total > 0:
        importance = importance / total
    return {"importance": importance, "importance_raw": raw, "feature_names": names, "mode": mode}


def _symmetric_log(S):
    """Logarithm of a symmetric positive semi-definite matrix, taken on its range.

    Directions whose eigenvalue is at or below the tolerance (a feature no tree splits on, an
    all-zero S') contribute 0 instead of -inf; for a positive definite S' this is the principal
    logarithm.
    """
    eigvals, eigvecs = np.linalg.eigh((S + S.T) / 2.0)
    top = eigvals.max() if eigvals.size else 0.0
    logs = np.zeros_like(eigvals)
    if top > 0:
        keep = eigvals > _LOG_RANGE_TOL * top
        logs[keep] = np.log(eigvals[keep])
    return (eigvecs * logs) @ eigvecs.T


def _bin_main_effect(x, f, f_bar, n_bins):
    """Centred conditional means of f over the quantile bins of x (zeros with one bin)."""
    try:
        edges = np.unique(np.quantile(x, np.linspace(0.0, 1.0, n_bins + 1)))
    except Exception:  # any failure falls back to one bin over the whole range
        edges = np.array([np.min(x), np.max(x)])
    column = np.zeros_like(f)
    if len(edges) < 2:
        return column
    bins = np.searchsorted(edges[1:-1], x, side="right")
    counts = np.bincount(bins, minlength=len(edges) - 1)
    sums = np.bincount(bins, weights=f, minlength=len(edges) - 1)
    means = np.divide(sums, counts, out=np.zeros_like(sums), where=counts > 0)
    return means[bins] - f_bar


class DirectRSCore:
    """Refit a fitted XGBoost, LightGBM or CatBoost ensemble into per-leaf ridge models.

    Parameters
    ----------
    base_model : estimator
        The fitted ensemble, or a model of the system holding it in ``estimator``; shared,
        never copied or changed.
    construction : {"A", "B", "C", "M"}
        Coupling operator: split gains, path co-occurrence, value-weighted co-occurrence, or
        split counts.
    ridge_alpha : float
        Penalty of every per-tree ridge head.
    n_passes : int
        Backfitting passes over the trees.
    n_trees_used : int or None
        Use only the first trees; None or 0 means all.
    """

    def __init__(self, base_model, construction="C", ridge_alpha=100.0, n_passes=1, n_trees_used=None):
        self.base_model = base_model
        self.construction = construction
        self.ridge_alpha = ridge_alpha
        self.n_passes = n_passes
        self._parser = _get_parser(base_model)
        self._parsed = self._parser.parse(base_model)
        self.bias = self._parsed["bias"]
        self.n_features = self._parsed["n_features"]
        self._trees = self._parsed["trees"]
        self._leaf_id_maps = self._parsed["leaf_id_maps"]
        self._tree_n_leaves = self._parsed["tree_n_leaves"]
        self._leaf_values = self._parsed["leaf_values"]
        self.n_trees_total = len(self._trees)
        self.n_trees = min(n_trees_used, self.n_trees_total) if n_trees_used else self.n_trees_total
        self.S_prime = None
        self.G = None
        self.G_eigvals = None
        self.tree_ridges = []
        self._leaf_slopes_cache = None

    def _leaf_table(self):
        """Per-leaf covers, values, tree positions and path-feature rows of the used trees."""
        d = self.n_features
        covers, values, owners, features, gains = [], [], [], [], []
        for t in range(self.n_trees):
            for leaf in self._trees[t]["leaves"].values():
                covers.append(leaf["cover"])
                values.append(leaf["value"])
                owners.append(t)
                features.append([step["feature"] for step in leaf["path"]])
                gains.append([step["gain"] for step in leaf["path"]])
        n_leaves = len(covers)
        counts = np.zeros((n_leaves, d))
        gain_sums = np.zeros((n_leaves, d))
        for i, (feats, gs) in enumerate(zip(features, gains)):
            if feats:
                np.add.at(counts[i], feats, 1.0)
                np.add.at(gain_sums[i], feats, gs)
        return (np.asarray(covers, dtype=float), np.asarray(values, dtype=float),
                np.asarray(owners, dtype=np.int64), counts, gain_sums)

    def _compute_operators_and_stretch(self, verbose=False):
        """Compute and store the coupling operator G, its floored eigenvalues and S'."""
        d = self.n_features
        covers, values, owners, counts, gain_sums = self._leaf_table()
        if covers.size and self.construction not in _CONSTRUCTIONS:
            raise ValueError(f"Unknown construction: {self.construction}")
        present = (counts > 0).astype(float)
        if self.construction == "A":
            G = np.diag(covers @ gain_sums)
        elif self.construction == "M":
            G = np.diag(covers @ counts)
        elif self.construction == "B":
            G = present.T @ (covers[:, None] * present)
        elif covers.size:
            tree_cover = np.bincount(owners, weights=covers, minlength=self.n_trees)
            tree_mass = np.bincount(owners, weights=covers * values, minlength=self.n_trees)
            v_bar = np.divide(tree_mass, tree_cover, out=np.zeros(self.n_trees), where=tree_cover > 0)
            weights = covers * (values - v_bar[owners]) ** 2
            G = present.T @ (weights[:, None] * present)
        else:
            G = np.zeros((d, d))
        G = np.asarray(G, dtype=float).reshape(d, d)
        total_weight = covers.sum()
        if total_weight > 0:
            G = G / total_weight
        self.G = G
        eigvals, eigvecs = np.linalg.eigh(G)
        self.G_eigvals = np.maximum(eigvals, 0.0)
        self.S_prime = (eigvecs * np.sqrt(self.G_eigvals)) @ eigvecs.T
        if verbose:
            top = np.sort(np.sqrt(self.G_eigvals))[::-1][:5]
            print(f"  S' eigenvalues ({self.construction}): [" + ", ".join(f"{v:.4f}" for v in top) + "]")

    def _extract_regions(self, X):
        """(N, n_trees) int64 sequential leaf index of every row in every used tree."""
        return self._parser.extract_regions(self.base_model, X, self.n_trees)

    def _build_tree_embedding(self, X, t_idx, assignments):
        """Tree t's design matrix: per leaf block [1, S'x] in the rows routed to that leaf."""
        N, d = X.shape
        blk = d + 1
        phi = np.zeros((N, self._tree_n_leaves[t_idx] * blk))
        starts = np.asarray(assignments, dtype=np.int64) * blk
        rows = np.arange(N)
        phi[rows, starts] = 1.0
        phi[rows[:, None], starts[:, None] + 1 + np.arange(d)] = X @ self.S_prime.T
        return phi

    def _compute_leaf_slopes_original_space(self):
        """Per used tree, the leaves' slopes on x, intercepts and covers, in seq_idx order."""
        if self._leaf_slopes_cache is not None:
            return self._leaf_slopes_cache
        d = self.n_features
        blk = d + 1
        result = []
        for t in range(self.n_trees):
            ridge = self.tree_ridges[t]
            if ridge is None:
                result.append([])
                continue
            records = []
            for leaf in sorted(self._trees[t]["leaves"].values(), key=lambda rec: rec["seq_idx"]):
                s = leaf["seq_idx"]
                beta = ridge.coef_[s * blk + 1: s * blk + blk]
                records.append({
                    "w": self.S_prime @ beta,
                    "intercept": float(ridge.intercept_ + ridge.coef_[s * blk]),
                    "cover": leaf["cover"],
                })
            result.append(records)
        self._leaf_slopes_cache = result
        return result

    def _metric_text(self, y, raw):
        if self._classification:
            p = _sigmoid(raw)
            return f"LogLoss={log_loss(y, np.clip(p, *_CLIP)):.4f}, AUC={roc_auc_score(y, p):.4f}"
        return f"R² = {r2_score(y, raw):.4f}"

    def fit(self, X_train, y_train, X_val=None, y_val=None, verbose=False, skip_leaf_init=False,
            classification=False):
        """Backfit one ridge head per used tree on its leaf-block embedding; returns self."""
        X = np.asarray(X_train, dtype=np.float64)
        y = np.asarray(y_train, dtype=np.float64).ravel()
        self._classification = bool(classification)
        if verbose:
            line = f"  [DirectRS] construction={self.construction}, trees={self.n_trees}, alpha={self.ridge_alpha}"
            print(line + (", logistic=True" if classification else ""))
        self._compute_operators_and_stretch(verbose=verbose)
        R = self._extract_regions(X)
        N, T = X.shape[0], self.n_trees
        if classification or not skip_leaf_init:
            parts = [self._leaf_values[t][R[:, t]] for t in range(T)]
            F = np.full(N, self.bias, dtype=np.float64)
            for part in parts:
                F += part
        else:
            self.bias = float(np.mean(y))
            parts = [np.zeros(N) for _ in range(T)]
            F = np.full(N, self.bias, dtype=np.float64)
        if verbose:
            if classification:
                p0 = _sigmoid(F)
                print(f"  [DirectRS] Initial train LogLoss={log_loss(y, np.clip(p0, *_CLIP)):.4f}, "
                      f"AUC={roc_auc_score(y, p0):.4f}")
            else:
                print(f"  [DirectRS] Initial train R²: {r2_score(y, F):.4f}")
        self.tree_ridges = [None] * T
        self._leaf_slopes_cache = None
        y = y.copy()
        passes = max(int(self.n_passes), 0)
        bar = None
        if verbose:
            from vantor.utils.progress_bars import tqdm

            bar = tqdm(total=passes * T, desc="DirectRS heads", file=sys.stderr)
        try:
            for pass_idx in range(passes):
                for t in range(T):
                    phi = self._build_tree_embedding(X, t, R[:, t])
                    if classification:
                        target = parts[t] + (y - np.clip(_sigmoid(F), *_CLIP))
                    else:
                        target = y - (F - parts[t])
                    ridge = Ridge(alpha=self.ridge_alpha, fit_intercept=True).fit(phi, target)
                    self.tree_ridges[t] = ridge
                    new = ridge.predict(phi)
                    F += new - parts[t]
                    parts[t] = new
                    if bar is not None:
                        bar.update(1)
                if verbose:
                    line = f"    Pass {pass_idx + 1}/{self.n_passes}: train {self._metric_text(y, F)}"
                    if X_val is not None and y_val is not None:
                        line += f", val {self._metric_text(y_val, self.predict(X_val))}"
                    print(line)
        finally:
            if bar is not None:
                bar.close()
        return self

    def predict(self, X):
        """Raw output per row: target units, or log-odds after a classification fit."""
        X = np.asarray(X, dtype=np.float64)
        R = self._extract_regions(X)
        pred = np.full(X.shape[0], self.bias, dtype=np.float64)
        for t in range(self.n_trees):
            ridge = self.tree_ridges[t]
            if ridge is not None:
                pred += ridge.predict(self._build_tree_embedding(X, t, R[:, t]))
            else:
                pred += self._leaf_values[t][R[:, t]]
        return pred

    def explain_local(self, X, feature_names=None):
        """Exact decomposition of every row: intercept plus one contribution per feature."""
        X = np.asarray(X, dtype=np.float64)
        N, d = X.shape
        R = self._extract_regions(X)
        slopes = self._compute_leaf_slopes_original_space()
        intercepts = np.full(N, self.bias, dtype=np.float64)
        contributions = np.zeros((N, d))
        for t in range(self.n_trees):
            a = R[:, t]
            if not slopes[t]:
                intercepts += self._leaf_values[t][a]
                continue
            W = np.array([rec["w"] for rec in slopes[t]], dtype=np.float64)
            B = np.array([rec["intercept"] for rec in slopes[t]], dtype=np.float64)
            intercepts += B[a]
            contributions += W[a] * X
        return {
            "intercept": intercepts,
            "contributions": contributions,
            "feature_names": _names(feature_names, d),
            "prediction": intercepts + contributions.sum(axis=1),
        }

    def importance_global(self, X=None, feature_names=None, mode="slope"):
        """Per-feature importance from the leaf slopes or from the local contributions."""
        d = self.n_features
        names = _names(feature_names, d)
        if mode in ("slope", "slope2"):
            power = 1 if mode == "slope" else 2
            importance = np.zeros(d)
            for records in self._compute_leaf_slopes_original_space():
                for rec in records:
                    importance += rec["cover"] * np.abs(rec["w"]) ** power
        elif mode in ("contrib_abs", "contrib_rms"):
            if X is None:
                raise ValueError(f"X is required for mode='{mode}'")
            c = self.explain_local(X, feature_names=names)["contributions"]
            importance = np.abs(c).mean(axis=0) if mode == "contrib_abs" else np.sqrt((c ** 2).mean(axis=0))
        else:
            raise ValueError(f"Unknown mode: {mode!r}. Use 'slope', 'slope2', 'contrib_abs', or 'contrib_rms'.")
        return _importance_result(importance, names, mode)

    def importance_main_interaction(self, X, feature_names=None, n_bins=20):
        """Split the output into binned per-feature main effects and an interaction residual."""
        X = np.asarray(X, dtype=np.float64)
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        N, d = X.shape
        names = _names(feature_names, d)
        local = self.explain_local(X, feature_names=names)
        f, c = local["prediction"], local["contributions"]
        f_bar = f.mean()
        m = np.zeros((N, d))
        for j in range(d):
            m[:, j] = _bin_main_effect(X[:, j], f, f_bar, n_bins)
        g = m.sum(axis=1)
        r = f - f_bar - g
        I_main = (m ** 2).mean(axis=0)
        I_int = float((r ** 2).mean())
        I_excess = (c ** 2).mean(axis=0) - I_main
        var_f = float(((f - f_bar) ** 2).mean())
        E_g2 = float((g ** 2).mean())
        E_gr = float((g * r).mean())
        denom = np.sqrt(E_g2 * I_int) if E_g2 > 0 and I_int > 0 else 1.0
        rho = E_gr / denom
        alpha = E_gr / E_g2 if E_g2 > 0 else 0.0
        r_perp = r - alpha * g
        g_tilde = (1.0 + alpha) * g
        if var_f > 0:
            eta2_main = float((g_tilde ** 2).mean()) / var_f
            eta2_int = float((r_perp ** 2).mean()) / var_f
        else:
            eta2_main = eta2_int = 0.0
        return {
            "main": I_main,
            "interaction": I_int,
            "excess": I_excess,
            "main_effects": m,
            "interaction_residual": r,
            "f_bar": float(f_bar),
            "var_f": var_f,
            "E_g2": E_g2,
            "E_gr": E_gr,
            "rho": float(rho),
            "alpha": float(alpha),
            "eta2_main": float(eta2_main),
            "eta2_int": float(eta2_int),
            "feature_names": names,
        }

    def geometric_interaction_traces(self, feature_names=None, K=3, gamma=0.5):
        """Higher-order coupling from powers of the off-diagonal of log S'."""
        if self.S_prime is None:
            self._compute_operators_and_stretch()
        d = self.n_features
        names = _names(feature_names, d)
        G_log = np.real(_symmetric_log(self.S_prime))
        absolute = np.abs(G_log)
        A = absolute - np.diag(np.diag(absolute))
        W, T, E = [], [], []
        P = A.copy()
        for k in range(1, K + 1):
            if k > 1:
                P = P @ A
            W.append(P.copy())
            T.append(float(np.trace(P)))
            E.append(float((P ** 2).sum()))
        W_cumulative = np.zeros((d, d))
        for k_idx, power in enumerate(W):
            W_cumulative += gamma ** k_idx * power
        return {"G_log": G_log, "A": A, "W": W, "T": T, "E": E, "W_cumulative": W_cumulative,
                "feature_names": names}

    def get_global_stretch_analysis(self, feature_names=None):
        """Eigen-decomposition of S' (descending) with loadings and the embedding matrix."""
        if self.S_prime is None:
            self._compute_operators_and_stretch()
        eigvals, eigvecs = np.linalg.eigh(self.S_prime)
        order = np.argsort(eigvals)[::-1]
        eigvals, eigvecs = eigvals[order], eigvecs[:, order]
        names = _names(feature_names, self.n_features)
        return {
            "eigvals": eigvals,
            "eigvecs": eigvecs,
            "loadings": eigvecs * eigvals,
            "diag": np.diag(self.S_prime).copy(),
            "E": np.sqrt(np.maximum(eigvals, 0.0))[:, None] * eigvecs.T,
            "feature_names": names,
            "G": self.G,
        }

    def get_feature_importance(self, feature_names=None):
        """Deprecated importance in S'x space, cover-weighted absolute slopes per feature."""
        warn_the_user("get_feature_importance() operates in S'x space and is deprecated. "
                      "Use importance_global(mode='slope') for importance in original x space.",
                      VantorDeprecationWarning)
        d = self.n_features
        blk = d + 1
        importance = np.zeros(d)
        for t in range(self.n_trees):
            ridge = self.tree_ridges[t]
            if ridge is None:
                continue
            for leaf in sorted(self._trees[t]["leaves"].values(), key=lambda rec: rec["seq_idx"]):
                s = leaf["seq_idx"]
                importance += leaf["cover"] * np.abs(ridge.coef_[s * blk + 1: s * blk + blk])
        total = importance.sum()
        if total > 0:
            importance = importance / total
        names = _names(feature_names, d)
        return {name: float(value) for name, value in zip(names, importance)}

    def get_off_diagonal_analysis(self, feature_names=None, top_k=10):
        """The strongest couplings G[i, j], i < j, by magnitude with their signs."""
        if self.G is None:
            self._compute_operators_and_stretch()
        d = self.n_features
        names = _names(feature_names, d)
        pairs = [(names[i], names[j], float(self.G[i, j])) for i in range(d) for j in range(i + 1, d)]
        pairs.sort(key=lambda triple: abs(triple[2]), reverse=True)
        return pairs[:top_k]
