"""Kernel readouts and the one jittered Cholesky of the kernel machine."""

import torch


def robust_cholesky(A, base_jitter=1e-06, tries=8):
    """Lower Cholesky factor of the symmetrised ``A`` with escalating diagonal jitter.

    Attempts the jitters ``base_jitter * 10**i`` for i = 0 .. tries - 1, silently, then once
    more unguarded at ``base_jitter * 10**tries``, whose failure reaches the caller.
    """
    # The transpose copied out whole first, then added to: the sum (exact either way round)
    # walks both operands in order, where an add that reads one transposed strides across it.
    A_sym = A.mT.clone(memory_format=torch.contiguous_format).add_(A).mul_(0.5)
    # Each attempt factorises A_sym + jitter * I: the jittered diagonal is written into the
    # one working copy, from the diagonal kept aside, instead of building an identity.
    diagonal = A_sym.diagonal(dim1=-2, dim2=-1)
    base = diagonal.clone()
    jitter = base_jitter
    for _ in range(tries):
        try:
            diagonal.copy_(base + jitter)
            L, info = torch.linalg.cholesky_ex(A_sym)
            if not bool((info != 0).any()):
                return L
        except Exception:  # any failed attempt only raises the jitter
            pass
        jitter = 10 * jitter
    diagonal.copy_(base + base_jitter * 10 ** tries)
    return torch.linalg.cholesky(A_sym)


def nw_predict(K, y_ctx, ctx_mask=None, eps=1e-08):
    """Nadaraya-Watson readout: row-normalised kernel times the context targets."""
    if ctx_mask is not None:
        K = K * ctx_mask.unsqueeze(-2)
    denom = torch.clamp(K.sum(dim=-1, keepdim=True), min=eps)
    return (K / denom) @ y_ctx


def krr_incontext(K_cc, K_qc, y_ctx, sigma2, ctx_mask=None):
    """Batched kernel ridge readout of many small tasks, each on its own context set."""
    B, Nc = K_cc.shape[:2]
    eye = torch.eye(Nc, dtype=K_cc.dtype, device=K_cc.device)
    if torch.is_tensor(sigma2) and sigma2.dim() >= 1:
        s2 = sigma2.reshape(-1, 1, 1)
    else:
        s2 = sigma2
    A = K_cc + s2 * eye
    y = y_ctx
    if ctx_mask is not None:
        m = ctx_mask
        mm = m.unsqueeze(-1) * m.unsqueeze(-2)
        A = A * mm + torch.diag_embed(1 - m)
        y = y_ctx * m.unsqueeze(-1)
        K_qc = K_qc * m.unsqueeze(-2)
    L = robust_cholesky(A)
    alpha = torch.cholesky_solve(y, L)
    return K_qc @ alpha


def krr_solve_chol(Ktrain, Y, lam):
    """Dense kernel ridge coefficients (Ktrain + lam I)^-1 Y by a jittered Cholesky."""
    eye = torch.eye(Ktrain.shape[-1], dtype=Ktrain.dtype, device=Ktrain.device)
    L = robust_cholesky(Ktrain + lam * eye)
    return torch.cholesky_solve(Y, L)
