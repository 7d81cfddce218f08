import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from vantor.models.fusekernel._impl.diagnostics import _metrics
from vantor.models.fusekernel._impl.model import FuseKernelModel
from vantor.models.fusekernel._impl.moe import (
    CalibratedGMMGate, SpectralMoE, _ExpertFit, _multiclass_ece, _softmax)

XGB = {"n_estimators": 10, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
EVAL_COLS = ["cluster", "base_n", "base_r2", "base_rmse", "base_mae", "moe_n", "moe_r2",
             "moe_rmse", "moe_mae"]
CAL_KEYS = ["membership_nll_raw", "membership_nll_calibrated", "ece_raw", "ece_calibrated"]


@pytest.fixture(scope="module")
def base(smooth_rows):
    X, y = smooth_rows(150, 0)
    return FuseKernelModel(gbdt_params=XGB).fit(X, y), X, y


@pytest.fixture(scope="module")
def moe(base):
    m, X, y = base
    return m.mixture_of_experts(X, y, n_experts=3)


def _blobs(n, seed=0):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0], [5.0, 5.0]])
    return centres[np.arange(n) % 2] + rng.normal(scale=0.5, size=(n, 2))


def test_gate_calibrates_from_ten_rows_only():
    small = CalibratedGMMGate(2).fit(_blobs(9))
    assert small.T_ == 1.0 and small.nll_raw_ is None and small.ece_cal_ is None
    big = CalibratedGMMGate(2).fit(_blobs(10))
    assert 0.2 <= big.T_ <= 40.0 and big.nll_cal_ <= big.nll_raw_ + 1e-12
    assert big.ece_raw_ is not None
    off = CalibratedGMMGate(2, calibrate=False).fit(_blobs(40))
    P = off.predict_proba(_blobs(40))
    r = np.maximum(off.gmm_.predict_proba(_blobs(40)), 1e-10)
    assert off.T_ == 1.0 and np.allclose(P, r / (r.sum(1, keepdims=True) + 1e-10))
    with pytest.raises(NotFittedError):
        CalibratedGMMGate(2).predict_proba(_blobs(4))


def test_gate_falls_back_to_diagonal_covariances():
    X = np.repeat(_blobs(6), 5, axis=0)  # duplicated points: singular full covariances
    X[:, 1] = 0.0
    gate = CalibratedGMMGate(2, reg_covar=0.0).fit(X)
    assert gate.covariance_type == "diag" and gate.reg_covar == 1e-3


def test_cross_fitted_labels_follow_the_full_mixture_indices():
    X = _blobs(60)
    gate = CalibratedGMMGate(2, calibrate=False).fit(X)
    assert np.array_equal(gate._cross_fit_labels(X), gate.gmm_.predict(X))


def test_temperature_softmax_and_ece():
    flat = np.zeros((6, 3))
    assert CalibratedGMMGate(3)._fit_temperature(flat, np.zeros(6, np.int64)) == 0.2
    assert np.allclose(_softmax(np.full((2, 4), 3.0)), 1 / (4 + 1e-10))
    assert _multiclass_ece(np.eye(3), np.arange(3)) == 0.0
    # A confidence on the inner edge 8/15 belongs to the bin it closes.
    p = np.array([[8 / 15, 7 / 15]])
    assert _multiclass_ece(p, np.array([1])) == pytest.approx(8 / 15)


def test_mixture_prediction_is_the_gated_sum_of_experts(moe, base):
    m, X, y = base
    pred, P, F = moe._predict_std(X[:40])
    assert np.allclose(pred, (P * F).sum(1)) and np.allclose(moe.gate_proba(X[:40]), P)
    assert np.allclose(moe.predict(X[:40]),
                       m.ys.inverse_transform(pred.reshape(-1, 1)).ravel())
    assert isinstance(moe.fit_, _ExpertFit) and moe.fit_.coef.shape == (3, len(m.si))
    assert moe.fit_.weight_mass.sum() == pytest.approx(len(X), rel=1e-6)
    a = float(1 / (1 + np.exp(-float(m.rho_))))
    assert np.allclose(moe.fit_.alpha, a) and np.allclose(moe.fit_.lam, m.lam_)
    assert np.allclose(moe.fit_.log_beta, float(m.log_beta_))
    empty = moe._predict_std(np.zeros((0, 3)))
    assert empty[0].shape == (0,) and empty[1].shape == (0, 3)
    moe.batch = 7
    try:
        assert np.allclose(moe._predict_std(X[:8])[0], pred[:8])
    finally:
        moe.batch = 8192
    with pytest.raises(ValueError, match="predict_proba is only defined for binary tasks"):
        moe.predict_proba(X[:2])


def test_evaluate_and_report(moe, base):
    m, X, y = base
    t = moe.evaluate(X, y)
    assert list(t.columns) == EVAL_COLS and len(t) == 4 and t["cluster"].iloc[-1] == "ALL"
    assert t["base_n"].dtype.kind == "i" and t["moe_n"].iloc[:3].sum() == len(X)
    whole = _metrics(y, moe.predict(X), "regression", None)
    assert t["moe_rmse"].iloc[-1] == pytest.approx(whole["rmse"])
    rep = moe.report()
    assert list(rep) == ["task", "n_experts", "optimize_per_cluster", "weight_mass",
                         "temperature"] + CAL_KEYS
    assert rep["task"] == "regression" and len(rep["weight_mass"]) == 3


def test_per_cluster_search_uses_the_clipped_grids(base):
    m, X, y = base
    moe = SpectralMoE(m, n_experts=2, optimize_per_cluster=True, lam_grid=[0.1, 1.0],
                      beta_mult_grid=[1.0], calibrate=False).fit(X, y)
    grid = [min(max(a, 0.001), 0.999) for a in m.cfg.alpha_grid]
    assert set(moe.fit_.alpha) <= set(grid) and set(moe.fit_.lam) <= {0.1, 1.0}
    assert np.allclose(moe.fit_.log_beta, m.log_beta0)
    rep = moe.report()
    assert list(rep) == ["task", "n_experts", "optimize_per_cluster", "weight_mass",
                         "temperature", "alpha_per_expert", "beta_per_expert",
                         "lambda_per_expert"] and rep["temperature"] == 1.0


def test_select_takes_the_first_of_equal_losses(moe, base):
    m, X, y = base
    C, D = moe._parts(X[:20])
    Cm, Dm = moe._support_parts()
    w = np.zeros(20)  # no validation weight: every loss is 0
    got = moe._select(C, D, Cm, Dm, np.zeros(20), w, np.arange(10), np.arange(10, 20),
                      [0.2, 0.5], [0.0, 1.0], [0.1, 1.0])
    assert got == (0.2, 0.0, 0.1)


def test_binary_probabilities_and_refusals(base):
    m, X, y = base
    yb = (y > np.median(y)).astype(int) + 1  # labels 1 and 2
    moe = SpectralMoE(m, n_experts=2).fit(X, yb)
    raw = moe.predict(X[:20])
    assert moe.task_ == "binary" and list(moe.classes_) == [1, 2]
    assert np.allclose(moe.predict_proba(X[:20]), np.clip(raw - 1, 0, 1))
    assert list(moe.evaluate(X, yb).columns)[:3] == ["cluster", "base_n", "base_accuracy"]
    with pytest.raises(AssertionError, match="fit the base model first"):
        SpectralMoE(FuseKernelModel())
    gen = FuseKernelModel(gbdt_params=XGB, tree_depths=(2,), fit_method="gcv").fit(X, y)
    for build in (lambda: gen.mixture_of_experts(X, y), lambda: SpectralMoE(gen)):
        with pytest.raises(NotImplementedError, match="MoE over its fused kernel"):
            build()
