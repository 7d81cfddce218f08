"""Chart option trees of the in-context mixture-of-experts analyses."""

import numpy as np

import lumeplot as mc
from vantor.models.directrs.visualize import _finish, _importance_chart, _local_chart


def viz_local_explanation(local_result, sample_index=0):
    """Signed contributions of one row, largest magnitude first."""
    return _local_chart(local_result, sample_index, "ICL-MoE Local Explanation")


def viz_importance_global(imp_result):
    """Horizontal importance bars, least important first."""
    return _importance_chart(imp_result, "ICL-MoE Feature Importance")


def viz_neighbor_analysis(neighbor_result):
    """The heaviest neighbours' weights and the neighbours in z-space (two principal axes)."""
    options = {}
    weights = np.asarray(neighbor_result["neighbor_weights"])
    y_nbr = np.asarray(neighbor_result["neighbor_y"])
    z_nbr = np.asarray(neighbor_result["neighbor_z"])
    z_q = np.asarray(neighbor_result["query_z"])
    pred = neighbor_result["prediction"]
    top = np.argsort(weights)[::-1][: min(20, len(weights))]
    fig = mc.barplot(x=np.array([f"n{i}" for i in top]), y=weights[top], orient="horizontal")
    options["weight_bar"] = _finish(fig, f"Neighbor Weights (pred={pred:.3f})", "Weight", "Neighbor", precision=4)
    if z_nbr.shape[1] >= 2:
        all_z = np.vstack([z_q[None, :], z_nbr])
        centered = all_z - all_z.mean(axis=0)
        _, _, Vt = np.linalg.svd(centered, full_matrices=False)
        proj = centered @ Vt[:2].T
        fig = mc.scatterplot(x=proj[1:, 0], y=proj[1:, 1], samples_color=y_nbr)
        options["neighbor_scatter"] = _finish(fig, "Neighbors in z-space (PCA 2D)", "PC1", "PC2", precision=3)
    else:
        fig = mc.scatterplot(x=z_nbr[:, 0], y=y_nbr, samples_color=weights)
        options["neighbor_scatter"] = _finish(fig, "Neighbors in z-space", "z", "y", precision=3)
    return options


def viz_leaf_gating(gating_result):
    """One tree's gate over its leaves, the active leaf first."""
    weights = np.asarray(gating_result["leaf_weights"])
    tree_idx = gating_result["tree_index"]
    tree_pred = gating_result["prediction"]
    order = np.argsort(weights)[::-1]
    fig = mc.barplot(x=np.array([f"leaf_{i}" for i in order]), y=weights[order], orient="horizontal")
    return _finish(fig, f"Leaf Gating Weights (tree {tree_idx}, tree_pred={tree_pred:.3f})", "Gating Weight",
                   "Leaf", precision=4)
