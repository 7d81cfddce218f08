import builtins
import json

import numpy as np
import pandas as pd
import pytest
import torch

from vantor.models.fusekernel._impl.explain import (
    FuseExplainer, FuseExplanation, _interpret, _rank_compare)
from vantor.models.fusekernel._impl.backends import ParsedForest
from vantor.models.fusekernel._impl.model import FuseKernelModel

XGB = {"n_estimators": 10, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
NEIGHBOUR_COLS = ["support_i", "y_i", "w_i", "infl_s_i", "tree_sim", "rbf_sim", "d2_rbf"]
FEATURE_COLS = ["feature", "R_j", "A_j_std", "B_j", "tree_use_T_j"]


@pytest.fixture(scope="module")
def fitted(smooth_rows):
    X, y = smooth_rows(200, 0)
    return FuseKernelModel(gbdt_params=XGB, residual_nw=True).fit(X, y), X, y


def test_explanation_matches_the_prediction(fitted):
    m, X, y = fitted
    x0 = X[3]
    e = m.explain(x0, with_shap=False)
    assert isinstance(e, FuseExplanation) and e.task == "regression"
    assert list(e.neighbors.columns) == NEIGHBOUR_COLS and len(e.neighbors) == 10
    assert list(e.feature_table.columns) == FEATURE_COLS
    assert e.pred == pytest.approx(float(m.predict(x0[None])[0]), rel=1e-6, abs=1e-5)
    assert e.pred == pytest.approx(e.pred_base + e.pred_corr)
    assert list(e.diagnostics) == ["n_eff", "entropy", "w_max", "delta_y", "delta_x",
                                   "tree_mass", "rbf_mass"]
    d = e.diagnostics
    assert d["tree_mass"] + d["rbf_mass"] == pytest.approx(1.0, abs=1e-6)
    assert e.comparison == {"m": 3, "rho_geom": None, "rho_contrast": None,
                            "rho_hetero": None, "overlap_geom": None}
    w = e.neighbors["w_i"].to_numpy()
    assert np.all(np.diff(np.abs(w)) <= 1e-4) and e.local_class_proba is None
    assert e.neighbors["tree_sim"].add(e.neighbors["rbf_sim"]).gt(0).all()
    batch = m.explain(X[:1], with_shap=False)
    assert isinstance(batch, list) and len(batch) == 1
    assert batch[0].pred == pytest.approx(float(m.predict(X[:1])[0]), rel=1e-6, abs=1e-5)
    assert repr(e) == e.summary(6)
    lines = e.summary().split("\n")
    assert lines[0] == "[fuseKernel explanation]  task=regression"
    assert lines[5] == "  top neighbours (local empirical measure):"
    assert lines[6].startswith("    ") and "support_i" in lines[6]
    assert all(not ln.startswith("  SHAP vs") for ln in lines)


def test_influence_and_split_usage(fitted):
    m, X, y = fitted
    ex = FuseExplainer(m, seed=1)
    assert ex.X_background.shape == (100, 3) and ex.feature_names == ["x0", "x1", "x2"]
    assert np.array_equal(ex.X_background, FuseExplainer(m, seed=1).X_background)
    C, R, a = ex._parts(m.Xs_raw[:4])
    assert np.allclose(C[np.arange(4), np.arange(4)], 1.0) and np.allclose(
        R[np.arange(4), np.arange(4)], 1.0, atol=1e-5)
    assert a == pytest.approx(float(torch.sigmoid(m.rho_)))
    S = ex._influence(a * C + (1 - a) * R)
    assert S.shape == (len(m.si), 4)
    u = ex._tree_feature_usage(X[0])
    assert u.sum() == pytest.approx(1.0) and np.all(u >= 0)


def _usage_of_reached_leaves(model, rows):
    """Per row, each feature's share of the splits on the paths to the leaves XGBoost reaches."""
    booster = model.backend.model.get_booster()
    paths = []
    for dump in booster.get_dump(dump_format="json"):
        found, stack = {}, [(json.loads(dump), [])]
        while stack:
            node, path = stack.pop()
            if "leaf" in node:
                found[node["nodeid"]] = path
                continue
            stack.extend((child, path + [int(node["split"][1:])]) for child in node["children"])
        paths.append(found)
    out = np.zeros((len(rows), rows.shape[1]))
    for i, leaves in enumerate(model.backend.apply(rows)):
        for t, leaf in enumerate(leaves):
            np.add.at(out[i], paths[t][int(leaf)], 1.0)
    return out / out.sum(axis=1, keepdims=True)


def test_tree_usage_follows_the_leaves_xgboost_reaches(fitted):
    m, X, _ = fitted
    ex = FuseExplainer(m)
    # Doubles just below a split value round up to it as float32 and so go right in XGBoost.
    near = np.repeat(X[:1], len(ex.forest.split_feat), axis=0)
    for j, (f, thr) in enumerate(zip(ex.forest.split_feat, ex.forest.split_thr)):
        near[j, f] = np.float32(thr) - np.spacing(np.float32(thr)) / 4
    rows = np.vstack([X, near])
    got = np.array([ex._tree_feature_usage(row) for row in rows])
    np.testing.assert_allclose(got, _usage_of_reached_leaves(m, rows), rtol=0, atol=1e-12)


def test_tree_usage_routes_ties_and_nan_to_the_right(fitted):
    m, *_ = fitted
    ex = FuseExplainer(m)
    # One tree: split 0 on x0 at 1.0; the left leaf 0 splits again on x1 at 0.0 (split 1).
    ex.forest = ParsedForest(split_feat=[0, 1], split_thr=[1.0, 0.0],
                             L_rows=[0, 1, 0], L_cols=[0, 0, 1], R_rows=[1, 2],
                             R_cols=[1, 0], T=1, Ltot=3)
    assert np.allclose(ex._tree_feature_usage([1.0, 5.0, 0.0]), [1.0, 0.0, 0.0])
    assert np.allclose(ex._tree_feature_usage([np.nan, 5.0, 0.0]), [1.0, 0.0, 0.0])
    assert np.allclose(ex._tree_feature_usage([0.0, -1.0, 0.0]), [0.5, 0.5, 0.0])
    ex.forest = None
    assert np.array_equal(ex._tree_feature_usage([0.0, 0.0, 0.0]), np.zeros(3))


def test_shap_runs_for_real(fitted):
    pytest.importorskip("shap", reason="SHAP is not installed (the 'explain' extra)")
    m, X, y = fitted
    e = m.explain(X[:2], with_shap=True, shap_nsamples=40)
    ex = FuseExplainer(m)
    assert list(e[0].feature_table.columns) == FEATURE_COLS + ["shap", "abs_shap"]
    assert e[0].shap_base is not None and e[0].shap_base == e[1].shap_base
    assert e[0].comparison["rho_geom"] is not None
    assert "SHAP vs mechanism" in e[0].summary() and "    -> SHAP" in e[0].summary()
    vals, base = ex._shap(X[:1], 40)
    assert not hasattr(ex, "_shap_error") and vals.shape == (1, 3)


@pytest.mark.parametrize("channels", [{}, {"use_rbf": False}, {"use_xgb": False}],
                         ids=["tree+rbf", "tree", "rbf"])
def test_shap_predicts_the_explained_row_from_its_blocks_as_predict_does(smooth_rows, channels):
    X, y = smooth_rows(200, 0)
    m = FuseKernelModel(gbdt_params=XGB, residual_nw=True, **channels).fit(X, y)
    ex = FuseExplainer(m)
    row = X[5:6].copy()
    C, R, _ = ex._parts(row)
    predict = ex._row_predictor(row, C, R)
    # The explained row, from the blocks given (they are read, not written); other rows, and
    # every row of a batch, through the model's own predict.
    held = [None if B is None else B.copy() for B in (C, R)]
    assert predict(row).tobytes() == m.predict(row).tobytes()
    assert all(B is None or np.array_equal(B, H) for B, H in zip((C, R), held))
    stale = [None if B is None else np.zeros_like(B) for B in (C, R)]
    assert ex._row_predictor(row, *stale)(X[6:7]).tobytes() == m.predict(X[6:7]).tobytes()
    assert ex._row_predictor(row, *stale)(X[5:7]).tobytes() == m.predict(X[5:7]).tobytes()
    assert ex._row_predictor(X[5:7], C, R) == m.predict
    if not channels:
        # A prediction that did not come from the row's blocks would not move with them.
        assert ex._row_predictor(row, *stale)(row).tobytes() != m.predict(row).tobytes()
    shap = pytest.importorskip("shap", reason="SHAP is not installed (the 'explain' extra)")
    e = m.explain(row[0], with_shap=True, shap_nsamples=40)
    bg = shap.sample(ex.X_background, 100, random_state=0)
    peer = shap.KernelExplainer(m.predict, bg, silent=True)
    vals = np.asarray(peer.shap_values(row, nsamples=40, silent=True)).reshape(-1)
    assert e.feature_table["shap"].tolist() == np.round(vals, 4).tolist()
    assert e.shap_base == float(np.asarray(peer.expected_value).reshape(-1)[0])


def test_a_shap_that_cannot_be_imported_is_recorded(fitted):
    m, X, y = fitted
    ex = FuseExplainer(m)
    real_import = builtins.__import__

    def no_shap(name, *args, **kw):
        if name == "shap":
            raise ImportError("No module named 'shap'")
        return real_import(name, *args, **kw)

    builtins.__import__ = no_shap
    try:
        hidden = ex.explain(X[0], with_shap=True)
    finally:
        builtins.__import__ = real_import
    assert "ImportError" in ex._shap_error and hidden.shap_base is None
    assert list(hidden.feature_table.columns) == FEATURE_COLS


def test_interpret_reading_and_rank_compare():
    base = {"m": 3, "overlap_geom": 1.0}
    assert _interpret({**base, "rho_geom": 0.30, "rho_contrast": 0.30, "rho_hetero": 0.10}) == \
        "SHAP mainly tracks neighbourhood formation (rho=+0.30)"
    weak = "SHAP weakly aligned with local mechanisms -> likely background/nonlocal effect"
    assert _interpret({**base, "rho_geom": 0.25, "rho_contrast": 0.29, "rho_hetero": 0.1}) == weak
    assert _interpret({"rho_geom": None, "rho_contrast": None, "rho_hetero": None}) == weak
    assert _interpret({"rho_geom": 0.1, "rho_contrast": 0.62, "rho_hetero": 0.2}) == \
        "SHAP mainly tracks signed outcome contrast (rho=+0.62)"
    c = _rank_compare(np.zeros(4), np.array([1.0, 2, 3, 4]), np.arange(4.0), np.arange(4.0), 4)
    assert c["rho_geom"] == 0.0 and c["m"] == 3 and 0.0 <= c["overlap_geom"] <= 1.0
    assert _rank_compare(np.arange(4.0), np.arange(4.0), np.arange(4.0), -np.arange(4.0),
                         4)["rho_hetero"] == pytest.approx(-1.0)


def test_class_masses_in_the_summary():
    ft = pd.DataFrame({"feature": ["x0"], "R_j": [0.1], "A_j_std": [0.0], "B_j": [0.0],
                       "tree_use_T_j": [1.0]})
    nb = pd.DataFrame({c: [0.0] for c in NEIGHBOUR_COLS})
    diag = dict.fromkeys(["n_eff", "entropy", "w_max", "delta_y", "delta_x", "tree_mass",
                          "rbf_mass"], 0.5)
    e = FuseExplanation(np.zeros(1), 1.0, 1.0, 0.0, 1.0, "binary", diag, nb, ft,
                        {"m": 1, "rho_geom": None}, local_class_proba={0: 0.81, 1: 0.19})
    lines = e.summary().split("\n")
    assert lines[5] == "  local class prob  P(0)=0.81  P(1)=0.19"


def test_refusals(fitted):
    m, X, y = fitted
    with pytest.raises(AssertionError, match="fit the model first"):
        FuseExplainer(FuseKernelModel())
    gen = FuseKernelModel(gbdt_params=XGB, tree_depths=(2,), fit_method="gcv").fit(X, y)
    for build in (lambda: gen.explain(X[0]), lambda: FuseExplainer(gen)):
        with pytest.raises(NotImplementedError, match="local explanations over its fused"):
            build()
