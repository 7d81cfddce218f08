"""Cholesky, readouts, Lanczos and Nystrom solvers of the spectral kernel machine."""

import pytest
import torch

from vantor.models.fusekernel._impl._skm.decoders import (
    krr_incontext, krr_solve_chol, nw_predict, robust_cholesky)
from vantor.models.fusekernel._impl._skm.linalg import (
    kernel_matvec, krr_solve, krr_solve_matfree, krr_solve_sweep, lanczos, nystrom_factor,
    nystrom_features, nystrom_solve)

F64 = torch.float64


def _spd(n, seed=0):
    g = torch.Generator().manual_seed(seed)
    A = torch.randn(n, n, generator=g, dtype=F64)
    return A @ A.T / n + 0.5 * torch.eye(n, dtype=F64)


def test_robust_cholesky_factors_the_symmetrised_matrix_and_leaves_its_input():
    # Kernels of a set with itself are symmetric only up to rounding: the factor is that of
    # (A + A^T) / 2 bit for bit, for a matrix, a transposed view and a batch alike.
    g = torch.Generator().manual_seed(3)
    E = torch.randn(2, 40, 7, generator=g, dtype=F64)
    K = torch.exp(-torch.cdist(E, E)) + 0.1 * torch.eye(40, dtype=F64)
    K[0, 3, 5] += 1e-9
    for A in (K[0], K[0].mT, K):
        kept = A.clone()
        want = torch.linalg.cholesky((A + A.transpose(-1, -2)).mul_(0.5) + 1e-6 * torch.eye(40, dtype=F64))
        assert torch.equal(robust_cholesky(A), want) and torch.equal(A, kept)


def _rbf_embeds(n, seed=1):
    g = torch.Generator().manual_seed(seed)
    return [torch.randn(n, 4, generator=g, dtype=F64)]


def _kmat(A, B):
    return torch.exp(-torch.cdist(A[0], B[0]))


def test_robust_cholesky_jitter_ladder():
    A = _spd(6)
    assert torch.allclose(robust_cholesky(A), torch.linalg.cholesky(A + 1e-6 * torch.eye(6, dtype=F64)))
    Q, _ = torch.linalg.qr(torch.randn(5, 5, dtype=F64))
    indefinite = Q @ torch.diag(torch.tensor([-0.5, 1, 2, 3, 4], dtype=F64)) @ Q.T
    expected = torch.linalg.cholesky(0.5 * (indefinite + indefinite.T) + torch.eye(5, dtype=F64))
    assert torch.allclose(robust_cholesky(indefinite), expected)
    assert torch.allclose(robust_cholesky(torch.zeros(3, 3, dtype=F64)), 1e-3 * torch.eye(3, dtype=F64))
    with pytest.raises(torch.linalg.LinAlgError):
        robust_cholesky(-torch.eye(3, dtype=F64), tries=0)


def test_nadaraya_watson_readout():
    K = torch.tensor([[0.0, 0.0], [1.0, 3.0]], dtype=F64)
    y = torch.tensor([[2.0], [6.0]], dtype=F64)
    assert torch.equal(nw_predict(K, y), torch.tensor([[0.0], [5.0]], dtype=F64))
    masked = nw_predict(K, y, ctx_mask=torch.tensor([1.0, 0.0], dtype=F64))
    assert torch.equal(masked, torch.tensor([[0.0], [2.0]], dtype=F64))
    assert nw_predict(torch.rand(3, 4, 5), torch.rand(3, 5, 2)).shape == (3, 4, 2)


def test_in_context_ridge_ignores_padded_points():
    g = torch.Generator().manual_seed(0)
    X = torch.randn(2, 6, 3, generator=g, dtype=F64)
    Xq = torch.randn(2, 4, 3, generator=g, dtype=F64)
    y = torch.randn(2, 6, 1, generator=g, dtype=F64)
    k = lambda a, b: torch.exp(-torch.cdist(a, b))  # noqa: E731
    mask = torch.tensor([[1, 1, 1, 1, 0, 0], [1, 1, 1, 1, 1, 1]], dtype=F64)
    pred = krr_incontext(k(X, X), k(Xq, X), y, torch.tensor([0.1, 0.2], dtype=F64), mask)
    alone = krr_incontext(k(X[:1, :4], X[:1, :4]), k(Xq[:1], X[:1, :4]), y[:1, :4], 0.1)
    assert torch.allclose(pred[0], alone[0])
    full = krr_solve_chol(k(X[1], X[1]), y[1], 0.2)
    assert torch.allclose(pred[1], k(Xq[1], X[1]) @ full, atol=1e-8)


def test_lanczos_solvers_equal_the_direct_solve():
    n = 40
    emb = _rbf_embeds(n)
    K = _kmat(emb, emb)
    Y = torch.randn(n, 2, dtype=F64)
    direct = torch.linalg.solve(K + 0.1 * torch.eye(n, dtype=F64), Y)
    assert torch.allclose(krr_solve(K, Y, 0.1, n, "cpu", F64), direct, atol=1e-8)
    assert torch.allclose(krr_solve_matfree(emb, _kmat, Y, 0.1, n, 7, "cpu", F64), direct, atol=1e-8)
    swapped = krr_solve(K, Y[:, [1, 0]], 0.1, n, "cpu", F64)
    assert torch.allclose(swapped, direct[:, [1, 0]], atol=1e-8)
    preds, coefs = krr_solve_sweep(K, K[:5], Y, [0.1, 1.0], "cpu", F64)
    assert len(preds) == len(coefs) == 2
    assert torch.allclose(coefs[0], direct, atol=1e-8)
    assert torch.allclose(preds[1], K[:5] @ coefs[1], atol=1e-8)
    assert krr_solve_sweep(K, K[:5], Y, [], "cpu", F64) == ([], [])


def test_lanczos_edge_cases():
    Y = torch.randn(6, 2, dtype=F64)
    Y[:, 1] = 0.0
    # A multiple of the identity deflates at once; a zero target column has the zero solution.
    coef = krr_solve(2.0 * torch.eye(6, dtype=F64), Y, 0.5, 6, "cpu", F64)
    assert torch.allclose(coef[:, 0], Y[:, 0] / 2.5) and torch.equal(coef[:, 1], torch.zeros(6, dtype=F64))
    Q, alpha, beta, nb = lanczos(lambda v: 2.0 * v, Y[:, 0], 4, "cpu", F64)
    assert Q.shape == (6, 1) and beta.numel() == 0 and nb == torch.linalg.norm(Y[:, 0])
    K = _spd(6)
    y = Y[:, :1]
    rayleigh = (y[:, 0] @ K @ y[:, 0]) / (y[:, 0] @ y[:, 0])
    assert torch.allclose(krr_solve(K, y, 0.3, 1, "cpu", F64), y / (rayleigh + 0.3))


def test_blocked_operator():
    emb = _rbf_embeds(10)
    mv = kernel_matvec(emb, _kmat, 4)
    v = torch.randn(10, 3, dtype=F64)
    assert torch.allclose(mv(v), _kmat(emb, emb) @ v)
    assert mv(v[:, 0]).shape == (10,)


def test_nystrom_map_and_solve():
    emb_S = _rbf_embeds(12, seed=2)
    P, evals = nystrom_factor(emb_S, _kmat)
    assert torch.all(evals[1:] >= evals[:-1])
    feats = nystrom_features(emb_S, emb_S, P, _kmat, block=5)
    assert torch.allclose(feats @ feats.T, _kmat(emb_S, emb_S), atol=1e-8)
    P3, top = nystrom_factor(emb_S, _kmat, rank=3)
    assert P3.shape == (12, 3) and torch.allclose(top, evals.flip(0)[:3])
    emb = _rbf_embeds(30, seed=3)
    Y = torch.randn(30, 1, dtype=F64)
    beta = nystrom_solve(emb, emb_S, P, _kmat, Y, 0.1, 7, "cpu", F64)
    Phi = nystrom_features(emb, emb_S, P, _kmat)
    ridge = (0.1 + 1e-6) * torch.eye(P.shape[1], dtype=F64)  # the Cholesky adds its first jitter
    expected = torch.linalg.solve(Phi.T @ Phi + ridge, Phi.T @ Y)
    assert torch.allclose(beta, expected, atol=1e-8)
