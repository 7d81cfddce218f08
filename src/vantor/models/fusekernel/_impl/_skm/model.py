"""MSSKM: the multi-bank spectral kernel machine.

The spectral kernel is learned end to end by the Gaussian-process negative log marginal
likelihood of random row subsets, with early stopping on a validation fold; a fitted model
predicts through a kernel-ridge readout (dense or matrix-free Lanczos, Nystrom, or an exact
primal ridge for the explicit Gram kernel) or a Nadaraya-Watson smoother on the same kernel.
"""

import functools
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
from sklearn.exceptions import NotFittedError
from vantor.utils.progress_bars import tqdm

from vantor.utils.threads import bounded_threads, thread_count

from ._common import EarlyStopping, KeywordSettings, Scoring, prepare_fit, resolve_device, standardise_target
from ..heads import cholesky_solve
from .decoders import nw_predict, robust_cholesky
from .gram import GramMixture
from .linalg import krr_solve, krr_solve_matfree, nystrom_factor, nystrom_features, nystrom_solve
from .mixture import BANK_PAIRS_PER_THREAD, SpectralMixture, init_banks

# The constructor's settings, in order, with their defaults.
_SETTINGS = (
    ("task", "auto"), ("H", 1), ("K", 16), ("d_phi", 128), ("omega_range", (0.005, 1.0)),
    ("kernel", "laplace"), ("mix", True), ("decoder", "krr"), ("spectral", "free"), ("Q", 2),
    ("n_quad", 6), ("gram_M", 512), ("gram_tail", "t"), ("gram_nu", 1.0), ("gram_depth", 1),
    ("gram_hidden", None), ("d_block", None), ("learn_freq", True), ("cg_rank", 150),
    ("solver", "auto"), ("block", 4096), ("m_decode", None), ("nystrom_rank", None),
    ("n_dense", 20000), ("epochs", 200), ("patience", 20), ("m_nlml", 2048), ("lr", 0.01),
    ("ard_lr", 0.05), ("freq_lr", 0.01), ("calibrate", True), ("seed", 0), ("device", None),
    ("verbose", True),
)
_READOUTS = ("coef_", "nys_beta_", "gram_beta_")


def _choose(name, value, allowed, text):
    if value not in allowed:
        raise ValueError(f"{name} must be {text}, got {value!r}")


def _row_blocks(n, block):
    for i in range(0, n, block):
        yield i, min(i + block, n)


def _slab(embeds, start, stop):
    return [e[start:stop] for e in embeds]


def _on_one_thread(fn):
    # The kernels a call on a thread of its own runs stay on that thread (banks in turn).
    with bounded_threads(1), torch.no_grad():
        return fn()


def _softmax_rows(z):
    z = z - z.max(axis=1, keepdims=True)
    p = np.exp(z)
    return p / p.sum(axis=1, keepdims=True)


class _MarginalLikelihood(torch.autograd.Function):
    """NLML per target entry of C columns sharing the kernel Kr, with its gradient in closed form.

    Forward: L = chol(Kr) (the estimator's jittered Cholesky), al = Kr^-1 YS and
    (0.5 * sum(YS * al) + C * sum(log diag L)) / (m * C); returns that value and al, which
    carries no gradient (the validation readout reuses it). Backward: the gradient with
    respect to Kr is (C * Kr^-1 - al al^T) / (2 m C), Kr^-1 taken from the same factor (so
    the jitter the factorisation needed is part of the matrix differentiated, as when the
    autograd engine differentiates the factorisation). One inverse from the factor replaces
    the engine's backward through the factorisation and the solve. The inverse stays with
    the tensor library's own LAPACK: SciPy's potri alone is faster, but its BLAS's idle
    worker threads then spin on the cores that the rest of the step needs, which costs more
    than it saves on a machine of few cores.
    """

    @staticmethod
    def forward(ctx, Kr, YS, chol):
        L = chol(Kr)
        al = cholesky_solve(YS, L)
        m, C = YS.shape
        nlml = 0.5 * (YS * al).sum() + 0.5 * C * 2 * torch.log(torch.diagonal(L)).sum()
        ctx.save_for_backward(L, al)
        ctx.mark_non_differentiable(al)
        return nlml / (m * C), al

    @staticmethod
    def backward(ctx, grad, _grad_al):
        L, al = ctx.saved_tensors
        m, C = al.shape
        scale = grad * (0.5 / (m * C))
        # The inverse comes in column order; being symmetric, it equals its transpose, which
        # is in row order.
        inv = torch.cholesky_inverse(L).T
        if inv.device.type == "cpu" and inv.dtype == torch.float64 and inv.is_contiguous():
            # One sweep of the compiled core writes the whole symmetric gradient over the
            # inverse, read from its upper triangle.
            from vantor import _native

            _native.skm_nlml_grad(inv.numpy(), al.contiguous().numpy(), float(C), float(scale),
                                  n_threads=thread_count())
            return inv, None, None
        return inv.mul_(C).sub_(al @ al.T).mul_(scale), None, None


class _PlusDiagonal(torch.autograd.Function):
    """K + s I for a fresh square K, in place: s is added to the diagonal only.

    The gradient passes to K unchanged and to s as the trace of the incoming gradient, without
    the n x n identity and products of the expression K + s * I.
    """

    @staticmethod
    def forward(ctx, K, s):
        K.diagonal().add_(s)
        ctx.mark_dirty(K)
        return K

    @staticmethod
    def backward(ctx, grad):
        return grad, grad.diagonal().sum()


class MSSKM(KeywordSettings, Scoring):
    """Multi-bank spectral kernel machine for tabular regression and classification.

    Every setting is keyword-only; see the class attributes set by ``__init__``. Works with
    ``sklearn.base.clone`` through ``get_params`` and ``set_params``. ``fit`` reseeds the
    process-wide generators of PyTorch and NumPy with ``seed``.

    With ``task="auto"`` integer targets are always classes; pass ``task="regression"`` for
    counts.
    """

    _SETTINGS = _SETTINGS
    _STORED_AS = {"task": "task_arg", "device": "_device_arg"}

    def __init__(self, *, task="auto", H=1, K=16, d_phi=128, omega_range=(0.005, 1.0),
                 kernel="laplace", mix=True, decoder="krr", spectral="free", Q=2, n_quad=6,
                 gram_M=512, gram_tail="t", gram_nu=1.0, gram_depth=1, gram_hidden=None,
                 d_block=None, learn_freq=True, cg_rank=150, solver="auto", block=4096,
                 m_decode=None, nystrom_rank=None, n_dense=20000, epochs=200, patience=20,
                 m_nlml=2048, lr=0.01, ard_lr=0.05, freq_lr=0.01, calibrate=True, seed=0,
                 device=None, verbose=True):
        _choose("decoder", decoder, ("krr", "nw"), "'krr' or 'nw'")
        _choose("solver", solver, ("auto", "lanczos", "matfree", "nystrom"),
                "'auto', 'lanczos', 'matfree' or 'nystrom'")
        _choose("spectral", spectral, ("free", "density"), "'free' or 'density'")
        self._store_settings(locals())
        self.dev = resolve_device(device)
        self.dt = torch.float64

    # -- helpers --------------------------------------------------------------------------
    def _log(self, *a):
        if self.verbose:
            print(*a)

    def _t(self, a, dtype=None):
        return torch.as_tensor(a, dtype=dtype or self.dt, device=self.dev)

    def _denorm(self, p):
        return p * self.y_std_ + self.y_mean_

    def _check_fitted(self):
        if not hasattr(self, "smix_"):
            raise NotFittedError("This MSSKM instance is not fitted yet; call fit first.")

    def _metric(self, scores, y_raw):
        if self.is_clf_:
            pred = torch.argmax(scores, dim=1).cpu().numpy()
            return float(1.0 - np.mean(pred == self._yva_idx))
        p = np.asarray(self._denorm(scores[:, 0]).cpu().numpy(), dtype=np.float64)
        y = np.asarray(y_raw, dtype=np.float64)
        return float(np.sqrt(np.mean((p - y) ** 2)))

    def _chol(self, A, I=None):
        return robust_cholesky(A)

    # -- decoders -------------------------------------------------------------------------
    def _resolve_solver(self, n):
        if self.kernel == "gram":
            return "gram_primal"
        if self.solver != "auto":
            return self.solver
        return "lanczos" if n <= self.n_dense else "nystrom"

    def _nystrom_P(self):
        if self._nys_P_cache is None:
            self._nys_P_cache = nystrom_factor(self.emb_Sdec_, self.smix_.kmat, self.nystrom_rank)[0]
        return self._nys_P_cache

    def _gram_features(self, emb):
        sw = torch.sqrt(self.smix_.w())
        return torch.cat([sw[h] * emb[h] for h in range(len(emb))], dim=1)

    def _fit_gram_decoder(self, Y):
        Psi = self._gram_features(self.emb_tr_)
        A = Psi.T @ Psi + self.lam_ * torch.eye(Psi.shape[1], dtype=self.dt, device=self.dev)
        L = self._chol(A)
        self.gram_beta_ = torch.cholesky_solve(Psi.T @ Y, L)

    def _fit_krr_decoder(self, Y, n):
        kmat = self.smix_.kmat
        rank = min(self.cg_rank, n)
        if self.solver_ == "gram_primal":
            self._fit_gram_decoder(Y)
        elif self.solver_ == "nystrom":
            self.nys_beta_ = nystrom_solve(self.emb_tr_, self.emb_Sdec_, self._nystrom_P(), kmat,
                                           Y, self.lam_, self.block, self.dev, self.dt)
        elif self.solver_ == "matfree":
            self.coef_ = krr_solve_matfree(self.emb_tr_, kmat, Y, self.lam_, rank, self.block,
                                           self.dev, self.dt)
        else:
            K = kmat(self.emb_tr_, self.emb_tr_)
            self.coef_ = krr_solve(K, Y, self.lam_, rank, self.dev, self.dt)

    def _val_block(self, Xva, embS):
        """The kernel block of the validation rows to the rows of the embeddings ``embS``."""
        with torch.no_grad():
            return self.smix_.kmat(self.smix_.embed(Xva), [e.detach() for e in embS])

    def _val(self, Xtr, Xva, Sval, YSval, Im, y_val, support=None):
        """Validation value of the current kernel; ``support`` = (embeddings of the rows
        ``Sval``, their ridge coefficients, and the validation rows' block to them where built
        already), when the caller has them at these parameters."""
        with torch.no_grad():
            if support is None:
                embS = self.smix_.embed(Xtr[Sval])
            else:
                embS = [e.detach() for e in support[0]]
            Kvs = support[2] if support is not None and len(support) > 2 else self._val_block(Xva, embS)
            if self.decoder == "nw":
                scores = nw_predict(Kvs, YSval)
            elif support is not None:
                scores = Kvs @ support[1]
            else:
                Kss = self.smix_.kmat(embS, embS) + self.smix_.sig2() * Im
                L = self._chol(Kss, Im)
                scores = Kvs @ cholesky_solve(YSval, L)
        return self._metric(scores, y_val)

    # -- training -------------------------------------------------------------------------
    @staticmethod
    def _nw_loo_mse(K, Y, eps=1e-08):
        Koff = K - torch.diag_embed(torch.diagonal(K, dim1=-2, dim2=-1))
        denom = torch.clamp(Koff.sum(dim=-1, keepdim=True), min=eps)
        pred = (Koff / denom) @ Y
        return torch.mean((pred - Y) ** 2)

    def _build_module(self, d, omegas):
        common = dict(mix=self.mix, d_block=self.d_block, spectral=self.spectral, Q=self.Q,
                      n_quad=self.n_quad, omega_range=self.omega_range, seed=self.seed)
        if self.kernel == "gram":
            module = GramMixture(d, self.H, self.K, self.d_phi, omegas, self.dt, M=self.gram_M,
                                 tail=self.gram_tail, nu=self.gram_nu, depth=self.gram_depth,
                                 hidden=self.gram_hidden, **common)
        else:
            module = SpectralMixture(d, self.H, self.K, self.d_phi, omegas, self.dt,
                                     kernel=self.kernel, **common)
        return module.to(self.dev)

    def _code_targets(self, y, y_val):
        if self.is_clf_:
            self.classes_ = np.unique(np.concatenate([y, y_val]))
            self._yva_idx = np.searchsorted(self.classes_, y_val)
            self.y_mean_, self.y_std_ = 0.0, 1.0
            idx = np.searchsorted(self.classes_, y)
            return self._t(np.eye(len(self.classes_))[idx])
        self.y_mean_, self.y_std_, z = standardise_target(y)
        return self._t(z.reshape(-1, 1))

    def _nlml(self, emb, YS, Im, beside=None):
        """The NLML loss of one subset and its ridge coefficients Kr^-1 YS (no gradient).

        ``beside``, where given, is called on a thread of its own while the kernel is
        factorised (a factorisation on one thread leaves the others idle), on one thread and
        without gradients; its result is returned third.
        """
        Kr = _PlusDiagonal.apply(self.smix_.kmat(emb, emb), self.smix_.sig2())
        if beside is None:
            return _MarginalLikelihood.apply(Kr, YS, self._chol)
        with ThreadPoolExecutor(1) as pool:
            done = pool.submit(_on_one_thread, beside)
            loss, coef = _MarginalLikelihood.apply(Kr, YS, self._chol)
            return loss, coef, done.result()

    def fit(self, X, y, X_val=None, y_val=None):
        """Learn the kernel by marginal likelihood, then precompute the readout.

        Without ``X_val`` a stratified (classification) or plain 20 % validation fold is held
        out of ``X``; with it, ``y_val`` must be given too.
        """
        Xtr, Xva, y, y_val = prepare_fit(self, X, y, X_val, y_val)
        n, d = Xtr.shape
        Y = self._code_targets(y, y_val)

        omegas = init_banks(d, self.K, self.H, self.omega_range, self.seed, self.dev, self.dt)
        self.smix_ = smix = self._build_module(d, omegas)
        smix.init_bandwidth(Xtr[:min(2000, n)])
        opt = torch.optim.AdamW([
            {"params": [smix.log_s], "lr": self.ard_lr, "weight_decay": 0.0},
            {"params": smix.freq_params(), "lr": self.freq_lr, "weight_decay": 0.0},
            {"params": [smix.log_T, smix.log_w, smix.log_sig2], "lr": self.lr, "weight_decay": 0.0},
            {"params": smix.decay_params(), "lr": self.lr, "weight_decay": 0.0002},
        ], lr=self.lr)

        m = min(self.m_nlml, n)
        steps_per_epoch = max(1, n // m)
        Im = torch.eye(m, dtype=self.dt, device=self.dev)
        Sval = torch.as_tensor(np.random.default_rng(self.seed).choice(n, m, replace=False),
                               device=self.dev)
        YSval = Y[Sval]

        # When a subset is every training row (m = n), the next step's likelihood and the
        # validation readout need the same kernel of the same rows at the same parameters:
        # the likelihood is evaluated once, on the rows in the order of Sval, and serves both.
        # Its value and gradient do not depend on the order of the rows.
        shared = self.decoder != "nw" and m == n
        # Where there is a thread to spare, the validation block is built beside the
        # factorisation of the likelihood's kernel, which it does not need (same numbers).
        beside = (shared and len(Xva) * m >= BANK_PAIRS_PER_THREAD and torch.get_num_threads() == 1
                  and thread_count() >= 2)
        pending = None
        stopper = EarlyStopping(self.patience)
        bar = tqdm(range(self.epochs), desc="MS-SKM", file=sys.stderr, disable=not self.verbose,
                   leave=False)
        for _ in bar:
            smix.train()
            for _ in range(steps_per_epoch):
                # Drawn in every step, so the generator's stream is the same either way.
                S = torch.randperm(n, device=self.dev)[:m]
                if pending is not None:
                    loss, pending = pending, None
                elif self.decoder == "nw":
                    emb = smix.embed(Xtr[S])
                    loss = self._nw_loo_mse(smix.kmat(emb, emb), Y[S])
                else:
                    loss = self._nlml(smix.embed(Xtr[S]), Y[S], Im)[0]
                opt.zero_grad()
                loss.backward()
                opt.step()
            support = None
            if shared:
                embS = smix.embed(Xtr[Sval])
                if beside:
                    pending, coef, Kvs = self._nlml(embS, YSval, Im, functools.partial(self._val_block, Xva, embS))
                    support = (embS, coef, Kvs)
                else:
                    pending, coef = self._nlml(embS, YSval, Im)
                    support = (embS, coef)
            value = self._val(Xtr, Xva, Sval, YSval, Im, y_val, support)
            stop = stopper.update(value, smix.state_dict)
            bar.set_postfix(val=f"{stopper.best:.4f}")
            if stop:
                break
        bar.close()
        stopper.restore(smix.load_state_dict, "MSSKM")
        smix.eval()

        decode = "nw" if self.decoder == "nw" else self._resolve_solver(n)
        weights = np.round(smix.w().detach().cpu().numpy(), 3)
        self._log(f"[MS-SKM] task={'clf' if self.is_clf_ else 'reg'} H={self.H} K={self.K} "
                  f"d_phi={self.d_phi} mix={self.mix} kernel={self.kernel} decode={decode} "
                  f"val={stopper.best:.4f} ({stopper.epochs_run} ep) w={weights}")

        with torch.no_grad():
            self.lam_ = float(smix.sig2())
            self.emb_tr_ = smix.embed(Xtr)
            self.Y_tr_ = Y
            self.solver_ = self._resolve_solver(n)
            m_dec = min(self.m_decode or 4096, n)
            if m_dec >= n:
                S_dec = np.arange(n)
            else:
                S_dec = np.random.default_rng(self.seed + 1).choice(n, m_dec, replace=False)
            S_dec = torch.as_tensor(S_dec, device=self.dev)
            self.emb_Sdec_ = [e[S_dec] for e in self.emb_tr_]
            self._nys_P_cache = None
            for name in _READOUTS:
                self.__dict__.pop(name, None)
            # A caller that uses only the learned kernel may leave the Nystrom and primal
            # readouts to their first use, which computes them from the same fitted state.
            deferred = getattr(self, "_readout_on_use", False) and self.solver_ in ("nystrom", "gram_primal")
            if self.decoder == "krr" and not deferred:
                self._fit_krr_decoder(Y, n)

        self.T_cal_ = 1.0
        if self.is_clf_ and self.calibrate and self.decoder == "krr":
            self.T_cal_ = self._fit_temperature(Xva)
        return self

    # -- prediction -----------------------------------------------------------------------
    def _embed_queries(self, X):
        self._check_fitted()
        Xq = self._t(self.scaler_.transform(np.asarray(X, dtype=np.float64)))
        return self.smix_.embed(Xq)

    def _scores(self, X, decoder=None):
        readout = decoder if decoder else self.decoder
        with torch.no_grad():
            emb_q = self._embed_queries(X)
            if readout == "nw":
                return self._nw_scores(emb_q)
            return self._krr_scores(emb_q)

    def _blocked(self, emb_q, width, fn):
        q = emb_q[0].shape[0]
        out = torch.empty((q, width), dtype=self.dt, device=self.dev)
        for i, stop in _row_blocks(q, self.block):
            out[i:stop] = fn(_slab(emb_q, i, stop))
        return out

    def _nw_scores(self, emb_q):
        kmat = self.smix_.kmat
        return self._blocked(emb_q, self.Y_tr_.shape[1],
                             lambda eb: nw_predict(kmat(eb, self.emb_tr_), self.Y_tr_))

    def _krr_scores(self, emb_q):
        kmat = self.smix_.kmat
        if self.solver_ == "gram_primal":
            if not hasattr(self, "gram_beta_"):
                self._fit_gram_decoder(self.Y_tr_)
            beta = self.gram_beta_
            return self._blocked(emb_q, beta.shape[1], lambda eb: self._gram_features(eb) @ beta)
        if self.solver_ == "nystrom":
            if not hasattr(self, "nys_beta_"):
                self.nys_beta_ = nystrom_solve(self.emb_tr_, self.emb_Sdec_, self._nystrom_P(),
                                               kmat, self.Y_tr_, self.lam_, self.block, self.dev,
                                               self.dt)
            feats = nystrom_features(emb_q, self.emb_Sdec_, self._nystrom_P(), kmat, self.block)
            return feats @ self.nys_beta_
        if not hasattr(self, "coef_"):
            n = self.emb_tr_[0].shape[0]
            self.coef_ = krr_solve_matfree(self.emb_tr_, kmat, self.Y_tr_, self.lam_,
                                           min(self.cg_rank, n), self.block, self.dev, self.dt)
        coef = self.coef_
        return self._blocked(emb_q, coef.shape[1], lambda eb: kmat(eb, self.emb_tr_) @ coef)

    def predict(self, X):
        s = self._scores(X)
        if self.is_clf_:
            return self.classes_[torch.argmax(s, dim=1).cpu().numpy()]
        return np.asarray(self._denorm(s[:, 0].cpu().numpy().astype(np.float64)))

    def predict_proba(self, X, calibrated=True):
        z = self._scores(X).cpu().numpy().astype(np.float64)
        if self.decoder == "nw":
            p = np.maximum(z, 0.0)
            return p / np.maximum(p.sum(axis=1, keepdims=True), 1e-12)
        T = self.T_cal_ if (calibrated and self.T_cal_) else 1.0
        return _softmax_rows(z / T)

    def _fit_temperature(self, Xva):
        with torch.no_grad():
            s = self._krr_scores(self.smix_.embed(Xva)).cpu().numpy().astype(np.float64)
        yidx = self._yva_idx
        rows = np.arange(s.shape[0])

        def nll(T):
            p = _softmax_rows(s / T)
            return -float(np.mean(np.log(np.clip(p[rows, yidx], 1e-12, 1.0))))

        def argmin(candidates):
            best_T, best_loss = candidates[0], nll(candidates[0])
            for T in candidates[1:]:
                loss = nll(T)
                if loss < best_loss:
                    best_T, best_loss = T, loss
            return best_T

        T0 = argmin([10 ** (-1.5 + 3.5 * k / 79) for k in range(80)])
        return float(argmin([T0] + list(np.linspace(T0 / 1.5, 1.5 * T0, 60))))

    def transform(self, X, rank=None):
        """Rows mapped into the kernel's Nystrom feature space on the decode support."""
        with torch.no_grad():
            emb_q = self._embed_queries(X)
            if rank is None:
                P = self._nystrom_P()
            else:
                P = nystrom_factor(self.emb_Sdec_, self.smix_.kmat, rank)[0]
            Z = nystrom_features(emb_q, self.emb_Sdec_, P, self.smix_.kmat, self.block)
        return Z.cpu().numpy().astype(np.float64)

    @property
    def ard_(self):
        self._check_fitted()
        return self.smix_.ard()

    @property
    def spectrum_(self):
        self._check_fitted()
        return self.smix_.spectrum()

    @property
    def bank_weights_(self):
        self._check_fitted()
        return self.smix_.w().detach().cpu().numpy().astype(np.float64)
