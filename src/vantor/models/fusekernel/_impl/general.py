"""General N-channel path of the fused-kernel estimator.

A kernel ridge regression over a convex mixture of unit-diagonal channels (tree co-membership
at one or several depths, RBF, learned spectral). Every channel is fitted on the support rows
only; exactly one selector chooses the weights and the ridge.
"""

from __future__ import annotations

import functools
import math
import threading
from math import comb

import numpy as np
import torch
import torch.nn.functional as F
from vantor.utils.progress_bars import tqdm
from vantor.utils.threads import side_by_side, thread_count

from .backends import make_backend
from .fit import r2_std
from .heads import krr_ridge_path, krr_solve
from .kernels import mix_n, rbf_, sqd
from .spectral import SpectralKernel
from .trees import TreeKernel

# Ridge grid of the support-scored selectors: 10^(-5 + k/4), k = 0..24.
G = tuple(10.0 ** (-5 + k / 4) for k in range(25))


# -- channels ------------------------------------------------------------------------------
class _Channel:
    """A kernel channel: ``block`` of two sets of raw rows, from each set's side (``_side``:
    leaf codes, standardised rows, an embedding) paired by ``_pair``.

    `support_blocks` keeps the side of the support rows it was given: a fitted model's later
    blocks are all against those rows (the model's own array, which it does not write), so
    they pair with the side kept instead of reading the rows again. A copy or a pickle of the
    channel carries none (its blocks read the rows once more).
    """

    _held = None

    def block(self, A_raw, B_raw):
        held = self._held
        B = held[1] if held is not None and held[0] is B_raw else self._side(B_raw)
        return self._pair(self._side(A_raw), B)

    def support_blocks(self, S_raw, Q_raw):
        """The blocks of the support rows with themselves and of the query rows with them."""
        S = self._side(S_raw)
        self._held = (S_raw, S)
        return self._pair(S, S), self._pair(self._side(Q_raw), S)

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_held", None)
        return state


class _TreeChannel(_Channel):
    """Hard co-membership channel of one forest."""

    def __init__(self, name, tree, device):
        self.name = name
        self.tree = tree
        self.device = device

    def _side(self, X_raw):
        return self.tree.impl.transform(np.asarray(X_raw, dtype=np.float64))

    def _pair(self, Za, Zb):
        return self.tree.impl.comemb(Za, Zb, self.device)


class _RBFChannel(_Channel):
    """Gaussian channel on standardised rows at a fixed bandwidth."""

    def __init__(self, name, xs, log_beta, device):
        self.name = name
        self.xs = xs
        self.log_beta = log_beta
        self.device = device

    def _std(self, X_raw):
        Z = self.xs.transform(np.asarray(X_raw, dtype=np.float64))
        return torch.as_tensor(Z, dtype=torch.float32, device=self.device)

    _side = _std

    def _pair(self, A, B):
        return rbf_(sqd(A, B), self.log_beta)


class _SpectralChannel(_Channel):
    """Learned spectral channel; ``sk`` is the fitted `SpectralKernel`."""

    def __init__(self, name, sk, device):
        self.name = name
        self.sk = sk
        self.device = device

    def _side(self, X_raw):
        return self.sk.embedding(X_raw)

    def _pair(self, EA, EB):
        return self.sk.gram_of(EA, EB, device=self.device)


def _depth_params(base, backend, depth):
    params = dict(base)
    if backend == "catboost":
        # CatBoost names the depth "depth" and refuses "max_depth" beside it as a synonym.
        params.pop("max_depth", None)
        params["depth"] = int(depth)
    else:
        params["max_depth"] = int(depth)
    return params


def _support_targets(model, y_raw):
    # Forests and the spectral machine of a classification fit learn class positions, so any
    # label type (text, 3 and 7) is accepted.
    si = model.si.cpu().numpy()
    return si, model._yidx_[si] if getattr(model, "is_clf_", False) else y_raw[si]


def fit_spectral(model, X_raw, y_raw):
    """The spectral channel fitted on the model's support rows."""
    cfg = model.cfg
    si, y_fit = _support_targets(model, y_raw)
    task = "classification" if getattr(model, "is_clf_", False) else "regression"
    sk = SpectralKernel(cfg.spectral_params, task=task, seed=cfg.seed, device=model.device)
    sk.fit(X_raw[si], y_fit)
    return _SpectralChannel("spectral", sk, model.device)


def forest_channel(model, tree):
    """The channel of the model's own forest ``tree``, where the channels hold it (the
    default tree channel, no depths of their own), else None."""
    cfg = model.cfg
    if (cfg.tree_depths is not None and len(cfg.tree_depths) > 0) or not cfg.use_xgb:
        return None
    return _TreeChannel("tree", tree, model.device)


def build_channels(model, X_raw, y_raw, spectral=None, forest=None):
    """The fitted channels in order: tree channel(s), then "rbf", then "spectral"
    (``spectral`` when given, fitted already; ``forest``, when given, is the channel of the
    model's forest)."""
    cfg, dev = model.cfg, model.device
    si, y_fit = _support_targets(model, y_raw)
    channels = []
    if cfg.tree_depths is not None and len(cfg.tree_depths) > 0:
        base = cfg.resolved_gbdt_params()
        for d in cfg.tree_depths:
            backend = make_backend(cfg.backend, _depth_params(base, cfg.backend, d))
            backend.fit(X_raw[si], y_fit)
            tree = TreeKernel(backend, model.xs, X_raw[si], mode="hard", device=dev)
            channels.append(_TreeChannel(f"tree_d{d}", tree, dev))
    elif cfg.use_xgb:
        channels.append(forest if forest is not None else forest_channel(model, model.tree))
    if cfg.use_rbf:
        log_beta = torch.tensor(model.log_beta0, dtype=torch.float32, device=dev)
        channels.append(_RBFChannel("rbf", model.xs, log_beta, dev))
    if cfg.use_spectral:
        channels.append(spectral if spectral is not None else fit_spectral(model, X_raw, y_raw))
    return channels


# -- weight candidates ---------------------------------------------------------------------
def _compositions(total, parts):
    """Every tuple of ``parts`` non-negative integers summing to ``total``, ascending."""
    if parts == 1:
        yield (total,)
        return
    for i in range(total + 1):
        for rest in _compositions(total - i, parts - 1):
            yield (i,) + rest


def _simplex_grid(C, res):
    """The simplex grid of resolution ``res`` over C channels, in composition order."""
    for parts in _compositions(res, C):
        yield np.array(parts, dtype=np.float64) / res


def _grid_res(C, cap):
    """Finest simplex resolution whose grid holds at most ``cap`` points, never below 2."""
    res = 1
    while comb(res + 1 + C - 1, C - 1) <= cap:
        res += 1
    return max(res, 2)


def _weight_candidates(C, fusion_cap):
    """Convex weight vectors tried by the grid-type selectors, in a fixed order."""
    if C == 1:
        return [np.array([1.0])]
    if C == 2:
        return [np.array([1.0 - a, a]) for a in np.linspace(0.0, 1.0, 21)]
    out = list(_simplex_grid(C, _grid_res(C, fusion_cap)))
    out.extend(np.eye(C, dtype=np.float64))
    out.append(np.full(C, 1.0 / C))
    return out


def _progress(iterable, total, desc):
    return tqdm(iterable, total=total, desc=desc, leave=False)


# -- query-split selection -----------------------------------------------------------------
def _f32(value, device):
    return torch.tensor(float(value), dtype=torch.float32, device=device)


def _first_unit(C):
    w = np.zeros(C)
    w[0] = 1.0
    return w


def _query_scores(blocks_ss, blocks_qs, y_s, lam_grid, cands, score, device):
    """``score`` of the query predictions of every candidate and ridge, candidate-major.

    A candidate's fused blocks serve all its ridges. The candidates are independent, so they
    are split into runs of consecutive candidates, one per thread of the setting, each run
    solved as one loop would solve it (with PyTorch's count, one thread in a fit): every score
    is the loop's, and with two threads the factorisations, most of a selection's time, run
    on both cores.
    """
    lams = [_f32(lam, device) for lam in lam_grid]
    bar = _progress(None, len(cands), "fusion weights")
    lock = threading.Lock()

    def run(chunk):
        out = []
        with torch.no_grad():
            for w in chunk:
                wt = torch.as_tensor(np.asarray(w), dtype=torch.float32, device=device)
                K_ss, K_qs = mix_n(blocks_ss, wt), mix_n(blocks_qs, wt)
                out.append([score(pred) for pred in krr_ridge_path(K_ss, K_qs, y_s, lams)])
                with lock:
                    bar.update(1)
        return out

    workers = max(1, min(thread_count(), len(cands)))
    bounds = np.linspace(0, len(cands), workers + 1).round().astype(int)
    chunks = [cands[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    try:
        runs = side_by_side([functools.partial(run, chunk) for chunk in chunks], workers)
    finally:
        bar.close()
    return [row for rows in runs for row in rows]


def _first_best(cands, lam_grid, scores):
    """The (weights, ridge) of the highest score; the earliest of equal scores wins."""
    best = (-math.inf, _first_unit(len(cands[0])), float(lam_grid[0]))
    for w, row in zip(cands, scores):
        for lam, value in zip(lam_grid, row):
            if value > best[0]:
                best = (value, w, float(lam))
    return best[1], best[2]


def _select_query(blocks_ss, blocks_qs, y_s, y_q, I_ss, lam_grid, fusion_cap, device):
    """Weights and ridge of the best query R^2; the earliest of equal scores wins."""
    cands = _weight_candidates(len(blocks_ss), fusion_cap)
    scores = _query_scores(blocks_ss, blocks_qs, y_s, lam_grid, cands,
                           lambda pred: r2_std(pred, y_q), device)
    return _first_best(cands, lam_grid, scores)


def _select_query_clf(blocks_ss, blocks_qs, y_s, y_q, I_ss, lam_grid, fusion_cap, device):
    """Weights and ridge of the best query accuracy of the one-hot ridge scores."""
    yq_idx = torch.argmax(y_q, dim=1)
    cands = _weight_candidates(len(blocks_ss), fusion_cap)
    scores = _query_scores(blocks_ss, blocks_qs, y_s, lam_grid, cands,
                           lambda pred: float((torch.argmax(pred, dim=1) == yq_idx).float().mean()),
                           device)
    return _first_best(cands, lam_grid, scores)


def _softmax_nll(scores, yidx, T):
    z = scores / T
    z = z - z.max(axis=1, keepdims=True)
    p = np.exp(z)
    p /= p.sum(axis=1, keepdims=True)
    picked = np.clip(p[np.arange(len(yidx)), yidx], 1e-12, 1.0)
    return -float(np.mean(np.log(picked)))


def _fit_temperature(scores, yidx):
    """Softmax temperature minimising the negative log-likelihood of the classes."""
    scores = np.asarray(scores, dtype=np.float64)
    yidx = np.asarray(yidx, dtype=np.int64)

    def first_best(cands):
        best_t, best_v = None, math.inf
        for t in cands:
            v = _softmax_nll(scores, yidx, t)
            if best_t is None or v < best_v:
                best_t, best_v = float(t), v
        return best_t

    T0 = first_best(np.logspace(-1.5, 2.0, 80))
    return float(first_best([T0, *np.linspace(T0 / 1.5, T0 * 1.5, 60)]))


def _select_adam(blocks_ss, blocks_qs, y_s, y_q, I_ss, init_w, init_lam, steps, lr, device):
    """Gradient refinement of softmax weights and softplus ridge on the query error."""
    start = np.maximum(np.asarray(init_w, dtype=np.float64), 1e-06)
    logits = torch.tensor(np.log(start), dtype=torch.float32, device=device,
                          requires_grad=True)
    theta = torch.tensor(math.log(math.expm1(max(float(init_lam), 1e-06))),
                         dtype=torch.float32, device=device, requires_grad=True)
    opt = torch.optim.Adam([logits, theta], lr=lr)
    for _ in _progress(range(int(steps)), int(steps), "adam"):
        opt.zero_grad()
        w = torch.softmax(logits, dim=0)
        lam = F.softplus(theta)
        pred = krr_solve(mix_n(blocks_ss, w), mix_n(blocks_qs, w), y_s, lam, I_ss)
        loss = torch.mean((pred - y_q) ** 2)
        loss.backward()
        opt.step()
    with torch.no_grad():
        return torch.softmax(logits, dim=0).cpu(), float(F.softplus(theta))


# -- support-scored selection --------------------------------------------------------------
def _cholesky_ladder(K):
    jitter = 1e-06
    I = torch.eye(K.shape[0], dtype=K.dtype, device=K.device)
    for _ in range(6):
        L, info = torch.linalg.cholesky_ex(K + jitter * I)
        if int(info) == 0:
            return L
        jitter *= 10.0
    raise RuntimeError("nlml: Cholesky failed at every jitter up to 0.1")


def _select_nlml(blocks_ss, y_s, steps, lr, device):
    """Softmax weights and softplus ridge minimising the GP negative log marginal likelihood."""
    B = [b.to(torch.float64) for b in blocks_ss]
    y = y_s.reshape(-1, 1).to(device=device, dtype=torch.float64)
    n = y.shape[0]
    I = torch.eye(n, dtype=torch.float64, device=device)
    logits = torch.zeros(len(B), dtype=torch.float64, device=device, requires_grad=True)
    rho = torch.tensor(math.log(math.expm1(0.1)), dtype=torch.float64, device=device,
                       requires_grad=True)
    opt = torch.optim.Adam([logits, rho], lr=lr)
    for _ in _progress(range(int(steps)), int(steps), "nlml"):
        opt.zero_grad()
        w = torch.softmax(logits, dim=0)
        lam = F.softplus(rho) + 1e-06
        K = mix_n(B, w) + lam * I
        L = _cholesky_ladder(K)
        alpha = torch.cholesky_solve(y, L)
        nlml = 0.5 * torch.sum(y * alpha) + torch.sum(torch.log(torch.diagonal(L)))
        (nlml / n).backward()
        opt.step()
    with torch.no_grad():
        return (torch.softmax(logits, dim=0).cpu().numpy().astype(np.float64),
                float(F.softplus(rho) + 1e-06))


def _loo_sweep(theta, V, Vty, y, n, lam_grid):
    """Lowest exact leave-one-out mean squared residual over the ridges, and its ridge."""
    V2 = V * V
    best = (math.inf, None)
    for lam in lam_grid:
        g = theta / (theta + lam)
        Sy = V @ (g * Vty)
        diag_S = V2 @ g
        e = (y - Sy) / torch.clamp(1.0 - diag_S, min=1e-06)
        mse = float(torch.mean(e * e))
        if mse < best[0]:
            best = (mse, float(lam))
    return best


def _eigh(K):
    # On the processor NumPy's LAPACK driver is markedly faster than torch's for the same
    # symmetric decomposition; on a GPU the decomposition stays there.
    if K.device.type == "cpu":
        theta, V = np.linalg.eigh(K.numpy())
        return torch.from_numpy(theta), torch.from_numpy(V)
    return torch.linalg.eigh(K)


def _select_oof(blocks_ss, y_s, lam_grid, fusion_cap, device):
    """Weights and ridge of the lowest exact leave-one-out error on the support rows."""
    B = [b.to(torch.float64) for b in blocks_ss]
    y = y_s.reshape(-1).to(device=device, dtype=torch.float64)
    n = y.shape[0]
    best = (math.inf, _first_unit(len(B)), float(lam_grid[0]))
    cands = _weight_candidates(len(B), fusion_cap)
    with torch.no_grad():
        for w in _progress(cands, len(cands), "fusion weights"):
            K = mix_n(B, torch.as_tensor(w, dtype=torch.float64, device=device))
            theta, V = _eigh(K)
            theta = torch.clamp(theta, min=0.0)
            mse, lam = _loo_sweep(theta, V, V.T @ y, y, n, lam_grid)
            if mse < best[0]:
                best = (mse, w, lam)
    return best[1], best[2]


def _lam_sweep_gcv_sure(theta, c2, n, lam_grid, criterion, sigma2):
    """Best GCV or SURE score over the ridges, with its ridge and fit summary."""
    best = (math.inf, None, None)
    for lam in lam_grid:
        shrink = lam / (theta + lam)
        rss = float(np.sum(shrink ** 2 * c2))
        df = float(np.sum(theta / (theta + lam)))
        if criterion == "gcv":
            score = (rss / n) / ((1.0 - df / n) ** 2 + 1e-12)
        else:
            score = rss / n + 2.0 * sigma2 * df / n - sigma2
        if score < best[0]:
            best = (score, float(lam), {"rss": rss, "df": df, "n": n})
    return best


def _select_gcv_sure(blocks_ss, y_s, lam_grid, criterion, sigma2, fusion_cap):
    """Weights and ridge of the lowest GCV or SURE score, and the noise variance used."""
    y = y_s.detach().reshape(-1).cpu().numpy().astype(np.float64)
    B = [b.detach().cpu().numpy().astype(np.float64) for b in blocks_ss]
    n, C = len(y), len(B)

    def score_w(w, crit, s2):
        K = sum(w[c] * B[c] for c in range(C))
        theta, V = np.linalg.eigh(K)
        theta = np.clip(theta, 0.0, None)
        c2 = (V.T @ y) ** 2
        return _lam_sweep_gcv_sure(theta, c2, n, lam_grid, crit, s2)

    cands = _weight_candidates(C, fusion_cap)
    if criterion == "sure" and sigma2 is None:
        best_sc, best_info = math.inf, None
        for w in _progress(cands, len(cands), "noise estimate"):
            sc, _, info = score_w(w, "gcv", 0.0)
            if sc < best_sc:
                best_sc, best_info = sc, info
        if best_info is None:
            raise ValueError("sure: no finite GCV score to estimate sigma2 from; pass sigma2")
        sigma2 = max(best_info["rss"] / max(best_info["n"] - best_info["df"], 1.0), 1e-08)
    s2 = 0.0 if criterion == "gcv" else sigma2
    best = (math.inf, _first_unit(C), float(lam_grid[0]))
    for w in _progress(cands, len(cands), "fusion weights"):
        sc, lam, _ = score_w(w, criterion, s2)
        if sc < best[0]:
            best = (sc, w, lam)
    return best[1], best[2], sigma2


# -- fit and prediction --------------------------------------------------------------------
def _selection_rows(rng, n, cap):
    if n > cap:
        return np.sort(rng.choice(n, cap, replace=False))
    return np.arange(n)


def _first_blocks(model, blocks_qs, wt, count, n_rows):
    """The fused blocks of the first ``count`` of the ``n_rows`` training rows to the support
    rows, from the fit's own blocks: a support row's is its row of ``K_ss_``, a query row's its
    rows of the query blocks mixed as `fused_block` mixes a block. None where one of those rows
    is neither a support nor a query row (beyond the support cap)."""
    si, qi = model.si.cpu().numpy(), model.qi.cpu().numpy()
    ns = len(si)
    place = np.full(n_rows, -1, dtype=np.int64)
    place[si] = np.arange(ns)
    place[qi] = ns + np.arange(len(qi))
    first = place[:count]
    if (first < 0).any():
        return None
    dev = model.K_ss_.device
    in_query = first >= ns
    out = torch.empty((len(first), ns), dtype=model.K_ss_.dtype, device=dev)
    support_at = torch.as_tensor(np.flatnonzero(~in_query), device=dev)
    out[support_at] = model.K_ss_[torch.as_tensor(first[~in_query], device=dev)]
    if in_query.any():
        rows = torch.as_tensor(first[in_query] - ns, device=dev)
        out[torch.as_tensor(np.flatnonzero(in_query), device=dev)] = mix_n([b[rows] for b in blocks_qs], wt)
    return out


def fit_general(model, X_raw, y_raw, spectral=None, forest=None, keep_first=0):
    """Fit the general N-channel path on the model's split; returns the model (``spectral``,
    when given, is its spectral channel fitted already; ``forest``, when given, the channel
    of the model's forest with its blocks to the support rows, ``model.Xs_raw``, built;
    ``keep_first``, the count of first training rows whose fused blocks are kept as
    ``first_blocks_``, `FuseKernelModel.fit`'s)."""
    cfg, dev = model.cfg, model.device
    qi = model.qi.cpu().numpy()
    # The model's support rows, X_raw at its support positions: blocks to them read the side
    # their channel kept.
    Xs_raw, Xq_raw = model.Xs_raw, X_raw[qi]
    y_s = model.y_s
    if model.is_clf_:
        m = len(model.classes_)
        y_q = torch.as_tensor(np.eye(m, dtype=np.float32)[model._yq_idx_], device=dev)
    else:
        y_q = torch.as_tensor(model.ys.transform(np.asarray(y_raw)[qi].reshape(-1, 1)),
                              dtype=torch.float32, device=dev)
    built = None
    if forest is not None:
        forest, built = forest
    channels = build_channels(model, X_raw, y_raw, spectral, forest)
    model.channels_ = channels
    with torch.no_grad():
        pairs = [built if ch is forest else ch.support_blocks(Xs_raw, Xq_raw) for ch in channels]
    blocks_ss, blocks_qs = map(list, zip(*pairs))
    fcap = getattr(cfg, "fusion_cap", 60)
    scap = getattr(cfg, "select_cap", 2000)
    ns, nq = blocks_ss[0].shape[0], blocks_qs[0].shape[0]
    rng = np.random.default_rng(cfg.seed)
    s_idx = _selection_rows(rng, ns, scap)
    q_idx = _selection_rows(rng, nq, scap)
    sit = torch.as_tensor(s_idx, dtype=torch.int64, device=dev)
    qit = torch.as_tensor(q_idx, dtype=torch.int64, device=dev)
    bss = [b[sit][:, sit] for b in blocks_ss]
    bqs = [b[qit][:, sit] for b in blocks_qs]
    y_s_sel, y_q_sel = y_s[sit], y_q[qit]
    I_sel = torch.eye(len(s_idx), device=dev)

    sig2 = None
    if model.is_clf_:
        w, lam = _select_query_clf(bss, bqs, y_s_sel, y_q_sel, I_sel, cfg.lam_grid, fcap, dev)
    elif cfg.fit_method == "oof":
        w, lam = _select_oof(bss, y_s_sel, G, fcap, dev)
    elif cfg.fit_method == "nlml":
        w, lam = _select_nlml(bss, y_s_sel, cfg.adam_steps, cfg.adam_lr, dev)
    elif cfg.fit_method == "grid":
        w, lam = _select_query(bss, bqs, y_s_sel, y_q_sel, I_sel, cfg.lam_grid, fcap, dev)
    elif cfg.fit_method == "adam":
        w0, lam0 = _select_query(bss, bqs, y_s_sel, y_q_sel, I_sel, cfg.lam_grid, fcap, dev)
        w, lam = _select_adam(bss, bqs, y_s_sel, y_q_sel, I_sel, w0, lam0, cfg.adam_steps,
                              cfg.adam_lr, dev)
    else:
        w, lam, sig2 = _select_gcv_sure(bss, y_s_sel, G, cfg.fit_method, cfg.sigma2, fcap)

    w = np.asarray(w, dtype=np.float64)
    wt = torch.as_tensor(w, dtype=torch.float32, device=dev)
    model.gen_w_ = w
    model.weights_ = {ch.name: float(w[c]) for c, ch in enumerate(channels)}
    model.lam_ = float(lam)
    model.sigma2_ = sig2
    lam_t = torch.tensor(model.lam_, device=dev)
    with torch.no_grad():
        model.K_ss_ = mix_n(blocks_ss, wt)
        model._factorise()
        if keep_first:
            model.first_blocks_ = _first_blocks(model, blocks_qs, wt, keep_first, len(X_raw))
        model.T_cal_ = 1.0
        if model.is_clf_:
            K_qs = mix_n(blocks_qs, wt)
            sc_q = krr_solve(model.K_ss_, K_qs, y_s, lam_t, model.I_ss)
            model.T_cal_ = _fit_temperature(sc_q.cpu().numpy(), model._yq_idx_)
        model.gamma_ = 0.0
        model.r_oof_ = None
        if cfg.residual_nw and not model.is_clf_:
            model._fit_residual_stage(model.K_ss_, mix_n(blocks_qs, wt), y_q, model.lam_)
    model.base_ = {"weights": model.weights_, "lam": model.lam_, "sigma2": sig2}
    model._general = True
    model._fitted = True
    return model


def fused_block(model, X):
    """Fused block (n, n_s) between raw rows and the support rows under the fitted weights."""
    X = np.asarray(X, dtype=np.float64)
    with torch.no_grad():
        wt = torch.as_tensor(model.gen_w_, dtype=torch.float32, device=model.device)
        return mix_n([ch.block(X, model.Xs_raw) for ch in model.channels_], wt)


def general_scores(model, X):
    """Ridge scores (standardised units or per class) and the block they came from."""
    with torch.no_grad():
        K_xs = fused_block(model, X)
        scores = (K_xs.double() @ model._coef64).float()
    return scores, K_xs


def predict_general(model, X):
    """Class labels, or predictions in target units with the optional residual correction."""
    if model.is_clf_:
        proba = predict_proba_general(model, X)
        return model.classes_[np.argmax(proba, axis=1)]
    return mean_of_block(model, fused_block(model, X))


def mean_of_block(model, K_xs):
    """Regression predictions in target units of the rows whose fused block is ``K_xs``."""
    with torch.no_grad():
        return model._mean_from_block(K_xs)


def predict_proba_general(model, X, calibrated=True):
    """Softmax of the fused per-class scores over the calibrated temperature."""
    z = general_scores(model, X)[0].cpu().numpy().astype(np.float64)
    T = model.T_cal_ if calibrated and model.T_cal_ != 0 else 1.0
    z = z / T
    z = z - z.max(axis=1, keepdims=True)
    p = np.exp(z)
    return p / p.sum(axis=1, keepdims=True)
