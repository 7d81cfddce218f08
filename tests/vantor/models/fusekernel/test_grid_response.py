"""Grid responses of the fused model against its own prediction of the full grid rows."""

import json

import numpy as np
import pytest
import torch
from kernel_paths import result_without

from vantor import _native
from vantor.models.fusekernel._impl import general
from vantor.models.fusekernel._impl import FuseConfig, FuseKernelModel, SpectralInterpreter
from vantor.models.fusekernel._impl.grid_response import GridInterpreter, GridResponse
from vantor.models.fusekernel.api import _FusedEffectAdapter

pytestmark = pytest.mark.compiled_kernels

XGB = {"n_estimators": 12, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
QUICK = dict(epochs=2, patience=1, m_nlml=64, d_phi=16, H=2, K=4)


def _rows(n=160, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 4))
    X[:, 3] = np.round(X[:, 3])  # a column of few values: grid points fall on data values
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.3 * X[:, 0] * X[:, 2]
    return X, y


def _fit(task="regression", **kw):
    X, y = _rows()
    if task == "classification":
        y = (y > np.median(y)).astype(int)
    settings = dict(task=task, gbdt_params=XGB, use_spectral=True, use_rbf=False,
                    spectral_params=dict(QUICK))
    settings.update(kw)
    return FuseKernelModel(FuseConfig(**settings)).fit(X, y), X


def _thresholds(model, col):
    booster = model.channels_[0].tree.impl.backend.model.get_booster()
    trees = json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"]["trees"]
    return np.unique([np.float32(c) for t in trees for c, f, left in
                      zip(t["split_conditions"], t["split_indices"], t["left_children"])
                      if left >= 0 and f == col]).astype(np.float64)


def _full_rows(model, X_ref, cols, grids):
    """The model's own responses (G, R) of every grid row, the path the shortcut replaces."""
    out = []
    for Z in _grid_rows(X_ref, cols, grids):
        out.append(model.predict_proba(Z)[:, 1] if model.is_clf_ else model.predict(Z))
    return np.asarray(out, dtype=np.float64)


def _grid_rows(X_ref, cols, grids):
    mesh = np.meshgrid(*grids, indexing="ij")
    for cell in zip(*(m.reshape(-1) for m in mesh)):
        Z = X_ref.copy()
        Z[:, cols] = cell
        yield Z


def _block64(ch, A, B):
    """A channel's block in float64 (the model keeps float32 blocks)."""
    if isinstance(ch, general._TreeChannel):
        impl = ch.tree.impl
        return torch.as_tensor((impl.transform(A) @ impl.transform(B).T).toarray() / impl.T)
    if isinstance(ch, general._RBFChannel):
        a, b = (torch.as_tensor(ch.xs.transform(Z), dtype=torch.float64) for Z in (A, B))
        return torch.exp(-torch.exp(ch.log_beta.double()) * ((a[:, None] - b[None]) ** 2).sum(-1))
    smix = ch.sk.m.smix_
    with torch.no_grad():
        T, w, K = smix.T(), smix.w(), 0.0
        for h, (a, b) in enumerate(zip(ch.sk._emb(A), ch.sk._emb(B))):
            D = ((a[:, None] - b[None]) ** 2).sum(-1)
            K = K + w[h] * torch.exp(-(D if smix.kernel == "gauss" else D.sqrt()) / T[h])
        return K


def _scores64(model, X_ref, cols, grids):
    out = []
    for Z in _grid_rows(X_ref, cols, grids):
        K = sum(float(w) * _block64(ch, Z, model.Xs_raw) for ch, w in zip(model.channels_, model.gen_w_))
        out.append((K @ model._coef64).numpy())
    return np.asarray(out)


CASES = {
    "tree and spectral": {},
    "two forests, rbf, spectral": dict(use_rbf=True, tree_depths=(2, 3)),
    "gaussian spectral": dict(spectral_params=dict(QUICK, kernel="gauss")),
    "lightgbm forest (channel's own block)": dict(backend="lightgbm",
                                                 gbdt_params={"n_estimators": 8, "num_leaves": 6,
                                                              "verbose": -1}),
    "classifier": dict(task="classification"),
}


@pytest.fixture(scope="module", params=list(CASES), ids=list(CASES))
def fitted(request):
    return _fit(**CASES[request.param])


def test_grid_scores_equal_the_full_rows(fitted):
    model, X = fitted
    X_ref = X[:40]
    fast = GridResponse.of(model, X_ref)
    assert fast is not None
    # Values out of range, repeated and, where the forest splits on the column, its own
    # thresholds (a value equal to a threshold goes right).
    g0 = np.sort(np.concatenate([np.random.default_rng(3).uniform(-2.5, 2.5, 5), [0.3, 0.3]]))
    if model.cfg.backend == "xgboost":
        g0 = np.sort(np.concatenate([g0, _thresholds(model, 0)[:4]]))
    g3 = np.array([-1.0, 0.0, 1.0, 2.0])
    # A distance through a square root loses most at a grid row next to a support row.
    scale = float(model._coef64.abs().sum())
    for cols, grids in (([0], [g0]), ([3], [g3]), ([0, 3], [g0, g3]), ([3, 1], [g3, g0[:3]])):
        np.testing.assert_allclose(fast.scores(cols, grids), _scores64(model, X_ref, cols, grids),
                                   rtol=0, atol=1e-9 * scale)


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_responses_in_the_callers_grid_order(task):
    model, X = _fit(task=task)
    X_ref = X[:30]
    fast = GridResponse.of(model, X_ref)
    g0, g3 = np.array([0.7, -1.2, 0.7, 1.9]), np.array([1.0, -1.0, 0.0])
    for cols, grids in (([0], [g0]), ([3, 0], [g3, g0])):
        # The full rows' float32 blocks lose up to ~1e-4 against the float64 sums (checked above).
        np.testing.assert_allclose(fast.response(cols, grids), _full_rows(model, X_ref, cols, grids),
                                   rtol=0, atol=1e-3)


def test_models_without_the_shortcut_take_the_full_rows():
    model, X = _fit(residual_nw=True)
    if model.gamma_ != 0.0:
        assert GridResponse.of(model, X[:10]) is None
    classic, _ = _fit(use_spectral=False, use_rbf=True)
    assert GridResponse.of(classic, X[:10]) is None
    spectral, _ = _fit()
    X_nan = X[:10].copy()
    X_nan[0, 1] = np.nan
    assert GridResponse.of(spectral, X_nan) is None
    with pytest.raises(ValueError, match="grid values must be finite"):
        GridResponse.of(spectral, X[:10]).response([0], [np.array([0.0, np.inf])])


def test_interpreter_effects_match_the_plain_interpreter():
    model, X = _fit()
    X_ref = X[:50]
    plain = SpectralInterpreter(_FusedEffectAdapter(model))
    grid = GridInterpreter(_FusedEffectAdapter(model), X_ref, model)
    for a, b in zip(plain.main_effect(1, X_ref, n_grid=9), grid.main_effect(1, X_ref, n_grid=9)):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-6)
    for a, b in zip(plain.interaction_effect(0, 2, X_ref, n_grid=6),
                    grid.interaction_effect(0, 2, X_ref, n_grid=6)):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-6)
    # Other reference rows are answered by the full rows.
    other = X[50:70]
    for a, b in zip(plain.main_effect(1, other, n_grid=5), grid.main_effect(1, other, n_grid=5)):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-12)


def test_native_forest_sums_refuse_bad_input():
    one = np.zeros(1, np.int64)
    leaf = -np.ones(1, np.int64)
    args = dict(left=leaf, right=leaf, feature=one, threshold=np.zeros(1, np.float32),
                tree_offsets=np.array([0, 1], np.int64), values=np.ones((1, 1)),
                rows=np.zeros((2, 2), np.float32), col_a=0, grid_a=np.array([0.0, 1.0], np.float32),
                col_b=-1, grid_b=np.zeros(0, np.float32))
    np.testing.assert_array_equal(_native.fk_grid_forest_sums(**args), np.ones((2, 2, 1, 1)))
    for change, message in ((dict(grid_a=np.array([1.0, 0.0], np.float32)), "ascending"),
                            (dict(col_b=0), "distinct columns"),
                            (dict(tree_offsets=np.array([0, 2], np.int64)), "node count"),
                            (dict(left=np.array([5], np.int64)), "out of range")):
        with pytest.raises(ValueError, match=message):
            _native.fk_grid_forest_sums(**{**args, **change})


def _kernel_sums_args(seed=5):
    rng = np.random.default_rng(seed)
    # 39 support rows: vectors of eight, one of four and a tail of three; 11 grid cells: a group
    # of eight summed together and three left over.
    H, G, R, m = 3, 11, 5, 39
    # Distances from 0 to beyond the exponential's underflow, and rounding below zero.
    P = rng.uniform(0, 30.0, (H, R, m)) ** 2
    P[0, 0, :5] = [0.0, 1e-18, 710.0 ** 2, 745.0 ** 2, 800.0 ** 2]
    ru = rng.uniform(0, 2.0, (H, G, R))
    su = rng.uniform(0, 2.0, (H, G, m))
    su[0, :, 0] = ru[0, :, 0] + 1e-15  # a squared distance of about -1e-15
    # Identity columns read every kernel value itself, beside two sums (an odd count of classes).
    w, coef = rng.dirichlet(np.ones(H)), np.hstack([np.eye(m), rng.normal(size=(m, 2))])
    return P, ru, su, w, coef


@pytest.mark.parametrize("squared", [False, True])
def test_native_kernel_sums_match_numpy(squared):
    P, ru, su, w, coef = _kernel_sums_args()
    d2 = np.maximum(P[:, None] + ru[..., None] - su[:, :, None], 0.0)
    k = np.einsum("h,hgrs->grs", w, np.exp(-(d2 if squared else np.sqrt(d2))))
    want = k @ coef
    for vector in (True, False):
        got = _native.fk_grid_kernel_scores(P, ru, su, w, coef, squared, vector=vector)
        # The kernel values to a few units in the last place; their sums as far as cancellation lets.
        np.testing.assert_allclose(got[..., :-2], want[..., :-2], rtol=1e-14, atol=1e-300)
        np.testing.assert_allclose(got[..., -2:], want[..., -2:], rtol=1e-13, atol=1e-15)


@pytest.mark.skipif(not _native.cpu_features()["avx512f"], reason="the processor has no AVX-512")
def test_native_kernel_sums_equal_without_avx512(tmp_path):
    # Eight support rows a vector with AVX-512, four with AVX2 alone: the same sums to the bit.
    args = _kernel_sums_args(7)
    statements = ("result = np.stack([_native.fk_grid_kernel_scores(*args, squared, n_threads=2) "
                  "for squared in (False, True)])")
    here = np.stack([_native.fk_grid_kernel_scores(*args, squared, n_threads=2) for squared in (False, True)])
    assert np.array_equal(here, result_without("avx512f", statements, args, tmp_path))
