"""Charts of the leaf-kernel analyses: each function returns figure name -> chart option tree."""

import numpy as np

from lumeplot import barplot, histplot, scatterplot

_DIAGNOSTICS = (
    ("neff", "N_eff"),
    ("delta_y", "Delta_y (label variance)"),
    ("delta_q", "Delta_q (teacher variance)"),
    ("G_q", "G_q (teacher fidelity gap)"),
    ("delta_K", "Delta_K (kernel radius)"),
    ("C_cal", "C_cal (local calibration)"),
)


def _finish(fig, title, xname, yname, precision=4):
    fig.set_title(text=title)
    fig.set_xaxis(axis_name=xname)
    fig.set_yaxis(axis_name=yname)
    if precision is not None:
        fig.set_tooltip(precision=precision)
    return fig.render()


def _top_neighbours(weights):
    """Positions of the at most 20 heaviest neighbours, heaviest first."""
    weights = np.asarray(weights, dtype=float)
    return np.argsort(-weights, kind="stable")[:min(20, weights.size)]


def _labels(positions):
    return [f"n{int(p)}" for p in positions]


def _sizes(weights):
    return [int(w * 200 + 5) for w in weights]


def _neighbour_figures(idx, weights, kvals, y, bar_title, y_name):
    sel = _top_neighbours(weights)
    weights, kvals, y = (np.asarray(v, dtype=float)[sel] for v in (weights, kvals, y))
    bar = barplot(x=_labels(np.asarray(idx)[sel]), y=weights.tolist())
    scatter = scatterplot(x=kvals.tolist(), y=y.tolist(), symbol_size=_sizes(weights))
    return sel, {
        "weight_bar": _finish(bar, bar_title, "Training index", "w_i(x)"),
        "neighbor_scatter": _finish(scatter, "Neighbor labels vs. kernel similarity", "K(x, x_i)", y_name),
    }


def viz_local_evidence(ledger, sample_index=0):
    """Weights, labels and fitted values of one query's strongest neighbours."""
    s = int(sample_index)
    weights = np.asarray(ledger["topk_weights"])[s]
    kvals = np.asarray(ledger["topk_K"])[s]
    sel, figures = _neighbour_figures(np.asarray(ledger["topk_idx"])[s], weights, kvals,
                                      np.asarray(ledger["topk_y"])[s], "Top-20 neighbor weights w_i(x)",
                                      "y_i (label)")
    fhat = np.asarray(ledger["topk_fhat"], dtype=float)[s][sel]
    scatter = scatterplot(x=np.asarray(kvals, dtype=float)[sel].tolist(), y=fhat.tolist(),
                          symbol_size=_sizes(np.asarray(weights, dtype=float)[sel]))
    figures["neighbor_fhat_scatter"] = _finish(scatter, "Neighbor f_M(x_i) vs. kernel similarity", "K(x, x_i)",
                                               "f_M(x_i)")
    return figures


def viz_evidence_diagnostics(ledger):
    """A 30-bin histogram of each of the six evidence diagnostics over the query rows."""
    figures = {}
    for key, caption in _DIAGNOSTICS:
        values = np.asarray(ledger[key], dtype=float).ravel()
        if values.size == 0:
            continue
        figures[key] = _finish(histplot(x=values.tolist(), bins=30, stat="count"), caption, caption, "Count",
                               precision=None)
    return figures


def viz_importance_global(imp):
    """Horizontal bars of the kernel importance, the most important feature last."""
    names = np.asarray(imp["feature_names"])
    values = np.asarray(imp["importance"], dtype=float)
    order = np.argsort(values, kind="stable")
    fig = barplot(x=names[order].tolist(), y=values[order].tolist(), orient="horizontal")
    return {None: _finish(fig, "Kernel-weighted feature importance", "Importance (normalized)", "Feature")}


def viz_neighbor_analysis(na):
    """Weights and labels of one query's strongest neighbours."""
    return _neighbour_figures(na["neighbor_idx"], na["neighbor_weights"], na["neighbor_K"], na["neighbor_y"],
                              f"Top-20 neighbor weights for query #{int(na['sample_index'])}", "y_i")[1]


def viz_head_diagnostics(diag):
    """Horizontal bars of every head's validation error, the smallest first."""
    names = list(diag["head_errors"].keys())
    values = np.asarray(list(diag["head_errors"].values()), dtype=float)
    order = np.argsort(values, kind="stable")
    fig = barplot(x=[names[i] for i in order], y=values[order].tolist(), orient="horizontal")
    return {None: _finish(fig, "Validation error per head (lower is better)", "Validation error", "Head")}


def viz_weakness(diag):
    """The weakness score of every validation cluster and the feature profile of the weakest."""
    clusters = diag["cluster_table"]
    bar = barplot(x=[f"c{int(c)}" for c in clusters["cluster"]], y=np.asarray(clusters["W_g"], dtype=float).tolist())
    js_table = diag["js_table"]
    if "feature" in js_table.columns:
        labels = [str(v) for v in js_table["feature"]]
    else:
        labels = [f"x{int(j)}" for j in js_table["feature_index"]]
    profile = barplot(x=labels, y=np.asarray(js_table["js"], dtype=float).tolist(), orient="horizontal")
    return {
        "weakness": _finish(bar, "Per-cluster weakness score W_g", "Cluster", "W_g"),
        "js_profile": _finish(profile, f"Jensen-Shannon profile of weak cluster c{int(diag['weak_cluster'])}",
                              "JS divergence", "Feature"),
    }


def viz_head_comparison_predictions(y_true, predictions_by_head, sample_size=400):
    """True against predicted values, one scatter chart per head, on one seeded row sample."""
    rng = np.random.RandomState(0)
    y_true = np.asarray(y_true)
    n = len(y_true)
    if sample_size and n > sample_size:
        idx = rng.choice(n, size=int(sample_size), replace=False)
    else:
        idx = np.arange(n)
    yt = y_true[idx]
    figures = {}
    for head, predictions in predictions_by_head.items():
        p = np.asarray(predictions)[idx]
        fig = scatterplot(x=p.tolist(), y=yt.tolist())
        figures[head] = _finish(fig, f"True vs. predicted ({head})", "Predicted", "True")
    return figures
