import numpy as np
import pytest
import torch

from vantor.models.fusekernel._impl._skm import model as skm_model
from vantor.models.fusekernel._impl.spectral import SpectralKernel

QUICK = dict(epochs=3, patience=2, m_nlml=64, d_phi=16)


@pytest.fixture(scope="module")
def fitted(smooth_rows):
    X, y = smooth_rows(60, 0)
    return SpectralKernel(params=QUICK).fit(X, y), X


def test_settings_reach_the_machine(monkeypatch, smooth_rows):
    seen = []
    monkeypatch.setattr(skm_model.MSSKM, "fit",
                        lambda self, *a: seen.append((self, a)) or self)
    X, y = smooth_rows(10, 1)
    ch = SpectralKernel().fit(X.tolist(), list(y))
    m, args = seen[-1]
    assert (m.kernel, m.H, m.K, m.solver, m.seed, m.verbose) == ("laplace", 4, 8, "nystrom", 0,
                                                                 False)
    assert m.task_arg == "regression" and m._device_arg is None and m.d_phi == 128
    assert isinstance(args[0], np.ndarray) and args[2] is None and args[3] is None
    assert ch.m is m

    params = {"H": 1, "task": "classification", "verbose": True, "solver": "auto"}
    ch = SpectralKernel(params=params, seed=5)
    params["H"] = 3
    ch.fit(X, y, X[:3], y[:3])
    m, args = seen[-1]
    assert (m.H, m.task_arg, m.verbose, m.solver, m.seed) == (1, "classification", True,
                                                             "auto", 5)
    assert isinstance(args[2], np.ndarray) and len(args[3]) == 3
    with pytest.raises(ValueError, match="solver must be"):
        SpectralKernel(params={"solver": "cg"}).fit(X, y)
    with pytest.raises(TypeError):
        SpectralKernel(params={"colour": 1}).fit(X, y)


def test_gram_is_a_unit_diagonal_symmetric_float32_block(fitted):
    ch, X = fitted
    A, B = X[:9], X[20:25]
    K = ch.gram(A, A)
    assert K.dtype == torch.float32 and K.shape == (9, 9) and not K.requires_grad
    assert torch.allclose(torch.diagonal(K), torch.ones(9), atol=1e-5)
    assert torch.allclose(K, K.T, atol=1e-6)
    assert torch.allclose(ch.gram(A, B), ch.gram(B, A).T, atol=1e-6)
    assert ch.gram(A, B, device=torch.device("cpu")).device.type == "cpu"
    emb = ch._emb(A)
    assert len(emb) == 4 and emb[0].dtype == torch.float64


def test_an_unfitted_channel_has_no_machine():
    with pytest.raises(AttributeError):
        SpectralKernel().gram(np.zeros((1, 2)), np.zeros((1, 2)))


def test_the_channels_machine_computes_its_readout_on_first_use_with_the_same_numbers(fitted, smooth_rows):
    ch, X = fitted
    X_fit, y_fit = smooth_rows(60, 0)
    direct = skm_model.MSSKM(**{**SpectralKernel.DEFAULTS, **QUICK, "task": "regression",
                                "verbose": False}).fit(X_fit, y_fit)
    assert "nys_beta_" not in vars(ch.m) and "nys_beta_" in vars(direct)
    assert np.array_equal(ch.m.predict(X[:15]), direct.predict(X[:15]))
    assert torch.equal(ch.m.nys_beta_, direct.nys_beta_)
    assert np.array_equal(ch.m.transform(X[:5]), direct.transform(X[:5]))
