"""Chart option trees of the DirectRS analyses; the functions only read their input."""

import numpy as np

import lumeplot as mc


def _finish(fig, title=None, xname=None, yname=None, legend=False, precision=None):
    if title is not None:
        fig.set_title(text=title)
    if xname is not None:
        fig.set_xaxis(axis_name=xname)
    if yname is not None:
        fig.set_yaxis(axis_name=yname)
    if legend:
        fig.set_legend(show=True)
    if precision is not None:
        fig.set_tooltip(precision=precision)
    return fig.render()


def _descending(values):
    return np.argsort(values)[::-1]


def _components(n):
    return [f"PC{k}" for k in range(1, n + 1)]


def _matrix(data, names, title):
    fig = mc.heatmap(data=data, row_names=names, col_names=names, show_label=False)
    return _finish(fig, title=title, precision=6)


def viz_stretch_analysis(analysis):
    """Eigenvalue spectrum, per-feature stretch, loadings and coupling matrix of S'."""
    options = {}
    names = analysis["feature_names"]
    eigvals = analysis["eigvals"]
    d = len(eigvals)
    fig = mc.barplot(x=np.array(_components(d)), y=np.asarray(eigvals))
    options["eigenvalue_spectrum"] = _finish(fig, "S' Eigenvalue Spectrum", "Component", "Eigenvalue", precision=4)
    diag = np.asarray(analysis["diag"])
    order = _descending(diag)
    fig = mc.barplot(x=np.array([names[i] for i in order]), y=diag[order], orient="horizontal")
    options["feature_activity"] = _finish(
        fig, "Per-Feature Stretch S'_jj", "S'_jj (feature geometric activity)", "Feature", precision=4
    )
    loadings = np.asarray(analysis["loadings"])
    n_pc = min(10, loadings.shape[1])
    fig = mc.heatmap(data=loadings[:, :n_pc], row_names=names, col_names=_components(n_pc), show_label=False)
    options["feature_loadings"] = _finish(fig, "Feature Loadings (Eigenvectors × Eigenvalues)", precision=6)
    options["g_matrix"] = _matrix(analysis["G"], names, "G Matrix (Feature Coupling)")
    return options


def _local_chart(local_result, sample_index, title):
    contributions = np.asarray(local_result["contributions"])[sample_index]
    names = local_result["feature_names"]
    pred = local_result["prediction"][sample_index]
    order = _descending(np.abs(contributions))
    fig = mc.barstemplot(x=np.array([names[i] for i in order]), y=contributions[order])
    return _finish(fig, f"{title} (sample {sample_index}, pred={pred:.3f})", precision=4)


def _importance_chart(imp_result, title):
    importance = np.asarray(imp_result["importance"])
    names = imp_result["feature_names"]
    order = np.argsort(importance)
    fig = mc.barplot(x=np.array([names[i] for i in order]), y=importance[order], orient="horizontal")
    return _finish(fig, f"{title} (mode={imp_result['mode']})", "Importance", "Feature", precision=4)


def viz_local_explanation(local_result, sample_index=0):
    """Signed contributions of one row, largest magnitude first."""
    return _local_chart(local_result, sample_index, "Local Explanation")


def viz_importance_global(imp_result):
    """Horizontal importance bars, least important first."""
    return _importance_chart(imp_result, "Feature Importance")


def viz_main_interaction(mi_result):
    """Main effect and excess (floored at 0) per feature, ordered by main effect."""
    main = np.asarray(mi_result["main"])
    excess = np.asarray(mi_result["excess"])
    names = mi_result["feature_names"]
    eta2_main = mi_result.get("eta2_main")
    eta2_int = mi_result.get("eta2_int")
    rho = mi_result.get("rho")
    order = _descending(main)
    sorted_names = [names[i] for i in order]
    d = len(names)
    fig = mc.barplot(
        x=np.array(sorted_names + sorted_names),
        y=np.concatenate([main[order], np.maximum(excess, 0.0)[order]]),
        label=np.array(["Main effect"] * d + ["Excess (routing)"] * d),
        multiple="dodge",
        orient="horizontal",
    )
    title = "Main vs Excess Importance"
    if eta2_main is not None:
        title += f" (η²_main={eta2_main * 100:.1f}%, η²_int={eta2_int * 100:.1f}%, ρ={rho:.2f})"
    return _finish(fig, title, "Importance ((1/n)Σ f²)", "Feature", legend=True, precision=4)


def viz_geometric_traces(trace_result):
    """Trace and energy per coupling order, the adjacency and the cumulative coupling map."""
    options = {}
    names = trace_result["feature_names"]
    T = np.asarray(trace_result["T"], dtype=np.float64)
    E = np.asarray(trace_result["E"], dtype=np.float64)
    K = len(T)
    k_vals = np.arange(1, K + 1, dtype=np.float64)
    fig = mc.lineplot(
        x=np.concatenate([k_vals, k_vals]),
        y=np.concatenate([T, E]),
        label=np.array(["T_k (trace)"] * K + ["E_k (Frobenius)"] * K),
        symbol="circle",
    )
    options["spectrum"] = _finish(fig, "Geometric Interaction Spectrum", "Coupling Order k", "Energy",
                                  legend=True, precision=6)
    options["adjacency"] = _matrix(trace_result["A"], names, "Interaction Adjacency A = |log(S')| - diag")
    options["cumulative_coupling"] = _matrix(trace_result["W_cumulative"], names, "Cumulative Coupling Map W^(≤K)")
    return options


def viz_off_diagonal(interactions):
    """Horizontal bars of the strongest feature couplings, or None without any."""
    if not interactions:
        return None
    labels, values = [], []
    for a, b, v in interactions:
        labels.append(f"{a} × {b}")
        values.append(v)
    fig = mc.barplot(x=np.array(labels), y=np.array(values), orient="horizontal")
    return _finish(fig, "Top Feature Interactions (G Off-Diagonal)", "Coupling Strength |G_ij|", "Feature Pair",
                   precision=6)
