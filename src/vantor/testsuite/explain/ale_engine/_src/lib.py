"""Numeric building blocks of the ALE engine: grid quantiles, confidence half-widths and the
ordering of categories by the distributions of the other features."""

import numpy as np
import pandas as pd
from scipy import stats
from scipy.interpolate import interp1d


def quantile_ied(x_vec, q):
    """Quantiles that are always values of the series: x_j where n·p is fractional, x_(j-1)
    where it is whole (n = N - 1); exactly the minimum at 0 and the maximum at 1."""
    x_sorted = x_vec.sort_values(ignore_index=True)
    n = len(x_vec) - 1
    q = np.asarray(q, dtype=np.float64)
    h = n * q
    j = np.floor(h).astype(int)
    g = h - j
    shifted = np.concatenate([[0.0], x_sorted.to_numpy(dtype=np.float64)[:-1]])
    gamma = (g != 0).astype(np.float64)
    values = (1 - gamma) * shifted[j] + gamma * x_sorted.to_numpy(dtype=np.float64)[j]
    result = pd.Series(values, index=q)
    if (q == 0).any():
        result[q == 0] = x_vec.min()
    if (q == 1).any():
        result[q == 1] = x_vec.max()
    return result


def CI_estimate(x_vec, C=0.95):
    """Half-width of the two-sided Student-t interval of the mean of ``x_vec`` at level C."""
    alpha = 1 - C
    n = len(x_vec)
    if n < 2:
        return np.nan
    return float(x_vec.std() / np.sqrt(n) * stats.t.ppf(1 - alpha / 2, n - 1))


def _ecdf_uncensored(sample):
    values, counts = np.unique(np.asarray(sample, dtype=np.float64), return_counts=True)
    return values, np.cumsum(counts) / counts.sum()


def get_ecdf_func(sample):
    """The empirical distribution function of ``sample`` (continuous from the right)."""
    points, shares = _ecdf_uncensored(sample)
    points = np.concatenate([[-np.inf], points, [np.inf]])
    shares = np.concatenate([[0.0], shares, [1.0]])
    return interp1d(points, shares, kind="previous", assume_sorted=True)


def cmds(D, k=2):
    """Classical multidimensional scaling of a square (distance) matrix into k dimensions."""
    D = np.asarray(D)
    n = D.shape[0]
    if D.ndim != 2 or D.shape[1] != n:
        raise Exception("The matrix D should be squared")
    if k > n - 1:
        raise Exception("k should be an integer <= D.shape[0] - 1")
    D2 = (D ** 2).astype(np.float64)
    J = np.eye(n) - np.ones((n, n)) / n
    B = -0.5 * J @ D2 @ J
    evals, evecs = np.linalg.eigh(B)
    order = np.argsort(evals)[::-1]
    evals, evecs = evals[order], evecs[:, order]
    with np.errstate(invalid="ignore"):
        return evecs[:, :k] @ np.diag(np.sqrt(evals[:k]))


def _is_discrete(column):
    dtype = column.dtype.name
    if dtype == "category":
        return True
    return column.nunique(dropna=False) <= 10 and "float" not in dtype


def order_groups(X, feature):
    """Categories of ``feature`` on a line, by the summed distances between the distributions
    of the other columns within each category; ranks 0 .. K-1 indexed by category."""
    groups = pd.unique(X[feature])
    D_cumu = pd.DataFrame(0.0, index=groups, columns=groups)
    for column in X.columns:
        if column == feature:
            continue
        D = pd.DataFrame(index=groups, columns=groups, dtype=np.float64)
        if _is_discrete(X[column]):
            cross = pd.crosstab(X[feature], X[column])
            cross_props = cross.div(cross.sum(axis=1), axis=0)
            for g in groups:
                distances = 0.5 * (cross_props - cross_props.loc[g]).abs().sum(axis=1)
                D.loc[g, :] = distances.reindex(groups).to_numpy()
                D.loc[:, g] = distances.reindex(groups).to_numpy()
        else:
            q_X_j = X[column].quantile(np.arange(0, 1, 0.01)).to_list()
            q_ecdf = {key: get_ecdf_func(part)(q_X_j)
                      for key, part in X.groupby(feature, observed=True)[column]}
            for g in groups:
                distances = pd.Series({key: np.max(np.abs(values - q_ecdf[g]))
                                       for key, values in q_ecdf.items()})
                D.loc[g, :] = distances.reindex(groups).to_numpy()
                D.loc[:, g] = distances.reindex(groups).to_numpy()
        D_cumu = D_cumu + D
    D1D = cmds(D_cumu, 1).ravel()
    groups_ordered = D_cumu.index[np.argsort(D1D)]
    return pd.Series(np.arange(len(groups_ordered)), index=groups_ordered)
