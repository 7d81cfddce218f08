"""Reading a fitted spectral kernel machine: ARD relevance, partial dependence, functional ANOVA.

Importance, ranking and metric interactions are closed-form functions of the learned kernel;
the effects query the model at constructed rows; the functional ANOVA decomposes the model's
own predictions on a reference sample by penalised backfitting over quantile bins. Only NumPy
is loaded with the module: PyTorch and Matplotlib are imported by the methods that need them.
"""

import numpy as np

_NO_FRONT_END = (" has no ARD front-end. ARD interpretation is available for MSSKM and "
                 "VariationalMSSKM; the additive GAMs expose shape_function(j) instead.")
_NO_KRR = ("bank_decomposition needs the KRR decode of MSSKM; VariationalMSSKM uses inducing "
           "points, not stored coefficients.")


def _feature_names(model, d, feature_names):
    if feature_names is not None:
        names = list(feature_names)
        if len(names) != d:
            raise ValueError(f"feature_names has {len(names)} entries, expected {d}")
        return names
    found = getattr(model, "feature_names_in_", None)
    if found is None:
        found = getattr(getattr(model, "scaler_", None), "feature_names_in_", None)
    if found is not None and len(found) == d:
        return [str(name) for name in found]
    return [f"x{j}" for j in range(d)]


def _host(t):
    return t.detach().cpu().numpy()


def _ranked(values):
    """Indices by decreasing value; among equal values the higher index first."""
    return np.argsort(values)[::-1]


def _new_axes(ax, figsize):
    import matplotlib.pyplot as plt

    if ax is None:
        _, ax = plt.subplots(figsize=figsize)
    return ax


def _symmetric_limit(surface):
    lim = float(np.max(np.abs(surface))) if np.size(surface) else 0.0
    return lim if lim != 0 else 1.0


class SpectralInterpreter:
    """Closed-form and interventional reading of a model that carries a spectral front end.

    Works with a fitted ``MSSKM``, a fitted ``VariationalMSSKM`` or any adapter exposing
    ``smix_`` and ``predict``/``predict_proba``. The spectral parameters are a snapshot taken
    at construction: build a new interpreter after a refit.
    """

    def __init__(self, model, feature_names=None):
        smix = getattr(model, "smix_", None)
        if smix is None:
            raise TypeError(type(model).__name__ + _NO_FRONT_END)
        self.model = model
        self.smix = smix
        self.d = int(smix.d)
        self.feature_names = _feature_names(model, self.d, feature_names)
        self.relevance_ = smix.ard()
        self._a = smix.spectrum()
        self._omega = np.stack([_host(o) for o in smix.omegas])
        self._w = _host(smix.w())
        self.energy_ = np.einsum("h,hdk->d", self._w, self._a ** 2)

    # -- closed-form readings -------------------------------------------------------------
    def feature_importance(self, normalize=True):
        """Gradient energy of the embedding per feature, s_j^2 sum_h w_h sum_k a^2 omega^2."""
        sens = self.relevance_ ** 2 * np.einsum("h,hdk,hdk->d", self._w, self._a ** 2,
                                                self._omega ** 2)
        if normalize:
            total = sens.sum()
            if total > 0:
                sens = sens / total
        return sens

    def ranking(self, normalize=True):
        imp = self.feature_importance(normalize=normalize)
        return [(self.feature_names[j], float(imp[j])) for j in _ranked(imp)]

    def interaction_matrix(self, normalize=True, zero_diagonal=False):
        """Frobenius norms of the blocks of the learned metric W^T W coupling two features."""
        d, K = self.d, int(self.smix.K)
        if getattr(self.smix, "mix", True):
            W = _host(self.smix.enc.weight)
            M = (W.T @ W).reshape(d, 2 * K, d, 2 * K)
            inter = np.sqrt((M ** 2).sum(axis=(1, 3)))
        else:
            Wb = _host(self.smix.Wb)
            G = np.einsum("dki,dli->dkl", Wb, Wb)
            inter = np.diag(np.sqrt((G ** 2).sum(axis=(1, 2))))
        if zero_diagonal:
            inter = inter.copy()
            np.fill_diagonal(inter, 0.0)
        if normalize:
            top = inter.max()
            if top > 0:
                inter = inter / top
        return inter

    def bank_decomposition(self, X):
        """Per-bank terms of a kernel-ridge decode: (components, intercept).

        Regression: components (H, N) in target units and the intercept ``y_mean_``;
        classification: components (H, N, C) of class scores and None.
        """
        import torch

        m = self.model
        if not (hasattr(m, "coef_") and hasattr(m, "emb_tr_")):
            raise TypeError(_NO_KRR)
        Xt = m._t(m.scaler_.transform(np.asarray(X, dtype=np.float64)))
        squared = self.smix.kernel == "gauss"
        comps = []
        with torch.no_grad():
            E = self.smix.embed(Xt)
            T, w = self.smix.T(), self.smix.w()
            for h in range(self.smix.H):
                D = torch.cdist(E[h], m.emb_tr_[h])
                if squared:
                    D = D * D
                comps.append(_host(w[h] * (torch.exp(-D / T[h]) @ m.coef_)))
        comps = np.stack(comps)
        if m.is_clf_:
            return comps, None
        return comps[:, :, 0] * m.y_std_, float(m.y_mean_)

    def _resolve(self, feature):
        if isinstance(feature, (int, np.integer)):
            return feature
        return self.feature_names.index(feature)

    # -- interventional partial dependence ------------------------------------------------
    def _check_ref(self, X_ref):
        X = np.asarray(X_ref, dtype=np.float64)
        if X.ndim != 2 or X.shape[1] != self.d:
            raise ValueError(f"X_ref must be (R, {self.d}); got {X.shape}")
        return X

    def _response(self, Z):
        Z = np.asarray(Z, dtype=np.float64)
        if getattr(self.model, "is_clf_", False):
            return self.model.predict_proba(Z)[:, 1]
        return self.model.predict(Z)

    def _response_batched(self, Z, batch):
        if batch <= 0:
            raise ValueError(f"batch must be a positive number of rows, got {batch}")
        Z = np.asarray(Z, dtype=np.float64)
        out = np.empty(len(Z), dtype=np.float64)
        for start in range(0, len(Z), batch):
            out[start:start + batch] = np.asarray(self._response(Z[start:start + batch]),
                                                  dtype=np.float64)
        return out

    @staticmethod
    def _grid(col, n):
        lo, hi = np.quantile(col, [0.02, 0.98])
        if n == 1:
            return np.array([lo], dtype=np.float64)
        return lo + np.arange(n) * (hi - lo) / (n - 1)

    def _pd1d(self, j, grid, X_ref, batch):
        R, G = len(X_ref), len(grid)
        design = np.tile(X_ref, (G, 1))
        design[:, j] = np.repeat(grid, R)
        return self._response_batched(design, batch).reshape(G, R).mean(axis=1)

    def _pd2d(self, j, k, gj, gk, X_ref, batch):
        R, Gj, Gk = len(X_ref), len(gj), len(gk)
        design = np.tile(X_ref, (Gj * Gk, 1))
        design[:, j] = np.repeat(np.repeat(gj, Gk), R)
        design[:, k] = np.repeat(np.tile(gk, Gj), R)
        return self._response_batched(design, batch).reshape(Gj, Gk, R).mean(axis=2)

    @staticmethod
    def _bilinear(gx, gy, Z, px, py):
        gx, gy, Z = np.asarray(gx), np.asarray(gy), np.asarray(Z)
        px, py = np.asarray(px, dtype=np.float64), np.asarray(py, dtype=np.float64)
        ix = np.clip(np.searchsorted(gx, px, side="left") - 1, 0, len(gx) - 2)
        iy = np.clip(np.searchsorted(gy, py, side="left") - 1, 0, len(gy) - 2)
        x0, x1, y0, y1 = gx[ix], gx[ix + 1], gy[iy], gy[iy + 1]
        # A zero-width cell (repeated grid values) reads its left or lower corner, not 0/0.
        with np.errstate(divide="ignore", invalid="ignore"):
            tx = np.where(x1 > x0, np.clip((px - x0) / (x1 - x0), 0, 1), 0.0)
            ty = np.where(y1 > y0, np.clip((py - y0) / (y1 - y0), 0, 1), 0.0)
        return (Z[ix, iy] * (1 - tx) * (1 - ty) + Z[ix + 1, iy] * tx * (1 - ty)
                + Z[ix, iy + 1] * (1 - tx) * ty + Z[ix + 1, iy + 1] * tx * ty)

    def main_effect(self, feature, X_ref, grid=None, n_grid=50, center=True, batch=4096):
        """Interventional partial-dependence curve of one feature: (grid, effect)."""
        j = self._resolve(feature)
        X = self._check_ref(X_ref)
        grid = self._grid(X[:, j], n_grid) if grid is None else np.asarray(grid, dtype=np.float64)
        effect = self._pd1d(j, grid, X, batch)
        if center:
            effect = effect - np.mean(np.interp(X[:, j], grid, effect))
        return grid, effect

    def interaction_effect(self, feat_j, feat_k, X_ref, grids=None, n_grid=20, center=True,
                           batch=4096):
        """Interventional pairwise interaction surface: (grid_j, grid_k, surface)."""
        j, k = self._resolve(feat_j), self._resolve(feat_k)
        X = self._check_ref(X_ref)
        if grids is None:
            gj, gk = self._grid(X[:, j], n_grid), self._grid(X[:, k], n_grid)
        else:
            grids = list(grids)
            if len(grids) != 2:
                raise ValueError(f"grids must hold two grids, one per feature; got {len(grids)}")
            gj, gk = (np.asarray(g, dtype=np.float64) for g in grids)
        f0 = self._response_batched(X, batch).mean()
        fj = self.main_effect(j, X, grid=gj, center=True, batch=batch)[1]
        fk = self.main_effect(k, X, grid=gk, center=True, batch=batch)[1]
        surface = self._pd2d(j, k, gj, gk, X, batch) - f0
        surface = surface - fj[:, None]
        surface = surface - fk[None, :]
        if center:
            surface = surface - np.mean(self._bilinear(gj, gk, surface, X[:, j], X[:, k]))
        return gj, gk, surface

    # -- functional ANOVA -----------------------------------------------------------------
    def fanova(self, X_ref, features=None, interactions=True, max_interaction_features=6,
               n_bins=16, ref_size=4000, batch=4096, seed=0, smooth_main=1.0, smooth_pair=4.0,
               backfit_iters=25, purify_iters=40, tol=1e-10):
        """Decompose the model's predictions into f0, main effects and pure pairwise terms."""
        X = self._check_ref(X_ref)
        if len(X) == 0:
            raise ValueError("X_ref must hold at least one row")
        if len(X) > ref_size:
            keep = np.sort(np.random.RandomState(seed).choice(len(X), ref_size, replace=False))
            X = X[keep]
        feats = list(range(self.d)) if features is None else [self._resolve(f) for f in features]
        y = self._response_batched(X, batch)
        N = len(y)
        f0 = float(np.mean(y))
        total_var = float(np.var(y))
        pairs = []
        if interactions:
            imp = self.feature_importance(normalize=False)
            order = sorted(range(len(feats)), key=lambda i: -imp[feats[i]])
            pool = [feats[i] for i in order][:max_interaction_features]
            pairs = [(pool[a], pool[b]) for a in range(len(pool)) for b in range(a + 1, len(pool))]
        working = list(dict.fromkeys(feats))
        bins = {j: _quantile_bins(X[:, j], n_bins) for j in working}
        eps = 1e-09 * total_var + 1e-12
        pen = {j: _roughness(len(bins[j].counts)) for j in working}
        cells = {}
        for j, k in pairs:
            nj, nk = len(bins[j].counts), len(bins[k].counts)
            idx = bins[j].index * nk + bins[k].index
            counts = np.bincount(idx, minlength=nj * nk).astype(np.float64).reshape(nj, nk)
            A = np.kron(pen[j], np.eye(nk)) + np.kron(np.eye(nj), pen[k])
            cells[(j, k)] = (idx, counts, A)

        def smooth1d(j, r):
            b = bins[j]
            sums = np.bincount(b.index, weights=r, minlength=len(b.counts))
            lam = smooth_main * np.mean(b.counts)
            system = np.diag(b.counts) + lam * pen[j] + eps * np.eye(len(b.counts))
            s = np.linalg.solve(system, sums)
            return s - np.sum(b.mass * s)

        def smooth2d(j, k, r):
            idx, counts, A = cells[(j, k)]
            nj, nk = counts.shape
            sums = np.bincount(idx, weights=r, minlength=nj * nk)
            lam = smooth_pair * (N / (nj * nk))
            system = np.diag(counts.ravel()) + lam * A + eps * np.eye(nj * nk)
            T = np.linalg.solve(system, sums).reshape(nj, nk)
            w = counts / N
            wj, wk = w.sum(axis=1), w.sum(axis=0)
            for _ in range(purify_iters):
                rm = np.where(wj > 0, (w * T).sum(axis=1) / np.maximum(wj, 1e-300), 0.0)
                T = T - rm[:, None]
                cm = np.where(wk > 0, (w * T).sum(axis=0) / np.maximum(wk, 1e-300), 0.0)
                T = T - cm[None, :]
                if max(np.max(np.abs(rm), initial=0.0), np.max(np.abs(cm), initial=0.0)) < tol:
                    break
            return T

        g = {j: np.zeros(len(bins[j].counts)) for j in working}
        gp = {pair: np.zeros(cells[pair][1].shape) for pair in pairs}
        fit_m = {j: np.zeros(N) for j in working}
        fit_p = {pair: np.zeros(N) for pair in pairs}
        recon = np.full(N, f0)
        for _ in range(backfit_iters):
            delta = 0.0
            for j in sorted(working):
                g[j] = smooth1d(j, y - recon + fit_m[j])
                new = g[j][bins[j].index]
                recon = recon - fit_m[j] + new
                delta = max(delta, float(np.max(np.abs(new - fit_m[j]), initial=0.0)))
                fit_m[j] = new
            for pair in pairs:
                gp[pair] = smooth2d(*pair, y - recon + fit_p[pair])
                new = gp[pair].ravel()[cells[pair][0]]
                recon = recon - fit_p[pair] + new
                delta = max(delta, float(np.max(np.abs(new - fit_p[pair]), initial=0.0)))
                fit_p[pair] = new
            if delta < tol:
                break

        for j in sorted(working):
            mu = float(np.sum(bins[j].mass * g[j]))
            g[j] = g[j] - mu
            f0 += mu
        recon = np.full(N, f0)
        for j in sorted(working):
            recon = recon + g[j][bins[j].index]
        for pair in pairs:
            recon = recon + gp[pair].ravel()[cells[pair][0]]
        explained = float(np.var(recon))
        mains = {j: (bins[j].centers, g[j], float(np.sum(bins[j].mass * g[j] ** 2)))
                 for j in dict.fromkeys(feats)}
        inters = {(j, k): (bins[j].centers, bins[k].centers, gp[(j, k)],
                           float(np.sum(cells[(j, k)][1] / N * gp[(j, k)] ** 2)))
                  for j, k in pairs}
        component = sum(v[2] for v in mains.values()) + sum(v[3] for v in inters.values())
        return FanovaResult(self.feature_names, f0, total_var, mains, inters,
                            explained - component, total_var - explained)

    # -- text and figures -----------------------------------------------------------------
    def _kept_order(self, top):
        imp = self.feature_importance(normalize=True)
        order = _ranked(imp)
        return imp, (order if top is None else order[:top])

    def summary(self, top=None):
        imp, order = self._kept_order(top)
        width = max(7, max(len(self.feature_names[j]) for j in order))
        lines = [f"{'feature':>{width}}  {'importance':>10}  {'relevance':>9}  {'energy':>8}",
                 "-" * width + "  ----------  ---------  --------"]
        for j in order:
            lines.append(f"{self.feature_names[j]:>{width}}  {imp[j]:>10.4f}  "
                         f"{self.relevance_[j]:>9.4f}  {self.energy_[j]:>8.4f}")
        return "\n".join(lines)

    def __repr__(self):
        return f"SpectralInterpreter(d={self.d}, H={self.smix.H}, K={self.smix.K})"

    def plot_importance(self, ax=None, top=None, color="#3b7ea1"):
        imp, order = self._kept_order(top)
        order = order[::-1]
        ax = _new_axes(ax, (6, max(2.0, 0.32 * len(order))))
        ax.barh([self.feature_names[j] for j in order], imp[order], color=color)
        ax.set_xlabel("ARD importance (normalized)")
        ax.set_title("Feature importance")
        return ax

    def plot_interactions(self, ax=None, zero_diagonal=True, cmap="magma"):
        M = self.interaction_matrix(normalize=True, zero_diagonal=zero_diagonal)
        ax = _new_axes(ax, (5.2, 4.6))
        image = ax.imshow(M, cmap=cmap)
        ticks = np.arange(self.d)
        ax.set_xticks(ticks)
        ax.set_xticklabels(self.feature_names, rotation=90, fontsize=8)
        ax.set_yticks(ticks)
        ax.set_yticklabels(self.feature_names, fontsize=8)
        ax.set_title(r"Metric interaction $\|M_{jj'}\|_F$")
        ax.figure.colorbar(image, ax=ax, fraction=0.046)
        return ax

    def plot_main_effect(self, feature, X_ref, ax=None, n_grid=50, color="#3b7ea1", **kw):
        j = self._resolve(feature)
        grid, effect = self.main_effect(j, X_ref, n_grid=n_grid, **kw)
        ax = _new_axes(ax, (5.2, 3.4))
        ax.plot(grid, effect, color=color, lw=2)
        ax.axhline(0.0, color="0.7", lw=0.8, zorder=0)
        name = self.feature_names[j]
        ax.set_xlabel(name)
        clf = getattr(self.model, "is_clf_", False)
        ax.set_ylabel("effect on $P(y{=}1)$" if clf else r"effect on $\hat y$")
        ax.set_title("Main effect: " + name)
        return ax

    def plot_interaction(self, feat_j, feat_k, X_ref, ax=None, n_grid=20, cmap="RdBu_r", **kw):
        j, k = self._resolve(feat_j), self._resolve(feat_k)
        gj, gk, surface = self.interaction_effect(j, k, X_ref, n_grid=n_grid, **kw)
        ax = _new_axes(ax, (5.0, 4.2))
        lim = _symmetric_limit(surface)
        contours = ax.contourf(gj, gk, surface.T, 14, cmap=cmap, vmin=-lim, vmax=lim)
        nj, nk = self.feature_names[j], self.feature_names[k]
        ax.set_xlabel(nj)
        ax.set_ylabel(nk)
        ax.set_title("Interaction: " + nj + r" $\times$ " + nk)
        ax.figure.colorbar(contours, ax=ax, fraction=0.046)
        return ax


class _Bins:
    """Quantile bins of one feature over the reference rows."""

    def __init__(self, index, counts, mass, centers):
        self.index, self.counts, self.mass, self.centers = index, counts, mass, centers


def _quantile_bins(x, n_bins):
    edges = np.unique(np.quantile(x, np.arange(n_bins + 1) / n_bins))
    if len(edges) < 2:
        edges = np.array([x.min(), x.max() + 1e-09])
    nb = len(edges) - 1
    index = np.clip(np.searchsorted(edges[1:-1], x, side="right"), 0, nb - 1)
    counts = np.bincount(index, minlength=nb).astype(np.float64)
    sums = np.bincount(index, weights=x, minlength=nb)
    with np.errstate(invalid="ignore", divide="ignore"):
        centers = np.where(counts > 0, sums / counts, 0.5 * (edges[:-1] + edges[1:]))
    return _Bins(index, counts, counts / len(x), centers)


def _roughness(nb):
    """Second-difference roughness matrix D^T D of nb bin values (zero below three bins)."""
    if nb < 3:
        return np.zeros((nb, nb))
    D = np.zeros((nb - 2, nb))
    for r in range(nb - 2):
        D[r, r:r + 3] = (1.0, -2.0, 1.0)
    return D.T @ D


class FanovaResult:
    """Grand mean, purified main effects and pairwise interactions, with their variance split."""

    def __init__(self, names, f0, total_var, mains, inters, covariance, remainder):
        self._names = names
        self.f0 = f0
        self.total_var = total_var
        self.covariance = covariance
        self.remainder = remainder
        self.explained_var = total_var - remainder
        self.main = {names[j]: v for j, v in mains.items()}
        self.interaction = {(names[j], names[k]): v for (j, k), v in inters.items()}

    def importance(self, normalize=True):
        rows = [(name, v[2]) for name, v in self.main.items()]
        rows += [(f"{a} x {b}", v[3]) for (a, b), v in self.interaction.items()]
        D = self.total_var if (normalize and self.total_var > 0) else 1.0
        rows = [(label, value / D) for label, value in rows]
        return sorted(rows, key=lambda row: -row[1])

    def summary(self, top=None):
        rows = self.importance(normalize=True)
        if top is not None:
            rows = rows[:top]
        D = self.total_var if self.total_var != 0 else 1.0
        width = max([11] + [len(label) for label, _ in rows])
        rule = "-" * width + "  ---------"
        lines = [f"{'component':>{width}}  var share", rule]
        lines += [f"{label:>{width}}  {value:>9.4f}" for label, value in rows]
        lines += [rule, f"{'correlation':>{width}}  {self.covariance / D:>9.4f}",
                  f"{'remainder':>{width}}  {self.remainder / D:>9.4f}",
                  f"{'f0':>{width}}  {self.f0:>9.4f}   total_var={self.total_var:.4g}"]
        return "\n".join(lines)

    def plot_main(self, feature, ax=None, color="#3b7ea1"):
        import matplotlib.pyplot  # noqa: F401  (loaded before the lookup, as a figure needs it)

        centers, values, _ = self.main[feature]
        ax = _new_axes(ax, (5.2, 3.4))
        ax.plot(centers, values, lw=2, color=color, marker="o", ms=3)
        ax.axhline(0.0, color="0.7", lw=0.8, zorder=0)
        ax.set_xlabel(feature)
        ax.set_ylabel("effect")
        ax.set_title("Main effect: " + str(feature))
        return ax

    def plot_interaction(self, feat_j, feat_k, ax=None, cmap="RdBu_r"):
        import matplotlib.pyplot  # noqa: F401

        key = (feat_j, feat_k) if (feat_j, feat_k) in self.interaction else (feat_k, feat_j)
        centers_j, centers_k, surface, _ = self.interaction[key]
        ax = _new_axes(ax, (5.0, 4.2))
        lim = _symmetric_limit(surface)
        mesh = ax.pcolormesh(centers_j, centers_k, np.asarray(surface).T, cmap=cmap, vmin=-lim,
                             vmax=lim, shading="auto")
        ax.set_xlabel(key[0])
        ax.set_ylabel(key[1])
        ax.set_title("Interaction: " + str(key[0]) + r" $\times$ " + str(key[1]))
        ax.figure.colorbar(mesh, ax=ax, fraction=0.046)
        return ax

    def __repr__(self):
        D = self.total_var if self.total_var != 0 else 1.0
        return (f"FanovaResult(f0={self.f0:.4g}, total_var={self.total_var:.4g}, "
                f"explained={self.explained_var / D:.1%}, {len(self.main)} main, "
                f"{len(self.interaction)} pairwise)")


def feature_importance(model, feature_names=None, normalize=True):
    """(names, importances) of a fitted spectral kernel machine."""
    interp = SpectralInterpreter(model, feature_names=feature_names)
    return interp.feature_names, interp.feature_importance(normalize=normalize)


def fanova(model, X_ref, feature_names=None, **kw):
    """Functional ANOVA of a fitted spectral kernel machine; see ``SpectralInterpreter.fanova``."""
    return SpectralInterpreter(model, feature_names=feature_names).fanova(X_ref, **kw)
