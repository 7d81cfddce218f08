"""Prediction heads of the fused-kernel engine: kernel ridge and Nadaraya-Watson."""

from __future__ import annotations

import torch

_JITTER = 1e-06


def cholesky_solve(B, L):
    """(L L^T)^-1 B for a lower Cholesky factor L: `torch.cholesky_solve`'s numbers.

    Without gradients on the host it is solved as the library's two triangular solves, L then
    its transpose, which give the same numbers as `torch.cholesky_solve` (a test checks them
    against it bit for bit) without the copy of the whole factor that call makes first, a
    tenth of a Cholesky's size of memory traffic per solve (its 2.1 ms against 0.5 ms for one
    right-hand side of 1,600 rows). Elsewhere `torch.cholesky_solve` itself.
    """
    if L.device.type != "cpu" or (torch.is_grad_enabled() and (L.requires_grad or B.requires_grad)):
        return torch.cholesky_solve(B, L)
    inner = torch.linalg.solve_triangular(L, B, upper=False)
    return torch.linalg.solve_triangular(L.mT, inner, upper=True)


def krr_solve(K_ss, K_xs, y_s, lam, I_ss):
    """Kernel ridge prediction K_xs (K_ss + (lam + 1e-06) I)^-1 y_s.

    The jitter keeps a singular support block (duplicated rows, lam 0) solvable. Where
    gradients are recorded an LU solve is used, so that they flow to K_ss, K_xs and lam alike;
    without them (the selectors' grids) the system, symmetric and positive definite, is solved
    by its Cholesky factor at half the cost, and by LU where rounding leaves it without one.
    """
    A = K_ss + (lam + _JITTER) * I_ss
    if not torch.is_grad_enabled():
        L, info = torch.linalg.cholesky_ex(A)
        if int(info) == 0:
            return K_xs @ cholesky_solve(y_s, L)
    return K_xs @ torch.linalg.solve(A, y_s)


def krr_ridge_path(K_ss, K_xs, y_s, lams):
    """`krr_solve`'s predictions for each ridge of ``lams`` in turn, without gradients.

    Each system is the support block itself with its diagonal raised by the ridge and
    jitter, the same numbers `krr_solve` builds: the diagonal of ``K_ss`` is written in place
    for each ridge and put back when the path ends, so ``K_ss`` must not be read meanwhile
    (a ``K_xs`` that shares its storage is given a copy to work in).
    """
    if K_xs.untyped_storage().data_ptr() == K_ss.untyped_storage().data_ptr():
        K_ss = K_ss.clone()
    diagonal = K_ss.diagonal()
    base = diagonal.clone()
    try:
        for lam in lams:
            diagonal.copy_(base + (lam + _JITTER))
            L, info = torch.linalg.cholesky_ex(K_ss)
            if int(info) == 0:
                yield K_xs @ cholesky_solve(y_s, L)
            else:
                yield K_xs @ torch.linalg.solve(K_ss, y_s)
    finally:
        diagonal.copy_(base)


def nw_weights(K_qa, rho=1.0, topk=None):
    """Row-normalised Nadaraya-Watson weights of a query-by-anchor block.

    ``topk`` keeps, per row, the entries at or above its topk-th largest value (ties all
    survive); ``rho`` other than 1.0 sharpens the clamped weights. A row without positive mass
    stays as it is rather than dividing by zero.
    """
    W = K_qa
    if topk is not None and topk < K_qa.shape[1]:
        thr = torch.topk(K_qa, topk, dim=1).values[:, -1:]
        W = torch.where(K_qa >= thr, K_qa, torch.zeros_like(K_qa))
    if rho != 1.0:
        W = W.clamp_min(0.0) ** rho
    s = W.sum(dim=1, keepdim=True)
    s = torch.where(s <= 0, torch.ones_like(s), s)
    return W / s


def nw_smooth(K_qa, r_a, rho=1.0, topk=None):
    """Nadaraya-Watson average of the anchor values ``r_a`` for every query row."""
    return nw_weights(K_qa, rho=rho, topk=topk) @ r_a
