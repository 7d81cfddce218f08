import itertools

import pytest
import torch

from vantor.models.fusekernel._impl.heads import cholesky_solve, krr_ridge_path, krr_solve, nw_smooth, nw_weights


def _psd(n, seed, dtype=torch.float32):
    g = torch.Generator().manual_seed(seed)
    X = torch.randn(n, 2, generator=g, dtype=dtype)
    return torch.exp(-torch.cdist(X, X) ** 2), X


@pytest.mark.parametrize("threads", [1, 2])
def test_cholesky_solve_is_the_libraries_solve_to_the_bit(threads):
    # Sizes of the engine's systems (selection, spectral likelihood, explanation), one and
    # several right-hand sides, in row and in column order.
    width = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        for (n, dtype), c, column_order in itertools.product(
                ((1600, torch.float32), (71, torch.float32), (1280, torch.float64), (226, torch.float64)),
                (1, 3), (False, True)):
            g = torch.Generator().manual_seed(n + c)
            B = torch.randn(n, 60, dtype=dtype, generator=g)
            L = torch.linalg.cholesky(B @ B.T + 1e-2 * torch.eye(n, dtype=dtype))
            y = torch.randn(c, n, dtype=dtype, generator=g).T if column_order else torch.randn(n, c, dtype=dtype, generator=g)
            with torch.no_grad():
                assert torch.equal(cholesky_solve(y, L), torch.cholesky_solve(y, L)), (n, dtype, c, column_order)
    finally:
        torch.set_num_threads(width)
    # Where gradients are recorded it is the library's call, gradients and all.
    L = torch.linalg.cholesky(_psd(6, 1, torch.float64)[0] + 0.1 * torch.eye(6, dtype=torch.float64)).requires_grad_()
    y = torch.ones(6, 1, dtype=torch.float64)
    cholesky_solve(y, L).sum().backward()
    want = L.grad.clone()
    L.grad = None
    torch.cholesky_solve(y, L).sum().backward()
    assert torch.equal(L.grad, want)


def test_krr_solve_matches_the_closed_form_and_keeps_the_target_shape():
    K, _ = _psd(5, 0, torch.float64)
    Kx = K[:3]
    y = torch.arange(5, dtype=torch.float64)
    I = torch.eye(5, dtype=torch.float64)
    ref = Kx @ torch.linalg.inv(K + 0.1 * I + 1e-06 * I) @ y
    out = krr_solve(K, Kx, y, 0.1, I)
    assert out.shape == (3,) and torch.allclose(out, ref)
    assert krr_solve(K, Kx, y[:, None], 0.1, I).shape == (3, 1)
    assert krr_solve(K, Kx, torch.stack([y, -y], 1), 0.1, I).shape == (3, 2)


def test_krr_solve_is_regularised_by_the_jitter_at_zero_ridge():
    K = torch.ones(3, 3, dtype=torch.float64)     # duplicated rows: singular
    out = krr_solve(K, K, torch.tensor([1.0, 1.0, 1.0], dtype=torch.float64), 0.0,
                    torch.eye(3, dtype=torch.float64))
    assert torch.isfinite(out).all()


def test_krr_solve_without_gradients_agrees_with_the_recorded_solve():
    # Outside autograd the factor-based solve stands in for LU; a system rounding leaves
    # without a Cholesky factor (an indefinite block) still takes LU.
    K, _ = _psd(30, 3)
    Kx, y, I = K[:7], torch.randn(30, 2, generator=torch.Generator().manual_seed(4)), torch.eye(30)
    recorded = krr_solve(K, Kx, y, 0.01, I)
    with torch.no_grad():
        assert torch.allclose(krr_solve(K, Kx, y, 0.01, I), recorded, rtol=1e-4, atol=1e-4)
        indefinite = torch.diag(torch.tensor([1.0, -2.0, 3.0]))
        out = krr_solve(indefinite, indefinite, torch.ones(3), 0.0, torch.eye(3))
    assert torch.allclose(out, torch.ones(3), atol=1e-5)


def test_ridge_path_equals_krr_solve_bit_for_bit_ridge_by_ridge():
    # Factor-based ridges and, for the indefinite block at ridge 0, the LU fallback; query
    # blocks of their own, and views of the support blocks, which the path must not change
    # under them.
    K, _ = _psd(40, 5)
    Kx, y, I = K[:9], torch.randn(40, 1, generator=torch.Generator().manual_seed(6)), torch.eye(40)
    indefinite = torch.diag(torch.tensor([1.0, -2.0, 3.0]))
    lams = [torch.tensor(v) for v in (0.0, 0.003, 0.3, 1.0)]
    with torch.no_grad():
        for Ks, Kq, yy, Ii in ((K, Kx.clone(), y, I), (K, Kx, y, I),
                               (indefinite, indefinite, torch.ones(3), torch.eye(3))):
            kept = Ks.clone()
            path = list(krr_ridge_path(Ks, Kq, yy, lams))
            assert len(path) == len(lams) and torch.equal(Ks, kept)
            for lam, pred in zip(lams, path):
                assert torch.equal(pred, krr_solve(Ks, Kq, yy, lam, Ii))


def test_krr_solve_gradients():
    K, _ = _psd(4, 1, torch.float64)
    Kx = K[:2].clone().requires_grad_(True)
    Ks = K.clone().requires_grad_(True)
    lam = torch.tensor(0.3, dtype=torch.float64, requires_grad=True)
    y = torch.randn(4, 1, dtype=torch.float64, generator=torch.Generator().manual_seed(2))
    I = torch.eye(4, dtype=torch.float64)
    assert torch.autograd.gradcheck(lambda a, b, l: krr_solve(a, b, y, l, I), (Ks, Kx, lam))


def test_nw_weights_truncation_ties_sharpening_and_empty_rows():
    K = torch.tensor([[0.9, 0.5, 0.5, 0.1], [0.0, 0.0, 0.0, 0.0]], dtype=torch.float64)
    W = nw_weights(K, topk=2)
    assert torch.allclose(W[0], torch.tensor([0.9, 0.5, 0.5, 0.0], dtype=torch.float64) / 1.9)
    assert torch.equal(W[1], torch.zeros(4, dtype=torch.float64))
    assert torch.allclose(nw_weights(K, topk=200), nw_weights(K))
    sq = torch.tensor([0.81, 0.25, 0.25, 0.01], dtype=torch.float64)
    assert torch.allclose(nw_weights(K, rho=2.0)[0], sq / sq.sum())
    neg = torch.tensor([[0.5, -0.5, 1.0]])
    assert torch.allclose(nw_weights(neg), neg)             # rho 1: no clamp
    assert nw_weights(neg, rho=2.0)[0, 1] == 0.0


def test_nw_smooth_averages_anchor_values():
    K = torch.tensor([[1.0, 1.0, 0.0], [0.0, 0.0, 2.0]])
    r = torch.tensor([[2.0], [4.0], [5.0]])
    assert torch.allclose(nw_smooth(K, r), torch.tensor([[3.0], [5.0]]))
    assert nw_smooth(K, r[:, 0]).shape == (2,)


@pytest.mark.parametrize("topk", [None, 1])
def test_nw_weights_keep_dtype(topk):
    K = torch.rand(3, 4, dtype=torch.float32)
    assert nw_weights(K, topk=topk).dtype == torch.float32
