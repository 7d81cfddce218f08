"""The leaf-kernel engine on real XGBoost ensembles."""

import numpy as np
import pandas as pd
import pytest
import xgboost as xgb
from sklearn.kernel_ridge import KernelRidge

from vantor.models import VtXGBClassifier, VtXGBRegressor
from vantor.models.kernel_xgb.core import (
    LeafKernelCore,
    _build_sparse_leaf_indicator,
    _extract_leaf_scores,
    _feature_contrast,
    _logit,
    _topk_per_row,
)

UNKNOWN = ("Unknown head 'foo'; choose from ('exact_gbdt', 'gnw_label', 'gnw_leaf', 'krr', 'residual_gnw').")


@pytest.fixture(scope="module")
def engine(xgb_reg, reg_data):
    X, y, _, _ = reg_data
    return LeafKernelCore(xgb_reg, kernel_topk=40).fit(X, y)


@pytest.fixture(scope="module")
def val_engine(xgb_reg, reg_data):
    X, y, Xv, yv = reg_data
    return LeafKernelCore(xgb_reg, kernel_topk=40, n_clusters=3, nystrom_landmarks=40).fit(X, y, X_val=Xv, y_val=yv)


@pytest.mark.parametrize("kind", ["raw_reg", "wrapped_reg", "raw_cls", "wrapped_cls"])
def test_exact_head_reproduces_the_ensemble_margin(kind, reg_data, cls_data, xgb_reg, xgb_cls):
    X, y = (reg_data if kind.endswith("reg") else cls_data)[:2]
    settings = dict(n_estimators=15, max_depth=3, n_jobs=1, random_state=1)
    model = {"raw_reg": xgb_reg, "raw_cls": xgb_cls,
             "wrapped_reg": VtXGBRegressor(base_score=-3.0, **settings),
             "wrapped_cls": VtXGBClassifier(**settings)}[kind]
    if kind.startswith("wrapped"):
        model.fit(X, y)
    estimator = getattr(model, "estimator", model)
    core = LeafKernelCore(model, classification=kind.endswith("cls")).fit(X, y)
    want = estimator.predict(X[:50] + 0.1, output_margin=True)
    np.testing.assert_allclose(core.predict(X[:50] + 0.1), want, rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(core.predict(X), core._fhat_train)
    assert _extract_leaf_scores(estimator) == core._leaf_scores


def test_head_errors_and_verbose_line(xgb_reg, reg_data, capsys):
    X, y, _, _ = reg_data
    core = LeafKernelCore(xgb_reg)
    with pytest.raises(ValueError) as unfitted_head:
        core.predict(X, head="foo")
    assert str(unfitted_head.value) == UNKNOWN
    with pytest.raises(RuntimeError, match=r"^LeafKernelCore\.fit\(\) must be called first\.$"):
        core.predict(X)
    core.fit(X, y, verbose=True)
    assert capsys.readouterr().out == (
        f"  [LeafKernel] n_train=240, n_trees=20, leaf_cols={core._total_cols}, head_default=exact_gbdt\n")
    with pytest.raises(ValueError) as fitted_head:
        core.predict(X, head="foo")
    assert str(fitted_head.value) == UNKNOWN
    assert LeafKernelCore(xgb_reg, kernel_topk=200.9).kernel_topk == 200
    with pytest.raises(TypeError):
        LeafKernelCore(xgb_reg, random_state=None)


def test_krr_is_kernel_ridge_on_the_count_kernel(xgb_reg, reg_data):
    X, y, Xv, _ = reg_data
    core = LeafKernelCore(xgb_reg, ridge_lambda=0.7).fit(X, y)
    Z, Zq = core._Z_train.astype(float), _build_sparse_leaf_indicator(core._leaf_ids(Xv), core._leaf_to_col,
                                                                        core._total_cols).astype(float)
    peer = KernelRidge(alpha=0.7, kernel="precomputed").fit((Z @ Z.T).toarray(), y)
    np.testing.assert_allclose(core.predict(Xv, head="krr"), peer.predict((Zq @ Z.T).toarray()), atol=1e-8)
    huge = LeafKernelCore(xgb_reg, ridge_lambda=1e12).fit(X, y)
    assert np.abs(huge.predict(Xv, head="krr")).max() < 1e-6


def test_neighbour_heads_against_the_dense_kernel(engine, xgb_reg, reg_data):
    X, y, Xv, _ = reg_data
    counts, _ = engine._kernel_counts(Xv)
    idx, w, kvals = engine._normalized_weights(Xv, return_aux=True)
    ref_idx, ref_vals = _topk_per_row(counts / engine._n_trees, 40)
    np.testing.assert_array_equal(idx, ref_idx)
    np.testing.assert_allclose(kvals, ref_vals, rtol=0, atol=0)
    np.testing.assert_allclose(w.sum(axis=1), 1.0, atol=1e-9)
    everyone = LeafKernelCore(xgb_reg, kernel_topk=10 ** 6, kernel_rho=1.0).fit(X, y)
    K = counts / everyone._n_trees
    np.testing.assert_allclose(everyone.predict(Xv, head="gnw_label"), K @ y / (K.sum(axis=1) + 1e-12), atol=1e-10)
    np.testing.assert_allclose(everyone.predict(Xv, head="gnw_leaf"),
                               K @ everyone._fhat_train / (K.sum(axis=1) + 1e-12), atol=1e-10)
    np.testing.assert_allclose(np.diag(everyone._kernel_counts(X[:5])[0][:, :5]), everyone._n_trees)


@pytest.mark.parametrize("weights,k,want_idx", [
    ([[0.2, 0.9, 0.2, 0.5]], 2, [[1, 3]]),
    ([[0.2, 0.9, 0.2, 0.5]], 3, [[1, 3, 0]]),      # equal values at the cut: lower position first
    ([[0.2, 0.9, 0.2, 0.5]], 9, [[1, 3, 0, 2]]),
    ([[0.2, 0.9, 0.2, 0.5]], 0, np.zeros((1, 0), dtype=int)),
])
def test_topk_per_row(weights, k, want_idx):
    idx, vals = _topk_per_row(np.array(weights), k)
    np.testing.assert_array_equal(idx, want_idx)
    np.testing.assert_array_equal(vals, np.take_along_axis(np.array(weights), np.asarray(want_idx), axis=1))


def test_logit_and_indicator_columns():
    np.testing.assert_allclose(_logit(np.array([0.0, 0.5, 1.0])), [-13.815509, 0.0, 13.815509], atol=1e-5)
    assert _logit(1.0, eps=0.1) == pytest.approx(np.log(9))
    maps = [{3: 0, 4: 1, 5: 2, 6: 3}, {1: 4, 2: 5}]
    Z = _build_sparse_leaf_indicator(np.array([[6, 2], [3, 1]]), maps, 6)
    assert Z.dtype == np.float32
    np.testing.assert_array_equal(Z.toarray(), [[0, 0, 0, 1, 0, 1], [1, 0, 0, 0, 1, 0]])
    with pytest.raises(KeyError):
        _build_sparse_leaf_indicator(np.array([[7, 2]]), maps, 6)


def test_residual_head_without_validation_warns_and_returns_exact(engine, reg_data):
    Xv = reg_data[2]
    with pytest.warns(UserWarning, match=r"^residual_gnw requested but no residual correction was fit; "
                                          r"returning base prediction\. Pass X_val/y_val"):
        out = engine.predict(Xv, head="residual_gnw")
    np.testing.assert_array_equal(out, engine.predict(Xv))
    with pytest.raises(RuntimeError, match="^diagnose_weakness requires a validation fit "
                                           r"\(pass X_val, y_val to fit\)\.$"):
        engine.diagnose_weakness()
    with pytest.raises(RuntimeError, match="^Cluster routing requires a validation fit.$"):
        engine._assign_clusters(Xv)


def test_validation_fit_clusters_and_routes(val_engine, xgb_reg, reg_data):
    X, y, Xv, yv = reg_data
    labels = val_engine._cluster_labels
    assert set(labels) <= {0, 1, 2} and len(labels) == len(Xv)
    again = LeafKernelCore(xgb_reg, kernel_topk=40, n_clusters=3, nystrom_landmarks=40).fit(X, y, X_val=Xv, y_val=yv)
    np.testing.assert_array_equal(again._cluster_labels, labels)
    # Zero one cluster's strength: the rows routed there get exactly the exact head.
    again._cluster_gamma = np.array([0.0, 0.5, 0.5])
    routed = again._assign_clusters(Xv)
    out = again.predict(Xv, head="residual_gnw")
    base = again.predict(Xv)
    np.testing.assert_array_equal(out[routed == 0], base[routed == 0])
    r_hat = again._smooth(Xv, again._residuals_train)
    np.testing.assert_allclose(out[routed != 0], base[routed != 0] + 0.5 * r_hat[routed != 0])
    # A refit without validation rows forgets the earlier training rows' residuals.
    again.fit(X[:100], y[:100])
    assert again._global_gamma is None and again._cluster_gamma is None and again._residuals_train is None
    with pytest.warns(UserWarning):
        np.testing.assert_array_equal(again.predict(Xv, head="residual_gnw"), again.predict(Xv))


def _gate_engine(slope, classification=False):
    core = LeafKernelCore(None, n_clusters=2, shrink_tau=20.0, gate_mode="adaptive")
    core._cluster_labels = np.zeros(20, dtype=int)
    rng = np.random.RandomState(0)
    q = rng.normal(size=20)
    noise = rng.normal(scale=0.01, size=20)
    noise -= q * (noise @ q) / (q @ q)          # orthogonal to q: the slope is exact
    return core, slope * q + noise, q


@pytest.mark.parametrize("slope,want", [(1.4, 0.5), (0.6, 0.3), (-0.8, 0.0)])
def test_adaptive_gate(slope, want):
    core, e, q = _gate_engine(slope)
    gammas = core._adaptive_gates(e, q, None, None)
    np.testing.assert_allclose(gammas, [want, 0.0], atol=1e-9)


def test_defensive_gate_switches_off_a_harmed_cluster():
    core = LeafKernelCore(None, n_clusters=3)
    core._global_gamma = 0.8
    core._cluster_labels = np.array([0] * 10 + [1] * 10 + [2])
    rng = np.random.RandomState(1)
    q = rng.normal(size=21)
    e = np.concatenate([q[:10], -q[10:20], [5.0]])      # cluster 1: the correction points the wrong way
    np.testing.assert_allclose(core._defensive_gates(e, q, None, None), [0.8, 0.0, 0.8])
    core._global_gamma = 0.0
    np.testing.assert_array_equal(core._defensive_gates(e, q, None, None), 0.0)


def test_feature_contrast_examples():
    assert _feature_contrast(np.zeros(5), np.ones(8), 2)["js"] == pytest.approx(np.log(2), abs=1e-9)
    assert _feature_contrast(np.zeros(5), np.ones(8), 1)["js"] == pytest.approx(0.0, abs=1e-12)
    row = _feature_contrast(np.array([1.0, 3.0]), np.zeros(6), 10)
    assert (row["mean_in"], row["mean_out"]) == (2.0, 0.0)
    assert row["cohen_d"] == pytest.approx(2.8284, abs=1e-4)


def test_ledger_and_neighbour_table_agree(val_engine, reg_data):
    Xv = reg_data[2][:12]
    ledger = val_engine.explain_local(Xv)
    assert list(ledger) == ["predictions", "topk_idx", "topk_weights", "topk_y", "topk_fhat", "topk_K", "neff",
                            "delta_y", "delta_q", "G_q", "delta_K", "C_cal", "feature_names", "X"]
    assert ledger["feature_names"] == ["x0", "x1", "x2", "x3"]
    w, fhat = ledger["topk_weights"], ledger["topk_fhat"]
    q_bar = (w * fhat).sum(axis=1)
    np.testing.assert_allclose(ledger["G_q"], np.abs(ledger["predictions"] - q_bar))
    for s in (3, -1):
        na = val_engine.get_neighbor_analysis(Xv, sample_index=s)
        np.testing.assert_array_equal(na["neighbor_idx"], ledger["topk_idx"][s])
        assert na["prediction"] == pytest.approx(ledger["predictions"][s])
        assert na["neff"] == pytest.approx(ledger["neff"][s])
    imp = val_engine.importance_global(Xv, feature_names=("a", "b", "c", "d"))
    assert imp["feature_names"] == ["a", "b", "c", "d"]
    assert imp["importance"].min() >= 0 and imp["importance"].sum() == pytest.approx(1.0)
    assert np.argmax(imp["importance"]) in (0, 1)      # y depends on x0 and x1 only


def test_nomination_and_weakness(engine, val_engine, reg_data):
    _, _, Xv, yv = reg_data
    plain = engine.nominate_head(Xv, yv)
    assert list(plain["head_errors"]) == ["exact_gbdt", "gnw_label", "gnw_leaf", "krr"]
    diag = val_engine.nominate_head(Xv, yv)
    assert list(diag) == ["head_errors", "recommended_head", "B_R", "V_R", "df_lambda", "C_m"]
    assert list(diag["head_errors"])[-1] == "residual_gnw"
    assert diag["recommended_head"] == min(diag["head_errors"], key=diag["head_errors"].get)
    assert 0 < diag["df_lambda"] < val_engine._total_cols and 0 < diag["C_m"] <= 1
    weak = val_engine.diagnose_weakness(top_features=2, n_bins=4)
    table = weak["cluster_table"]
    assert list(table.columns) == ["cluster", "n_g", "L_g", "bias_g", "W_g"]
    assert table["W_g"].is_monotonic_decreasing and weak["weak_cluster"] == table["cluster"][0]
    assert table["n_g"].sum() == weak["n_total"] == len(Xv)
    assert len(weak["js_table"]) == 2 and weak["cluster_labels"] is val_engine._cluster_labels


def test_failing_head_is_scored_infinite(xgb_reg, reg_data, monkeypatch):
    X, y, Xv, yv = reg_data
    core = LeafKernelCore(xgb_reg).fit(X, y)
    monkeypatch.setattr(core, "_predict_krr", lambda X: 1 / 0)
    errors = core.nominate_head(Xv, yv)["head_errors"]
    assert errors["krr"] == np.inf and np.isfinite(errors["gnw_leaf"])


def test_booster_fitted_on_a_frame(reg_data):
    X, y, _, _ = reg_data
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = xgb.XGBRegressor(n_estimators=5, max_depth=2, n_jobs=1).fit(frame, y)
    core = LeafKernelCore(model).fit(X, y)
    np.testing.assert_allclose(core.predict(X), model.predict(frame, output_margin=True), rtol=1e-5, atol=1e-5)
    assert core.predict(X, head="krr").shape == (len(X),)


def test_leaf_ids_off_the_leaves_add_nothing(engine):
    ids = engine._leaf_idx_train[:2].copy()
    want = engine._sum_leaf_scores(ids)
    ids[0, 0], ids[1, 3] = 10 ** 6, -4          # outside every tree's node range
    got = engine._sum_leaf_scores(ids)
    assert got[0] == pytest.approx(want[0] - engine._leaf_scores[0][engine._leaf_idx_train[0, 0]])
    assert got[1] == pytest.approx(want[1] - engine._leaf_scores[3][engine._leaf_idx_train[1, 3]])


@pytest.mark.parametrize("case", ["missing values", "feature names", "classifier", "missing zero", "infinity",
                                  "beyond float32"])
def test_rows_routed_in_the_core_reach_the_leaves_of_apply(case, reg_data, cls_data):
    # The compiled walk stands for XGBoost's `apply` where it matched it on the training rows;
    # rows with XGBoost's own readings (a `missing` other than NaN, infinities) go to `apply`.
    X, y = (cls_data if case == "classifier" else reg_data)[:2]
    X = np.array(X, dtype=float)
    rng = np.random.default_rng(5)
    X[rng.random(X.shape) < 0.1] = np.nan
    settings = dict(n_estimators=12, max_depth=4, n_jobs=1, random_state=0)
    if case == "missing zero":
        settings["missing"] = 0.0
    model = (xgb.XGBClassifier if case == "classifier" else xgb.XGBRegressor)(**settings)
    fitted_on = pd.DataFrame(X, columns=[f"c{j}" for j in range(X.shape[1])]) if case == "feature names" else X
    model.fit(fitted_on, y)
    core = LeafKernelCore(model, classification=case == "classifier").fit(X, y)
    assert core._routing is not None
    queries = np.vstack([X[:40] + 0.05, np.float32(X[40:60]).astype(float)])  # near and at the float32 splits
    if case == "missing zero":
        queries[::3, 0] = 0.0
    if case in ("infinity", "beyond float32"):  # refused by XGBoost, as before (1e39 reads as inf in float32)
        queries[::4, 1] = np.inf if case == "infinity" else 1e39
        with pytest.raises(xgb.core.XGBoostError):
            core.predict(queries)
        return
    want = np.asarray(model.apply(core._engine_input(queries)), dtype=np.int64)
    np.testing.assert_array_equal(core._leaf_ids(queries), want)
    margin = model.predict(core._engine_input(queries), output_margin=True)
    np.testing.assert_allclose(core.predict(queries), margin, rtol=1e-5, atol=1e-5)


def test_rows_meeting_the_splits_exactly_take_xgboosts_side(reg_data):
    X, y = reg_data[:2]
    model = xgb.XGBRegressor(n_estimators=5, max_depth=3, n_jobs=1, random_state=0).fit(X, y)
    core = LeafKernelCore(model).fit(X, y)
    nodes = core._routing
    splits = nodes[3][nodes[0] >= 0]  # thresholds of the splits: the float32 below each split
    rows = np.tile(np.asarray(X[:1], dtype=float), (len(splits) * 2, 1))
    for k, threshold in enumerate(splits):
        split = np.nextafter(np.float32(threshold), np.float32(np.inf))
        feature = nodes[2][nodes[0] >= 0][k]
        rows[2 * k, feature], rows[2 * k + 1, feature] = split, threshold
    np.testing.assert_array_equal(core._leaf_ids(rows), np.asarray(model.apply(rows), dtype=np.int64))
