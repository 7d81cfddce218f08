"""Pairwise association measures and the association table over chosen columns.

Two numerical columns get a correlation coefficient; a categorical with a numerical column the
correlation ratio (the categorical column as categories, the numbers as measurements); two
categorical columns the symmetric uncertainty coefficient, whose entropies count distinct values
of any kind. A pair with a "mixed" or "date" column has no measure: NaN.
"""

import math

import numpy as np
import pandas as pd

from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.toolkit_warnings import warn_the_user

_PRECISION = 1e-13
METHODS = ("pearson", "spearman", "kendall", "xicor")


def convert(data, to="array", copy=True):
    """``data`` (array, series, frame or list) as an array."""
    if to == "array":
        if isinstance(data, np.ndarray):
            return data.copy() if copy else data
        if isinstance(data, (pd.Series, pd.DataFrame)):
            return data.values
        if isinstance(data, list):
            return np.array(data)
    raise TypeError("cannot handle data conversion of type: {} to {}".format(type(data), to))


def _check_method(method):
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(METHODS)}; got {method!r}.")


def xicor(x, y):
    """Chatterjee's xi coefficient of y on x, with the correction for ties in y.

    NaN for a constant y (no variation to explain).
    """
    x = np.asarray(x, dtype=np.float64).ravel()
    y = np.asarray(y, dtype=np.float64).ravel()
    n = x.size
    y = y[np.argsort(x, kind="stable")]
    sorted_y = np.sort(y)
    r = np.searchsorted(sorted_y, y, side="right")       # #{j: y_j <= y_i}
    l = n - np.searchsorted(sorted_y, y, side="left")    # #{j: y_j >= y_i}
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(1 - n * np.abs(np.diff(r)).sum() / (2 * np.sum(l * (n - l))))


def num_num_correlation(x, y, method):
    """Correlation of two numerical columns: "pearson", "spearman", "kendall" or "xicor"."""
    _check_method(method)
    x = np.asarray(x, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    if method == "xicor":
        return xicor(x, y)
    from scipy import stats  # SciPy's statistics load on first use, not with the package

    statistic = {"pearson": stats.pearsonr, "spearman": stats.spearmanr, "kendall": stats.kendalltau}
    return float(statistic[method](x, y)[0])


def _codes(values):
    """Codes of the distinct values of any kind (a missing value is a value of its own)."""
    codes, _ = pd.factorize(np.asarray(values, dtype=object).ravel(), use_na_sentinel=False)
    return codes


def _entropy_of_codes(codes):
    from scipy import stats

    return float(stats.entropy(np.bincount(codes) / codes.size))


def conditional_entropy(x, y, log_base=math.e):
    """Entropy of x given y, over the distinct values of both (any kind of value)."""
    cx, cy = _codes(x), _codes(y)
    t = cx.size
    pairs, pair_counts = np.unique(cx.astype(np.int64) * (cy.max() + 1) + cy, return_counts=True)
    p_xy = pair_counts / t
    p_y = np.bincount(cy)[pairs % (cy.max() + 1)] / t
    return float(np.sum(p_xy * np.log(p_y / p_xy)) / math.log(log_base))


def _rounded(value, label, shown_one="1.0"):
    """``value`` brought back into [0, 1] when it lies outside by floating-point error only."""
    if -_PRECISION <= value < 0.0 or 1.0 < value <= 1.0 + _PRECISION:
        target, shown = (0.0, "0.0") if value < 0 else (1.0, shown_one)
        warn_the_user(f"Rounded {label} = {value!r} to {shown}. This is probably due to floating "
                      "point precision issues.")
        return target
    return value


def theils_u(x, y):
    """Uncertainty coefficient of x given y, in [0, 1]; 1 for a constant x."""
    s_x = _entropy_of_codes(_codes(x))
    if s_x == 0:
        return 1.0
    return _rounded((s_x - conditional_entropy(x, y)) / s_x, "U")


def symmetric_theil_u(x, y):
    """Entropy-weighted mean of the two uncertainty coefficients; NaN for two constant columns."""
    s_x, s_y = _entropy_of_codes(_codes(x)), _entropy_of_codes(_codes(y))
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.divide(s_x * theils_u(x, y) + s_y * theils_u(y, x), s_x + s_y))


def correlation_ratio(categories, measurements):
    """Correlation ratio eta of numerical measurements over categories, in [0, 1].

    Rows without a category belong to no group but count in the total spread.
    """
    codes, _ = pd.factorize(convert(categories, "array").ravel())
    values = np.asarray(convert(measurements, "array"), dtype=np.float64).ravel()
    grouped = codes >= 0
    if not grouped.any():
        return 0.0
    k = codes.max() + 1
    n_c = np.bincount(codes[grouped], minlength=k)
    sums = np.bincount(codes[grouped], weights=values[grouped], minlength=k)
    present = n_c > 0
    m_c = sums[present] / n_c[present]
    m = sums.sum() / n_c.sum()
    numerator = np.sum(n_c[present] * (m_c - m) ** 2)
    if numerator == 0:
        return 0.0
    eta = math.sqrt(numerator / np.sum((values - m) ** 2))
    return _rounded(eta, "eta", shown_one="1")


def _pair_value(x, y, type_x, type_y, method):
    if type_x == NUMERICAL and type_y == NUMERICAL:
        return num_num_correlation(x, y, method)
    if type_x == CATEGORICAL and type_y == NUMERICAL:
        return correlation_ratio(x, y)
    if type_x == NUMERICAL and type_y == CATEGORICAL:
        return correlation_ratio(y, x)
    if type_x == CATEGORICAL and type_y == CATEGORICAL:
        return symmetric_theil_u(x, y)
    return np.nan


def _numerical_block(block, method):
    """Pearson or Spearman coefficients of all columns at once (one standardised product)."""
    block = np.asarray(block, dtype=np.float64)
    if method == "spearman":
        from scipy import stats

        block = stats.rankdata(block, axis=0)
    centred = block - block.mean(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        z = centred / np.sqrt((centred ** 2).sum(axis=0))
        return np.clip(z.T @ z, -1.0, 1.0)


def calculate_corr(data, features, feature_names, feature_types, method="pearson"):
    """Square association table over ``features``: 1 on the diagonal, symmetric.

    The earlier entry of ``features`` is the first argument of an asymmetric measure ("xicor").
    """
    features = list(features)
    feature_names = list(feature_names)
    positions = [feature_names.index(name) for name in features]
    types = [feature_types[p] for p in positions]
    n = len(features)
    table = np.ones((n, n))
    numerical = [i for i in range(n) if types[i] == NUMERICAL]
    block = None
    if len(numerical) > 1:
        _check_method(method)
        if method in ("pearson", "spearman"):
            block = _numerical_block(data[:, [positions[i] for i in numerical]], method)
    where = {i: k for k, i in enumerate(numerical)}
    for i in range(n):
        for j in range(i + 1, n):
            if block is not None and i in where and j in where:
                value = block[where[i], where[j]]
            else:
                value = _pair_value(data[:, positions[i]], data[:, positions[j]], types[i],
                                    types[j], method)
            table[i, j] = table[j, i] = value
    return pd.DataFrame(table, index=features, columns=features)
