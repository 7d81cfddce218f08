"""Second-order accumulated local effect of a pair of numerical features."""

import numpy as np
import pandas as pd
from sklearn.neighbors import NearestNeighbors

from .lib import quantile_ied


def _edges(column, grid_size):
    probabilities = np.arange(grid_size + 1) / grid_size
    return np.unique([column.min()] + quantile_ied(column, probabilities).to_list())


def aleplot_2D_continuous(X, predict_func, features, grid_size=40):
    """Centred second-order ALE grid of two features: rows the first feature's edges, columns
    the second's. Empty cells take the local effect of the nearest occupied cell.

    Rows with a missing value in either feature fall in no cell and are left out.
    """
    first, second = features
    X = X.reset_index(drop=True)
    present = X[first].notna() & X[second].notna()
    X = X[present].reset_index(drop=True)
    z0, z1 = _edges(X[first], grid_size), _edges(X[second], grid_size)
    for name, z in ((first, z0), (second, z1)):
        if len(z) < 2:
            raise Exception(f"Feature '{name}' has a single distinct value; it has no interval "
                            "to measure a local effect over.")
    i = pd.cut(X[first], z0, include_lowest=True, labels=False).to_numpy().astype(int) + 1
    j = pd.cut(X[second], z1, include_lowest=True, labels=False).to_numpy().astype(int) + 1
    K0, K1 = len(z0) - 1, len(z1) - 1
    corners = []
    for a, b in ((z0[i - 1], z1[j - 1]), (z0[i - 1], z1[j]), (z0[i], z1[j - 1]), (z0[i], z1[j])):
        copy = X.copy()
        copy[first], copy[second] = a, b
        corners.append(np.ravel(predict_func(copy.values)))
    y_11, y_12, y_21, y_22 = corners
    delta = (y_22 - y_21) - (y_12 - y_11)

    # Cell table over (i, j) = 1..K0 x 1..K1, by one combined code.
    cell = (i - 1) * K1 + (j - 1)
    valid = ~np.isnan(delta)
    n = np.bincount(cell, minlength=K0 * K1).reshape(K0, K1).astype(np.float64)
    counted = np.bincount(cell[valid], minlength=K0 * K1).reshape(K0, K1)
    sums = np.bincount(cell[valid], weights=delta[valid], minlength=K0 * K1).reshape(K0, K1)
    with np.errstate(invalid="ignore", divide="ignore"):
        D = np.where(counted > 0, sums / np.maximum(counted, 1), np.nan)
    empty = np.isnan(D)
    if empty.any():
        R0, R1 = z0[-1] - z0[0], z1[-1] - z1[0]
        mid0 = (z0[:-1] + z0[1:]) / (2 * R0)
        mid1 = (z1[:-1] + z1[1:]) / (2 * R1)
        coords = np.stack(np.meshgrid(mid0, mid1, indexing="ij"), axis=-1)
        knn = NearestNeighbors(n_neighbors=1, algorithm="kd_tree").fit(
            pd.DataFrame(coords[~empty], columns=["a", "b"]))
        nearest = knn.kneighbors(pd.DataFrame(coords[empty], columns=["a", "b"]),
                                 return_distance=False).ravel()
        D[empty] = D[~empty][nearest]

    F = np.zeros((K0 + 1, K1 + 1))
    F[1:, 1:] = D.cumsum(axis=1).cumsum(axis=0)
    sizes_0 = np.concatenate([[0.0], n.sum(axis=1)])
    sizes_1 = np.concatenate([[0.0], n.sum(axis=0)])

    d0 = F[1:, 1:] - F[:-1, 1:]                       # (i, j): change along the first feature
    e0 = (d0 + np.concatenate([np.zeros((K0, 1)), d0[:, :-1]], axis=1)) / 2
    m0 = np.concatenate([[0.0], (n * e0).sum(axis=1) / sizes_0[1:]])
    fJ0 = m0.cumsum()
    d1 = F[1:, 1:] - F[1:, :-1]
    e1 = (d1 + np.concatenate([np.zeros((1, K1)), d1[:-1, :]], axis=0)) / 2
    m1 = np.concatenate([[0.0], (n * e1).sum(axis=0) / sizes_1[1:]])
    fJ1 = m1.cumsum()

    G = F - fJ0[:, None] - fJ1[None, :]
    corner_mean = (G[:-1, :-1] + G[1:, 1:] + G[:-1, 1:] + G[1:, :-1]) / 4
    E = G - np.sum(n * corner_mean) / n.sum()
    return pd.DataFrame(E, index=pd.Index(z0, name=first), columns=pd.Index(z1, name=second))
