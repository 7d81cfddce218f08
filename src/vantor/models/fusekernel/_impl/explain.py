"""Evidence-based local explanations of a classic two-channel fused-kernel model.

A prediction is read as evidence from the support rows: the normalised fused kernel row, the
exact kernel-ridge label influence, each neighbour's split between the tree and RBF channels,
neighbourhood feature scores, and optionally a KernelSHAP attribution compared with them.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd
import torch

from vantor.utils.adapters.scipy_parts import spearman_correlation

from .heads import cholesky_solve, nw_weights
from .kernels import rbf, sqd

EPS = 1e-12

_GENERAL_REFUSAL = ("explain() currently supports the classic two-channel path (use_xgb/use_rbf, "
                    "grid/adam). The general path (spectral / multi-depth / gcv / sure) supports "
                    "fit/predict/score/diagnose; local explanations over its fused kernel are not "
                    "wired in yet.")


class FuseExplainer:
    """Local explainer bound to one fitted classic-path `FuseKernelModel`."""

    def __init__(self, model, X_background=None, *, background_size=100, seed=0):
        if not getattr(model, "_fitted", False):
            raise AssertionError("fit the model first")
        if getattr(model, "_general", False):
            raise NotImplementedError(_GENERAL_REFUSAL)
        from .diagnostics import _infer_task

        self.model = model
        self.dev = model.device
        self.cfg = model.cfg
        self.seed = seed
        self.Xs_std = model.Xs_std.detach().cpu().numpy().astype(np.float64)
        y_s = model.y_s.detach().cpu().numpy()
        self.y_s_std = y_s.reshape(-1)
        self.y_s_orig = model.ys.inverse_transform(y_s).reshape(-1).astype(y_s.dtype)
        self.m, self.p = self.Xs_std.shape
        self.feature_names = [f"x{j}" for j in range(self.p)]
        self.task = _infer_task(np.round(self.y_s_orig.astype(np.float64), 6))
        self.classes = (np.unique(np.rint(self.y_s_orig)) if self.task != "regression"
                        else None)
        self.forest = model.backend.forest_arrays() if self.cfg.use_xgb else None
        if X_background is not None:
            bg = np.asarray(X_background, dtype=np.float64)
        else:
            bg = np.array(model.Xs_raw, dtype=np.float64)
        rng = np.random.default_rng(seed)
        if len(bg) > background_size:
            bg = bg[rng.choice(len(bg), background_size, replace=False)]
        self.X_background = bg

    # -- kernel evidence -------------------------------------------------------------------
    def _parts(self, X0_raw, Z0=None):
        """Tree and RBF rows (q, m) of queries against the support, and the tree weight
        (``Z0``, when given, is the queries' standardised rows in float64)."""
        model, cfg = self.model, self.cfg
        X0 = np.asarray(X0_raw, dtype=np.float64)
        if Z0 is None:
            Z0 = model.xs.transform(X0)
        X0_std = torch.as_tensor(Z0, dtype=torch.float32, device=self.dev)
        C = R = None
        with torch.no_grad():
            if cfg.use_xgb:
                C = model._comemb(model._codes(X0_std, X0), model._Zs_final).detach().cpu().numpy()
            if cfg.use_rbf:
                R = rbf(sqd(X0_std, model.Xs_std), model.log_beta_).detach().cpu().numpy()
        if cfg.use_xgb and cfg.use_rbf:
            a = float(torch.sigmoid(model.rho_))
        else:
            a = 1.0 if cfg.use_xgb else 0.0
        return C, R, a

    def _influence(self, K_xs):
        """S (m, q): derivative of each query's ridge prediction by each support target.

        Solved with the model's own float64 factorisation of the support system, so that
        sum_i S[i, j] y_i reproduces the model's prediction rather than a float32 re-solve.
        """
        model = self.model
        rhs = torch.as_tensor(np.asarray(K_xs).T, dtype=torch.float32, device=self.dev)
        with torch.no_grad():
            S = cholesky_solve(rhs.double(), model._chol64)
        return S.detach().cpu().numpy()

    def _tree_feature_usage(self, x0_raw):
        """Share of each feature among the splits on the row's root-to-leaf paths."""
        f = self.forest
        if f is None or f.Ltot == 0:
            return np.zeros(self.p)
        feat = np.asarray(f.split_feat, dtype=np.int64)
        thr = np.asarray(f.split_thr, dtype=np.float64)
        x = np.asarray(x0_raw, dtype=np.float64).reshape(-1)
        go_left = self.model.backend.goes_left(x[feat], thr)
        # A leaf is reached unless a split on its path sends the row the other way; the
        # features of the reached leaves' splits are counted (whole numbers, in any order).
        viol = np.zeros(f.Ltot, dtype=bool)
        L_rows, L_cols = np.asarray(f.L_rows, dtype=np.int64), np.asarray(f.L_cols, dtype=np.int64)
        R_rows, R_cols = np.asarray(f.R_rows, dtype=np.int64), np.asarray(f.R_cols, dtype=np.int64)
        viol[L_rows[~go_left[L_cols]]] = True
        viol[R_rows[go_left[R_cols]]] = True
        reached = ~viol
        counts = (np.bincount(feat[L_cols[reached[L_rows]]], minlength=self.p)
                  + np.bincount(feat[R_cols[reached[R_rows]]], minlength=self.p)).astype(np.float64)
        tot = counts.sum()
        return counts / tot if tot > 0 else counts

    # -- explanations ----------------------------------------------------------------------
    def explain(self, X0, *, top_k=10, with_shap=True, shap_nsamples="auto"):
        """One `FuseExplanation` for a 1-D row, a list of them for a 2-D batch."""
        X0 = np.asarray(X0, dtype=np.float64)
        single = X0.ndim == 1
        Xq = X0.reshape(1, -1) if single else X0
        # The standardised rows serve the kernel rows and each row's feature scores.
        Zq = self.model.xs.transform(Xq)
        C, R, a = self._parts(Xq, Zq)
        if C is None:
            K = (1 - a) * R
        elif R is None:
            K = a * C
        else:
            K = a * C + (1 - a) * R
        S = self._influence(K)
        phi = base = None
        if with_shap:
            phi, base = self._shap(Xq, shap_nsamples, self._row_predictor(Xq, C, R))
        out = [self._one(Xq[i], None if C is None else C[i], None if R is None else R[i], a,
                         K[i], S[:, i], top_k, None if phi is None else phi[i], base, z=Zq[i])
               for i in range(len(Xq))]
        return out[0] if single else out

    def _one(self, x0, c_row, r_row, a, k_row, s, top_k, phi, shap_base, z=None):
        model, cfg = self.model, self.cfg
        k = np.asarray(k_row, dtype=np.float64)
        y = self.y_s_std.astype(np.float64)
        sc, mu = float(model.ys.scale_[0]), float(model.ys.mean_[0])
        w = k / (k.sum() + EPS)
        yhat_nw = float(w @ y)
        base = float(np.asarray(s, dtype=np.float64) @ y)
        corr = 0.0
        if cfg.residual_nw and model.gamma_ != 0.0:
            kt = torch.as_tensor(np.asarray(k_row, dtype=np.float32)[None, :], device=self.dev)
            u = nw_weights(kt, rho=cfg.nw_rho, topk=cfg.nw_topk).cpu().numpy().reshape(-1)
            r = model.r_oof_.detach().cpu().numpy().reshape(-1)
            corr = float(model.gamma_ * (u.astype(np.float64) @ r.astype(np.float64)))
        e = y - yhat_nw
        tot = k.sum() + EPS
        diag = {"n_eff": float(1.0 / (np.sum(w * w) + EPS)),
                "entropy": float(-np.sum(w * np.log(w + EPS))),
                "w_max": float(w.max()) if w.size else 0.0,
                "delta_y": float(np.sum(w * e * e) * sc * sc)}
        tree_part = a * np.asarray(c_row, dtype=np.float64) if c_row is not None else np.zeros(
            self.m)
        rbf_part = ((1 - a) * np.asarray(r_row, dtype=np.float64) if r_row is not None
                    else np.zeros(self.m))
        beta = float(torch.exp(model.log_beta_)) if cfg.use_rbf else 0.0
        if z is None:
            z = model.xs.transform(np.asarray(x0, dtype=np.float64).reshape(1, -1)).reshape(-1)
        d = (z[None, :] - self.Xs_std) ** 2
        if cfg.use_rbf:
            c = beta * d
            rsh = c / (c.sum(axis=1, keepdims=True) + 1e-9)
            R_j = w @ rsh
            A_j = (w * e) @ rsh
            B_j = (w * np.abs(e)) @ rsh
            delta_x = float(w @ c.sum(axis=1))
        else:
            R_j = A_j = B_j = np.zeros(self.p)
            delta_x = float(w @ (1 - np.asarray(c_row, dtype=np.float64))) if c_row is not None \
                else 0.0
        diag["delta_x"] = delta_x
        diag["tree_mass"] = float(tree_part.sum() / tot) if c_row is not None else 0.0
        diag["rbf_mass"] = float(rbf_part.sum() / tot) if r_row is not None else 0.0
        A_std = A_j / (np.sqrt(np.sum(w * e * e)) + 1e-9)
        T_j = self._tree_feature_usage(x0) if cfg.use_xgb else np.zeros(self.p)
        order = np.argsort(-np.abs(w), kind="stable")
        if top_k is not None:
            order = order[:top_k]
        d2 = beta * d.sum(axis=1) if cfg.use_rbf else np.zeros(self.m)
        neighbors = pd.DataFrame({
            "support_i": order.astype(int),
            "y_i": np.round(self.y_s_orig[order].astype(np.float64), 4),
            "w_i": np.round(w[order], 4),
            "infl_s_i": np.round(np.asarray(s, dtype=np.float64)[order], 4),
            "tree_sim": np.round(tree_part[order], 4),
            "rbf_sim": np.round(rbf_part[order], 4),
            "d2_rbf": np.round(d2[order], 4)})
        columns = {"feature": self.feature_names, "R_j": np.round(R_j, 4),
                   "A_j_std": np.round(A_std, 4), "B_j": np.round(B_j, 4),
                   "tree_use_T_j": np.round(T_j, 4)}
        comparison = {"m": min(3, self.p), "rho_geom": None, "rho_contrast": None,
                      "rho_hetero": None, "overlap_geom": None}
        if phi is not None:
            phi = np.asarray(phi, dtype=np.float64)
            # The SHAP columns go in with the others: a frame takes a column added later at
            # several times the cost of building it with all of them.
            columns["shap"] = np.round(phi, 4)
            columns["abs_shap"] = np.round(np.abs(phi), 4)
            if cfg.use_rbf and np.ptp(R_j) > 0:
                comparison.update(_rank_compare(np.abs(phi), R_j, np.abs(A_std), B_j, self.p))
        ft = pd.DataFrame(columns)
        lcp = None
        if self.task != "regression":
            Yr = np.rint(self.y_s_orig)
            lcp = {int(c): float(w[Yr == c].sum()) for c in self.classes}
        return FuseExplanation(x0=np.asarray(x0), pred=(base + corr) * sc + mu,
                               pred_base=base * sc + mu, pred_corr=corr * sc,
                               pred_nw=yhat_nw * sc + mu, task=self.task, diagnostics=diag,
                               neighbors=neighbors, feature_table=ft, comparison=comparison,
                               local_class_proba=lcp, shap_base=shap_base,
                               feature_names=self.feature_names)

    def _row_predictor(self, Xq, C, R):
        """The model's `predict`, which for the one explained row ``Xq`` (its very values)
        mixes the blocks ``C`` and ``R`` already built for it instead of building them again.

        KernelSHAP predicts the explained row on its own; its block, built as `predict` builds
        the block of one row, is mixed and read by the operations `predict` uses, so the
        prediction is the one `predict` gives. Rows of a batch were built together, where the
        distances' product may round otherwise than for one row: they are predicted anew.
        """
        model, cfg = self.model, self.model.cfg
        if len(Xq) != 1:
            return model.predict
        row = Xq.tobytes()

        def predict(X):
            X = np.asarray(X, dtype=np.float64)
            if X.shape != Xq.shape or X.tobytes() != row:
                return model.predict(X)
            with torch.no_grad():
                Ct = torch.tensor(C, device=self.dev) if cfg.use_xgb else None
                Rt = torch.tensor(R, device=self.dev) if cfg.use_rbf else None
                if Ct is not None and Rt is not None:
                    a = torch.sigmoid(model.rho_)
                    K = Ct.mul_(a).add_(Rt.mul_(1.0 - a))
                else:
                    K = Ct if Rt is None else Rt
                return model._mean_from_block(K)

        return predict

    def _shap(self, Xq, nsamples, predict=None):
        """KernelSHAP values (q, p) and base value of the model's prediction, or (None, None)
        (``predict``, when given, stands for the model's own).

        A failing run is recorded in ``_shap_error`` and the explanation goes on without it.
        """
        try:
            import shap

            bg = shap.sample(self.X_background, min(len(self.X_background), 100),
                             random_state=self.seed)
            ex = shap.KernelExplainer(self.model.predict if predict is None else predict, bg,
                                      silent=True)
            vals = np.asarray(ex.shap_values(Xq, nsamples=nsamples, silent=True))
            if vals.ndim == 3:
                vals = vals[..., 0]
            base = float(np.asarray(ex.expected_value).reshape(-1)[0])
            return vals.reshape(len(Xq), self.p), base
        except Exception as exc:  # any SHAP failure leaves the explanation intact
            self._shap_error = repr(exc)
            return None, None


def _rank_compare(abs_phi, R_j, abs_A, B_j, p):
    """Spearman agreement of SHAP magnitudes with the neighbourhood scores, and top-m overlap."""
    m = min(3, p)

    def sp(u, v):
        r = spearman_correlation(np.asarray(u, dtype=np.float64), np.asarray(v, dtype=np.float64))
        return 0.0 if np.isnan(r) else float(r)

    def overlap(s, t):
        a = set(np.argsort(-np.asarray(s))[:m].tolist())
        b = set(np.argsort(-np.asarray(t))[:m].tolist())
        return len(a & b) / m

    return {"m": m, "rho_geom": sp(abs_phi, R_j), "rho_contrast": sp(abs_phi, abs_A),
            "rho_hetero": sp(abs_phi, B_j), "overlap_geom": overlap(abs_phi, R_j)}


@dataclass(repr=False)
class FuseExplanation:
    """One local explanation; its text form is `summary()`."""

    x0: np.ndarray
    pred: float
    pred_base: float
    pred_corr: float
    pred_nw: float
    task: str
    diagnostics: dict
    neighbors: pd.DataFrame
    feature_table: pd.DataFrame
    comparison: dict
    local_class_proba: dict | None = None
    shap_base: float | None = None
    feature_names: list | None = None

    def summary(self, k=6):
        D, C = self.diagnostics, self.comparison
        lines = [
            f"[fuseKernel explanation]  task={self.task}",
            f"  prediction        = {self.pred:.4f}   (base {self.pred_base:.4f} + correction "
            f"{self.pred_corr:.4f});  local-measure y_nw = {self.pred_nw:.4f}",
            f"  neighbourhood     n_eff={D['n_eff']:.1f}  w_max={D['w_max']:.3f}  "
            f"entropy={D['entropy']:.3f}",
            f"  evidence quality  Delta_y(label spread)={D['delta_y']:.4f}  "
            f"Delta_x(radius)={D['delta_x']:.4f}",
            f"  channel mass      tree={D['tree_mass']:.2f}  rbf={D['rbf_mass']:.2f}"]
        if self.local_class_proba is not None:
            lines.append("  local class prob  " + "  ".join(
                f"P({c})={v:.2f}" for c, v in self.local_class_proba.items()))
        lines.append("  top neighbours (local empirical measure):")
        lines.append(_indent(self.neighbors.head(k).to_string(index=False)))
        lines.append("  feature scores (neighbourhood formation R_j, contrast A_j, SHAP):")
        ft = self.feature_table
        ft = ft.reindex(ft["R_j"].abs().sort_values(ascending=False).index)
        lines.append(_indent(ft.head(k).to_string(index=False)))
        if C.get("rho_geom") is not None:
            lines.append(f"  SHAP vs mechanism rho_geom={C['rho_geom']:+.2f}  "
                         f"rho_contrast={C['rho_contrast']:+.2f}  "
                         f"rho_hetero={C['rho_hetero']:+.2f}  "
                         f"top{C['m']}_overlap(geom)={C['overlap_geom']:.2f}")
            lines.append("    -> " + _interpret(C))
        return "\n".join(lines)

    def __repr__(self):
        return self.summary()


def _indent(text):
    return "    " + text.replace("\n", "\n    ")


def _interpret(c):
    """One sentence on which neighbourhood mechanism a SHAP attribution follows."""
    cands = [("neighbourhood formation", c.get("rho_geom")),
             ("signed outcome contrast", c.get("rho_contrast")),
             ("local label heterogeneity", c.get("rho_hetero"))]
    label, val = cands[0]
    for name, v in cands[1:]:
        if (-9 if v is None else v) > (-9 if val is None else val):
            label, val = name, v
    if val is None or val < 0.3:
        return "SHAP weakly aligned with local mechanisms -> likely background/nonlocal effect"
    return f"SHAP mainly tracks {label} (rho={val:+.2f})"
