import numpy as np
import pytest
import pandas as pd
from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score

from vantor.models.fusekernel._impl.diagnostics import (
    EPS, DiagnosticsResult, SpectralEmbedder, _classification_metrics, _cross_to_landmarks,
    _infer_task, _metrics, _ordinal_proba, _primary, _regression_metrics, _row_normalise,
    spectral_diagnose)
from vantor.models.fusekernel._impl.model import FuseKernelModel

XGB = {"n_estimators": 10, "max_depth": 3, "learning_rate": 0.3, "random_state": 0}
REG_COLS = ["cluster", "train_n", "train_r2", "train_rmse", "train_mae", "test_n", "test_r2",
            "test_rmse", "test_mae"]


@pytest.fixture(scope="module")
def fitted(smooth_rows):
    (X, y), (Xt, yt) = smooth_rows(160, 0), smooth_rows(60, 1)
    return FuseKernelModel(gbdt_params=XGB).fit(X, y), X, y, Xt, yt


@pytest.mark.parametrize("y, task", [
    ((0, 1, 1, 0), "binary"), ((1, 2, 3), "multiclass"), ((4, 4, 4), "multiclass"),
    ((0.5, 1.5), "regression"), ((np.nan, np.nan), "regression"),
    (np.arange(100) % 21, "regression"), (np.arange(1000) % 30, "multiclass")])
def test_infer_task(y, task):
    assert _infer_task(np.asarray(y, dtype=float)) == task


def test_explicit_task_is_taken_unchanged_and_scored_as_multiclass():
    assert _infer_task([0.5, 1.5], "custom") == "custom"
    rec = _metrics([0, 1, 2], [0, 1, 2], "custom", np.array([0, 1, 2]))
    assert list(rec) == ["n", "accuracy", "macro_f1", "logloss"] and rec["accuracy"] == 1.0
    assert _primary("regression") == ("r2", True) and _primary("binary") == ("logloss", False)


def test_ordinal_probabilities_interpolate_by_label_value():
    assert np.allclose(_ordinal_proba([2.0], (0, 1, 5)), [[0, 0.75, 0.25]])
    assert np.allclose(_ordinal_proba([1.3, 1.0, -4.0, 9.0], (0, 1, 2)),
                       [[0, 0.7, 0.3], [0, 1, 0], [1, 0, 0], [0, 0, 1]])
    assert np.allclose(_ordinal_proba([3.0, -1.0], (7,)), [[1.0], [1.0]])


def test_regression_metrics_match_scikit_learn_and_undefined_ones_are_nan():
    rng = np.random.default_rng(0)
    y, p = rng.normal(size=30), rng.normal(size=30)
    rec = _regression_metrics(y, p)
    assert list(rec) == ["n", "r2", "rmse", "mae"] and rec["n"] == 30
    assert rec["r2"] == pytest.approx(r2_score(y, p))
    assert rec["rmse"] == pytest.approx(np.sqrt(mean_squared_error(y, p)))
    assert rec["mae"] == pytest.approx(mean_absolute_error(y, p))
    one = _regression_metrics([1.0], [2.0])
    assert np.isnan(one["r2"]) and one["rmse"] == 1.0 and one["mae"] == 1.0
    empty = _regression_metrics([], [])
    assert empty["n"] == 0 and all(np.isnan(empty[k]) for k in ("r2", "rmse", "mae"))


def test_classification_metrics_thresholds_and_undefined_auc():
    rec = _classification_metrics([1, 1, 0], [0.5, 1.7, -0.2], np.array([0, 1]), "binary")
    assert list(rec) == ["n", "accuracy", "f1", "auc", "brier", "logloss"]
    assert rec["accuracy"] == 1.0 and rec["brier"] == pytest.approx(0.25 / 3)
    single = _classification_metrics([1, 1], [0.9, 0.2], np.array([0, 1]), "binary")
    assert np.isnan(single["auc"]) and np.isfinite(single["brier"])
    assert np.isfinite(single["logloss"])
    multi = _classification_metrics([0, 1], [0.5, 1.5], np.array([0, 1, 2]), "multiclass")
    assert multi["accuracy"] == 1.0  # 0.5 -> 0 and 1.5 -> 1: ties go to the smaller label
    for task, keys in (("binary", 6), ("multiclass", 4)):
        empty = _classification_metrics([], [], np.array([0, 1]), task)
        assert len(empty) == keys and empty["n"] == 0
        assert all(np.isnan(v) for k, v in empty.items() if k != "n")


def test_degrees_are_exact_in_double_precision(fitted):
    # With every support row a landmark and the support as reference rows, W W+ s = s: the
    # landmark degrees are the row sums of the support kernel. Single precision misses this.
    m, *_ = fitted
    emb = SpectralEmbedder(m, 4, n_landmarks=None)
    emb.fit(m.Xs_raw)
    K = m.K_ss_.double().numpy()
    d_L = 1.0 / emb.dL_isq_ ** 2
    assert np.allclose(d_L, K.sum(axis=1), rtol=1e-6, atol=1e-6)
    assert emb.U_.dtype == np.float64 and emb.Wpinv_s_.dtype == np.float64
    assert list(emb.lidx_) == list(range(K.shape[0]))


def test_embedder_fit_equals_transform_and_handles_edges(fitted):
    m, X, *_ = fitted
    emb = SpectralEmbedder(m, 4, n_landmarks=50, seed=3)
    phi = emb.fit(X)
    assert phi.shape == (len(X), 3) and np.allclose(phi, emb.transform(X))
    assert np.allclose(np.linalg.norm(phi, axis=1), 1.0)
    assert len(emb.lidx_) == 50 and np.all(np.diff(emb.lidx_) > 0)
    again = SpectralEmbedder(m, 4, n_landmarks=50, seed=3)
    assert np.array_equal(again.fit(X), phi)
    assert emb.transform(np.zeros((0, 3))).shape == (0, 3)
    assert _cross_to_landmarks(m, np.zeros((0, 3)), [1, 2]).shape == (0, 2)
    many = SpectralEmbedder(m, 10_000, n_landmarks=20)
    assert many.fit(X[:30]).shape == (30, 19) and many.n_components_ == 20
    one = SpectralEmbedder(m, 1, n_landmarks=20)
    assert np.allclose(np.abs(one.fit(X[:30])), 1.0)
    assert np.array_equal(_row_normalise(np.array([[0.0, EPS / 10], [3.0, 4.0]])),
                          np.array([[0.0, EPS / 10], [0.6, 0.8]]))


def test_diagnose_regression_table_ranking_and_text(fitted):
    m, X, y, Xt, yt = fitted
    r = m.diagnose(X, y, Xt, yt, n_clusters=4)
    t = r.table
    assert isinstance(r, DiagnosticsResult) and r.task == "regression" and r.eigen_gap is None
    assert list(t.columns) == REG_COLS and len(t) == 5 and t["cluster"].iloc[-1] == "ALL"
    assert t["train_n"].dtype.kind == "i" and t["test_n"].dtype.kind == "i"
    assert t["train_n"].iloc[:4].sum() == len(X) and t["test_n"].iloc[-1] == len(Xt)
    assert r.labels_train.shape == (len(X),) and r.embedding_test.shape == (len(Xt), 4)
    assert t["train_r2"].iloc[-1] == pytest.approx(r2_score(y, m.predict(X)))
    worst = r.worst_clusters(2)
    vals = t["test_r2"].iloc[:4].astype(float)
    expect = sorted(range(4), key=lambda c: (not np.isnan(vals[c]),
                                             vals[c] if not np.isnan(vals[c]) else 0))[:2]
    assert list(worst.index) == expect and "ALL" not in worst["cluster"].tolist()
    assert len(r.worst_clusters(10)) == 4 and len(r.worst_clusters(0)) == 0
    lines = r.summary().split("\n")
    assert lines[0] == "[spectral diagnostics]  task=regression  clusters=4"
    ov = t.iloc[-1]
    assert lines[1] == (f"  overall: train r2={ov['train_r2']:.4f}, "
                        f"test r2={ov['test_r2']:.4f}")
    assert lines[2] == "  weakest test clusters (by r2):" and len(lines) == 6
    c = worst.iloc[0]
    gap = c["train_r2"] - c["test_r2"]
    assert lines[3] == (f"    cluster {int(c['cluster']):>2d}  n_tr={int(c['train_n']):>5d} "
                        f"n_te={int(c['test_n']):>5d}  train r2={c['train_r2']:.4f}  "
                        f"test r2={c['test_r2']:.4f}  (gap {gap:+.4f})")
    assert repr(r) == r.summary() + "\n\n" + t.to_string(index=False)


def test_diagnose_without_test_data_and_unfitted(fitted):
    m, X, y, Xt, _ = fitted
    r = m.diagnose(X, y, Xt, None, n_clusters=3, drop_first=False, n_landmarks=40)
    assert list(r.table.columns) == REG_COLS[:5] and r.labels_test is None
    assert r.embedding_test is None and r.embedding_train.shape == (len(X), 3)
    assert len(r.summary().split("\n")) == 2
    assert list(r.worst_clusters(1).index) == [int(np.nanargmin(r.table["train_r2"][:3]))]
    with pytest.raises(AssertionError, match="fit the model before diagnosing"):
        spectral_diagnose(FuseKernelModel(), X, y)


def test_empty_test_cluster_gives_nan_and_heads_the_ranking():
    t = DiagnosticsResult("regression", 2, pd.DataFrame({
        "cluster": [0, 1, "ALL"], "train_n": [5, 5, 10], "train_r2": [0.9, 0.5, 0.7],
        "test_n": [0, 4, 4], "test_r2": [np.nan, 0.2, 0.2]}), np.zeros(10, int))
    lines = t.summary().split("\n")
    assert list(t.worst_clusters(2)["cluster"]) == [0, 1]
    assert lines[3] == ("    cluster  0  n_tr=    5 n_te=    0  train r2=0.9000  "
                        "test r2=nan  (gap +nan)")
    assert lines[4].endswith("(gap +0.3000)")


@pytest.mark.parametrize("labels", [np.array(["lo", "hi"]), np.array([3, 7]),
                                    np.array(["a", "b", "c"])])
def test_classifier_with_any_labels_is_scored_by_class_position(labels, smooth_rows):
    X, y = smooth_rows(120, 5)
    k = len(labels)
    yl = labels[np.digitize(y, np.quantile(y, np.linspace(0, 1, k + 1)[1:-1]))]
    m = FuseKernelModel(gbdt_params=XGB, fit_method="nlml").fit(X, yl)
    r = m.diagnose(X[:80], yl[:80], X[80:], yl[80:], n_clusters=3)
    assert r.task == ("binary" if k == 2 else "multiclass")
    prim = "test_logloss"
    assert prim in r.table.columns and r.summary().split("\n")[2].endswith("(by logloss):")
    acc = float(np.mean(m.predict(X[80:]) == yl[80:]))
    assert r.table["test_accuracy"].iloc[-1] == pytest.approx(acc)
    # The figures are those of the probabilities (for two classes, of the second class).
    proba = m.predict_proba(X[80:])
    positions = np.searchsorted(m.classes_, yl[80:]).astype(float)
    if k == 2:
        rec = _metrics(positions, proba[:, 1], "binary", np.array([0.0, 1.0]))
        assert r.table["test_brier"].iloc[-1] == pytest.approx(rec["brier"])
        assert r.table["test_auc"].iloc[-1] == pytest.approx(rec["auc"])
    else:
        rec = _metrics(positions, proba, "multiclass", np.arange(k, dtype=float))
    assert r.table["test_logloss"].iloc[-1] == pytest.approx(rec["logloss"])
