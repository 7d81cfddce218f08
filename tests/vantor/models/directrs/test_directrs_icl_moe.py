"""The in-context mixture of experts: attention, the four experts, their exact explanations and analyses."""

import numpy as np
import pytest
from scipy.linalg import cho_factor, cho_solve
from sklearn.neighbors import NearestNeighbors

from vantor import _native
from vantor.models.directrs.core import DirectRSCore
from vantor.models.directrs.icl_moe import _VARIANTS, ICLMoECore


def reference_ridge(Z_train, targets, indices, weights, penalty):
    """The per-row loop: Cholesky, and lstsq where the system is not positive definite."""
    n, d = indices.shape[0], Z_train.shape[1]
    thetas = np.empty((n, d + 1))
    for i in range(n):
        Zt = np.hstack([np.ones((indices.shape[1], 1)), Z_train[indices[i]]])
        A = Zt.T @ (weights[i][:, None] * Zt) + np.diag(penalty)
        b = Zt.T @ (weights[i] * targets[indices[i]])
        try:
            thetas[i] = cho_solve(cho_factor(A), b)
        except np.linalg.LinAlgError:
            thetas[i] = np.linalg.lstsq(A, b, rcond=None)[0]
    return thetas


def _system(rng, n_train=60, n=40, k=8, d=4):
    Z = rng.normal(size=(n_train, d))
    y = rng.normal(size=n_train)
    idx = np.stack([rng.choice(n_train, size=k, replace=False) for _ in range(n)]).astype(np.int64)
    w = rng.random((n, k))
    return Z, y, idx, w / w.sum(1, keepdims=True)


@pytest.mark.parametrize("case", ["random", "random, free intercept", "origin, lambda 0", "d=1, k=1"])
def test_native_ridge_agrees_with_the_reference(case):
    rng = np.random.default_rng(3)
    if case.startswith("random"):
        Z, y, idx, w = _system(rng)
        penalty = np.full(5, 0.7)
        if case.endswith("intercept"):
            penalty[0] = 0.0
    elif case == "origin, lambda 0":
        Z, y = np.zeros((10, 3)), np.full(10, 2.5)
        idx = np.tile(np.arange(5, dtype=np.int64), (3, 1))
        w = np.full((3, 5), 0.2)
        penalty = np.zeros(4)
    else:
        Z, y = np.array([[2.0]]), np.array([3.0])
        idx, w, penalty = np.zeros((1, 1), dtype=np.int64), np.ones((1, 1)), np.full(2, 1.0)
    got = _native.local_ridge(Z, y, idx, w, penalty)
    expected = reference_ridge(Z, y, idx, w, penalty)
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)
    if case == "origin, lambda 0":
        np.testing.assert_allclose(got, [[2.5, 0, 0, 0]] * 3, atol=1e-12)
    if case == "d=1, k=1":  # theta = y1 (1, z1) / (1 + lambda + z1^2)
        np.testing.assert_allclose(got, [[3.0 / 6.0, 6.0 / 6.0]])


def test_native_ridge_rejects_bad_input():
    rng = np.random.default_rng(0)
    Z, y, idx, w = _system(rng)
    with pytest.raises(ValueError, match="infs or NaNs"):
        _native.local_ridge(Z, np.where(np.arange(60) == idx[0, 0], np.nan, y), idx, w, np.ones(5))
    with pytest.raises(ValueError, match=r"penalty must have shape \(d \+ 1,\)"):
        _native.local_ridge(Z, y, idx, w, np.ones(4))
    with pytest.raises(ValueError, match="outside 0 .. 60 - 1"):
        _native.local_ridge(Z, y, idx + 60, w, np.ones(5))


@pytest.fixture(scope="module")
def train(data):
    X, y, _ = data
    return X[:240], y[:240]


@pytest.fixture(scope="module")
def core(ensembles, train):
    return DirectRSCore(ensembles["xgb_reg"][0], n_passes=1).fit(*train)


@pytest.fixture(scope="module")
def engines(core, train):
    return {v: ICLMoECore(core, variant=v, k=20).fit(*train) for v in _VARIANTS}


def test_construction_and_softmax(core):
    message = ("Unknown variant 'Hierarchical'. Choose from ('point_expert', 'local_linear', 'leaf_expert', "
               "'hierarchical').")
    with pytest.raises(ValueError) as info:
        ICLMoECore(core, variant="Hierarchical")
    assert str(info.value) == message
    engine = ICLMoECore(core)
    assert engine.S_prime is engine._Z_train is engine._kd_tree is engine._leaf_coeffs is None
    np.testing.assert_allclose(engine._softmax_weights(np.array([[0.0, 1.0], [10000.0, 10001.0]])),
                               [[0.731059, 0.268941]] * 2, atol=1e-6)
    engine.tau = 2.0
    np.testing.assert_allclose(engine._softmax_weights(np.array([[0.0, 1.0, 4.0]])),
                               [[0.574097, 0.348207, 0.077696]], atol=1e-6)


@pytest.mark.parametrize("variant, lines", [("point_expert", 2), ("leaf_expert", 3), ("hierarchical", 4)])
def test_verbose_fit(core, train, capsys, variant, lines):
    ICLMoECore(core, variant=variant, k=20).fit(*train, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == lines and out[0] == "  [ICL-MoE] KDTree built: N=240, d=5, k=20"
    assert out[-1] == f"  [ICL-MoE] variant={variant}, tau=1.0, lambda=1.0, top_m=5"


@pytest.mark.parametrize("variant", _VARIANTS)
def test_explanations_are_exact_for_every_variant(engines, data, variant):
    X = data[0]
    Xq = np.vstack([X[240:260], np.zeros((1, 5))])
    engine = engines[variant]
    e = engine.explain_local(Xq, feature_names=list("abcdefg"))
    assert list(e) == ["intercept", "contributions", "feature_names", "prediction"]
    assert e["feature_names"] == list("abcde")
    np.testing.assert_allclose(e["intercept"] + e["contributions"].sum(1), e["prediction"], atol=1e-10)
    np.testing.assert_allclose(e["prediction"], engine.predict(Xq), atol=1e-9)
    np.testing.assert_allclose(e["contributions"][-1], 0.0, atol=1e-12)


def test_leaf_expert_reproduces_the_directrs_model(core, ensembles, train, data):
    X = data[0]
    engine = ICLMoECore(core, variant="leaf_expert").fit(*train)
    np.testing.assert_allclose(engine.predict(X), core.predict(X), atol=1e-9)
    lgb_core = DirectRSCore(ensembles["lgb_reg"][0]).fit(*train)
    engine = ICLMoECore(lgb_core, variant="leaf_expert").fit(*train)
    np.testing.assert_allclose(engine.predict(X), lgb_core.predict(X), atol=1e-9)
    untouched = DirectRSCore(ensembles["xgb_reg"][0], n_passes=0).fit(*train)
    engine = ICLMoECore(untouched, variant="leaf_expert").fit(*train)
    assert engine._leaf_coeffs == {}
    np.testing.assert_allclose(engine.predict(X), untouched.predict(X), atol=1e-9)
    hier = ICLMoECore(untouched, variant="hierarchical", k=10).fit(*train)
    e = hier.explain_local(X[:30])
    np.testing.assert_allclose(e["prediction"], hier.predict(X[:30]), atol=1e-9)
    with pytest.raises(ValueError, match="^Tree 0 has no leaf coefficients.$"):
        hier.get_leaf_gating_analysis(X, tree_index=0)


def test_point_expert_with_one_neighbour_returns_the_nearest_target(core, train, data):
    X = data[0]
    engine = ICLMoECore(core, variant="point_expert", k=1).fit(*train)
    nearest = NearestNeighbors(n_neighbors=1).fit(train[0] @ core.S_prime.T)
    _, idx = nearest.kneighbors(X[240:] @ core.S_prime.T)
    np.testing.assert_allclose(engine.predict(X[240:]), train[1][idx[:, 0]])


def test_local_linear_keeps_a_shared_target(core, train, data):
    engine = ICLMoECore(core, variant="local_linear", k=15).fit(train[0], np.full(240, 3.25))
    np.testing.assert_allclose(engine.predict(data[0][240:]), 3.25, atol=1e-10)


def test_classification_stores_the_logits(ensembles, data):
    X, _, labels = data
    cls_core = DirectRSCore(ensembles["xgb_cls"][0]).fit(X, labels, classification=True)
    engine = ICLMoECore(cls_core, k=10).fit(X, np.zeros((300, 1)), classification=True)
    np.testing.assert_allclose(engine._y_train, cls_core.predict(X))


def test_analyses(engines, data):
    X = data[0][240:]
    hier = engines["hierarchical"]
    imp = hier.importance_global(X)
    assert imp["importance"].sum() == pytest.approx(1.0)
    rms = hier.importance_global(X, mode="contrib_rms")
    assert np.all(rms["importance_raw"] >= imp["importance_raw"] - 1e-15)
    with pytest.raises(ValueError) as info:
        hier.importance_global(X, mode="x")
    assert str(info.value) == "Unknown mode: 'x'. Use 'contrib_abs' or 'contrib_rms'."
    nb = hier.get_neighbor_analysis(X, sample_index=2)
    assert list(nb) == ["query_z", "neighbor_z", "neighbor_y", "neighbor_weights", "neighbor_indices",
                        "prediction", "feature_names"]
    assert nb["neighbor_weights"].sum() == pytest.approx(1.0) and np.all(np.diff(nb["neighbor_weights"]) <= 0)
    np.testing.assert_allclose(nb["neighbor_y"], hier._y_train[nb["neighbor_indices"]])
    assert nb["prediction"] == pytest.approx(hier.predict(X[2:3])[0])
    with pytest.raises(ValueError, match="sample_index must lie in 0 ... 59"):
        hier.get_neighbor_analysis(X, sample_index=-1)
    gate = hier.get_leaf_gating_analysis(X, sample_index=1, tree_index=3)
    assert gate["leaf_weights"].sum() == 1.0 and gate["leaf_weights"][gate["active_leaf"]] == 1.0
    assert gate["prediction"] == gate["leaf_predictions"][gate["active_leaf"]]
    with pytest.raises(ValueError, match="^Tree 999 has no leaf coefficients.$"):
        hier.get_leaf_gating_analysis(X, tree_index=999)
    with pytest.raises(ValueError, match="^Leaf gating analysis requires variant 'leaf_expert' or 'hierarchical'.$"):
        engines["point_expert"].get_leaf_gating_analysis(None)
