"""The DirectRS engine: operators, backfitting, exact explanations and global analyses."""

import warnings

import numpy as np
import pytest
import scipy.linalg

from vantor.models.directrs.core import DirectRSCore


def _one_leaf_tree(fake_lgbm):
    """Engine on a fake ensemble whose leaves are replaced by the coupling example."""
    dump = {"max_feature_idx": 2, "tree_info": [{"tree_structure": {"leaf_index": 0, "leaf_value": 0.0}}]}
    return DirectRSCore(fake_lgbm(dump))


@pytest.mark.parametrize("construction, expected", [
    ("A", np.diag([3.0, 0.0, 3.0]) / 4),
    ("M", np.diag([1.0, 0.0, 2.0]) / 4),
    ("B", np.array([[1.0, 0, 1], [0, 0, 0], [1, 0, 1]]) / 4),
    ("C", 9.0 * np.array([[1.0, 0, 1], [0, 0, 0], [1, 0, 1]]) / 4),
])
def test_leaf_matrices_of_each_construction(fake_lgbm, construction, expected):
    core = _one_leaf_tree(fake_lgbm)
    path = [{"feature": f, "gain": g, "cover": 1.0} for f, g in ((0, 3.0), (2, 1.0), (2, 2.0))]
    # Covers 1 and 3, values 4 and 0: the tree's cover-weighted mean value is 1.
    core._trees = [{"leaves": {0: {"path": path, "value": 4.0, "cover": 1.0, "seq_idx": 0},
                               1: {"path": [], "value": 0.0, "cover": 3.0, "seq_idx": 1}}}]
    core.construction = construction
    core._compute_operators_and_stretch()
    np.testing.assert_allclose(core.G, expected)
    np.testing.assert_allclose(core.S_prime @ core.S_prime, expected, atol=1e-12)


@pytest.mark.parametrize("name", ["xgb_reg", "cb_reg"])
@pytest.mark.parametrize("construction", ["A", "B", "C", "M"])
def test_stretch_is_the_symmetric_root_of_the_floored_operator(ensembles, name, construction):
    core = DirectRSCore(ensembles[name][0], construction=construction)
    core._compute_operators_and_stretch()
    eigvals, eigvecs = np.linalg.eigh(core.G)
    floored = (eigvecs * np.maximum(eigvals, 0)) @ eigvecs.T
    np.testing.assert_allclose(core.S_prime, core.S_prime.T, atol=1e-12)
    np.testing.assert_allclose(core.S_prime @ core.S_prime, floored, atol=1e-10)
    assert np.all(core.G_eigvals >= 0) and np.all(np.diff(core.G_eigvals) >= 0)
    # Feature 4 is constant: no tree splits on it, so it couples with nothing.
    assert np.all(core.G[4] == 0) and np.all(core.G[:, 4] == 0)


def test_unknown_construction_fails_at_fit_and_keeps_the_operators(ensembles, data):
    X, y, _ = data
    core = DirectRSCore(ensembles["xgb_reg"][0], construction="Z")
    with pytest.raises(ValueError, match="^Unknown construction: Z$"):
        core.fit(X, y)
    assert core.G is None and core.S_prime is None and core.tree_ridges == []


@pytest.fixture(scope="module")
def fitted(ensembles, data):
    """Engines fitted on each ensemble (classifiers on the log-odds), keyed by ensemble name."""
    X, y, labels = data
    cores = {}
    for name, (model, task, _) in ensembles.items():
        target = labels if task == "cls" else (np.exp(y / 2) if name == "xgb_poisson" else y)
        cores[name] = DirectRSCore(model, n_passes=2).fit(X, target, classification=task == "cls")
    return cores


@pytest.mark.parametrize("name", ["xgb_reg", "xgb_cls", "xgb_poisson", "lgb_reg", "lgb_cls", "cb_reg", "cb_cls"])
def test_explanations_are_exact_and_no_pass_keeps_the_margin(fitted, ensembles, data, name):
    X = data[0]
    core = fitted[name]
    e = core.explain_local(X)
    assert list(e) == ["intercept", "contributions", "feature_names", "prediction"]
    np.testing.assert_allclose(e["intercept"] + e["contributions"].sum(1), e["prediction"], atol=1e-10)
    np.testing.assert_allclose(e["prediction"], core.predict(X), atol=1e-9)
    # The constant feature has zero slope in every leaf.
    np.testing.assert_allclose(e["contributions"][:, 4], 0.0, atol=1e-9)
    model, task, raw_output = ensembles[name]
    unfitted = DirectRSCore(model, n_passes=0).fit(X, data[2] if task == "cls" else data[1],
                                                   classification=task == "cls")
    assert unfitted.tree_ridges == [None] * unfitted.n_trees
    np.testing.assert_allclose(unfitted.predict(X), raw_output(model, X), atol=1e-5)
    empty = unfitted.explain_local(X)
    assert np.all(empty["contributions"] == 0)
    np.testing.assert_allclose(empty["intercept"], raw_output(model, X), atol=1e-5)
    assert np.all(unfitted.importance_global()["importance"] == 0)


def test_backfit_reaches_the_running_total_and_refits_from_scratch(ensembles, data):
    X, y, _ = data
    core = DirectRSCore(ensembles["lgb_reg"][0], n_passes=2)
    first = core.fit(X, y).predict(X)
    heads = [r.coef_.copy() for r in core.tree_ridges]
    second = core.fit(X, y).predict(X)
    np.testing.assert_allclose(first, second)
    for a, r in zip(heads, core.tree_ridges):
        np.testing.assert_allclose(a, r.coef_)
    assert np.mean((second - y) ** 2) < np.mean((ensembles["lgb_reg"][0].predict(X) - y) ** 2)
    skip = DirectRSCore(ensembles["lgb_reg"][0], n_passes=0).fit(X, y, skip_leaf_init=True)
    assert skip.bias == pytest.approx(np.mean(y))


def test_first_trees_only(ensembles, data):
    X, y, _ = data
    model = ensembles["xgb_reg"][0]
    core = DirectRSCore(model, n_trees_used=5)
    assert (core.n_trees, core.n_trees_total) == (5, 15)
    assert DirectRSCore(model, n_trees_used=0).n_trees == DirectRSCore(model, n_trees_used=99).n_trees == 15
    core.fit(X, y)
    assert len(core.tree_ridges) == 5 and core._extract_regions(X).shape == (300, 5)
    assert len(core._compute_leaf_slopes_original_space()) == 5
    leaves = DirectRSCore(model, n_passes=0, n_trees_used=5).fit(X, y)
    R = leaves._extract_regions(X)
    expected = leaves.bias + sum(leaves._leaf_values[t][R[:, t]] for t in range(5))
    np.testing.assert_allclose(leaves.predict(X), expected)


def test_importance_modes(fitted, data):
    X = data[0]
    core = fitted["xgb_reg"]
    slope = core.importance_global()
    assert list(slope) == ["importance", "importance_raw", "feature_names", "mode"]
    assert slope["importance"].sum() == pytest.approx(1.0) and slope["feature_names"] == ["f0", "f1", "f2", "f3", "f4"]
    np.testing.assert_allclose(slope["importance_raw"] / slope["importance_raw"].sum(), slope["importance"])
    c = core.explain_local(X)["contributions"]
    rms = core.importance_global(X, feature_names=list("abcdefg"), mode="contrib_rms")
    np.testing.assert_allclose(rms["importance_raw"], np.sqrt((c ** 2).mean(0)))
    assert rms["feature_names"] == list("abcde")
    with pytest.raises(ValueError, match=r"^X is required for mode='contrib_abs'$"):
        core.importance_global(mode="contrib_abs")
    message = "Unknown mode: 'abs'. Use 'slope', 'slope2', 'contrib_abs', or 'contrib_rms'."
    with pytest.raises(ValueError) as info:
        core.importance_global(X, mode="abs")
    assert str(info.value) == message


def test_main_interaction_decomposition(fitted, data):
    X = data[0]
    core = fitted["cb_reg"]
    mi = core.importance_main_interaction(X, n_bins=10)
    assert len(mi) == 14 and list(mi)[-1] == "feature_names"
    np.testing.assert_allclose(mi["main_effects"].mean(0), 0.0, atol=1e-10)
    assert mi["var_f"] == pytest.approx(mi["E_g2"] + mi["interaction"] + 2 * mi["E_gr"])
    assert mi["eta2_main"] + mi["eta2_int"] == pytest.approx(1.0)
    c = core.explain_local(X)["contributions"]
    # The constant column has one edge: no main effect, excess is its mean squared contribution.
    assert mi["main"][4] == 0.0 and mi["excess"][4] == pytest.approx((c[:, 4] ** 2).mean())
    single = core.importance_main_interaction(X, n_bins=1)
    # One bin: its mean is the overall mean, so every main effect vanishes (to rounding).
    np.testing.assert_allclose(single["main_effects"], 0.0, atol=1e-12)
    assert abs(single["E_g2"]) < 1e-24 and single["eta2_int"] == pytest.approx(1.0)


def test_bins_put_edge_values_in_the_upper_bin(fitted):
    core = fitted["lgb_reg"]
    X = np.zeros((8, 5))
    X[:, 0] = [0, 0, 0, 0, 1, 1, 2, 3]
    mi = core.importance_main_interaction(X, n_bins=4)
    f = core.predict(X)
    # Quantile edges 0, 0, 0.5, 1.25, 3 merge to 0, 0.5, 1.25, 3: bins {0}, {1}, {2, 3}.
    groups = [[0, 1, 2, 3], [4, 5], [6, 7]]
    expected = np.zeros(8)
    for rows in groups:
        expected[rows] = f[rows].mean() - f.mean()
    np.testing.assert_allclose(mi["main_effects"][:, 0], expected)


@pytest.mark.parametrize("name, construction", [("xgb_reg", "C"), ("lgb_cls", "B"), ("cb_reg", "A")])
def test_traces_are_finite_on_a_singular_stretch(fitted, ensembles, name, construction):
    core = DirectRSCore(ensembles[name][0], construction=construction)
    traces = core.geometric_interaction_traces(feature_names=None, K=3, gamma=0.5)
    assert list(traces) == ["G_log", "A", "W", "T", "E", "W_cumulative", "feature_names"]
    for key in ("G_log", "A", "W_cumulative"):
        assert np.all(np.isfinite(traces[key]))
    assert np.all(np.isfinite(traces["T"])) and np.all(np.isfinite(traces["E"]))
    assert np.all(traces["A"][4] == 0) and np.all(np.diag(traces["A"]) == 0)
    A = traces["A"]
    np.testing.assert_allclose(traces["W_cumulative"], A + 0.5 * A @ A + 0.25 * A @ A @ A)
    assert traces["E"][1] == pytest.approx(((A @ A) ** 2).sum())
    if construction == "A":  # CatBoost splits carry no gain: S' is zero, and so is its logarithm.
        assert np.all(traces["G_log"] == 0)


def test_log_matches_the_principal_logarithm_on_a_definite_stretch(fitted):
    core = DirectRSCore(fitted["xgb_reg"].base_model)
    rng = np.random.default_rng(1)
    M = rng.normal(size=(5, 5))
    core.S_prime = M @ M.T + np.eye(5)
    traces = core.geometric_interaction_traces(K=1)
    np.testing.assert_allclose(traces["G_log"], np.real(scipy.linalg.logm(core.S_prime)), atol=1e-10)
    assert traces["T"] == [0.0] and np.allclose(traces["W_cumulative"], traces["A"])
    empty = core.geometric_interaction_traces(K=0)
    assert empty["W"] == [] and np.all(empty["W_cumulative"] == 0)


def test_stretch_analysis_and_couplings(fitted):
    core = fitted["xgb_reg"]
    stretch = core.get_global_stretch_analysis(feature_names=list("abcde"))
    assert list(stretch) == ["eigvals", "eigvecs", "loadings", "diag", "E", "feature_names", "G"]
    assert np.all(np.diff(stretch["eigvals"]) <= 1e-15)
    np.testing.assert_allclose(stretch["E"].T @ stretch["E"], core.S_prime, atol=1e-10)
    np.testing.assert_allclose(stretch["loadings"], stretch["eigvecs"] * stretch["eigvals"])
    np.testing.assert_allclose(stretch["diag"], np.diag(core.S_prime))
    engine = DirectRSCore(core.base_model)
    engine.n_features = 4
    engine.G = np.array([[0, 0.2, -0.3, 0.2], [0.2, 0, 0.1, 0], [-0.3, 0.1, 0, -0.2], [0.2, 0, -0.2, 0]])
    pairs = engine.get_off_diagonal_analysis(top_k=4)
    assert pairs == [("f0", "f2", -0.3), ("f0", "f1", 0.2), ("f0", "f3", 0.2), ("f2", "f3", -0.2)]
    assert engine.get_off_diagonal_analysis(top_k=0) == [] and len(engine.get_off_diagonal_analysis(top_k=50)) == 6


def test_deprecated_importance_warns_every_call(fitted):
    core = fitted["lgb_reg"]
    for _ in range(2):
        with pytest.warns(DeprecationWarning, match="operates in S'x space"):
            importance = core.get_feature_importance(feature_names=["a", "b"])
    assert list(importance) == ["a", "b"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert sum(core.get_feature_importance().values()) == pytest.approx(1.0)


def test_verbose_lines(ensembles, data, capsys):
    X, y, labels = data
    DirectRSCore(ensembles["lgb_reg"][0]).fit(X, y)
    assert capsys.readouterr().out == ""
    DirectRSCore(ensembles["lgb_reg"][0], n_passes=2).fit(X, y, X_val=X[:50], y_val=y[:50], verbose=True)
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert lines[0] == "  [DirectRS] construction=C, trees=15, alpha=100.0"
    assert lines[1].startswith("  S' eigenvalues (C): [") and lines[1].count(", ") == 4
    assert lines[2].startswith("  [DirectRS] Initial train R²: ")
    assert lines[3].startswith("    Pass 1/2: train R² = ") and ", val R² = " in lines[3]
    assert lines[4].startswith("    Pass 2/2: ") and len(lines) == 5
    assert "30/30" in err
    DirectRSCore(ensembles["lgb_cls"][0]).fit(X, labels, X_val=X[:50], verbose=True, classification=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].endswith(", logistic=True")
    assert lines[2].startswith("  [DirectRS] Initial train LogLoss=") and ", AUC=" in lines[2]
    assert lines[3].startswith("    Pass 1/1: train LogLoss=") and "val" not in lines[3]
