"""The leaf-kernel charts on small hand-made analysis mappings."""

import numpy as np
import pandas as pd
import pytest

from vantor.models.kernel_xgb.visualize import (
    viz_evidence_diagnostics,
    viz_head_comparison_predictions,
    viz_head_diagnostics,
    viz_importance_global,
    viz_local_evidence,
    viz_neighbor_analysis,
    viz_weakness,
)


def _bars(tree):
    return [tuple(item["value"]) if isinstance(item, dict) else tuple(item) for item in tree["series"][0]["data"]]


def _title(tree):
    title = tree["title"]
    return (title[0] if isinstance(title, list) else title)["text"]


def _ledger(n_query=2, k=25):
    rng = np.random.RandomState(0)
    w = rng.dirichlet(np.ones(k), size=n_query)
    w[-1] = 0.0
    w[-1, :2] = [0.9, 0.1]
    keys = ("neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal")
    return {"topk_weights": w, "topk_K": rng.uniform(size=(n_query, k)), "topk_y": rng.normal(size=(n_query, k)),
            "topk_fhat": rng.normal(size=(n_query, k)), "topk_idx": rng.permutation(1000)[:n_query * k].reshape(
                n_query, k), **{key: rng.uniform(size=n_query) for key in keys}}


def test_local_evidence_keeps_20_heaviest_with_sized_points():
    ledger = _ledger()
    figures = viz_local_evidence(ledger, sample_index=-1)
    assert list(figures) == ["weight_bar", "neighbor_scatter", "neighbor_fhat_scatter"]
    bars = _bars(figures["weight_bar"])
    assert len(bars) == 20 and bars[0] == (f"n{ledger['topk_idx'][-1, 0]}", 0.9)
    sizes = [p["value"][2] for p in figures["neighbor_scatter"]["series"][0]["data"]][:3]
    assert sizes == [185, 25, 5]
    assert _title(figures["neighbor_fhat_scatter"]) == "Neighbor f_M(x_i) vs. kernel similarity"


def test_neighbor_analysis_title_and_few_neighbours():
    na = {"sample_index": 7, "neighbor_idx": np.array([4, 9, 2]), "neighbor_weights": np.array([0.2, 0.5, 0.3]),
          "neighbor_K": np.array([0.1, 0.4, 0.2]), "neighbor_y": np.array([1.0, 2.0, 3.0])}
    figures = viz_neighbor_analysis(na)
    assert list(figures) == ["weight_bar", "neighbor_scatter"]
    assert _title(figures["weight_bar"]) == "Top-20 neighbor weights for query #7"
    assert [b[0] for b in _bars(figures["weight_bar"])] == ["n9", "n2", "n4"]


@pytest.mark.parametrize("fn,mapping,want", [
    (viz_importance_global, {"feature_names": ["a", "b", "c"], "importance": [0.2, 0.5, 0.3]}, ["a", "c", "b"]),
    (viz_head_diagnostics, {"head_errors": {"exact_gbdt": 0.3, "gnw_label": 0.2, "gnw_leaf": np.inf, "krr": 0.25}},
     ["gnw_label", "krr", "exact_gbdt", "gnw_leaf"]),
])
def test_single_horizontal_charts_sort_ascending(fn, mapping, want):
    figures = fn(mapping)
    assert list(figures) == [None]
    assert [b[1] for b in _bars(figures[None])] == want


@pytest.mark.parametrize("with_names,want", [(False, ["x4", "x0"]), (True, ["4", "0"])])
def test_weakness_labels(with_names, want):
    js = pd.DataFrame({"feature_index": [4, 0], "js": [0.3, 0.1]})
    if with_names:
        js["feature"] = [4, 0]
    diag = {"cluster_table": pd.DataFrame({"cluster": [3, 0, 5], "W_g": [1.0, 0.5, 0.2]}), "js_table": js,
            "weak_cluster": 3}
    figures = viz_weakness(diag)
    assert [b[0] for b in _bars(figures["weakness"])] == ["c3", "c0", "c5"]
    assert [b[1] for b in _bars(figures["js_profile"])] == want
    assert _title(figures["js_profile"]) == "Jensen-Shannon profile of weak cluster c3"


def test_diagnostic_histograms_and_head_comparison():
    assert viz_evidence_diagnostics({k: np.zeros(0) for k in ("neff", "delta_y", "delta_q", "G_q", "delta_K",
                                                               "C_cal")}) == {}
    assert list(viz_evidence_diagnostics(_ledger())) == ["neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal"]
    y = np.arange(1000.0)
    figures = viz_head_comparison_predictions(y, {"krr": y * 2, "gnw_leaf": y + 1})
    assert list(figures) == ["krr", "gnw_leaf"] and _title(figures["krr"]) == "True vs. predicted (krr)"
    first = [tuple(p)[1] if not isinstance(p, dict) else p["value"][1] for p in figures["krr"]["series"][0]["data"]]
    second = [p[1] if not isinstance(p, dict) else p["value"][1] for p in figures["gnw_leaf"]["series"][0]["data"]]
    assert len(first) == 400 == len(set(first)) and first == second
    assert len(viz_head_comparison_predictions(y[:300], {"krr": y[:300]}, sample_size=0)["krr"]["series"][0]["data"]) == 300
