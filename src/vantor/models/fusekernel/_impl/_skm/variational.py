"""VariationalMSSKM: a sparse variational Gaussian process on the learned spectral kernel.

The spectral-mixture kernel is trained jointly with M inducing inputs and a whitened Gaussian
posterior q(v) = N(m, L_S L_S^T) over their values (u = L v) by the minibatch evidence lower
bound, giving Gaussian predictive distributions for regression and Bernoulli ones, through a
logistic link, for binary classification.
"""

import math
import sys

import numpy as np
import torch
import torch.nn.functional as F
from sklearn.exceptions import NotFittedError
from vantor.utils.progress_bars import tqdm

from ._common import EarlyStopping, KeywordSettings, Scoring, prepare_fit, resolve_device, standardise_target
from .mixture import SpectralMixture, _inv_softplus, init_banks

_CHUNK = 4096


class VariationalMSSKM(KeywordSettings, Scoring):
    """Sparse variational GP head with whitened inducing points on a spectral-mixture kernel.

    Every setting is keyword-only. ``fit`` reseeds the process-wide generators of PyTorch and
    NumPy with ``seed``. Classification is binary only.
    """

    _SETTINGS = (
        ("task", "auto"), ("H", 4), ("K", 16), ("d_phi", 128), ("omega_range", (0.005, 1.0)),
        ("kernel", "laplace"), ("mix", True), ("d_block", None), ("n_inducing", 256),
        ("n_quad", 20), ("epochs", 300), ("patience", 30), ("batch", 1024), ("lr", 0.01),
        ("ard_lr", 0.05), ("freq_lr", 0.01), ("jitter", 1e-05), ("seed", 0), ("device", None),
        ("verbose", True),
    )
    _STORED_AS = {"task": "task_arg", "n_inducing": "_n_inducing", "device": "_device_arg"}

    def __init__(self, *, task="auto", H=4, K=16, d_phi=128, omega_range=(0.005, 1.0),
                 kernel="laplace", mix=True, d_block=None, n_inducing=256, n_quad=20, epochs=300,
                 patience=30, batch=1024, lr=0.01, ard_lr=0.05, freq_lr=0.01, jitter=1e-05,
                 seed=0, device=None, verbose=True):
        self._store_settings(locals())
        # The count in use; each fit lowers it to the training rows when there are fewer.
        self.M = n_inducing
        self.dev = resolve_device(device)
        self.dt = torch.float64

    def _log(self, *values):
        if self.verbose:
            print(*values)

    def _t(self, a):
        return torch.as_tensor(a, dtype=self.dt, device=self.dev)

    # -- evidence lower bound -------------------------------------------------------------
    def _LS(self):
        raw = self.LS_raw_
        return torch.tril(raw, diagonal=-1) + torch.diag(F.softplus(torch.diagonal(raw)) + 1e-06)

    def _chol_KMM(self):
        embZ = self.smix_.embed(self.Z_)
        Kzz = self.smix_.kmat(embZ, embZ)
        eye = torch.eye(self.M, dtype=self.dt, device=self.dev)
        jitter = self.jitter
        for _ in range(6):
            try:
                return torch.linalg.cholesky(Kzz + jitter * eye), embZ
            except Exception:  # any failed attempt only raises the jitter
                jitter *= 10.0
        return torch.linalg.cholesky(Kzz + self.jitter * 10 ** 6 * eye), embZ

    def _qf(self, Xb, L, embZ):
        """Variational marginal q(f) at Xb -> (mu, s2)."""
        Kzx = self.smix_.kmat(embZ, self.smix_.embed(Xb))
        B = torch.linalg.solve_triangular(L, Kzx, upper=False)
        mu = B.T @ self.m_v_
        LS = self._LS()
        S = LS @ LS.T
        s2 = 1.0 - (B * B).sum(dim=0) + (B * (S @ B)).sum(dim=0)
        return mu, torch.clamp(s2, min=1e-09)

    def _kl(self):
        LS = self._LS()
        m = self.m_v_
        return 0.5 * ((LS ** 2).sum() + (m ** 2).sum() - self.M
                      - 2.0 * torch.log(torch.diagonal(LS)).sum())

    def _expected_ll(self, mu, s2, yb):
        """E_{q(f)}[log p(y|f)] per point, summed over the batch."""
        if self.is_clf_:
            f = mu[:, None] + math.sqrt(2.0) * torch.sqrt(s2)[:, None] * self.gh_z_[None, :]
            y = yb[:, None]
            integrand = y * F.logsigmoid(f) + (1 - y) * F.logsigmoid(-f)
            return (integrand * self.gh_w_[None, :]).sum() / math.sqrt(math.pi)
        sig2 = F.softplus(self.log_sig2_) + 1e-06
        return (-0.5 * math.log(2 * math.pi) - 0.5 * torch.log(sig2)
                - 0.5 * ((yb - mu) ** 2 + s2) / sig2).sum()

    # -- training -------------------------------------------------------------------------
    def fit(self, X, y, X_val=None, y_val=None):
        """Maximise the minibatch ELBO with early stopping on a validation fold.

        Without ``X_val`` a fifth of the rows is held out (stratified for classification);
        with it, ``y_val`` must be given too.
        """
        Xtr, Xva, y, y_val = prepare_fit(self, X, y, X_val, y_val)
        n, d = Xtr.shape
        ytr = self._code_targets(y, y_val)
        self.M = M = min(self._n_inducing, n)

        omegas = init_banks(d, self.K, self.H, self.omega_range, self.seed, self.dev, self.dt)
        self.smix_ = smix = SpectralMixture(d, self.H, self.K, self.d_phi, omegas, self.dt,
                                            kernel=self.kernel, mix=self.mix,
                                            d_block=self.d_block).to(self.dev)
        smix.init_bandwidth(Xtr[:min(2000, n)])
        idx = np.random.default_rng(self.seed).choice(n, M, replace=False)
        self.Z_ = torch.nn.Parameter(Xtr[torch.as_tensor(idx, device=self.dev)].clone())
        self.m_v_ = torch.nn.Parameter(torch.zeros(M, dtype=self.dt, device=self.dev))
        self.LS_raw_ = torch.nn.Parameter(
            _inv_softplus(1.0) * torch.eye(M, dtype=self.dt, device=self.dev))
        self.log_sig2_ = torch.nn.Parameter(self._t(_inv_softplus(0.1)))

        named = list(smix.named_parameters())
        head = [self.Z_, self.m_v_, self.LS_raw_] + ([] if self.is_clf_ else [self.log_sig2_])
        opt = torch.optim.Adam([
            {"params": [smix.log_s], "lr": self.ard_lr, "weight_decay": 0.0},
            {"params": list(smix.omegas), "lr": self.freq_lr, "weight_decay": 0.0},
            {"params": [p for name, p in named
                        if name != "log_s" and not name.startswith("omegas")],
             "lr": self.lr, "weight_decay": 0.0},
            {"params": head, "lr": self.lr, "weight_decay": 0.0},
        ], lr=self.lr)

        bs = min(self.batch, n)
        stopper = EarlyStopping(self.patience)
        bar = tqdm(range(self.epochs), desc="Variational MS-SKM", file=sys.stderr,
                   disable=not self.verbose, leave=False)
        for _ in bar:
            smix.train()
            perm = torch.randperm(n, device=self.dev)
            for start in range(0, n, bs):
                b = perm[start:start + bs]
                L, embZ = self._chol_KMM()
                mu, s2 = self._qf(Xtr[b], L, embZ)
                elbo = (n / len(b)) * self._expected_ll(mu, s2, ytr[b]) - self._kl()
                loss = -elbo / n
                opt.zero_grad()
                loss.backward()
                opt.step()
            stop = stopper.update(self._val_metric(Xva, y_val), self._state)
            bar.set_postfix(val=f"{stopper.best:.4f}")
            if stop:
                break
        bar.close()
        stopper.restore(self._load, "VariationalMSSKM")
        smix.eval()
        tag = "clf(Bernoulli)" if self.is_clf_ else "reg(Gauss)"
        self._log(f"[Variational MS-SKM/SVGP] {tag} H={self.H} K={self.K} M={self.M} "
                  f"val={stopper.best:.4f} ({stopper.epochs_run} ep)")
        return self

    def _code_targets(self, y, y_val):
        if self.is_clf_:
            self.classes_ = np.unique(np.concatenate([y, y_val]))
            if len(self.classes_) != 2:
                raise ValueError("VariationalMSSKM classification is binary only")
            self._yva = np.searchsorted(self.classes_, y_val).astype(np.int64)
            self.y_mean_, self.y_std_ = 0.0, 1.0
            z, w = np.polynomial.hermite.hermgauss(self.n_quad)
            self.gh_z_, self.gh_w_ = self._t(z), self._t(w)
            return self._t(np.searchsorted(self.classes_, y).astype(np.float64))
        self.y_mean_, self.y_std_, z = standardise_target(y)
        return self._t(z)

    def _val_metric(self, Xva, y_val):
        mu, s2 = self._latent_t(Xva)
        if self.is_clf_:
            p = self._prob_quad(mu, s2)[0].cpu().numpy()
            y = self._yva
            return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))
        pred = mu.cpu().numpy() * self.y_std_ + self.y_mean_
        return float(np.sqrt(np.mean((pred - np.asarray(y_val, dtype=np.float64)) ** 2)))

    def _state(self):
        state = dict(self.smix_.state_dict())
        state.update({"__Z": self.Z_, "__mv": self.m_v_, "__LS": self.LS_raw_,
                      "__s2": self.log_sig2_})
        return state

    def _load(self, st):
        self.Z_.data = st["__Z"].data.clone()
        self.m_v_.data = st["__mv"].data.clone()
        self.LS_raw_.data = st["__LS"].data.clone()
        self.log_sig2_.data = st["__s2"].data.clone()
        self.smix_.load_state_dict({k: v for k, v in st.items() if not k.startswith("__")})

    # -- prediction -----------------------------------------------------------------------
    def _check_fitted(self):
        if not hasattr(self, "smix_"):
            raise NotFittedError("This VariationalMSSKM instance is not fitted yet; call fit first.")

    def _latent(self, X):
        self._check_fitted()
        Xt = self._t(self.scaler_.transform(np.asarray(X, dtype=np.float64)))
        mus, s2s = [], []
        with torch.no_grad():
            L, embZ = self._chol_KMM()
            for start in range(0, Xt.shape[0], _CHUNK):
                mu, s2 = self._qf(Xt[start:start + _CHUNK], L, embZ)
                mus.append(mu)
                s2s.append(s2)
        return torch.cat(mus), torch.cat(s2s)

    def _latent_t(self, Xt):
        with torch.no_grad():
            L, embZ = self._chol_KMM()
            return self._qf(Xt, L, embZ)

    def _prob_quad(self, mu, s2):
        f = mu[:, None] + math.sqrt(2.0) * torch.sqrt(s2)[:, None] * self.gh_z_[None, :]
        sig = torch.sigmoid(f)
        c = 1.0 / math.sqrt(math.pi)
        p = c * (sig * self.gh_w_).sum(dim=1)
        q = c * (sig ** 2 * self.gh_w_).sum(dim=1)
        return torch.clamp(p, 1e-06, 0.999999), torch.sqrt(torch.clamp(q - p ** 2, min=0.0))

    def predict_latent(self, X):
        mu, s2 = self._latent(X)
        return mu.cpu().numpy(), torch.sqrt(s2).cpu().numpy()

    def predict_dist(self, X):
        self._check_fitted()
        if self.is_clf_:
            raise ValueError("predict_dist is for regression; use predict_proba / predict_proba_dist")
        mu, s2 = self._latent(X)
        sig2 = float(F.softplus(self.log_sig2_.detach()) + 1e-06)
        mean = mu.cpu().numpy() * self.y_std_ + self.y_mean_
        return mean, (s2.cpu().numpy() + sig2) * self.y_std_ ** 2

    def predict_proba(self, X):
        self._check_fitted()
        if not self.is_clf_:
            raise ValueError("predict_proba is for classification")
        p = self._prob_quad(*self._latent(X))[0].cpu().numpy()
        return np.column_stack([1.0 - p, p])

    def predict_proba_dist(self, X):
        self._check_fitted()
        if not self.is_clf_:
            raise ValueError("predict_proba_dist is for classification")
        p, sd = self._prob_quad(*self._latent(X))
        return p.cpu().numpy(), sd.cpu().numpy()

    def predict(self, X):
        self._check_fitted()
        if self.is_clf_:
            return np.where(self.predict_proba(X)[:, 1] > 0.5, self.classes_[1], self.classes_[0])
        return self.predict_dist(X)[0]

    def coverage(self, X, y, level=0.95):
        """Share of rows whose target lies in the central predictive interval of ``level``."""
        from scipy.stats import norm

        mean, var = self.predict_dist(X)
        z = norm.ppf(0.5 + level / 2)
        return float(np.mean(np.abs(np.asarray(y) - mean) <= z * np.sqrt(var)))

    @property
    def ard_(self):
        self._check_fitted()
        return self.smix_.ard()
