"""Spectral-mixture kernel module and its starting spectra.

H frequency banks, each a stationary kernel on its own learned embedding with its own
bandwidth, fused with convex weights: K(x, x') = sum_h w_h exp(-||phi_h(x) - phi_h(x')|| / T_h).
Positive quantities are stored raw and mapped through softplus on every use.
"""

import functools
import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from vantor.utils.threads import side_by_side, thread_count

from .features import init_omega


def _inv_softplus(v):
    return math.log(math.expm1(v))


def _band_edges(lo, hi, H):
    return [lo * (hi / lo) ** (i / H) for i in range(H + 1)]


def init_banks(d, K, H, omega_range, seed, device, dtype):
    """Starting frequency grids of H banks: one spans the range, several split it.

    With several banks each band of the log-frequency axis is widened by 1.3 on both sides,
    so neighbouring banks overlap.
    """
    if H == 1:
        return [init_omega(d, K, omega_range, seed, device, dtype)]
    lo, hi = omega_range
    edges = _band_edges(lo, hi, H)
    rng = np.random.default_rng(seed)
    grids = []
    for h in range(H):
        low = float(edges[h]) / 1.3
        high = float(edges[h + 1]) * 1.3
        r = rng.random((d, K))
        grids.append(torch.as_tensor(low * (high / low) ** r, dtype=dtype, device=device))
    return grids


def init_density(d, H, Q, omega_range, seed):
    """Starting Gaussian-mixture spectral densities: per bank (means, raw widths), each (d, Q)."""
    lo, hi = omega_range
    rng = np.random.default_rng(seed)
    if H == 1:
        bands = [(lo, hi)]
    else:
        edges = _band_edges(lo, hi, H)
        bands = [(float(edges[h]), float(edges[h + 1])) for h in range(H)]
    means, raw_widths = [], []
    for low, high in bands:
        q = np.arange(Q)
        centres = low * (high / low) ** ((q + 0.5) / Q)
        z = rng.standard_normal((d, Q))
        means.append(np.abs(centres * (1.0 + 0.05 * z)))
        gamma = (high - low) / (2 * Q) + 0.25 * centres
        raw = np.log(np.expm1(np.maximum(gamma, 0.001)))
        raw_widths.append(np.tile(raw, (d, 1)).astype(np.float64))
    return means, raw_widths


def _bank_kernel_(D, T, w, squared):
    """w * exp(-D / T) (D squared first when ``squared``), computed in the storage of D."""
    if squared:
        D.mul_(D)
    return D.neg_().div_(T).exp_().mul_(w)


def _coincidence_bound(A, B):
    """The distance at or below which a pair of rows of A and B counts as coincident.

    Pairs closer than that are closer than the rounding of |a|^2 + |b|^2 - 2 a.b allows to
    resolve. The bound takes the largest squared norms of either side, so it is the same for
    every pair: about sqrt(8 e eps) times the largest row norm for embeddings of width e.
    """
    a2 = float((A * A).sum(dim=1).max()) if A.shape[0] else 0.0
    b2 = a2 if B is A else (float((B * B).sum(dim=1).max()) if B.shape[0] else 0.0)
    tol = 4 * A.shape[1] * torch.finfo(A.dtype).eps * (a2 + b2)
    return tol ** 0.5


def _coincident(A, B, dist):
    """Pairs that coincide within rounding (or at 0): ``dist`` at or below the bound."""
    return dist <= _coincidence_bound(A, B)


class _BankKernel(torch.autograd.Function):
    """One bank's weighted kernel w * exp(-D / T) on the distances D between rows of A and B.

    The forward pass is the plain expression on `torch.cdist`. The backward pass turns the
    gradient of the (n_A, n_B) block into the embedding gradients with two matrix products
    per side, where `cdist`'s own backward walks every pair of rows for every output: with
    M the gradient with respect to the distances divided by the distances,
    dA = rowsum(M) * A - M @ B and dB = colsum(M) * B - M^T @ A; for the kernel of a set with
    itself (``same``) the two are added into one product, (M + M^T) @ A.

    Pairs of rows that coincide within the rounding of the distance routine get no gradient,
    as `cdist` gives none at distance 0: its matrix-product distances put noise of about
    sqrt(eps) * |a| on such pairs, and dividing by that noise would only amplify rounding.
    """

    @staticmethod
    def forward(ctx, A, B, T, w, squared, same):
        dist = torch.cdist(A, B)
        # exp(-D / T) as exp(D / -T), the same numbers, with the step after the first in place.
        k = torch.div(dist * dist if squared else dist, -T).exp_()
        ctx.squared, ctx.same = squared, same
        ctx.save_for_backward(A, B, T, w, dist, k)
        return w * k

    @staticmethod
    def backward(ctx, grad):
        A, B, T, w, dist, k = ctx.saved_tensors
        need_A, need_B, need_T, need_w = ctx.needs_input_grad[:4]
        if ctx.same and _native_pass(grad, k, dist):
            return _same_set_backward_native(grad, A, T, w, dist, k, ctx.squared, need_A,
                                             need_T, need_w)
        gk = grad * k
        grad_w = gk.sum() if need_w else None
        grad_T = None
        if need_T:
            D = dist * dist if ctx.squared else dist
            grad_T = torch.dot(gk.reshape(-1), D.reshape(-1)) * (w / (T * T))
        grad_A = grad_B = None
        if need_A or need_B:
            # dL/d(dist) / dist: -G w k / (T dist) for the Laplace form, -2 G w k / T for the
            # Gaussian one.
            M = gk.mul_(-2.0 * w / T) if ctx.squared else gk.div_(dist).mul_(-w / T)
            M.masked_fill_(_coincident(A, B, dist), 0.0)
            if ctx.same:
                grad_A = A * (M.sum(dim=1) + M.sum(dim=0)).unsqueeze(1) - (M + M.T) @ A
            else:
                if need_A:
                    grad_A = A * M.sum(dim=1, keepdim=True) - M @ B
                if need_B:
                    grad_B = B * M.sum(dim=0).unsqueeze(1) - M.T @ A
        return grad_A, grad_B, grad_T, grad_w, None, None


def _native_pass(*tensors):
    return all(t.device.type == "cpu" and t.dtype == torch.float64 for t in tensors)


def _same_set_backward_native(grad, A, T, w, dist, k, squared, need_A, need_T, need_w):
    # The backward above for the kernel of a set with itself, its n x n passes done in one
    # sweep of the compiled core: S = M + M^T and its row sums, sum(G k) and sum(G k D).
    from vantor import _native

    c = float(-2.0 * w / T) if squared else float(-w / T)
    S, rows, sum_gk, sum_gkd = _native.skm_bank_grad(
        grad.contiguous().numpy(), k.contiguous().numpy(), dist.contiguous().numpy(), c,
        bool(squared), _coincidence_bound(A, A), n_threads=thread_count())
    grad_w = torch.tensor(sum_gk, dtype=w.dtype) if need_w else None
    grad_T = torch.tensor(sum_gkd, dtype=T.dtype) * (w / (T * T)) if need_T else None
    grad_A = None
    if need_A:
        grad_A = A * torch.from_numpy(rows).unsqueeze(1) - torch.from_numpy(S) @ A
    return grad_A, None, grad_T, grad_w, None, None


# Pairs of one bank's block from which the banks are computed side by side: a bank of 226 x 226
# pairs takes about 0.5 ms, which a thread's start and hand-back would eat.
BANK_PAIRS_PER_THREAD = 250_000


def _bank_workers(H, pairs):
    """Threads for the banks of one block: one for a single bank, for a block too small to be
    worth a thread, and where PyTorch runs on several threads (the banks then take its
    threads in turn)."""
    if H < 2 or pairs < BANK_PAIRS_PER_THREAD or torch.get_num_threads() != 1:
        return 1
    return min(thread_count(), H)


def _each_bank(bank, H, workers):
    """``bank(h)`` for h = 0 .. H - 1, in order, on ``workers`` threads, each call in the
    calling thread's gradient mode. A call runs the operations it runs in turn, on one thread
    (PyTorch is on one thread, and the compiled kernels, whose results are the same on any
    count, on the call's share), so its numbers are those of the banks in turn."""
    if workers < 2:
        return [bank(h) for h in range(H)]
    record = torch.is_grad_enabled()

    def call(h):
        with torch.set_grad_enabled(record):
            return bank(h)

    return side_by_side([functools.partial(call, h) for h in range(H)], workers)


class _SameSetBanks(torch.autograd.Function):
    """The summed bank kernels of a set with itself, sum_h w_h exp(-D_h / T_h), in one node.

    Each bank's block and its gradient are `_BankKernel`'s, computed by the same operations,
    but on threads of their own, one bank a thread at a time (`_each_bank`), and the blocks
    are summed in bank order as in turn. The node is one, built on the calling thread, so the
    embeddings' gradients reach their encoders in the order the banks' own nodes gave them,
    and T and w take their banks' gradients as one vector each, the entries their selections
    summed. For CPU float64 blocks, whose backward the compiled core sweeps.
    """

    @staticmethod
    def forward(ctx, T, w, squared, workers, *embeds):
        H = len(embeds)

        def bank(h):
            A = embeds[h]
            dist = torch.cdist(A, A)
            k = torch.div(dist * dist if squared else dist, -T[h]).exp_()
            return dist, k, w[h] * k

        parts = _each_bank(bank, H, workers)
        out = parts[0][2]
        for part in parts[1:]:
            out.add_(part[2])
        ctx.squared, ctx.workers = squared, workers
        ctx.save_for_backward(T, w, *embeds, *(p[0] for p in parts), *(p[1] for p in parts))
        return out

    @staticmethod
    def backward(ctx, grad):
        T, w, *saved = ctx.saved_tensors
        H = len(saved) // 3
        embeds, dists, ks = saved[:H], saved[H:2 * H], saved[2 * H:]
        need_T, need_w = ctx.needs_input_grad[:2]
        need_A = ctx.needs_input_grad[4:]

        def bank(h):
            return _same_set_backward_native(grad, embeds[h], T[h], w[h], dists[h], ks[h],
                                             ctx.squared, need_A[h], need_T, need_w)

        parts = _each_bank(bank, H, ctx.workers)
        grad_T = torch.stack([p[2] for p in parts]) if need_T else None
        grad_w = torch.stack([p[3] for p in parts]) if need_w else None
        return (grad_T, grad_w, None, None, *(p[0] for p in parts))


class SpectralMixture(nn.Module):
    """Learnable multi-bank spectral-mixture kernel.

    Parameters are registered by name (``omegas.0``, ``logas.0``, ``log_s``, ``enc.weight``,
    ``log_T``, ``log_w``, ``log_sig2``, ...); callers use ``embed`` and ``kmat``.
    """

    def __init__(self, d, H, K, d_phi, omegas, dtype, kernel="laplace", mix=True, d_block=None,
                 spectral="free", Q=2, n_quad=6, omega_range=(0.005, 1.0), seed=0):
        super().__init__()
        if spectral not in ("free", "density"):
            raise ValueError("spectral must be 'free' or 'density', got " + repr(spectral))
        self.d = d
        self.H = H
        self.kernel = kernel
        self.mix = mix
        self.spectral = spectral
        if spectral == "free":
            self.K = K
            self.omegas = nn.ParameterList([nn.Parameter(g.detach().clone()) for g in omegas])
            self.logas = nn.ParameterList(
                [nn.Parameter(torch.zeros((d, K), dtype=dtype)) for _ in range(H)])
        else:
            self.Q = Q
            self.n_quad = n_quad
            self.K = Q * n_quad
            nodes, weights = np.polynomial.hermite.hermgauss(n_quad)
            self.register_buffer("gh_nodes", torch.as_tensor(nodes, dtype=dtype))
            self.register_buffer("gh_wts", torch.as_tensor(weights / math.sqrt(math.pi), dtype=dtype))
            mus, raw = init_density(d, H, Q, omega_range, seed)
            self.mus = nn.ParameterList([nn.Parameter(torch.as_tensor(m, dtype=dtype)) for m in mus])
            self.log_gammas = nn.ParameterList(
                [nn.Parameter(torch.as_tensor(r, dtype=dtype)) for r in raw])
            self.pi_logits = nn.ParameterList(
                [nn.Parameter(torch.zeros((d, Q), dtype=dtype)) for _ in range(H)])
        self.log_s = nn.Parameter(torch.zeros(d, dtype=dtype))
        if mix:
            self.enc = nn.Linear(2 * d * self.K, d_phi).to(dtype)
        else:
            self.d_block = d_block if d_block is not None else max(1, d_phi // d)
            self.Wb = nn.Parameter(
                torch.randn(d, 2 * self.K, self.d_block, dtype=dtype) / math.sqrt(2 * self.K))
            self.bb = nn.Parameter(torch.zeros((d, self.d_block), dtype=dtype))
        self.log_T = nn.Parameter(torch.zeros(H, dtype=dtype))
        self.log_w = nn.Parameter(torch.zeros(H, dtype=dtype))
        self.log_sig2 = nn.Parameter(torch.tensor(_inv_softplus(0.1), dtype=dtype))

    # Derived quantities, recomputed from the current parameters on every call.
    def T(self):
        return F.softplus(self.log_T) + 1e-4

    def w(self):
        return torch.softmax(self.log_w, dim=0)

    def sig2(self):
        return F.softplus(self.log_sig2) + 1e-6

    def _bank_spectrum(self, h):
        if self.spectral == "free":
            return self.omegas[h], F.softplus(self.logas[h])
        from .measure import density_to_atoms

        return density_to_atoms(self.mus[h], self.log_gammas[h], self.pi_logits[h],
                                self.gh_nodes, self.gh_wts)

    def _feats(self, x, h):
        s = F.softplus(self.log_s)
        omega, amp = self._bank_spectrum(h)
        theta = (s * x).unsqueeze(-1) * (2 * math.pi) * omega.unsqueeze(0)
        amp2 = torch.cat([amp, amp], dim=-1)
        return torch.cat([torch.cos(theta), torch.sin(theta)], dim=-1) * amp2

    def phi_h(self, x, h):
        f = self._feats(x, h)
        if self.mix:
            return self.enc(f.reshape(f.shape[0], -1))
        z = torch.einsum("bjk,jko->bjo", f, self.Wb) + self.bb
        return z.reshape(z.shape[0], -1)

    def embed(self, X):
        return [self.phi_h(X, h) for h in range(self.H)]

    def kmat(self, A_embeds, B_embeds):
        T = self.T()
        w = self.w()
        squared = self.kernel == "gauss"
        H = self.H
        workers = _bank_workers(H, A_embeds[0].shape[0] * B_embeds[0].shape[0])
        grad = torch.is_grad_enabled()
        needs = [grad and any(t.requires_grad for t in (A_embeds[h], B_embeds[h], T, w)) for h in range(H)]
        if workers > 1 and not any(needs):
            terms = _each_bank(lambda h: _bank_kernel_(torch.cdist(A_embeds[h], B_embeds[h]), T[h], w[h],
                                                       squared), H, workers)
            out = terms[0]
            for term in terms[1:]:
                out = out.add_(term)
            return out
        if workers > 1 and all(needs) and all(A_embeds[h] is B_embeds[h] and _native_pass(A_embeds[h])
                                              for h in range(H)):
            return _SameSetBanks.apply(T, w, squared, workers, *A_embeds[:H])
        out = 0
        for h in range(H):
            A, B = A_embeds[h], B_embeds[h]
            if needs[h]:
                term = _BankKernel.apply(A, B, T[h], w[h], squared, A is B)
                out = term if h == 0 else out.add_(term)
            else:
                term = _bank_kernel_(torch.cdist(A, B), T[h], w[h], squared)
                out = term if h == 0 else out.add_(term)
        return out

    def _set_bandwidth(self, D):
        base = float(torch.median(D.reshape(-1)).item())
        with torch.no_grad():
            self.log_T.fill_(_inv_softplus(max(base, 0.01)))

    def init_bandwidth(self, x):
        """Start every bank at the lower-median embedding distance of bank 0 on ``x``."""
        with torch.no_grad():
            E = self.phi_h(x, 0)
            D = torch.cdist(E, E)
            if self.kernel == "gauss":
                D = D * D
            self._set_bandwidth(D)

    def freq_params(self):
        if self.spectral == "free":
            return list(self.omegas)
        return list(self.mus) + list(self.log_gammas) + list(self.pi_logits)

    def decay_params(self):
        params = [self.enc.weight, self.enc.bias] if self.mix else [self.Wb, self.bb]
        if self.spectral == "free":
            params += list(self.logas)
        return params

    def ard(self):
        return F.softplus(self.log_s).detach().cpu().numpy()

    def spectrum(self):
        return np.stack([self._bank_spectrum(h)[1].detach().cpu().numpy() for h in range(self.H)])

    def as_measure(self):
        from .measure import from_mixture

        return from_mixture(self)
