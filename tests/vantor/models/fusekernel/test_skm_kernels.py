"""Kernel modules of the spectral kernel machine: starting spectra, embeddings, kernels."""

import math

import numpy as np
import pytest
import torch

from vantor.models.fusekernel._impl._skm.features import init_omega
from vantor.models.fusekernel._impl._skm.gram import GramMixture, _init_freqs
from vantor.models.fusekernel._impl._skm.measure import (
    _densify_block_encoder, _warp, density_to_atoms, feature_map, gram)
from vantor.models.fusekernel._impl._skm.mixture import SpectralMixture, init_banks, init_density

pytestmark = pytest.mark.compiled_kernels

F64 = torch.float64
LN2 = math.log(2.0)


@pytest.fixture(autouse=True)
def _two_threads():
    torch.set_num_threads(2)
    torch.manual_seed(0)


def _module(d=3, H=2, K=4, d_phi=16, **kw):
    return SpectralMixture(d, H, K, d_phi, init_banks(d, K, H, (0.005, 1.0), 0, "cpu", F64), F64, **kw)


def test_fresh_module_readouts():
    sm = _module()
    # Readouts are softplus of their raw parameters plus a floor: the temperatures start at
    # softplus(0), the noise at 0.1.
    assert np.allclose(sm.T().detach().numpy(), LN2 + 1e-4)
    assert np.allclose(sm.w().detach().numpy(), 0.5)
    assert sm.sig2().item() == pytest.approx(0.1 + 1e-6)
    assert np.allclose(sm.ard(), LN2)
    assert sm.spectrum().shape == (2, 3, 4) and np.allclose(sm.spectrum(), LN2)


def test_bank_grids_and_densities():
    one = init_banks(3, 4, 1, (0.005, 1.0), 7, "cpu", F64)
    assert len(one) == 1 and torch.equal(one[0], init_omega(3, 4, (0.005, 1.0), 7, "cpu", F64))
    assert float(one[0].min()) >= 0.005 and float(one[0].max()) < 1.0
    # Two banks split the range at its geometric middle, each band widened by 1.3 both ways.
    low, high = init_banks(3, 4, 2, (0.005, 1.0), 0, "cpu", F64)
    middle = math.sqrt(0.005 * 1.0)
    assert 0.005 / 1.3 <= float(low.min()) and float(low.max()) <= middle * 1.3
    assert middle / 1.3 <= float(high.min()) and float(high.max()) <= 1.3
    assert torch.equal(init_banks(3, 4, 2, (0.005, 1.0), 0, "cpu", F64)[1], high)
    assert not torch.equal(init_banks(3, 4, 2, (0.005, 1.0), 1, "cpu", F64)[1], high)
    # Two components centred log-evenly in the range, widths half a component's span plus a
    # quarter of the centre, stored raw for softplus.
    means, raw = init_density(3, 1, 2, (0.005, 1.0), 0)
    centres = 0.005 * 200.0 ** np.array([0.25, 0.75])
    widths = 0.995 / 4 + 0.25 * centres
    assert np.allclose(np.log1p(np.exp(raw[0])), [widths] * 3)
    assert np.allclose(means[0], [centres] * 3, rtol=0.25)


def test_density_atoms():
    mu = torch.tensor([[[0.01, 0.3]] * 4] * 2, dtype=F64)  # (2, 4, Q=2)
    nodes, weights = np.polynomial.hermite.hermgauss(6)
    omega, amp = density_to_atoms(mu, torch.zeros_like(mu), torch.zeros_like(mu),
                                  torch.tensor(nodes), torch.tensor(weights / math.sqrt(math.pi)))
    assert omega.shape == amp.shape == (2, 4, 12)
    assert torch.all(omega >= 0)
    assert torch.allclose((amp ** 2).sum(-1), torch.ones(2, 4, dtype=F64))


def test_invalid_spectral_is_refused():
    with pytest.raises(ValueError, match=r"^spectral must be 'free' or 'density', got 'dense'$"):
        _module(spectral="dense")


@pytest.mark.parametrize("mix", [True, False])
@pytest.mark.parametrize("spectral", ["free", "density"])
@pytest.mark.parametrize("kernel", ["laplace", "gauss"])
def test_kernel_matches_its_measure(mix, spectral, kernel):
    sm = _module(mix=mix, spectral=spectral, kernel=kernel)
    X = torch.randn(15, 3, dtype=F64)
    E = sm.embed(X)
    K = sm.kmat(E, E)
    assert torch.allclose(K, K.T, atol=1e-12)
    assert torch.allclose(torch.diagonal(K), torch.ones(15, dtype=F64), atol=1e-6)
    assert torch.allclose(gram(sm.as_measure(), X[None], X[None])[0], K, atol=1e-8)


def test_block_encoder_widths_and_locality():
    assert _module(d=3, d_phi=8, mix=False).embed(torch.zeros(2, 3, dtype=F64))[0].shape == (2, 6)
    assert _module(d=10, d_phi=4, mix=False).phi_h(torch.zeros(2, 10, dtype=F64), 0).shape == (2, 10)
    sm = _module(d=3, d_phi=8, mix=False, d_block=5)
    X = torch.randn(4, 3, dtype=F64)
    X2 = X.clone()
    X2[:, 1] += 1.0
    changed = (sm.phi_h(X, 1) != sm.phi_h(X2, 1)).any(dim=0).nonzero().flatten().tolist()
    assert changed == list(range(5, 10))
    W = _densify_block_encoder(sm.Wb)
    psi = sm._feats(X, 0).reshape(4, -1)
    assert torch.allclose(_warp(psi[None, None], W)[0, 0], sm.phi_h(X, 0) - sm.bb.reshape(-1))


@pytest.mark.parametrize("kernel", ["laplace", "gauss"])
def test_bandwidth_from_two_rows_is_floored(kernel):
    sm = _module(kernel=kernel)
    sm.init_bandwidth(torch.randn(2, 3, dtype=F64))
    assert np.allclose(sm.T().detach().numpy(), 0.01 + 1e-4)


def test_parameter_groups_cover_every_parameter_once():
    for spectral in ("free", "density"):
        for cls, extra in ((SpectralMixture, {}), (GramMixture, {"depth": 3, "M": 8})):
            sm = cls(3, 2, 4, 16, init_banks(3, 4, 2, (0.005, 1.0), 0, "cpu", F64), F64,
                     spectral=spectral, **extra)
            groups = [[sm.log_s], sm.freq_params(), [sm.log_T, sm.log_w, sm.log_sig2],
                      sm.decay_params()]
            ids = [id(p) for g in groups for p in g]
            assert len(ids) == len(set(ids)) == len(list(sm.parameters()))


def test_measure_masks_and_broadcasts():
    sm = _module()
    measure = sm.as_measure()
    X = torch.randn(2, 6, 3, dtype=F64)
    both = gram(measure, X, X)
    assert both.shape == (2, 6, 6)
    assert torch.allclose(gram(measure, X, X, torch.ones(2, 3, dtype=F64)), both)
    mask = torch.tensor([[1.0, 0.0, 1.0], [1.0, 1.0, 1.0]], dtype=F64)
    Xc = X.clone()
    Xc[0, :, 1] = 5.0
    assert torch.allclose(feature_map(measure, Xc, mask)[0], feature_map(measure, X, mask)[0])
    assert measure.shape == {"B": 1, "H": 2, "d": 3, "K": 4, "d_phi": 16}


def test_gram_mixture_features():
    omegas = init_banks(3, 4, 2, (0.005, 1.0), 0, "cpu", F64)
    gm = GramMixture(3, 2, 4, 16, omegas, F64, M=8, kernel="gauss")
    assert gm.kernel == "laplace" and gm.Omegas[0].shape == (16, 8)
    X = torch.randn(5, 3, dtype=F64)
    E = gm.embed(X)
    assert E[0].shape == (5, 16)
    assert torch.allclose(torch.diagonal(gm.kmat(E, E)), torch.ones(5, dtype=F64))
    deep = GramMixture(3, 2, 4, 16, omegas, F64, M=8, depth=3, hidden=0)
    assert deep.Omegas[0].shape == (8, 8) and len(deep.deep[0].lins) == 2
    # Without mixing the embedding is d * d_block wide (3 * 5 here), and the frequencies fit it.
    narrow = GramMixture(3, 1, 4, 16, omegas[:1], F64, M=8, mix=False)
    assert narrow.Omegas[0].shape == (15, 8) and narrow.embed(X)[0].shape == (5, 16)
    gauss, student = (_init_freqs(4, 6, 2, tail, 1.0, 3, F64) for tail in ("gauss", "t"))
    assert torch.equal(gauss[0], torch.as_tensor(np.random.default_rng(3).standard_normal((4, 6))))
    assert torch.equal(_init_freqs(4, 6, 1, "t", 1.0, 3, F64)[0], student[0])


def _exact_dist(A, B):
    # Distances from the differences themselves, zero with zero gradient where rows coincide
    # (cdist's matrix-product distances carry rounding noise of about sqrt(eps) there).
    D2 = ((A[:, None, :] - B[None, :, :]) ** 2).sum(-1)
    safe = torch.where(D2 > 0, D2, torch.ones_like(D2))
    return torch.where(D2 > 0, safe.sqrt(), torch.zeros_like(D2))


@pytest.mark.parametrize("kernel", ["laplace", "gauss"])
def test_kernel_gradients_equal_the_plain_expression(kernel):
    # The kernel's own backward against the autograd engine's on the plain formula, for the
    # kernel of a set with itself (two equal rows included) and for a cross block.
    sm = _module(kernel=kernel)
    with torch.no_grad():
        sm.log_T.copy_(torch.tensor([0.3, -0.2], dtype=F64))
        sm.log_w.copy_(torch.tensor([0.5, -0.5], dtype=F64))
    X = torch.randn(40, 3, dtype=F64)
    X[7] = X[3]
    Z = torch.randn(30, 3, dtype=F64)
    G = torch.randn(40, 40, dtype=F64)

    def plain(A, B, dist=torch.cdist):
        T, w = sm.T(), sm.w()
        out = 0
        for h in range(sm.H):
            D = dist(A[h], B[h])
            out = out + w[h] * torch.exp(-(D * D if kernel == "gauss" else D) / T[h])
        return out

    emb = sm.embed(X)
    assert torch.equal(sm.kmat(emb, emb), plain(emb, emb))
    with torch.no_grad():
        assert torch.equal(sm.kmat(emb, emb), plain(emb, emb))
    params = list(sm.parameters())
    for Q in (X, Z):
        loss_got = (sm.kmat(sm.embed(X), sm.embed(Q)) * G[:, :len(Q)]).sum()
        loss_want = (plain(sm.embed(X), sm.embed(Q), _exact_dist) * G[:, :len(Q)]).sum()
        got = torch.autograd.grad(loss_got, params, allow_unused=True)
        want = torch.autograd.grad(loss_want, params, allow_unused=True)
        scale = max(float(r.abs().max()) for r in want if r is not None)
        for g, r in zip(got, want):
            assert (g is None) == (r is None)
            if r is not None:
                # The forward's cdist puts ~1e-8 of rounding on the zero distances; the bias
                # of the encoder has no gradient (the kernel is translation invariant).
                torch.testing.assert_close(g, r, rtol=1e-6, atol=1e-9 * scale)


@pytest.mark.parametrize("H,kernel", [(4, "laplace"), (3, "gauss")])
def test_banks_side_by_side_equal_the_banks_in_turn(H, kernel, monkeypatch):
    # With PyTorch on one thread and a thread to spare, the banks of a block are computed on
    # threads of their own, the kernel of a set with itself in one node: that kernel, a cross
    # block without gradients and the gradient of every parameter are those of the banks in
    # turn, bit for bit (three banks on two threads is an uneven split).
    from vantor.models.fusekernel._impl._skm import mixture

    torch.set_num_threads(1)
    monkeypatch.setattr(mixture, "BANK_PAIRS_PER_THREAD", 1)
    sm = _module(H=H, kernel=kernel)
    with torch.no_grad():
        sm.log_T.copy_(torch.linspace(-0.3, 0.4, H, dtype=F64))
        sm.log_w.copy_(torch.linspace(0.5, -0.5, H, dtype=F64))
    X = torch.randn(60, 3, dtype=F64)
    X[7] = X[3]
    Z = torch.randn(25, 3, dtype=F64)
    G = torch.randn(60, 60, dtype=F64)
    params = list(sm.parameters())
    nodes, apply = [], mixture._SameSetBanks.apply
    monkeypatch.setattr(mixture._SameSetBanks, "apply", lambda *args: nodes.append(args[3]) or apply(*args))

    def run(threads):
        monkeypatch.setattr(mixture, "thread_count", lambda: threads)
        emb = sm.embed(X)
        K = sm.kmat(emb, emb)
        grads = torch.autograd.grad((K * G).sum(), params, allow_unused=True)
        with torch.no_grad():
            cross = sm.kmat(sm.embed(Z), sm.embed(X))
        return K.detach(), cross, grads

    (K1, cross1, grads1), (K2, cross2, grads2) = run(1), run(2)
    assert nodes == [2]
    assert torch.equal(K1, K2) and torch.equal(cross1, cross2)
    assert all((a is None and b is None) or torch.equal(a, b) for a, b in zip(grads1, grads2))


@pytest.mark.parametrize("n,squared,special", [(150, False, False), (150, True, False), (9, False, False),
                                               (327, False, False), (327, True, True), (200, False, True),
                                               (134, True, False)])
def test_native_bank_gradient_sweep_equals_numpy(n, squared, special):
    # The compiled sweep behind a bank's backward for the kernel of a set with itself, on
    # ragged tiles (150 = 2 * 64 + 22; 327 = 5 * 64 + 7 takes tile pairs one and two at a time)
    # with a coincident pair, against the NumPy expression; `special` puts NaN, infinities and
    # a negative zero in all three inputs, which must land where the expression puts them.
    # 200 = 3 * 64 + 8 and 134 = 2 * 64 + 6 end on a mirrored tile of a whole number of four
    # rows and on one of two rows past them.
    from vantor import _native

    rng = np.random.default_rng(n)
    A = rng.standard_normal((n, 5))
    A[4] = A[1]
    dist = np.sqrt(((A[:, None, :] - A[None, :, :]) ** 2).sum(-1))
    k = np.exp(-dist / 0.7)
    G = rng.standard_normal((n, n))
    G = G + G.T
    if special:
        for a in (G, k, dist):
            spots = rng.integers(0, n, (12, 2))
            a[spots[:, 0], spots[:, 1]] = [np.nan, -np.nan, np.inf, -np.inf, -0.0, np.nan] * 2
    c, thr = -0.3, 1e-9
    gk = G * k
    with np.errstate(divide="ignore", invalid="ignore"):
        M = gk * c if squared else gk / dist * c
    M[dist <= thr] = 0.0
    want = M + M.T
    D = dist * dist if squared else dist
    with np.errstate(invalid="ignore"):
        want_rows, want_gk, want_gkd = want.sum(axis=1), gk.sum(), (gk * D).sum()
    results = [_native.skm_bank_grad(G, k, dist, c, squared, thr, threads) for threads in (1, 3)]
    for S, rows, sum_gk, sum_gkd in results:
        assert np.array_equal(S, want, equal_nan=True)
        np.testing.assert_allclose(rows, want_rows, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose([sum_gk, sum_gkd], [want_gk, want_gkd], rtol=1e-12)
    # the thread count changes nothing, down to the bits of a NaN
    assert all(np.asarray(a).tobytes() == np.asarray(b).tobytes() for a, b in zip(results[0], results[1]))
