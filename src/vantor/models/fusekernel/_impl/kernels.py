"""Kernel blocks of the fused-kernel engine: distances, bandwidth, RBF and mixtures.

Plain tensor expressions: they keep the dtype and device of their inputs and let gradients
flow to every tensor argument, so the same code serves the gradient refinement and prediction.
Where no gradient is recorded (prediction, the selectors' grids) the distance and RBF blocks
are computed with the same operations in the buffers they already own, saving a pass over the
block each.
"""

from __future__ import annotations

import math

import torch


def _recorded(*tensors) -> bool:
    return torch.is_grad_enabled() and any(getattr(t, "requires_grad", False) for t in tensors)


def sqd(A: torch.Tensor, B: torch.Tensor) -> torch.Tensor:
    """Squared Euclidean distances (n, m) between the rows of A and B, never negative."""
    a2 = (A * A).sum(dim=1, keepdim=True)
    b2 = (B * B).sum(dim=1, keepdim=True)
    if _recorded(A, B):
        return (a2 + b2.T - (2.0 * A) @ B.T).clamp_min(0.0)
    product = (2.0 * A) @ B.T
    return torch.sub(a2 + b2.T, product, out=product).clamp_min_(0.0)


def median_log_beta(D_ss: torch.Tensor) -> float:
    """Log of the median-heuristic bandwidth 1 / median squared distance (floored at 1e-06)."""
    med = max(float(torch.median(D_ss)), 1e-06)
    return math.log(1.0 / med)


def rbf(D: torch.Tensor, log_beta: torch.Tensor) -> torch.Tensor:
    """Gaussian kernel exp(-exp(log_beta) * D) of a squared-distance block."""
    if _recorded(D, log_beta):
        return torch.exp(-torch.exp(log_beta) * D)
    return (D * -torch.exp(log_beta)).exp_()


def rbf_(D: torch.Tensor, log_beta: torch.Tensor) -> torch.Tensor:
    """`rbf` of a squared-distance block the caller owns, written over it where no gradient
    is recorded."""
    if _recorded(D, log_beta):
        return rbf(D, log_beta)
    return D.mul_(-torch.exp(log_beta)).exp_()


def mix(K_xgb, K_rbf, rho, use_xgb=True, use_rbf=True):
    """Two-channel block sigmoid(rho) K_xgb + (1 - sigmoid(rho)) K_rbf.

    With a single channel on, that channel's block itself is returned.
    """
    if use_xgb and not use_rbf:
        return K_xgb
    if use_rbf and not use_xgb:
        return K_rbf
    a = torch.sigmoid(rho)
    return a * K_xgb + (1.0 - a) * K_rbf


def mix_n(blocks, weights):
    """Weighted sum of the blocks, in list order; the weights are the caller's."""
    K = weights[0] * blocks[0]
    for c in range(1, len(blocks)):
        K = K + weights[c] * blocks[c]
    return K
