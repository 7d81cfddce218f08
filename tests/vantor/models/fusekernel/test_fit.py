import math
from types import SimpleNamespace

import pytest
import torch

from vantor.models.fusekernel._impl import fit as fk
from vantor.models.fusekernel._impl.config import FuseConfig
from vantor.models.fusekernel._impl.fit import (
    _logit, adam_fit, coarse_init, grid_fit, inv_softplus, r2_std)
from vantor.models.fusekernel._impl.kernels import median_log_beta, mix, rbf, sqd


def test_numeric_helpers():
    # 0 and 1 are clipped a millionth inside, so both ends stay finite.
    assert _logit(0.0) == math.log(1e-06 / (1 - 1e-06))
    assert _logit(1.0) == math.log(0.999999 / (1 - 0.999999))
    assert _logit(0.5) == 0.0
    for y in (0.003, 0.1, 5.0):
        assert torch.nn.functional.softplus(torch.tensor(inv_softplus(y), dtype=torch.float64)
                                            ).item() == pytest.approx(y, rel=1e-12)
    assert inv_softplus(-2.0) == inv_softplus(1e-06) == pytest.approx(-13.8155, abs=1e-4)
    y = torch.tensor([1.0, 2.0, 4.0])
    assert r2_std(y, y) == 1.0
    assert r2_std(torch.full((3, 1), y.mean()), y) == 0.0
    assert r2_std(y, torch.ones(3)) == -math.inf
    assert math.isnan(r2_std(torch.ones(3), torch.ones(3)))


class Problem:
    """Support/query rows whose target is a step of feature 0, with a tree block that sees
    the step exactly and an RBF block on feature 1, which is noise."""

    def __init__(self, n_s=30, n_q=12, seed=0):
        g = torch.Generator().manual_seed(seed)
        X = torch.randn(n_s + n_q, 2, generator=g)
        step = (X[:, 0] > 0).float()
        y = (step - step.mean()) / step.std()
        self.Ktree = (step[:, None] == step[None, :]).float()
        self.D = sqd(X[:, 1:], X[:, 1:])
        self.s, self.q = slice(0, n_s), slice(n_s, n_s + n_q)
        self.y_s, self.y_q = y[self.s, None], y[self.q, None]
        self.I = torch.eye(n_s)
        self.log_beta0 = median_log_beta(self.D[self.s, self.s])
        self.calls = []

    def build_K(self, rho, log_beta, use_xgb=True, use_rbf=True):
        self.calls.append((float(rho.detach()), float(log_beta.detach())))
        K = mix(self.Ktree, rbf(self.D, log_beta), rho, use_xgb, use_rbf)
        return K[self.s, self.s], K[self.q, self.s]


def test_grid_search_builds_each_pair_once_and_finds_the_tree_channel():
    p = Problem()
    cfg = FuseConfig()
    best = grid_fit(p.build_K, p.y_s, p.I, p.y_q, cfg, p.log_beta0, True, True, "cpu")
    assert len(p.calls) == 30 and len(set(p.calls)) == 30
    assert list(best) == ["score", "rho", "log_beta", "lam", "alpha"]
    assert best["alpha"] > 0.5 and best["score"] > 0.99 and type(best["score"]) is float
    ends = grid_fit(p.build_K, p.y_s, p.I, p.y_q, FuseConfig(alpha_grid=(0.0, 1.0)),
                    p.log_beta0, True, True, "cpu")
    # alpha = 1 is searched as the clipped logit, held in the kernels' float32.
    assert ends["alpha"] == 1.0 and ends["rho"] == float(torch.tensor(_logit(1.0), dtype=torch.float32))
    assert ends["lam"] == 0.003


@pytest.mark.parametrize("use_xgb, use_rbf, builds, alpha", [
    (True, False, 1, 1.0),
    (False, True, 5, 0.0),
])
def test_grid_search_with_one_channel(use_xgb, use_rbf, builds, alpha):
    p = Problem()
    best = grid_fit(lambda r, b: p.build_K(r, b, use_xgb, use_rbf), p.y_s, p.I, p.y_q,
                    FuseConfig(), p.log_beta0, use_xgb, use_rbf, "cpu")
    assert len(p.calls) == builds and best["alpha"] == alpha
    assert best["rho"] == float(torch.tensor(_logit(alpha), dtype=torch.float32))
    if not use_rbf:
        assert best["log_beta"] == float(torch.tensor(p.log_beta0, dtype=torch.float32))


def test_grid_search_ties_constant_targets_and_empty_grids():
    p = Problem()
    cfg = FuseConfig()
    flat = torch.zeros_like(p.y_q)
    first = grid_fit(p.build_K, p.y_s, p.I, flat, cfg, p.log_beta0, True, True, "cpu")
    assert (first["alpha"], first["lam"]) == (0.0, 0.003)
    assert first["log_beta"] == float(torch.tensor(p.log_beta0 + math.log(0.25),
                                                   dtype=torch.float32))
    tied = FuseConfig(lam_grid=(0.1, 0.1), alpha_grid=(1.0, 1.0))
    best = grid_fit(p.build_K, p.y_s, p.I, p.y_q, tied, p.log_beta0, True, False, "cpu")
    assert best["lam"] == 0.1
    for empty in (dict(lam_grid=()), dict(alpha_grid=()), dict(beta_mult_grid=())):
        assert grid_fit(p.build_K, p.y_s, p.I, p.y_q, FuseConfig(**empty), p.log_beta0,
                        True, True, "cpu") is None


@pytest.fixture
def adam_params(monkeypatch):
    seen = []
    real = torch.optim.Adam

    def spy(params, **kw):
        params = list(params)
        seen.append((params, kw))
        return real(params, **kw)

    monkeypatch.setattr(fk.torch.optim, "Adam", spy)
    return seen


@pytest.mark.parametrize("use_xgb, use_rbf, n_trained", [
    (True, True, 3), (True, False, 1), (False, True, 2)])
def test_adam_trains_the_right_scalars_and_lowers_the_query_loss(adam_params, use_xgb, use_rbf,
                                                                   n_trained):
    p = Problem()
    init = {"lam": 0.3, "rho": 0.0, "log_beta": p.log_beta0}
    cfg = FuseConfig(adam_steps=25, adam_lr=0.1)
    build = lambda r, b: p.build_K(r, b, use_xgb, use_rbf)     # noqa: E731
    hard = SimpleNamespace(trainable_params=lambda: [])
    out = adam_fit(build, hard, p.y_s, p.I, p.y_q, cfg, init, use_xgb, use_rbf, "cpu")
    params, kw = adam_params[0]
    assert len(params) == n_trained and kw == {"lr": 0.1}
    assert list(out) == ["rho", "log_beta", "lam", "alpha"]
    assert len(p.calls) == 25
    if not (use_xgb and use_rbf):
        assert out["rho"] == 0.0 and out["alpha"] == (1.0 if use_xgb else 0.0)
    if not use_rbf:
        assert out["log_beta"] == 0.0

    def loss(prm):
        K_ss, K_qs = build(torch.tensor(prm["rho"]), torch.tensor(prm["log_beta"]))
        pred = fk.krr_solve(K_ss, K_qs, p.y_s, prm["lam"], p.I)
        return float(torch.mean((pred - p.y_q) ** 2))

    assert loss(out) < loss(init)


def test_adam_without_steps_returns_its_start_and_trains_soft_tree_tensors(adam_params):
    p = Problem()
    cfg = FuseConfig(adam_steps=0)
    out = adam_fit(p.build_K, SimpleNamespace(trainable_params=lambda: []), p.y_s, p.I, p.y_q,
                   cfg, {"lam": 0.03, "rho": 1.5, "log_beta": 0.2}, True, True, "cpu")
    assert out["lam"] == pytest.approx(0.03, rel=1e-5) and p.calls == []
    assert out["alpha"] == pytest.approx(1 / (1 + math.exp(-1.5)), rel=1e-6)
    low = adam_fit(p.build_K, SimpleNamespace(trainable_params=lambda: []), p.y_s, p.I, p.y_q,
                   cfg, {"lam": 0.0, "rho": 0.0, "log_beta": 0.0}, True, True, "cpu")
    assert adam_params[-1][0][0].item() == pytest.approx(-13.8155, abs=1e-3)
    assert low["lam"] == pytest.approx(1e-06, rel=1e-2)

    scale = torch.tensor(1.0, requires_grad=True)

    def scaled(rho, lb):
        K_ss, K_qs = p.build_K(rho, lb)
        return K_ss * scale, K_qs * scale

    adam_fit(scaled, SimpleNamespace(trainable_params=lambda: [scale]), p.y_s, p.I, p.y_q,
             FuseConfig(adam_steps=3), {"lam": 0.1, "rho": 0.0, "log_beta": 0.0}, True, True,
             "cpu")
    assert len(adam_params[-1][0]) == 4 and scale.item() != 1.0


def test_coarse_init_scans_alpha_and_ridge_at_the_median_bandwidth():
    p = Problem()
    out = coarse_init(p.build_K, p.log_beta0, p.y_s, p.I, p.y_q, (0.01, 1.0), (0.0, 1.0),
                      True, True, "cpu")
    assert out["alpha"] == 0.999 and out["rho"] == _logit(0.999) and out["lam"] == 0.01
    assert {b for _, b in p.calls} == {float(torch.tensor(p.log_beta0))}
    only_tree = coarse_init(p.build_K, p.log_beta0, p.y_s, p.I, p.y_q, (0.1,), (0.5,), True,
                            False, "cpu")
    assert only_tree["rho"] == _logit(0.9) and only_tree["alpha"] == 0.999
