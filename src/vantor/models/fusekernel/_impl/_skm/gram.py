"""Explicit-Gram mixture: random Fourier features on the learned spectral embedding.

Each bank's exp-distance kernel is replaced by an explicit feature map of width 2M whose inner
product is a stationary kernel on the bank's embedding, so the ridge readout becomes an exact
primal ridge, linear in the number of rows.
"""

import numpy as np
import torch
import torch.nn as nn

from .mixture import SpectralMixture


class _CosMLP(nn.Module):
    """Interaction stack of one bank: ``n_layers`` blocks cos(LayerNorm(Linear(.)))."""

    def __init__(self, d_in, width, n_layers, dtype):
        super().__init__()
        self.lins = nn.ModuleList(
            [nn.Linear(d_in if i == 0 else width, width) for i in range(n_layers)])
        self.lns = nn.ModuleList([nn.LayerNorm(width) for _ in range(n_layers)])
        self.out_dim = width if n_layers >= 1 else d_in
        self.to(dtype)

    def forward(self, z):
        for lin, ln in zip(self.lins, self.lns):
            z = torch.cos(ln(lin(z)))
        return z


def _init_freqs(d_phi, M, H, tail, nu, seed, dtype):
    """Unit-scale frequency matrices (d_phi, M) per bank: Gaussian, or Student-t columns."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(H):
        Z = rng.standard_normal((d_phi, M))
        if tail != "gauss":
            c = rng.chisquare(nu, size=(1, M))
            Z = Z * np.sqrt(nu / c)
        out.append(torch.as_tensor(Z, dtype=dtype))
    return out


class GramMixture(SpectralMixture):
    """Spectral front end with an explicit random-Fourier-feature kernel per bank."""

    def __init__(self, d, H, K, d_phi, omegas, dtype, *, M=512, tail="t", nu=1.0, depth=1,
                 hidden=None, kernel="laplace", mix=True, d_block=None, spectral="free", Q=2,
                 n_quad=6, omega_range=(0.005, 1.0), seed=0):
        super().__init__(d, H, K, d_phi, omegas, dtype, kernel="laplace", mix=mix,
                         d_block=d_block, spectral=spectral, Q=Q, n_quad=n_quad,
                         omega_range=omega_range, seed=seed)
        self.M = M
        self.tail = tail
        self.nu = nu
        self.depth = depth
        self.gram = True
        # The base embedding is d_phi wide with the mixing encoder, d * d_block without it.
        in_dim = d_phi if mix else d * self.d_block
        if depth > 1:
            width = hidden if hidden else M
            self.deep = nn.ModuleList([_CosMLP(in_dim, width, depth - 1, dtype) for _ in range(H)])
            in_dim = self.deep[0].out_dim
        else:
            self.deep = None
        self.Omegas = nn.ParameterList(
            [nn.Parameter(t) for t in _init_freqs(in_dim, M, H, tail, nu, seed, dtype)])
        self.log_a = nn.ParameterList([nn.Parameter(torch.zeros(M, dtype=dtype)) for _ in range(H)])

    def core_phi(self, x, h):
        e = super().phi_h(x, h)
        return e if self.deep is None else self.deep[h](e)

    def phi_h(self, x, h):
        z = self.core_phi(x, h)
        proj = (z @ self.Omegas[h]) / self.T()[h]
        s = torch.sqrt(torch.softmax(self.log_a[h], dim=0))
        return torch.cat([torch.cos(proj), torch.sin(proj)], dim=1) * torch.cat([s, s])

    def kmat(self, A_embeds, B_embeds):
        w = self.w()
        out = 0.0
        for h in range(self.H):
            out = out + w[h] * (A_embeds[h] @ B_embeds[h].transpose(-1, -2))
        return out

    def init_bandwidth(self, x):
        with torch.no_grad():
            z0 = self.core_phi(x, 0)
            self._set_bandwidth(torch.cdist(z0, z0))

    def freq_params(self):
        return super().freq_params() + list(self.Omegas) + list(self.log_a)

    def decay_params(self):
        params = super().decay_params()
        if self.deep is not None:
            for stack in self.deep:
                params += list(stack.parameters())
        return params
