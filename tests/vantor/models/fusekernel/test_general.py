import functools
import pickle

import numpy as np
import pytest
import torch

from vantor.models.fusekernel._impl import general as gen
from vantor.models.fusekernel._impl.general import (
    _compositions, _fit_temperature, _grid_res, _lam_sweep_gcv_sure, _loo_sweep, _select_adam,
    _select_gcv_sure, _select_nlml, _select_oof, _select_query, _select_query_clf,
    _weight_candidates)
from vantor.models.fusekernel._impl.model import FuseKernelModel

XGB = {"n_estimators": 10, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
QUICK_SPECTRAL = dict(epochs=2, patience=1, m_nlml=64, d_phi=16, H=2, K=4)
GENERAL_KEYS = ["backend", "fit_method", "path", "weights", "lam", "gamma", "sigma2",
                "residual_nw", "use_spectral", "tree_depths"]
_GENERAL_PATH = ("currently supports the classic two-channel path (use_xgb/use_rbf, grid/adam). The general "
                 "path (spectral / multi-depth / gcv / sure) supports fit/predict/score/diagnose; ")
MOE_REFUSAL = "mixture_of_experts() " + _GENERAL_PATH + "MoE over its fused kernel is not wired in yet."
EXPLAIN_REFUSAL = ("explain() " + _GENERAL_PATH
                   + "local explanations over its fused kernel are not wired in yet.")


def _rows(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 3))
    return X, 2.0 * np.sin(X[:, 0]) + X[:, 1] ** 2 + 0.1 * rng.normal(size=n)


@pytest.fixture(scope="module")
def gcv_model():
    X, y = _rows(150)
    return FuseKernelModel(gbdt_params=XGB, tree_depths=(2, 3), fit_method="gcv",
                           residual_nw=True).fit(X, y), X, y


def test_general_regression_fit(gcv_model):
    m, X, y = gcv_model
    assert [c.name for c in m.channels_] == ["tree_d2", "tree_d3", "rbf"]
    rep = m.report()
    assert list(rep) == GENERAL_KEYS and rep["path"] == "general" and rep["sigma2"] is None
    assert sum(m.weights_.values()) == pytest.approx(1.0) and m.sigma2_ is None
    assert m.base_ == {"weights": m.weights_, "lam": m.lam_, "sigma2": None}
    assert m.T_cal_ == 1.0 and 0.0 <= m.gamma_ <= 1.0 and not hasattr(m, "rho_")
    Xt, yt = _rows(50, seed=1)
    assert m.score(Xt, yt) > 0.6
    for ch in m.channels_:
        assert torch.allclose(torch.diagonal(ch.block(Xt[:5], Xt[:5])), torch.ones(5))
    mean, sd = m.predict(Xt, return_std=True)
    assert np.array_equal(mean, m.predict(Xt)) and (sd > 0).all()
    for call, text in ((lambda: m.mixture_of_experts(X, y), MOE_REFUSAL), (lambda: m.explain(X[0]), EXPLAIN_REFUSAL)):
        with pytest.raises(NotImplementedError) as refused:
            call()
        assert str(refused.value) == text
    assert np.array_equal(pickle.loads(pickle.dumps(m)).predict(Xt), m.predict(Xt))


def test_support_blocks_are_the_channels_blocks(gcv_model):
    m, X, _ = gcv_model
    S, Q = X[:40], X[40:55]
    spectral = gen.fit_spectral(m, X, np.sin(X[:, 0]) + X[:, 2])
    for ch in [*m.channels_, spectral]:
        ss, qs = ch.support_blocks(S, Q)
        assert torch.equal(ss, ch.block(S, S)) and torch.equal(qs, ch.block(Q, S))


def test_blocks_to_the_support_rows_read_the_side_kept_at_fit():
    # Every channel kind keeps its side of the support rows (leaf codes, standardised rows, an
    # embedding); a block to the model's own support array pairs with it and is the block read
    # from the rows again (an equal copy of them), and a pickle carries none of it.
    X, y = _rows(120, seed=5)
    m = FuseKernelModel(gbdt_params=XGB, use_rbf=True, use_spectral=True,
                        spectral_params=QUICK_SPECTRAL).fit(X, y)
    assert [c.name for c in m.channels_] == ["tree", "rbf", "spectral"]
    Xt = _rows(25, seed=6)[0]
    for ch in m.channels_:
        assert ch._held[0] is m.Xs_raw
        assert torch.equal(ch.block(Xt, m.Xs_raw), ch.block(Xt, m.Xs_raw.copy()))
        assert torch.equal(ch.block(m.Xs_raw, m.Xs_raw), ch.block(m.Xs_raw.copy(), m.Xs_raw.copy()))
    loaded = pickle.loads(pickle.dumps(m))
    assert all(ch._held is None for ch in loaded.channels_)
    assert np.array_equal(loaded.predict(Xt), m.predict(Xt))


def test_refit_on_the_classic_path_drops_the_general_state(gcv_model):
    _, X, y = gcv_model
    m = FuseKernelModel(gbdt_params=XGB, fit_method="gcv").fit(X, y)
    assert m._general
    m.cfg.fit_method = "grid"
    m.fit(X, y)
    assert not hasattr(m, "_general") and not hasattr(m, "channels_") and "path" not in m.report()


@pytest.mark.parametrize("labels", [np.array(["a", "b", "c"]), np.array([3, 7])])
def test_classification_keeps_its_own_labels(labels):
    X, _ = _rows(120, seed=2)
    y = labels[(X[:, 0] > 0).astype(int) + (X[:, 1] > 1).astype(int) * (len(labels) - 2)]
    m = FuseKernelModel(gbdt_params=XGB, residual_nw=True, fit_method="nlml").fit(X, y)
    assert m.is_clf_ and list(m.classes_) == sorted(set(y.tolist()))
    assert set(m.predict(X).tolist()) <= set(labels.tolist()) and m.score(X, y) > 0.8
    p = m.predict_proba(X[:9])
    assert np.allclose(p.sum(1), 1.0)
    assert 10 ** -1.5 / 1.5 <= m.T_cal_ <= 150 and m.gamma_ == 0.0 and m.r_oof_ is None
    z = gen.general_scores(m, X[:9])[0].numpy().astype(np.float64)
    plain = np.exp(z - z.max(1, keepdims=True))
    assert np.allclose(m.predict_proba(X[:9], calibrated=False), plain / plain.sum(1,
                                                                                   keepdims=True))
    for call in (lambda: m.predict_dist(X), lambda: m.predict(X, return_std=True)):
        with pytest.raises(ValueError, match="return_std/predict_dist is for regression"):
            call()


def test_a_class_seen_only_in_the_query_rows_does_not_fail_the_fit():
    X, _ = _rows(60, seed=4)
    n_q = round(60 * 0.2)
    rare = int(torch.randperm(60, generator=torch.Generator().manual_seed(0))[0])
    y = np.where(X[:, 0] > 0, 5, 2)
    y[rare] = 9
    m = FuseKernelModel(gbdt_params=XGB).fit(X, y)
    assert rare in m.qi.tolist() and len(m.qi) == n_q
    assert list(m.classes_) == [2, 5, 9] and m.predict_proba(X[:3]).shape == (3, 3)


def test_catboost_depth_channels_and_spectral_channel():
    X, y = _rows(90, seed=3)
    labels = np.where(y > np.median(y), "hi", "lo")
    m = FuseKernelModel(backend="catboost", gbdt_params={"iterations": 5, "verbose": 0,
                                                         "max_depth": 4},
                        tree_depths=(2,), use_spectral=True,
                        spectral_params=QUICK_SPECTRAL).fit(X, labels)
    names = [c.name for c in m.channels_]
    assert names == ["tree_d2", "rbf", "spectral"]
    assert m.channels_[0].tree.impl.backend.model.get_params()["depth"] == 2
    assert m.channels_[2].sk.m.task_arg == "classification"
    assert np.allclose(m.predict_proba(X[:4]).sum(1), 1.0)


def test_weight_candidates_and_grid_resolution():
    assert list(_compositions(2, 3)) == [(0, 0, 2), (0, 1, 1), (0, 2, 0), (1, 0, 1),
                                         (1, 1, 0), (2, 0, 0)]
    c3 = _weight_candidates(3, 60)
    assert len(c3) == 59 and np.allclose(c3[0], [0, 0, 1])
    assert np.allclose(c3[1], [0, 1 / 9, 8 / 9]) and np.allclose(c3[54], [1, 0, 0])
    assert np.allclose(c3[55:58], np.eye(3)) and np.allclose(c3[58], [1 / 3] * 3)
    c2 = _weight_candidates(2, 60)
    assert len(c2) == 21 and np.allclose(c2[10], [0.5, 0.5]) and tuple(c2[0]) == (1.0, 0.0)
    assert [len(_weight_candidates(C, 60)) for C in (1, 4, 5, 6, 7, 8, 10, 11)] == [
        1, 61, 41, 63, 36, 45, 66, 78]
    assert (_grid_res(3, 5), _grid_res(3, 6), _grid_res(3, 10)) == (2, 2, 3)


def _blocks(n=25, seed=0):
    g = torch.Generator().manual_seed(seed)
    X = torch.randn(n, 2, generator=g, dtype=torch.float64)
    K1 = torch.exp(-torch.cdist(X, X) ** 2)
    K2 = torch.exp(-torch.cdist(X[:, :1], X[:, :1]))
    y = torch.sin(2 * X[:, 0]) + 0.1 * torch.randn(n, generator=g, dtype=torch.float64)
    return [K1.float(), K2.float()], y


def test_loo_sweep_equals_brute_force_refits():
    blocks, y = _blocks()
    K = (0.3 * blocks[0] + 0.7 * blocks[1]).double()
    theta, V = torch.linalg.eigh(K)
    theta = theta.clamp_min(0.0)
    n = len(y)
    lam_grid = (0.01, 0.1, 1.0)
    mse, lam = _loo_sweep(theta, V, V.T @ y, y, n, lam_grid)
    Kc = V @ torch.diag(theta) @ V.T

    def brute(lam):
        errs = []
        for i in range(n):
            keep = [j for j in range(n) if j != i]
            sol = torch.linalg.solve(Kc[keep][:, keep] + lam * torch.eye(n - 1,
                                     dtype=torch.float64), y[keep])
            errs.append(float(y[i] - Kc[i, keep] @ sol))
        return float(np.mean(np.square(errs)))

    scores = [brute(l) for l in lam_grid]
    assert lam == lam_grid[int(np.argmin(scores))] and mse == pytest.approx(min(scores), rel=1e-8)


def test_gcv_and_sure_sweeps_follow_the_smoother():
    blocks, y = _blocks(seed=1)
    K = blocks[0].double().numpy()
    yn = y.numpy()
    theta, V = np.linalg.eigh(K)
    theta = np.clip(theta, 0, None)
    Kc = V @ np.diag(theta) @ V.T
    c2 = (V.T @ yn) ** 2
    n = len(yn)
    for lam in (0.01, 0.3):
        S = Kc @ np.linalg.inv(Kc + lam * np.eye(n))
        rss = float(np.sum((yn - S @ yn) ** 2))
        df = float(np.trace(S))
        sc, l, info = _lam_sweep_gcv_sure(theta, c2, n, (lam,), "gcv", 0.0)
        assert (l, info["n"]) == (lam, n) and info["rss"] == pytest.approx(rss, rel=1e-8)
        assert info["df"] == pytest.approx(df, rel=1e-8)
        assert sc == pytest.approx((rss / n) / ((1 - df / n) ** 2 + 1e-12), rel=1e-8)
        sc, _, _ = _lam_sweep_gcv_sure(theta, c2, n, (lam,), "sure", 0.2)
        assert sc == pytest.approx(rss / n + 2 * 0.2 * df / n - 0.2, rel=1e-8)
    w, lam, s2 = _select_gcv_sure(blocks, y[:, None], gen.G, "sure", None, 60)
    assert s2 >= 1e-08 and len(w) == 2 and lam in gen.G
    assert _select_gcv_sure(blocks, y, gen.G, "sure", 0.5, 60)[2] == 0.5
    assert _select_gcv_sure(blocks, y, gen.G, "gcv", None, 60)[2] is None
    nan_y = torch.full((4,), float("nan"))
    eye = [torch.eye(4)] * 2
    w, lam, _ = _select_gcv_sure(eye, nan_y, (0.1, 1.0), "gcv", None, 60)
    assert tuple(w) == (1.0, 0.0) and lam == 0.1
    w, lam = _select_oof(eye, nan_y, (0.1, 1.0), 60, "cpu")
    assert tuple(w) == (1.0, 0.0) and lam == 0.1
    with pytest.raises(ValueError, match="sure: no finite GCV score"):
        _select_gcv_sure(eye, nan_y, (0.1,), "sure", None, 60)


def test_support_scored_selectors():
    blocks, y = _blocks(seed=2)
    w, lam = _select_nlml(blocks, y, 0, 0.05, "cpu")
    assert np.allclose(w, [0.5, 0.5]) and lam == pytest.approx(0.100001, rel=1e-12)
    w, lam = _select_nlml(blocks, y[:, None], 5, 0.05, "cpu")
    assert w.sum() == pytest.approx(1.0) and lam != 0.100001
    w, lam = _select_oof(blocks, y, gen.G, 60, "cpu")
    assert w.dtype == np.float64 and lam in gen.G
    assert np.array_equal(_select_oof(blocks, y[:, None], gen.G, 60, "cpu")[0], w)
    bad = [torch.eye(3) * float("nan")]
    with pytest.raises(RuntimeError, match="nlml: Cholesky failed at every jitter up to 0.1"):
        _select_nlml(bad, torch.ones(3), 1, 0.05, "cpu")


def test_query_selectors_ties_and_adam_start():
    blocks, y = _blocks(seed=3)
    s, q = slice(0, 18), slice(18, 25)
    bss = [b[s, s] for b in blocks]
    bqs = [b[q, s] for b in blocks]
    ys, yq = y[s, None].float(), y[q, None].float()
    I = torch.eye(18)
    w, lam = _select_query(bss, bqs, ys, yq, I, (0.1, 0.1), 60, "cpu")
    assert lam == 0.1 and w.sum() == pytest.approx(1.0)
    w, lam = _select_query(bss, bqs, ys, torch.zeros_like(yq), I, (0.3, 0.1), 60, "cpu")
    assert tuple(w) == (1.0, 0.0) and lam == 0.3
    one_hot = torch.eye(2)[(y > 0).long()]
    same = torch.ones(7, 2) * torch.tensor([1.0, 0.0])
    w, lam = _select_query_clf(bss, bqs, one_hot[s], same, I, (0.2, 1.0), 60, "cpu")
    assert w.sum() == pytest.approx(1.0)
    w, lam = _select_adam(bss, bqs, ys, yq, I, np.array([1.0, 0.0]), 0.0, 0, 0.05, "cpu")
    assert w.dtype == torch.float32 and torch.allclose(w, torch.tensor([1 - 1e-06, 1e-06]))
    assert lam == pytest.approx(1e-06, rel=1e-3)
    w, _ = _select_adam(bss, bqs, ys, yq, I, np.array([0.5, 0.5]), 0.1, 5, 0.05, "cpu")
    assert float(w.sum()) == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_query_scores_on_threads_equal_the_plain_loop(threads, monkeypatch):
    # The candidates split into runs on threads of their own (59 candidates of three channels,
    # an uneven split): every score, and so the choice, is the plain loop's, bit for bit.
    from vantor.models.fusekernel._impl.fit import r2_std
    from vantor.models.fusekernel._impl.heads import krr_solve
    from vantor.models.fusekernel._impl.kernels import mix_n

    blocks, y = _blocks(n=40, seed=5)
    blocks.append(blocks[0] * blocks[1])
    s, q = slice(0, 30), slice(30, 40)
    bss, bqs = [b[s, s] for b in blocks], [b[q, s] for b in blocks]
    ys, yq = y[s, None].float(), y[q, None].float()
    I, lams = torch.eye(30), (0.003, 0.03, 0.3)
    cands = _weight_candidates(3, 60)
    want = []
    with torch.no_grad():
        for w in cands:
            wt = torch.as_tensor(w, dtype=torch.float32)
            want.append([r2_std(krr_solve(mix_n(bss, wt), mix_n(bqs, wt), ys, torch.tensor(lam), I), yq)
                         for lam in lams])
    monkeypatch.setattr(gen, "thread_count", lambda: threads)
    assert gen._query_scores(bss, bqs, ys, lams, cands, lambda pred: r2_std(pred, yq), "cpu") == want
    w, lam = _select_query(bss, bqs, ys, yq, I, lams, 60, "cpu")
    k = int(np.argmax([max(row) for row in want]))
    assert np.array_equal(w, cands[k]) and lam == lams[int(np.argmax(want[k]))]


@pytest.mark.parametrize("labels", [False, True])
def test_forest_and_spectral_fitted_side_by_side_equal_the_fits_in_turn(labels, monkeypatch):
    # The forest and the spectral machine, fitted on two threads at once, are the fits made one
    # after the other; with PyTorch on more than one thread they are fitted in turn.
    from vantor.models.fusekernel._impl import model as model_module

    X, y = _rows(120, seed=3)
    if labels:
        y = np.where(y > np.median(y), "high", "low")
    Xt = _rows(30, seed=4)[0]
    workers = []
    side_by_side = model_module.steps_side_by_side
    monkeypatch.setattr(model_module, "steps_side_by_side",
                        lambda chains, n, share: workers.append(n) or side_by_side(chains, n, share=share))
    runs = []
    width = torch.get_num_threads()
    try:
        for threads, torch_threads in ((1, 1), (2, 1), (2, 2)):
            monkeypatch.setattr(model_module, "thread_count", lambda: threads)
            torch.set_num_threads(torch_threads)
            m = FuseKernelModel(gbdt_params=XGB, use_spectral=True, spectral_params=QUICK_SPECTRAL).fit(X, y)
            runs.append((m.report(), m.predict(Xt), m.backend.apply(Xt)))
    finally:
        torch.set_num_threads(width)
    assert workers == [1, 2, 1]
    (report, pred, leaves), (report2, pred2, leaves2) = runs[:2]
    assert report2 == report and np.array_equal(pred2, pred) and np.array_equal(leaves2, leaves)


def test_forest_blocks_built_beside_the_spectral_fit_are_those_built_after_it(monkeypatch):
    # The forest's channel and its blocks come from the forest's own step of the side-by-side
    # fit; built after both fits instead, the model is the same to the bit.
    X, y = _rows(120, seed=7)
    Xt = _rows(30, seed=8)[0]
    fit_general, handed = gen.fit_general, []

    def spy(model, X_raw, y_raw, spectral=None, forest=None, keep=True, **kwargs):
        handed.append(forest is not None)
        return fit_general(model, X_raw, y_raw, spectral=spectral, forest=forest if keep else None, **kwargs)

    fits = []
    for keep in (True, False):
        monkeypatch.setattr(gen, "fit_general", functools.partial(spy, keep=keep))
        fits.append(FuseKernelModel(gbdt_params=XGB, use_spectral=True, spectral_params=QUICK_SPECTRAL).fit(X, y))
    beside, after = fits
    assert handed == [True, True] and beside.channels_[0]._held[0] is beside.Xs_raw
    assert beside.report() == after.report() and torch.equal(beside.K_ss_, after.K_ss_)
    assert np.array_equal(beside.predict(Xt), after.predict(Xt))



def test_the_first_rows_kept_blocks_are_their_fused_blocks():
    # Support and query rows among the first rows: each one's kept block is the block its
    # prediction builds. With a row that is neither (beyond the support cap) none are kept.
    X, y = _rows(120, seed=7)
    settings = dict(gbdt_params=XGB, use_spectral=True, spectral_params=QUICK_SPECTRAL)
    m = FuseKernelModel(**settings).fit(X, y, keep_first=60)
    query = np.isin(np.arange(60), m.qi.cpu().numpy())
    assert 0 < query.sum() < 60
    torch.testing.assert_close(m.first_blocks_, gen.fused_block(m, X[:60]), rtol=1e-6, atol=1e-7)
    assert "first_blocks_" not in vars(FuseKernelModel(**settings).fit(X, y))
    assert FuseKernelModel(support_cap=40, **settings).fit(X, y, keep_first=60).first_blocks_ is None

def test_temperature_search_bounds():
    rng = np.random.default_rng(0)
    scores = rng.normal(size=(40, 3))
    yidx = rng.integers(0, 3, 40)
    T = _fit_temperature(scores, yidx)
    assert 10 ** -1.5 / 1.5 <= T <= 150
    weak = np.eye(3)[yidx] * 0.02        # separable but faint: the fine search goes lower
    assert _fit_temperature(weak, yidx) == pytest.approx(10 ** -1.5 / 1.5)
    saturated = np.eye(3)[yidx] * 50.0   # every small T ties: the first wins
    assert _fit_temperature(saturated, yidx) == pytest.approx(10 ** -1.5)
