"""The fused-kernel estimator: kernel ridge regression over a convex mix of kernel channels.

The ridge system is solved on a fixed support subset of the training rows; the mixture
weight, the RBF bandwidth, the ridge and the residual weight are chosen on held-out query rows.
"""

from __future__ import annotations

import functools

import numpy as np
import torch
from sklearn.preprocessing import StandardScaler

from . import fit as fitmod
from .backends import make_backend
from .config import FuseConfig
from .heads import cholesky_solve, krr_solve, nw_smooth
from .kernels import median_log_beta, mix, rbf, rbf_, sqd
from .trees import TreeKernel
from vantor.utils.threads import bounded_threads, steps_side_by_side, thread_count

_JITTER = 1e-06
_NOT_FITTED = "call fit() first"
_REGRESSION_ONLY = "return_std/predict_dist is for regression; use predict_proba"
_SOFT_VARIANCE = ("predictive uncertainty assumes a unit-diagonal kernel; the soft-tree "
                  "co-membership kernel is not unit-diagonal. Use tree='hard'.")
_GENERAL_REFUSAL = ("{name}() currently supports the classic two-channel path (use_xgb/use_rbf, "
                    "grid/adam). The general path (spectral / multi-depth / gcv / sure) supports "
                    "fit/predict/score/diagnose; {what} over its fused kernel {verb} not wired in yet.")


def _is_classification(y: np.ndarray, task: str) -> bool:
    """Task rule: integer, text, object and bool targets, or few whole-number floats, are
    classes under "auto" (so integer counts need task="regression")."""
    if task != "auto":
        return task == "classification"
    if y.dtype.kind in "iuOSUb":
        return True
    uniq = np.unique(y)
    return len(uniq) <= 20 and bool(np.allclose(uniq, uniq.astype(int)))


def _r2(yt, yp) -> float:
    """Coefficient of determination (no guard for a constant ``yt``)."""
    return float(1.0 - np.sum((yp - yt) ** 2) / np.sum((yt - np.mean(yt)) ** 2))


class FuseKernelModel:
    """Kernel ridge model over tree co-membership, RBF and (general path) spectral channels.

    Parameters
    ----------
    config : FuseConfig, optional
        The settings; when given, keyword settings are ignored.
    **kwargs
        Fields of a new `FuseConfig` when ``config`` is None.
    """

    def __init__(self, config: FuseConfig | None = None, **kwargs):
        self.cfg = config if config is not None else FuseConfig(**kwargs)
        self.device = torch.device("cuda" if torch.cuda.is_available() else "cpu")

    # -- fitting ---------------------------------------------------------------------------
    def _clear_fit(self) -> None:
        # A refit may take the other path: nothing of an earlier fit may survive it.
        for name in list(vars(self)):
            if name not in ("cfg", "device"):
                delattr(self, name)

    def fit(self, X, y, keep_first=0):
        """Fit on raw rows X (n, d) and targets or labels y (n,) or (n, 1); returns self.

        ``keep_first`` rows: on the general path the fused blocks of the first ``keep_first``
        rows of X to the support rows, which the fit builds anyway (each such row is a support
        or a query row), are kept as ``first_blocks_`` for a caller that predicts those rows
        right after the fit (None where one of them is neither).
        """
        cfg, dev = self.cfg, self.device
        self._clear_fit()
        X = np.asarray(X, dtype=np.float64)
        y = np.asarray(y)
        if y.ndim > 1 and y.shape[1] == 1:
            y = y.ravel()
        if y.ndim != 1:
            raise ValueError(f"y must have shape (n,) or (n, 1), got {y.shape}")
        torch.manual_seed(cfg.seed)
        np.random.seed(cfg.seed)
        self.is_clf_ = _is_classification(y, cfg.task)
        if self.is_clf_ and cfg.tree == "soft":
            raise ValueError("classification uses the general path (hard co-membership); "
                             "set tree='hard'")
        self.xs = StandardScaler().fit(X)
        X_std = torch.as_tensor(self.xs.transform(X), dtype=torch.float32, device=dev)
        n = len(X)
        if self.is_clf_:
            self.classes_ = np.unique(y)
            position = {label: k for k, label in enumerate(self.classes_)}
            self._yidx_ = np.array([position[label] for label in y], dtype=np.int64)
            self.ys = None
            y_std = torch.as_tensor(np.eye(len(self.classes_), dtype=np.float32)[self._yidx_],
                                    device=dev)
        else:
            y = y.astype(np.float64)
            self.ys = StandardScaler().fit(y.reshape(-1, 1))
            y_std = torch.as_tensor(self.ys.transform(y.reshape(-1, 1)), dtype=torch.float32,
                                    device=dev)

        gen = torch.Generator(device=dev).manual_seed(cfg.seed)
        perm = torch.randperm(n, generator=gen, device=dev)
        n_q = max(1, round(n * cfg.query_frac))
        self.qi = perm[:n_q]
        self.si = perm[n_q:][:cfg.support_cap]
        si_h, qi_h = self.si.cpu().numpy(), self.qi.cpu().numpy()
        self.Xs_std = X_std[self.si]
        Xq_std = X_std[self.qi]
        self.Xs_raw = X[si_h]
        self.y_s = y_std[self.si]
        y_q = y_std[self.qi]
        self.I_ss = torch.eye(len(si_h), device=dev)
        if self.is_clf_:
            self._yq_idx_ = self._yidx_[qi_h]
            # Classifiers want labels 0 .. C-1 of the classes they see; only leaf ids are used.
            ys_raw = np.unique(self._yidx_[si_h], return_inverse=True)[1]
        else:
            ys_raw = y[si_h]

        general = cfg.uses_general_path() or self.is_clf_
        self.backend, self.tree, spectral, forest = self._fit_forest_and_spectral(X, y, ys_raw,
                                                                                   general)
        self.tree_trainable = len(self.tree.trainable_params()) > 0
        with torch.no_grad():
            D_ss = sqd(self.Xs_std, self.Xs_std)
            D_qs = sqd(Xq_std, self.Xs_std)
        self.log_beta0 = median_log_beta(D_ss)

        if general:
            from .general import fit_general

            return fit_general(self, X, y, spectral=spectral, forest=forest, keep_first=keep_first)
        return self._fit_classic(X[qi_h], Xq_std, y_q, D_ss, D_qs)

    def _fit_forest(self, ys_raw):
        cfg = self.cfg
        backend = make_backend(cfg.backend, cfg.resolved_gbdt_params(),
                               classification=self.is_clf_).fit(self.Xs_raw, ys_raw)
        tree = TreeKernel(backend, self.xs, self.Xs_raw, mode=cfg.tree, device=self.device,
                          tau=cfg.tau, gate=cfg.gate, train_tau=cfg.train_tau,
                          train_thresholds=cfg.train_thresholds,
                          train_directions=cfg.train_directions)
        return backend, tree

    def _fit_forest_and_spectral(self, X, y, ys_raw, general):
        """The fitted backend and tree kernel, the general path's spectral channel, and the
        channel of the forest with its blocks to the support and query rows (None each where
        not built here).

        The forest and the spectral machine learn from the support rows alone and share no
        state, so they are fitted side by side: the forest on half the calling thread's count,
        then the blocks of its channel, which need nothing else, and the spectral machine's
        compiled kernels on all of it (the forest, much the shorter fit, leaves its threads to
        them once it ends; their results do not depend on the count). Only while PyTorch runs
        on one thread: the calls' thread bounds then leave its count alone, and the spectral
        fit is the one-thread fit it is in turn.
        """
        if not (general and self.cfg.use_spectral):
            return (*self._fit_forest(ys_raw), None, None)
        from .general import fit_spectral, forest_channel

        count = thread_count() if torch.get_num_threads() == 1 else 1
        Xq_raw = X[self.qi.cpu().numpy()]

        def forest():
            with bounded_threads(max(1, count // 2)):
                backend, tree = self._fit_forest(ys_raw)
                channel = forest_channel(self, tree)
                if channel is None:
                    return backend, tree, None
                with torch.no_grad():
                    return backend, tree, (channel, channel.support_blocks(self.Xs_raw, Xq_raw))

        chains = [[forest], [functools.partial(fit_spectral, self, X, y)]]
        (backend, tree, channel), spectral = steps_side_by_side(chains, min(count, 2), share=count)
        return backend, tree, spectral, channel

    def _fit_classic(self, Xq_raw, Xq_std, y_q, D_ss, D_qs):
        cfg, dev = self.cfg, self.device
        self._cached_C = None
        if cfg.use_xgb and not self.tree_trainable:
            with torch.no_grad():
                Zs = self._codes(self.Xs_std, self.Xs_raw)
                Zq = self._codes(Xq_std, Xq_raw)
                self._cached_C = (self._comemb(Zs, Zs), self._comemb(Zq, Zs))
        build_K = self._kernel_builder(Xq_std, D_ss, D_qs)
        grid = fitmod.grid_fit(build_K, self.y_s, self.I_ss, y_q, cfg, self.log_beta0,
                               cfg.use_xgb, cfg.use_rbf, dev)
        self.init_ = {k: grid[k] for k in ("rho", "log_beta", "lam", "alpha")}
        if cfg.fit_method == "grid":
            base = grid
        else:
            base = fitmod.adam_fit(build_K, self.tree, self.y_s, self.I_ss, y_q, cfg, self.init_,
                                   cfg.use_xgb, cfg.use_rbf, dev)
        self.base_ = base
        with torch.no_grad():
            self.rho_ = torch.tensor(base["rho"], device=dev)
            self.log_beta_ = torch.tensor(base["log_beta"], device=dev)
            self.lam_ = base["lam"]
            self._Zs_final = self._codes(self.Xs_std, self.Xs_raw) if cfg.use_xgb else None
            K_ss, K_qs = build_K(self.rho_, self.log_beta_)
            self.K_ss_ = K_ss
            self._factorise()
            self.gamma_ = 0.0
            self.r_oof_ = None
            if cfg.residual_nw:
                self._fit_residual_stage(K_ss, K_qs, y_q, base["lam"])
        self._fitted = True
        return self

    def _factorise(self) -> None:
        # One float64 factorisation of the support system per fit, shared by prediction and
        # variances so that their numbers agree; float32 fails at small ridges.
        A = self.K_ss_.double() + (self.lam_ + _JITTER) * self.I_ss.double()
        self._chol64 = torch.linalg.cholesky(A)
        self._coef64 = cholesky_solve(self.y_s.double(), self._chol64)

    def _kernel_builder(self, Xq_std, D_ss, D_qs):
        cfg, tree = self.cfg, self.tree

        def build_K(rho, log_beta):
            C_ss = C_qs = R_ss = R_qs = None
            if cfg.use_xgb:
                if self.tree_trainable:
                    Zs = tree.impl.code(self.Xs_std)
                    Zq = tree.impl.code(Xq_std)
                    C_ss, C_qs = tree.impl.comemb(Zs, Zs), tree.impl.comemb(Zq, Zs)
                else:
                    C_ss, C_qs = self._cached_C
            if cfg.use_rbf:
                R_ss, R_qs = rbf(D_ss, log_beta), rbf(D_qs, log_beta)
            return (mix(C_ss, R_ss, rho, cfg.use_xgb, cfg.use_rbf),
                    mix(C_qs, R_qs, rho, cfg.use_xgb, cfg.use_rbf))

        return build_K

    def _fit_residual_stage(self, K_ss, K_qs, y_q, lam) -> None:
        """Least-squares weight, clipped to [0, gamma_max], of the out-of-fold residuals
        smoothed onto the query rows against the query residuals of the base ridge."""
        cfg = self.cfg
        r_oof = self._oof_residuals(K_ss, self.y_s, lam)
        self.r_oof_ = r_oof
        corr_q = nw_smooth(K_qs, r_oof, rho=cfg.nw_rho, topk=cfg.nw_topk)
        base_q = krr_solve(K_ss, K_qs, self.y_s, torch.tensor(lam, device=self.device),
                           self.I_ss)
        r = (y_q - base_q).reshape(-1)
        c = corr_q.reshape(-1)
        denom = float(torch.sum(c * c))
        gamma = float(torch.sum(c * r)) / denom if denom > 1e-12 else 0.0
        self.gamma_ = float(np.clip(gamma, 0.0, cfg.gamma_max))

    def _oof_residuals(self, K_ss, y_s, lam):
        """Residual of every support row under a ridge fit on the other folds."""
        dev = self.device
        n = K_ss.shape[0]
        gen = torch.Generator(device=dev).manual_seed(self.cfg.seed + 1)
        perm = torch.randperm(n, generator=gen, device=dev)
        r = torch.zeros_like(y_s)
        lam_t = torch.tensor(lam, device=dev)
        for val in torch.tensor_split(perm, self.cfg.oof_folds):
            if len(val) == 0:
                continue
            keep = torch.ones(n, dtype=torch.bool, device=dev)
            keep[val] = False
            tr = torch.nonzero(keep).reshape(-1)
            K_tt = K_ss[tr][:, tr]
            K_vt = K_ss[val][:, tr]
            I = torch.eye(len(tr), device=dev, dtype=K_ss.dtype)
            sol = torch.linalg.solve(K_tt + (lam_t + _JITTER) * I, y_s[tr])
            r[val] = y_s[val] - K_vt @ sol
        return r

    # -- codes and blocks ------------------------------------------------------------------
    def _codes(self, X_std, X_raw):
        """Leaf codes of rows: hard one-hot CSR of the raw rows, or soft probabilities."""
        if self.cfg.tree == "hard":
            return self.tree.impl.transform(X_raw)
        return self.tree.impl.code(X_std)

    def _comemb(self, Za, Zb):
        """Co-membership block of two code matrices, float32 on the model's device."""
        if self.cfg.tree == "hard":
            return self.tree.impl.comemb(Za, Zb, self.device)
        return self.tree.impl.comemb(Za, Zb)

    def _block_to(self, X):
        """Fitted kernel block (n, n_s) between raw rows and the support rows."""
        if getattr(self, "_general", False):
            from .general import fused_block

            return fused_block(self, X)
        cfg = self.cfg
        X = np.asarray(X, dtype=np.float64)
        X_std = torch.as_tensor(self.xs.transform(X), dtype=torch.float32, device=self.device)
        C = self._comemb(self._codes(X_std, X), self._Zs_final) if cfg.use_xgb else None
        R = rbf_(sqd(X_std, self.Xs_std), self.log_beta_) if cfg.use_rbf else None
        if C is not None and R is not None and not torch.is_grad_enabled():
            # Both blocks are this call's own: mixed in place, by the same operations.
            a = torch.sigmoid(self.rho_)
            return C.mul_(a).add_(R.mul_(1.0 - a))
        return mix(C, R, self.rho_, cfg.use_xgb, cfg.use_rbf)

    # -- prediction ------------------------------------------------------------------------
    def _check_fitted(self) -> None:
        if not getattr(self, "_fitted", False):
            raise AssertionError(_NOT_FITTED)

    def predict(self, X, return_std=False):
        """Predictions (target units) or class labels; with ``return_std`` also the
        predictive standard deviation."""
        self._check_fitted()
        if getattr(self, "_general", False):
            from .general import predict_general

            mean = predict_general(self, X)
        else:
            with torch.no_grad():
                mean = self._mean_from_block(self._block_to(X))
        if not return_std:
            return mean
        if self.is_clf_:
            raise ValueError(_REGRESSION_ONLY)
        _, var = self.predict_dist(X, _mean=mean)
        return mean, np.sqrt(var)

    def predict_proba(self, X, calibrated=True):
        """Class probabilities (n, C), temperature-calibrated unless ``calibrated`` is off."""
        self._check_fitted()
        if not self.is_clf_:
            raise ValueError("predict_proba is for classification models")
        from .general import predict_proba_general

        return predict_proba_general(self, X, calibrated=calibrated)

    def _mean_from_block(self, K_xs, K64=None):
        """Regression prediction (target units) of rows from their block to the support
        (`K64`, when given, is the block in float64)."""
        pred = ((K_xs.double() if K64 is None else K64) @ self._coef64).float().reshape(-1)
        if self.cfg.residual_nw and self.gamma_ != 0.0:
            corr = nw_smooth(K_xs, self.r_oof_, rho=self.cfg.nw_rho, topk=self.cfg.nw_topk)
            pred = pred + self.gamma_ * corr.reshape(-1)
        return self.ys.inverse_transform(pred.cpu().numpy().reshape(-1, 1)).reshape(-1)

    def _var_from_block(self, K_xs, K64=None, overwrite=False):
        # 1 - |L^-1 k|^2 equals 1 - k^T A^-1 k with one triangular solve instead of two.
        # ``overwrite`` lets the solve write over the caller's float64 block `K64`.
        K64 = K_xs.double() if K64 is None else K64
        if self._chol64.device.type == "cpu":
            # On the host LAPACK's own solve is faster than the tensor library's: the factor's
            # transpose and the block's transpose are both column-major views, so nothing is
            # copied, and the solve takes the factor transposed back.
            from scipy.linalg import solve_triangular

            W = solve_triangular(self._chol64.numpy().T, K64.numpy().T, trans="T", lower=False,
                                 overwrite_b=overwrite, check_finite=False)
            return np.clip(1.0 - np.einsum("ij,ij->j", W, W), 0.0, None)
        W = torch.linalg.solve_triangular(self._chol64, K64.T, upper=False)
        return (1.0 - (W * W).sum(dim=0)).clamp_min(0.0).cpu().numpy()

    def _check_unit_diagonal(self) -> None:
        if not getattr(self, "_general", False) and self.cfg.tree == "soft":
            raise NotImplementedError(_SOFT_VARIANCE)

    def _gp_latent_var(self, X, batch=4096):
        """Latent Gaussian-process variance 1 - k(x,S) (K_SS + lam I)^-1 k(S,x), per row."""
        self._check_unit_diagonal()
        X = np.asarray(X, dtype=np.float64)
        out = np.empty(len(X), dtype=np.float64)
        with torch.no_grad():
            for s in range(0, len(X), batch):
                out[s:s + batch] = self._var_from_block(self._block_to(X[s:s + batch]))
        return out

    def predict_dist(self, X, *, batch=4096, _mean=None):
        """Predictive mean and variance in target units; the ridge is the noise variance."""
        self._check_fitted()
        if self.is_clf_:
            raise ValueError(_REGRESSION_ONLY)
        if _mean is None:
            mean, var_latent = self._mean_and_var(X, batch)
        else:
            mean, var_latent = _mean, self._gp_latent_var(X, batch=batch)
        s = float(self.ys.scale_[0])
        return mean, (var_latent + self.lam_) * s * s

    def _mean_and_var(self, X, batch):
        # Each block serves both the mean and the variance, so it is built once.
        self._check_unit_diagonal()
        X = np.asarray(X, dtype=np.float64)
        mean = np.empty(len(X), dtype=np.float32)
        var = np.empty(len(X), dtype=np.float64)
        work = None
        with torch.no_grad():
            for s in range(0, len(X), batch):
                K_xs = self._block_to(X[s:s + batch])
                # One float64 buffer serves every block: the mean reads it, then the variance's
                # solve overwrites it.
                if work is None:
                    work = torch.empty(K_xs.shape, dtype=torch.float64, device=K_xs.device)
                K64 = work[:K_xs.shape[0]]
                K64.copy_(K_xs)
                mean[s:s + batch] = self._mean_from_block(K_xs, K64)
                var[s:s + batch] = self._var_from_block(K_xs, K64, overwrite=True)
        return mean, var

    def coverage(self, X, y, level=0.95):
        """Share of rows whose target lies inside the central predictive interval."""
        from scipy.stats import norm

        mean, var = self.predict_dist(X)
        z = float(norm.ppf(0.5 + level / 2))
        y = np.asarray(y, dtype=np.float64)
        return float(np.mean(np.abs(y - mean) <= z * np.sqrt(var)))

    def score(self, X, y):
        """Accuracy for classification, R^2 for regression."""
        self._check_fitted()
        y = np.asarray(y)
        if self.is_clf_:
            return float(np.mean(self.predict(X) == y))
        return _r2(y.astype(np.float64), self.predict(X))

    # -- analysis entry points -------------------------------------------------------------
    def _refuse_general(self, name, what, verb) -> None:
        if getattr(self, "_general", False):
            raise NotImplementedError(_GENERAL_REFUSAL.format(name=name, what=what, verb=verb))

    def diagnose(self, X_train, y_train, X_test=None, y_test=None, *, n_clusters=5, **kw):
        """Clustered train/test performance breakdown in the kernel's spectral embedding."""
        from .diagnostics import spectral_diagnose

        return spectral_diagnose(self, X_train, y_train, X_test, y_test, n_clusters=n_clusters,
                                 **kw)

    def mixture_of_experts(self, X, y, *, n_experts=5, **kw):
        """A fitted mixture of kernel-ridge experts gated in the kernel's embedding."""
        self._refuse_general("mixture_of_experts", "MoE", "is")
        from .moe import SpectralMoE

        return SpectralMoE(self, n_experts=n_experts, **kw).fit(X, y)

    def explain(self, X0, *, X_background=None, top_k=10, with_shap=True, background_size=100,
                **kw):
        """Local explanations of one row (1-D) or of each row (2-D)."""
        self._refuse_general("explain", "local explanations", "are")
        from .explain import FuseExplainer

        explainer = FuseExplainer(self, X_background=X_background,
                                  background_size=background_size, seed=self.cfg.seed)
        return explainer.explain(X0, top_k=top_k, with_shap=with_shap, **kw)

    def channel_contributions(self, X):
        """Additive split of the base prediction into one term per channel."""
        from .interpret import channel_contributions

        return channel_contributions(self, X)

    def feature_importance(self, feature_names=None, normalize=True):
        """Learned per-feature relevance of the spectral channel."""
        from .interpret import feature_importance

        return feature_importance(self, feature_names=feature_names, normalize=normalize)

    def fanova(self, X_ref, *, feature_names=None, **kw):
        """Functional ANOVA of the model's predictions under the rows of ``X_ref``."""
        from .interpret import fanova

        return fanova(self, X_ref, feature_names=feature_names, **kw)

    def spectral_interpreter(self, feature_names=None):
        """An interpreter bound to the spectral channel's fitted machine."""
        from .interpret import spectral_interpreter

        return spectral_interpreter(self, feature_names=feature_names)

    def report(self) -> dict:
        """The fitted settings, in a fixed key order."""
        cfg = self.cfg
        if getattr(self, "_general", False):
            return {"backend": cfg.backend, "fit_method": cfg.fit_method, "path": "general",
                    "weights": self.weights_, "lam": self.lam_, "gamma": self.gamma_,
                    "sigma2": getattr(self, "sigma2_", None), "residual_nw": cfg.residual_nw,
                    "use_spectral": cfg.use_spectral, "tree_depths": cfg.tree_depths}
        out = {"backend": cfg.backend, "tree": cfg.tree, "fit_method": cfg.fit_method,
               "use_xgb": cfg.use_xgb, "use_rbf": cfg.use_rbf, "residual_nw": cfg.residual_nw,
               "alpha": self.base_.get("alpha"), "lam": self.lam_,
               "beta": float(torch.exp(self.log_beta_)) if cfg.use_rbf else None,
               "gamma": self.gamma_, "T": self.tree.T, "lam_init": self.init_["lam"],
               "beta_init": float(np.exp(self.log_beta0))}
        if cfg.tree == "soft" and self.tree_trainable:
            out["axis_alignment"] = self.tree.impl.axis_alignment()
        return out
