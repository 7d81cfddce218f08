import pickle

import numpy as np
import pytest
import torch
from scipy.stats import norm

from vantor.models.fusekernel._impl.config import FuseConfig
from vantor.models.fusekernel._impl.heads import krr_solve
from vantor.models.fusekernel._impl.kernels import mix, rbf, sqd
from vantor.models.fusekernel._impl.model import FuseKernelModel, _is_classification, _r2

SMALL = {"n_estimators": 15, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
REPORT_KEYS = ["backend", "tree", "fit_method", "use_xgb", "use_rbf", "residual_nw", "alpha",
               "lam", "beta", "gamma", "T", "lam_init", "beta_init"]


def _rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 3))
    return X, 3.0 * np.sin(X[:, 0]) + X[:, 1] ** 2 + 0.1 * rng.normal(size=n) + 10.0


@pytest.fixture(scope="module")
def data():
    return _rows(160), _rows(60, seed=1)


@pytest.fixture(scope="module")
def classic(data):
    (X, y), _ = data
    return FuseKernelModel(FuseConfig(gbdt_params=SMALL, residual_nw=True)).fit(X, y)


def test_classic_fit_state_and_report(classic, data):
    m = classic
    assert list(m.init_) == ["rho", "log_beta", "lam", "alpha"]
    assert list(m.base_) == ["score", "rho", "log_beta", "lam", "alpha"]
    assert {k: m.base_[k] for k in m.init_} == m.init_
    rep = m.report()
    assert list(rep) == REPORT_KEYS and rep["T"] == 15 and rep["lam"] == m.lam_
    assert rep["beta_init"] == pytest.approx(np.exp(m.log_beta0))
    assert 0.0 <= m.gamma_ <= m.cfg.gamma_max and m.r_oof_.shape == (len(m.si), 1)
    assert (len(m.qi), len(m.si)) == (32, 128) and not hasattr(m, "_general")
    assert m.K_ss_.dtype == torch.float32 and m._cached_C[0].shape == (128, 128)
    (Xt, yt) = data[1]
    assert m.score(Xt, yt) > 0.7


def test_prediction_matches_the_ridge_head_and_the_variance_is_consistent(classic, data):
    m = classic
    Xt, yt = data[1]
    mean = m.predict(Xt)
    with torch.no_grad():
        K = m._block_to(Xt)
        # The block mixed in place is the two channels' mixture, to the last bit.
        X_std = torch.as_tensor(m.xs.transform(Xt), dtype=torch.float32)
        channels = (m._comemb(m._codes(X_std, Xt), m._Zs_final), rbf(sqd(X_std, m.Xs_std), m.log_beta_))
        assert torch.equal(K, mix(*channels, m.rho_))
        base = krr_solve(m.K_ss_, K, m.y_s, torch.tensor(m.lam_), m.I_ss).reshape(-1)
        from vantor.models.fusekernel._impl.heads import nw_smooth

        corr = nw_smooth(K, m.r_oof_, rho=m.cfg.nw_rho, topk=m.cfg.nw_topk).reshape(-1)
    ref = m.ys.inverse_transform((base + m.gamma_ * corr).numpy().reshape(-1, 1)).ravel()
    assert np.allclose(mean, ref, rtol=1e-4, atol=1e-3)
    mean2, sd = m.predict(Xt, return_std=True)
    mean3, var7 = m.predict_dist(Xt, batch=7)
    _, var = m.predict_dist(Xt)
    assert np.allclose(mean3, mean, rtol=1e-5)
    assert np.allclose(var7, (m._gp_latent_var(Xt) + m.lam_) * m.ys.scale_[0] ** 2, atol=1e-6)
    # Blocks of 7 rows share one float64 buffer, the last one partly: each row's variance is
    # still that of its own block.
    scale = float(m.ys.scale_[0])
    assert len(Xt) % 7 and np.array_equal(var7, (m._gp_latent_var(Xt, batch=7) + m.lam_) * scale * scale)
    # The latent variance is 1 - k^T A^-1 k of the factorised support system.
    Kd = K.double()
    explicit = (1.0 - (Kd * torch.cholesky_solve(Kd.T, m._chol64).T).sum(dim=1)).clamp_min(0.0)
    assert np.allclose(m._gp_latent_var(Xt), explicit.numpy(), rtol=0, atol=1e-10)
    s2 = m.ys.scale_[0] ** 2
    assert np.array_equal(mean, mean2) and np.allclose(sd ** 2, var)
    assert (var >= m.lam_ * s2 * (1 - 1e-9)).all()
    z = norm.ppf(0.975)
    assert m.coverage(Xt, yt) == np.mean(np.abs(yt - mean) <= z * np.sqrt(var))
    big = np.vstack([Xt] * 69)[:4097]
    assert np.allclose(m._gp_latent_var(big), m._gp_latent_var(big, batch=10000), atol=1e-6)
    on_support = m._gp_latent_var(m.Xs_raw)
    assert (on_support >= 0).all() and on_support.max() < 0.05


def test_refit_is_reproducible_and_pickles(classic, data):
    (X, y), (Xt, _) = data
    again = FuseKernelModel(FuseConfig(gbdt_params=SMALL, residual_nw=True)).fit(X, y[:, None])
    assert torch.equal(again.si, classic.si) and torch.equal(again.qi, classic.qi)
    assert np.array_equal(again.predict(Xt), classic.predict(Xt))
    loaded = pickle.loads(pickle.dumps(classic))
    assert np.array_equal(loaded.predict(Xt), classic.predict(Xt))


@pytest.mark.parametrize("n, kwargs, n_q, n_s", [
    (5, dict(query_frac=0.5), 2, 3),
    (7, dict(query_frac=0.5), 4, 3),
    (100, dict(support_cap=50), 20, 50),
    (20, dict(query_frac=0.01), 1, 19),
])
def test_support_query_split(n, kwargs, n_q, n_s):
    X, y = _rows(n)
    m = FuseKernelModel(gbdt_params={"n_estimators": 2, "max_depth": 2}, **kwargs).fit(X, y)
    assert (len(m.qi), len(m.si)) == (n_q, n_s)
    assert len(set(m.qi.tolist()) | set(m.si.tolist())) == n_q + n_s


def test_single_channel_and_adam_settings(data):
    (X, y), (Xt, _) = data
    rbf_only = FuseKernelModel(gbdt_params=SMALL, use_xgb=False).fit(X, y)
    assert rbf_only._cached_C is None and rbf_only._Zs_final is None
    assert rbf_only.backend.n_trees == 15 and rbf_only.report()["alpha"] == 0.0
    tree_only = FuseKernelModel(gbdt_params=SMALL, use_rbf=False, fit_method="adam",
                                adam_steps=5).fit(X, y)
    rep = tree_only.report()
    assert rep["beta"] is None and isinstance(rep["beta_init"], float)
    assert rep["lam_init"] == tree_only.init_["lam"] and list(tree_only.base_) == [
        "rho", "log_beta", "lam", "alpha"]
    K = tree_only._block_to(Xt)
    Zt = tree_only._codes(None, Xt)
    assert torch.equal(K, tree_only._comemb(Zt, tree_only._Zs_final))


def test_soft_tree_classic_model(data):
    (X, y), (Xt, _) = data
    m = FuseKernelModel(gbdt_params=SMALL, tree="soft", fit_method="adam", adam_steps=3,
                        train_thresholds=True).fit(X, y)
    assert m.tree_trainable and m._cached_C is None
    assert m.report()["axis_alignment"] == 1.0
    assert np.isfinite(m.predict(Xt)).all()
    with pytest.raises(NotImplementedError, match="unit-diagonal kernel"):
        m.predict_dist(Xt)
    fixed = FuseKernelModel(gbdt_params=SMALL, tree="soft").fit(X, y)
    assert "axis_alignment" not in fixed.report()


def test_errors_before_fit_and_of_the_wrong_task(classic, data):
    (X, y), _ = data
    m = FuseKernelModel()
    for call in (lambda: m.predict(X), lambda: m.predict_proba(X), lambda: m.predict_dist(X),
                 lambda: m.score(X, y)):
        with pytest.raises(AssertionError, match=r"call fit\(\) first"):
            call()
    with pytest.raises(ValueError, match="predict_proba is for classification models"):
        classic.predict_proba(X)
    soft = FuseKernelModel(tree="soft")
    with pytest.raises(ValueError) as err:
        soft.fit(X, np.arange(len(X)) % 2)
    assert str(err.value) == ("classification uses the general path (hard co-membership); "
                              "set tree='hard'")
    assert soft.is_clf_ is True and not hasattr(soft, "xs")
    with pytest.raises(ValueError, match=r"\(160, 2\)"):
        FuseKernelModel().fit(X, np.stack([y, y], 1))
    given = FuseConfig(seed=4)
    assert FuseKernelModel(given, seed=9, tree="bogus").cfg is given


@pytest.mark.parametrize("y, task, clf", [
    (np.arange(100), "auto", True),
    (np.arange(100.0), "auto", False),
    (np.array([0.0, 1.0, 1.0]), "auto", True),
    (np.array([0.5, 1.5]), "auto", False),
    (np.array([True, False]), "auto", True),
    (np.array(["a", "b"]), "auto", True),
    (np.array([0, 1]), "regression", False),
    (np.array([0.5, 2.5]), "classification", True),
])
def test_task_rule(y, task, clf):
    assert _is_classification(y, task) is clf


def test_out_of_fold_residuals_with_more_folds_than_rows_are_leave_one_out(classic):
    m = FuseKernelModel(oof_folds=50)
    m.device = classic.device
    K = classic.K_ss_[:12, :12].double()
    y = classic.y_s[:12].double()
    r = m._oof_residuals(K, y, 0.1)
    for i in range(12):
        keep = [j for j in range(12) if j != i]
        sol = torch.linalg.solve(K[keep][:, keep] + (0.1 + 1e-06) * torch.eye(11,
                                 dtype=torch.float64), y[keep])
        assert torch.allclose(r[i], y[i] - K[i, keep] @ sol)
    with np.errstate(divide="ignore"):
        assert _r2(np.ones(3), np.ones(3) * 2) == -np.inf
