"""Calibrated soft mixture of kernel-ridge experts over a fused-kernel model.

A Gaussian mixture on the model's spectral embedding gives every row temperature-calibrated
memberships; each expert is a membership-weighted Nystrom kernel ridge over the model's own
kernel with the support rows as landmarks, and the memberships mix the experts' predictions.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd
import torch
from scipy.optimize import linear_sum_assignment
from sklearn.cluster import KMeans
from sklearn.exceptions import NotFittedError
from sklearn.mixture import GaussianMixture
from sklearn.model_selection import KFold

from .diagnostics import EPS, SpectralEmbedder, _infer_task, _metrics
from .kernels import sqd

_GENERAL_REFUSAL = ("mixture_of_experts() currently supports the classic two-channel path "
                    "(use_xgb/use_rbf, grid/adam). The general path (spectral / multi-depth / "
                    "gcv / sure) supports fit/predict/score/diagnose; MoE over its fused kernel "
                    "is not wired in yet.")


def _softmax(z):
    z = z - z.max(axis=1, keepdims=True)
    e = np.exp(z)
    return e / (e.sum(axis=1, keepdims=True) + EPS)


def _multiclass_ece(proba, y, n_bins=15):
    """Top-label expected calibration error over bins (lo, hi] of the confidence."""
    conf = proba.max(axis=1)
    correct = (proba.argmax(axis=1) == y).astype(np.float64)
    edges = np.linspace(0.0, 1.0, n_bins + 1)
    n = len(conf)
    ece = 0.0
    for lo, hi in zip(edges[:-1], edges[1:]):
        sel = (conf > lo) & (conf <= hi)
        if sel.any():
            ece += sel.sum() / n * abs(conf[sel].mean() - correct[sel].mean())
    return float(ece)


def _nll(P, y):
    return float(-np.mean(np.log(np.maximum(P[np.arange(len(y)), y], EPS))))


class CalibratedGMMGate:
    """Gaussian-mixture memberships softened or sharpened by one fitted temperature."""

    def __init__(self, n_experts, covariance_type="full", reg_covar=1e-4, calibrate=True,
                 n_calib_folds=5, seed=0):
        self.n_experts = n_experts
        self.covariance_type = covariance_type
        self.reg_covar = reg_covar
        self.calibrate = calibrate
        self.n_calib_folds = n_calib_folds
        self.seed = seed

    def _make_gmm(self, means_init=None, weights_init=None, max_iter=300):
        extra = {}
        if means_init is not None:
            extra["means_init"] = means_init
        if weights_init is not None:
            extra["weights_init"] = weights_init
        try:
            return GaussianMixture(n_components=self.n_experts,
                                   covariance_type=self.covariance_type,
                                   reg_covar=self.reg_covar, random_state=self.seed,
                                   max_iter=max_iter, **extra)
        except Exception:
            return GaussianMixture(n_components=self.n_experts, covariance_type="diag",
                                   reg_covar=max(self.reg_covar, 1e-3),
                                   random_state=self.seed, max_iter=max_iter, **extra)

    def fit(self, emb, means_init=None):
        try:
            self.gmm_ = self._make_gmm(means_init).fit(emb)
        except Exception:
            # Ill-defined full covariances: fall back for good to regularised diagonal ones.
            self.covariance_type = "diag"
            self.reg_covar = max(self.reg_covar, 1e-3)
            self.gmm_ = self._make_gmm(means_init).fit(emb)
        self.T_ = 1.0
        self.ece_raw_ = self.ece_cal_ = self.nll_raw_ = self.nll_cal_ = None
        if not self.calibrate or len(emb) < 2 * self.n_calib_folds:
            return self
        y_oof = self._cross_fit_labels(emb)
        logits = np.log(np.maximum(self.gmm_.predict_proba(emb), EPS))
        self.T_ = self._fit_temperature(logits, y_oof)
        P_raw, P_cal = _softmax(logits), _softmax(logits / self.T_)
        self.nll_raw_, self.nll_cal_ = _nll(P_raw, y_oof), _nll(P_cal, y_oof)
        self.ece_raw_ = _multiclass_ece(P_raw, y_oof)
        self.ece_cal_ = _multiclass_ece(P_cal, y_oof)
        return self

    def _cross_fit_labels(self, emb):
        """Out-of-fold hard labels, mapped onto the full mixture's component indices."""
        full_means = self.gmm_.means_
        y_oof = np.zeros(len(emb), dtype=np.int64)
        folds = KFold(n_splits=self.n_calib_folds, shuffle=True, random_state=self.seed)
        for tr, va in folds.split(emb):
            g = self._make_gmm(means_init=full_means, weights_init=self.gmm_.weights_,
                               max_iter=100)
            try:
                g.fit(emb[tr])
            except Exception:
                y_oof[va] = self.gmm_.predict(emb[va])
                continue
            cost = np.linalg.norm(g.means_[:, None, :] - full_means[None, :, :], axis=2)
            row, col = linear_sum_assignment(cost)
            remap = np.zeros(self.n_experts, dtype=np.int64)
            remap[row] = col
            y_oof[va] = remap[g.predict(emb[va])]
        return y_oof

    def _fit_temperature(self, logits, y):
        cands = list(np.geomspace(0.2, 40.0, 80)) + [1.0]
        best_T, best_ll = 1.0, np.inf
        for T in cands:
            ll = _nll(_softmax(logits / T), y)
            if ll < best_ll:
                best_T, best_ll = float(T), ll
        return best_T

    def predict_proba(self, emb):
        if not hasattr(self, "gmm_"):
            raise NotFittedError("This CalibratedGMMGate instance is not fitted yet. Call "
                                 "'fit' before using this estimator.")
        logits = np.log(np.maximum(self.gmm_.predict_proba(emb), EPS))
        return _softmax(logits / self.T_)


@dataclass
class _ExpertFit:
    coef: np.ndarray
    weight_mass: np.ndarray
    alpha: np.ndarray
    log_beta: np.ndarray
    lam: np.ndarray


def _host64(t):
    return t.detach().cpu().numpy().astype(np.float64)


class SpectralMoE:
    """Soft mixture of weighted kernel-ridge experts gated in the model's spectral embedding."""

    def __init__(self, model, n_experts=5, n_landmarks=1024, drop_first=True, calibrate=True,
                 covariance_type="full", reg_covar=1e-4, lam=None, jitter=1e-4,
                 optimize_per_cluster=False, val_frac=0.25, alpha_grid=None,
                 beta_mult_grid=None, lam_grid=None, batch=8192, task="auto", seed=0):
        if not getattr(model, "_fitted", False):
            raise AssertionError("fit the base model first")
        if getattr(model, "_general", False):
            raise NotImplementedError(_GENERAL_REFUSAL)
        self.model = model
        self.n_experts = n_experts
        self.n_landmarks = n_landmarks
        self.drop_first = drop_first
        self.calibrate = calibrate
        self.covariance_type = covariance_type
        self.reg_covar = reg_covar
        self.lam = lam
        self.jitter = jitter
        self.optimize_per_cluster = optimize_per_cluster
        self.val_frac = val_frac
        self.alpha_grid = alpha_grid
        self.beta_mult_grid = beta_mult_grid
        self.lam_grid = lam_grid
        self.batch = batch
        self.task = task
        self.seed = seed
        self.use_xgb = model.cfg.use_xgb
        self.use_rbf = model.cfg.use_rbf

    # -- fitting ---------------------------------------------------------------------------
    def fit(self, X, y):
        model, G = self.model, self.n_experts
        X = np.asarray(X)
        y = np.asarray(y).reshape(-1)
        n = X.shape[0]
        self.task_ = _infer_task(y, self.task)
        self.classes_ = np.unique(y) if self.task_ != "regression" else None
        y_std = model.ys.transform(y.reshape(-1, 1).astype(np.float64)).reshape(-1)
        n_comp = G + 1 if self.drop_first else G
        self.embedder_ = SpectralEmbedder(model, n_comp, self.n_landmarks, self.drop_first,
                                          self.seed)
        emb = self.embedder_.fit(X)
        self.kmeans_ = KMeans(n_clusters=G, random_state=self.seed, n_init=10).fit(emb)
        self.gate_ = CalibratedGMMGate(G, self.covariance_type, self.reg_covar, self.calibrate,
                                       seed=self.seed).fit(
            emb, means_init=self.kmeans_.cluster_centers_)
        P = self.gate_.predict_proba(emb)
        C_nm, D_nm = self._parts(X)
        C_mm, D_mm = self._support_parts()

        both = self.use_xgb and self.use_rbf
        if both:
            a_base = float(torch.sigmoid(model.rho_))
        else:
            a_base = 1.0 if self.use_xgb else 0.0
        lb_base = float(model.log_beta_) if self.use_rbf else 0.0
        lam_base = float(self.lam) if self.lam is not None else float(model.lam_)
        if self.optimize_per_cluster:
            cfg = model.cfg
            alphas = ([min(max(a, 0.001), 0.999) for a in (self.alpha_grid or cfg.alpha_grid)]
                      if both else [a_base])
            lbs = ([float(model.log_beta0) + float(np.log(b))
                    for b in (self.beta_mult_grid or cfg.beta_mult_grid)]
                   if self.use_rbf else [lb_base])
            lams = list(self.lam_grid or cfg.lam_grid)
        else:
            alphas, lbs, lams = [a_base], [lb_base], [lam_base]

        perm = np.random.default_rng(self.seed).permutation(n)
        nval = max(1, int(round(n * self.val_frac)))
        val_idx, fit_idx = perm[:nval], perm[nval:]
        m = model.K_ss_.shape[0]
        coef = np.empty((G, m))
        weight_mass = np.zeros(G)
        alpha, log_beta, lam = np.empty(G), np.empty(G), np.empty(G)
        single = len(alphas) * len(lbs) * len(lams) == 1
        for g in range(G):
            w = P[:, g]
            weight_mass[g] = w.sum()
            if single:
                sel = (alphas[0], lbs[0], lams[0])
            else:
                sel = self._select(C_nm, D_nm, C_mm, D_mm, y_std, w, fit_idx, val_idx,
                                   alphas, lbs, lams)
            alpha[g], log_beta[g], lam[g] = sel
            K_nm = self._K(C_nm, D_nm, alpha[g], log_beta[g])
            K_mm = self._K(C_mm, D_mm, alpha[g], log_beta[g])
            coef[g] = self._solve(K_nm, w, y_std, K_mm, lam[g])
        self.fit_ = _ExpertFit(coef=coef, weight_mass=weight_mass, alpha=alpha,
                               log_beta=log_beta, lam=lam)
        self._fitted = True
        return self

    def _parts(self, X):
        """Raw tree co-membership and squared-distance parts of rows against the support."""
        model = self.model
        X = np.asarray(X)
        Cs, Ds = [], []
        for i in range(0, X.shape[0], self.batch):
            Xb = np.asarray(X[i:i + self.batch], dtype=np.float64)
            Xb_std = torch.as_tensor(model.xs.transform(Xb), dtype=torch.float32,
                                     device=model.device)
            with torch.no_grad():
                if self.use_xgb:
                    Z = model._codes(Xb_std, Xb)
                    Cs.append(_host64(model._comemb(Z, model._Zs_final)))
                if self.use_rbf:
                    Ds.append(_host64(sqd(Xb_std, model.Xs_std)))
        C = np.concatenate(Cs, axis=0) if self.use_xgb else None
        D = np.concatenate(Ds, axis=0) if self.use_rbf else None
        return C, D

    def _support_parts(self):
        model = self.model
        with torch.no_grad():
            C = _host64(model._comemb(model._Zs_final, model._Zs_final)) if self.use_xgb else None
            D = _host64(sqd(model.Xs_std, model.Xs_std)) if self.use_rbf else None
        return C, D

    def _K(self, C, D, alpha, log_beta):
        if self.use_xgb and not self.use_rbf:
            return C
        R = np.exp(-np.exp(log_beta) * D)
        if not self.use_xgb:
            return R
        return alpha * C + (1.0 - alpha) * R

    def _solve(self, K_nm, w, y, K_mm, lam):
        m = K_mm.shape[0]
        A = K_nm.T @ (K_nm * w[:, None]) + lam * K_mm + self.jitter * np.eye(m)
        b = K_nm.T @ (w * y)
        return np.linalg.solve(A, b)

    def _select(self, C_nm, D_nm, C_mm, D_mm, y, w, fit_idx, val_idx, alphas, lbs, lams):
        """Expert settings of least membership-weighted validation loss (first on ties)."""
        def rows(M, idx):
            return None if M is None else M[idx]

        Cf, Df, yf, wf = rows(C_nm, fit_idx), rows(D_nm, fit_idx), y[fit_idx], w[fit_idx]
        Cv, Dv, yv, wv = rows(C_nm, val_idx), rows(D_nm, val_idx), y[val_idx], w[val_idx]
        wv_sum = float(wv.sum()) + EPS
        best = (np.inf, alphas[0], lbs[0], lams[0])
        for a in alphas:
            for lb in lbs:
                Kf, Kv = self._K(Cf, Df, a, lb), self._K(Cv, Dv, a, lb)
                Kmm = self._K(C_mm, D_mm, a, lb)
                for lam in lams:
                    c = self._solve(Kf, wf, yf, Kmm, lam)
                    r = Kv @ c - yv
                    loss = float(np.sum(wv * r * r) / wv_sum)
                    if loss < best[0]:
                        best = (loss, a, lb, lam)
        return best[1], best[2], best[3]

    # -- prediction ------------------------------------------------------------------------
    def _predict_std(self, X):
        X = np.asarray(X)
        n, G = X.shape[0], self.n_experts
        pred, P, F = np.zeros(n), np.zeros((n, G)), np.zeros((n, G))
        coef = self.fit_.coef
        for i in range(0, n, self.batch):
            sl = slice(i, min(i + self.batch, n))
            C_b, D_b = self._parts(X[sl])
            pb = self.gate_.predict_proba(self.embedder_.transform(X[sl]))
            bs = (C_b if C_b is not None else D_b).shape[0]
            fb = np.empty((bs, G))
            for g in range(G):
                fb[:, g] = self._K(C_b, D_b, self.fit_.alpha[g], self.fit_.log_beta[g]) @ coef[g]
            P[sl], F[sl] = pb, fb
            pred[sl] = (pb * fb).sum(axis=1)
        return pred, P, F

    def predict(self, X):
        """Mixture prediction on the target's own scale (a score for classification)."""
        pred_std = self._predict_std(X)[0]
        return self.model.ys.inverse_transform(pred_std.reshape(-1, 1)).reshape(-1)

    def predict_proba(self, X):
        """Probability of the larger label of a binary task, one value per row."""
        if self.task_ != "binary":
            raise ValueError("predict_proba is only defined for binary tasks")
        raw = self.predict(X)
        lo, hi = float(self.classes_[0]), float(self.classes_[-1])
        denom = hi - lo if hi != lo else 1.0
        return np.clip((raw - lo) / denom, 0.0, 1.0)

    def gate_proba(self, X):
        """Calibrated memberships (n, n_experts) of rows."""
        return self.gate_.predict_proba(self.embedder_.transform(np.asarray(X)))

    # -- evaluation ------------------------------------------------------------------------
    def report(self):
        gate, fit = self.gate_, self.fit_
        out = {"task": self.task_, "n_experts": self.n_experts,
               "optimize_per_cluster": self.optimize_per_cluster,
               "weight_mass": [float(v) for v in np.round(fit.weight_mass, 1)],
               "temperature": round(float(gate.T_), 4)}
        if self.optimize_per_cluster:
            if self.use_xgb and self.use_rbf:
                out["alpha_per_expert"] = [float(v) for v in np.round(fit.alpha, 3)]
            if self.use_rbf:
                out["beta_per_expert"] = [float(v) for v in np.round(np.exp(fit.log_beta), 4)]
            out["lambda_per_expert"] = [float(v) for v in np.round(fit.lam, 4)]
        if gate.nll_raw_ is not None:
            out["membership_nll_raw"] = round(gate.nll_raw_, 4)
            out["membership_nll_calibrated"] = round(gate.nll_cal_, 4)
            out["ece_raw"] = round(gate.ece_raw_, 4)
            out["ece_calibrated"] = round(gate.ece_cal_, 4)
        return out

    def evaluate(self, X, y):
        """Base and mixture metrics per hard gate region and over all rows."""
        X = np.asarray(X)
        y = np.asarray(y).reshape(-1)
        lab = np.argmax(self.gate_proba(X), axis=1)
        p_base = np.asarray(self.model.predict(X)).reshape(-1)
        p_moe = self.predict(X)
        cls = self.classes_

        def row(tag, mask):
            rec = {"cluster": tag}
            for k, v in _metrics(y[mask], p_base[mask], self.task_, cls).items():
                rec["base_" + k] = v
            for k, v in _metrics(y[mask], p_moe[mask], self.task_, cls).items():
                rec["moe_" + k] = v
            return rec

        recs = [row(g, lab == g) for g in range(self.n_experts)]
        recs.append(row("ALL", np.ones(len(y), dtype=bool)))
        table = pd.DataFrame(recs)
        for col in table.columns:
            if col.endswith("_n"):
                table[col] = table[col].astype(int)
        return table
