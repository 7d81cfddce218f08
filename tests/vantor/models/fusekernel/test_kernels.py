import math

import pytest
import torch

from vantor.models.fusekernel._impl.kernels import median_log_beta, mix, mix_n, rbf, rbf_, sqd


def test_sqd_matches_pairwise_distances_and_is_never_negative():
    g = torch.Generator().manual_seed(0)
    A = torch.randn(6, 3, generator=g) * 1e3
    B = torch.cat([A[:2], torch.randn(4, 3, generator=g)])
    D = sqd(A, B)
    ref = ((A[:, None, :] - B[None, :, :]) ** 2).sum(-1)
    assert torch.allclose(D, ref, rtol=1e-4, atol=1.0)
    assert (sqd(A, A) >= 0).all() and (D >= 0).all()
    assert D.dtype == torch.float32


@pytest.mark.parametrize("rows, expected", [
    ([[0.0]], math.log(1e6)),
    ([[0.0], [1.0]], 13.815510557964274),           # lower middle of 0, 0, 1, 1 is 0
    ([[0.0], [1.0], [3.0]], math.log(1 / 1.0)),     # d1 = 1 < d2 = 4 < d3 = 9
])
def test_median_heuristic(rows, expected):
    X = torch.tensor(rows, dtype=torch.float64)
    out = median_log_beta(sqd(X, X))
    assert isinstance(out, float) and out == pytest.approx(expected, abs=0, rel=1e-15)


def test_mix_single_channel_returns_the_block_itself_and_rho_gets_no_gradient():
    Kx, Kr = torch.rand(3, 3), torch.rand(3, 3)
    rho = torch.tensor(0.3, requires_grad=True)
    assert mix(Kx, Kr, rho, use_xgb=True, use_rbf=False) is Kx
    assert mix(Kx, None, rho, use_xgb=True, use_rbf=False) is Kx
    assert mix(None, Kr, rho, use_xgb=False, use_rbf=True) is Kr
    assert torch.allclose(mix(Kx, Kr, torch.tensor(0.0)), (Kx + Kr) / 2)
    w = torch.tensor([0.2, 0.5, 0.3])
    assert torch.allclose(mix_n([Kx, Kr, Kx], w), 0.5 * Kx + 0.5 * Kr)


def test_blocks_outside_autograd_are_the_recorded_blocks():
    # The buffer-reusing forms run the same operations: equal to the last bit, never negative.
    g = torch.Generator().manual_seed(3)
    A, B = torch.randn(50, 4, generator=g), torch.randn(40, 4, generator=g)
    B[0] = A[0]
    lb = torch.tensor(-0.7, requires_grad=True)
    D = sqd(A.requires_grad_(True), B)
    K = rbf(D, lb)
    with torch.no_grad():
        D_plain = sqd(A, B)
        assert torch.equal(D_plain, D.detach()) and D_plain.min() >= 0
        assert torch.equal(rbf(D_plain, lb), K.detach())
        # The form that writes over its block: the same numbers, in the block's own storage.
        K_own = rbf_(D_plain, lb)
        assert K_own is D_plain and torch.equal(K_own, K.detach())
    assert rbf_(D, lb) is not D and torch.equal(rbf_(D, lb), K)


def test_gradients_of_rbf_and_mix():
    g = torch.Generator().manual_seed(1)
    D = sqd(torch.randn(4, 2, generator=g, dtype=torch.float64),
            torch.randn(3, 2, generator=g, dtype=torch.float64))
    Kx = torch.rand(4, 3, generator=g, dtype=torch.float64)
    lb = torch.tensor(-0.4, dtype=torch.float64, requires_grad=True)
    rho = torch.tensor(0.7, dtype=torch.float64, requires_grad=True)
    Dg = D.clone().requires_grad_(True)
    assert torch.autograd.gradcheck(lambda d, b: rbf(d, b), (Dg, lb))
    assert torch.autograd.gradcheck(lambda r, b: mix(Kx, rbf(D, b), r), (rho, lb))
    with pytest.raises(TypeError):
        rbf(D, -0.4)
