"""Krylov and Nystrom linear algebra of the kernel-ridge decode.

The learned kernel is effectively of low rank, so a truncated Lanczos basis recovers the ridge
solution from a bounded number of kernel-vector products; the Nystrom map turns the dual ridge
into a primal one, linear in the number of training rows.
"""

import torch

from .decoders import robust_cholesky


def lanczos(matvec, b, k, device, dtype):
    """Lanczos tridiagonalisation with full reorthogonalisation, twice per step.

    Returns (Q, alpha, beta, nb): the n x m basis, the diagonal and off-diagonal of the
    tridiagonal matrix, and ||b||; m < k when the Krylov space deflates.
    """
    n = b.shape[0]
    Q = torch.zeros((n, k), dtype=dtype, device=device)
    alpha = torch.zeros(k, dtype=dtype, device=device)
    beta = torch.zeros(max(k - 1, 1), dtype=dtype, device=device)
    nb = torch.linalg.norm(b)
    Q[:, 0] = b / nb
    m = k
    for j in range(k):
        q = Q[:, j]
        w = matvec(q)
        alpha[j] = q @ w
        w = w - alpha[j] * q - (beta[j - 1] * Q[:, j - 1] if j > 0 else 0.0)
        basis = Q[:, :j + 1]
        w = w - basis @ (basis.T @ w)
        w = w - basis @ (basis.T @ w)
        if j < k - 1:
            beta[j] = torch.linalg.norm(w)
            if beta[j] < 1e-10:
                m = j + 1
                break
            Q[:, j + 1] = w / beta[j]
    return Q[:, :m], alpha[:m], beta[:max(m - 1, 0)], nb


def _eig_tridiagonal(alpha, beta):
    Tk = torch.diag(alpha)
    if beta.numel():
        Tk = Tk + torch.diag(beta, 1) + torch.diag(beta, -1)
    return torch.linalg.eigh(Tk)


def _spectral_factor(theta, U, u0, nb, lam):
    return nb * (U @ (u0 / (theta + lam)))


def _column_records(matvec, Y, rank, device, dtype):
    """Per target column: (Q, theta, U, u0, nb), or None for a zero column.

    A zero column has the exact ridge solution zero; dividing it by its norm would spread NaN.
    """
    records = []
    for c in range(Y.shape[1]):
        y = Y[:, c].contiguous()
        if not bool(torch.any(y != 0)):
            records.append(None)
            continue
        Q, alpha, beta, nb = lanczos(matvec, y, rank, device, dtype)
        theta, U = _eig_tridiagonal(alpha, beta)
        records.append((Q, theta, U, U[0], nb))
    return records


def _solve_columns(matvec, Y, lam, rank, device, dtype):
    cols = []
    for rec in _column_records(matvec, Y, rank, device, dtype):
        if rec is None:
            cols.append(torch.zeros(Y.shape[0], dtype=dtype, device=device))
            continue
        Q, theta, U, u0, nb = rec
        cols.append(Q @ _spectral_factor(theta, U, u0, nb, lam))
    return torch.stack(cols, dim=1)


def krr_solve(K, Y, lam, rank, device, dtype):
    """Ridge coefficients (K + lam I)^-1 Y on one Lanczos basis per target column."""
    return _solve_columns(lambda v: K @ v, Y, lam, rank, device, dtype)


def krr_solve_sweep(Ktt, Kqt, Y, lambdas, device, dtype):
    """Ridge coefficients and query predictions for every ridge in ``lambdas``.

    One Lanczos basis per target column serves all ridges; each further ridge costs only
    small products.
    """
    rank = min(Ktt.shape[0], 150)
    per_col = []
    for rec in _column_records(lambda v: Ktt @ v, Y, rank, device, dtype):
        per_col.append(None if rec is None else rec + (Kqt @ rec[0],))
    preds, coefs = [], []
    n, q = Ktt.shape[0], Kqt.shape[0]
    for lam in lambdas:
        coef_cols, pred_cols = [], []
        for rec in per_col:
            if rec is None:
                coef_cols.append(torch.zeros(n, dtype=dtype, device=device))
                pred_cols.append(torch.zeros(q, dtype=dtype, device=device))
                continue
            Q, theta, U, u0, nb, KqQ = rec
            factor = _spectral_factor(theta, U, u0, nb, lam)
            coef_cols.append(Q @ factor)
            pred_cols.append(KqQ @ factor)
        coefs.append(torch.stack(coef_cols, dim=1))
        preds.append(torch.stack(pred_cols, dim=1))
    return preds, coefs


def _slab(embeds, start, stop):
    return [e[start:stop] for e in embeds]


def kernel_matvec(embeds, kmat, block):
    """Operator v -> K v of the fused kernel, evaluated in row slabs of ``block`` rows."""
    n = embeds[0].shape[0]

    def mv(v):
        out = torch.empty((n,) + tuple(v.shape[1:]), dtype=v.dtype, device=v.device)
        for i in range(0, n, block):
            stop = min(i + block, n)
            out[i:stop] = kmat(_slab(embeds, i, stop), embeds) @ v
        return out

    return mv


def krr_solve_matfree(embeds, kmat, Y, lam, rank, block, device, dtype):
    """Ridge coefficients without ever holding the n x n kernel."""
    return _solve_columns(kernel_matvec(embeds, kmat, block), Y, lam, rank, device, dtype)


def nystrom_factor(emb_S, kmat, rank=None, tol=1e-10):
    """Nystrom projector P = V diag(max(lambda, tol))^-1/2 of the support kernel.

    Returns (P, kept eigenvalues); with ``rank`` smaller than the surviving count the largest
    ``rank`` pairs are kept in descending order.
    """
    Kmm = kmat(emb_S, emb_S)
    Kmm = 0.5 * (Kmm + Kmm.transpose(-1, -2))
    evals, evecs = torch.linalg.eigh(Kmm)
    evals = torch.clamp(evals, min=0.0)
    top = max(float(evals.max()) if evals.numel() else 0.0, tol)
    keep = evals > tol * top
    evals, evecs = evals[keep], evecs[:, keep]
    if rank is not None and evals.numel() > rank:
        order = torch.argsort(evals, descending=True)[:rank]
        evals, evecs = evals[order], evecs[:, order]
    P = evecs * torch.clamp(evals, min=tol).rsqrt()
    return P, evals


def nystrom_features(emb_q, emb_S, P, kmat, block=None):
    """Nystrom features (q, r) of query rows, optionally in row blocks."""
    if block is None:
        return kmat(emb_q, emb_S) @ P
    q = emb_q[0].shape[0]
    out = torch.empty((q, P.shape[1]), dtype=P.dtype, device=P.device)
    for i in range(0, q, block):
        stop = min(i + block, q)
        out[i:stop] = kmat(_slab(emb_q, i, stop), emb_S) @ P
    return out


def nystrom_solve(embeds, emb_S, P, kmat, Y, lam, block, device, dtype):
    """Primal ridge weights (r, C) in the Nystrom feature map, streamed over the rows."""
    n = embeds[0].shape[0]
    r = P.shape[1]
    G = torch.zeros((r, r), dtype=dtype, device=device)
    rhs = torch.zeros((r, Y.shape[1]), dtype=dtype, device=device)
    for i in range(0, n, block):
        stop = min(i + block, n)
        Phi = kmat(_slab(embeds, i, stop), emb_S) @ P
        G += Phi.T @ Phi
        rhs += Phi.T @ Y[i:stop]
    A = G + lam * torch.eye(r, dtype=dtype, device=device)
    L = robust_cholesky(A)
    return torch.cholesky_solve(rhs, L)
