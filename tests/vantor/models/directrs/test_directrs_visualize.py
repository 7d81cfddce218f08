"""Chart option trees of the DirectRS analyses."""

import numpy as np
import pytest

from vantor.models.directrs import visualize as dviz


def _categories(tree):
    return next(axis["data"] for axis in tree["yAxis"] + tree["xAxis"] if axis.get("type") == "category")


def _values(series):
    return [item["value"][0] if isinstance(item, dict) else item[0] for item in series["data"]]


def test_local_explanation_orders_by_magnitude_and_names_the_row():
    local = {"contributions": np.array([[9.0, 9.0, 9.0], [0.1, -0.5, 0.3]]), "feature_names": ["a", "b", "c"],
             "prediction": np.array([0.0, 1.23456])}
    tree = dviz.viz_local_explanation(local, sample_index=-1)
    assert _categories(tree) == ["b", "c", "a"]
    signed = np.sum([_values(s) for s in tree["series"]], axis=0)
    np.testing.assert_allclose(signed, [-0.5, 0.3, 0.1])
    assert tree["title"]["text"] == "Local Explanation (sample -1, pred=1.235)"


def test_importance_ascending_and_off_diagonal_pairs():
    imp = {"importance": np.array([0.2, 0.5, 0.3]), "feature_names": ["x", "y", "z"], "mode": "slope"}
    tree = dviz.viz_importance_global(imp)
    assert _categories(tree) == ["x", "z", "y"] and tree["title"]["text"] == "Feature Importance (mode=slope)"
    assert dviz.viz_off_diagonal([]) is None
    pair = dviz.viz_off_diagonal([("a", "b", -0.4)])
    assert _categories(pair) == ["a × b"] and _values(pair["series"][0]) == [-0.4]
    with pytest.raises(ValueError):
        dviz.viz_off_diagonal([("a", "b")])


@pytest.mark.parametrize("shares, title", [
    ({}, "Main vs Excess Importance"),
    ({"eta2_main": None}, "Main vs Excess Importance"),
    ({"eta2_main": 0.8234, "eta2_int": 0.1, "rho": -0.0512},
     "Main vs Excess Importance (η²_main=82.3%, η²_int=10.0%, ρ=-0.05)"),
])
def test_main_interaction_floors_excess_and_titles_the_shares(shares, title):
    mi = {"main": np.array([0.1, 0.4]), "excess": np.array([-0.2, -0.1]), "feature_names": ["p", "q"], **shares}
    tree = dviz.viz_main_interaction(mi)
    assert tree["title"]["text"] == title
    main, excess = tree["series"]
    assert (main["name"], excess["name"]) == ("Main effect", "Excess (routing)")
    assert _values(main) == [0.4, 0.1] and _values(excess) == [0.0, 0.0]
    assert _categories(tree) == ["q", "p"]


@pytest.mark.parametrize("d, n_pc", [(4, 4), (15, 10)])
def test_stretch_charts_cap_the_loading_columns(d, n_pc):
    rng = np.random.default_rng(0)
    analysis = {"feature_names": [f"v{i}" for i in range(d)], "eigvals": np.sort(rng.random(d))[::-1],
                "diag": rng.random(d), "loadings": rng.random((d, d)), "G": rng.random((d, d))}
    options = dviz.viz_stretch_analysis(analysis)
    assert list(options) == ["eigenvalue_spectrum", "feature_activity", "feature_loadings", "g_matrix"]
    assert _categories(options["eigenvalue_spectrum"]) == [f"PC{k}" for k in range(1, d + 1)]
    loadings = options["feature_loadings"]
    axes = [axis["data"] for axis in loadings["xAxis"] + loadings["yAxis"]]
    assert [f"PC{k}" for k in range(1, n_pc + 1)] in axes and analysis["feature_names"] in axes
    order = np.argsort(analysis["diag"])[::-1]
    assert _categories(options["feature_activity"]) == [f"v{i}" for i in order]


def test_traces_draw_two_lines_over_the_orders():
    A = np.array([[0.0, 1.0], [1.0, 0.0]])
    options = dviz.viz_geometric_traces({"feature_names": ["a", "b"], "T": [0.0, 2.0, 0.0], "E": [2.0, 2.0, 2.0],
                                         "A": A, "W_cumulative": A})
    assert list(options) == ["spectrum", "adjacency", "cumulative_coupling"]
    trace, energy = options["spectrum"]["series"]
    assert (trace["name"], energy["name"]) == ("T_k (trace)", "E_k (Frobenius)")
    assert [p[0] for p in trace["data"]] == [1.0, 2.0, 3.0] and [p[1] for p in energy["data"]] == [2.0, 2.0, 2.0]
    assert options["adjacency"]["title"]["text"] == "Interaction Adjacency A = |log(S')| - diag"
