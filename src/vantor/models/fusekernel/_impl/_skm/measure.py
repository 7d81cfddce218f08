"""The kernel's spectral measure as an explicit, batched value.

A measure holds per-coordinate frequencies and amplitudes, ARD scales, per-bank bandwidths,
fusion logits and a dense encoder, so that one batched Gram routine evaluates the fused
kernel for many data sets at once. The encoder bias is left out: it cancels in distances.
"""

import math

import torch
import torch.nn.functional as F


def density_to_atoms(mu, log_gamma, pi_logits, gh_nodes, gh_wts):
    """Gauss-Hermite atoms of a Q-component Gaussian spectral density.

    ``mu``, ``log_gamma`` and ``pi_logits`` have shape (..., Q); the nodes and normalised
    weights have length G. Returns (omega, amp) of shape (..., Q * G), component-major, whose
    squared amplitudes sum to 1 over the last axis.
    """
    gamma = F.softplus(log_gamma) + 1e-4
    pi = torch.softmax(pi_logits, dim=-1)
    omega = (mu.unsqueeze(-1) + math.sqrt(2.0) * gamma.unsqueeze(-1) * gh_nodes).abs()
    a2 = pi.unsqueeze(-1) * gh_wts
    lead = omega.shape[:-2]
    omega = omega.reshape(*lead, -1)
    amp = torch.sqrt(torch.clamp(a2, min=0.0)).reshape(*lead, -1)
    return omega, amp


class SpectralMeasure:
    """Batched spectral measure: frequencies, amplitudes, scales, bands, logits, encoder."""

    def __init__(self, omega, amp, scale, band, wlog, W, kernel="laplace", sigma2=None):
        self.omega = omega
        self.amp = amp
        self.scale = scale
        self.band = band
        self.wlog = wlog
        self.W = W
        self.kernel = kernel
        self.sigma2 = sigma2

    @property
    def w(self):
        return torch.softmax(self.wlog, dim=-1)

    @property
    def shape(self):
        B, H, d, K = self.omega.shape
        return {"B": B, "H": H, "d": d, "K": K, "d_phi": self.W.shape[-2]}


def feature_map(measure, X, feature_mask=None):
    """Spectral features psi (B, H, N, 2dK) of inputs X (B, N, d)."""
    sx = X * measure.scale.unsqueeze(-2)  # (B, N, d)
    arg = 2.0 * math.pi * sx[:, None, :, :, None] * measure.omega[:, :, None, :, :]
    amp = measure.amp[:, :, None, :, :]
    cos = amp * torch.cos(arg)
    sin = amp * torch.sin(arg)
    if feature_mask is not None:
        mask = feature_mask[:, None, None, :, None]
        cos = cos * mask
        sin = sin * mask
    feats = torch.cat([cos, sin], dim=-1)
    return feats.reshape(*feats.shape[:3], -1)


def _warp(psi, W):
    if W.dim() == 2:
        return torch.einsum("bhnf,pf->bhnp", psi, W)
    return torch.einsum("bhnf,bpf->bhnp", psi, W)


def gram(measure, X1, X2, feature_mask=None):
    """Fused Laplace or Gauss kernel (B, N1, N2) of a measure between X1 and X2."""
    phi1 = _warp(feature_map(measure, X1, feature_mask), measure.W)
    phi2 = _warp(feature_map(measure, X2, feature_mask), measure.W)
    dist = torch.cdist(phi1, phi2)
    if measure.kernel == "gauss":
        dist = dist * dist
    band = torch.clamp(measure.band, min=1e-6)[..., None, None]
    k = torch.exp(-dist / band)
    return (measure.w[..., None, None] * k).sum(dim=-3)


def _densify_block_encoder(Wb):
    """Dense encoder (d * d_block, d * 2K) equal to a block-diagonal one (d, 2K, d_block)."""
    d, k2, d_block = Wb.shape
    W = torch.zeros((d * d_block, d * k2), dtype=Wb.dtype, device=Wb.device)
    for j in range(d):
        W[j * d_block:(j + 1) * d_block, j * k2:(j + 1) * k2] = Wb[j].T
    return W


def from_mixture(smix):
    """The spectral measure (batch size 1) of a spectral-mixture kernel module."""
    atoms = [smix._bank_spectrum(h) for h in range(smix.H)]
    omega = torch.stack([o.detach() for o, _ in atoms]).unsqueeze(0)
    amp = torch.stack([a.detach() for _, a in atoms]).unsqueeze(0)
    scale = F.softplus(smix.log_s).detach().unsqueeze(0)
    band = smix.T().detach().unsqueeze(0)
    wlog = smix.log_w.detach().unsqueeze(0)
    if smix.mix:
        W = smix.enc.weight.detach()
    else:
        W = _densify_block_encoder(smix.Wb.detach())
    return SpectralMeasure(omega=omega, amp=amp, scale=scale, band=band, wlog=wlog, W=W,
                           kernel=smix.kernel)
