"""Distribution function of a positively weighted sum of independent one-degree chi-square variables.

Two moment-matching approximations: Hall-Buckley-Eagleson (a single gamma matched on three
cumulants) and Lindsay-Pilla-Basak with four support points (a finite mixture of gammas of one
shape matched on eight moments).
"""

from math import factorial

import numpy as np

_LPB_SUPPORT = 4
_BISECTION_TOLERANCE = 1e-12


def _weights(coefficients):
    return np.asarray(coefficients, dtype=np.float64).ravel()


def _cumulants(weights, count):
    # The r-th cumulant of sum(w * chi2_1) is 2^(r-1) (r-1)! sum(w^r).
    return np.array([2.0 ** (r - 1) * factorial(r - 1) * np.sum(weights ** r) for r in range(1, count + 1)])


def _moments(cumulants):
    """Raw moments 1 .. len(cumulants) from the cumulants."""
    count = len(cumulants)
    moments = np.zeros(count + 1)
    moments[0] = 1.0
    for n in range(1, count + 1):
        moments[n] = sum(
            _binomial(n - 1, i - 1) * cumulants[i - 1] * moments[n - i] for i in range(1, n + 1)
        )
    return moments


def _binomial(n, k):
    return factorial(n) // (factorial(k) * factorial(n - k))


def hbe(coeff, x):
    """Hall-Buckley-Eagleson approximation of P(sum(coeff * chi2_1) <= x)."""
    from scipy import stats

    weights = _weights(coeff)
    kappa = _cumulants(weights, 3)
    nu = 8.0 * kappa[1] ** 3 / kappa[2] ** 2
    shifted = (x - kappa[0]) / np.sqrt(kappa[1]) * np.sqrt(2.0 * nu) + nu
    return float(stats.gamma.cdf(shifted, a=nu / 2.0, scale=2.0))


def _modified_moments(moments, shape_step):
    scale = np.cumprod(np.r_[1.0, 1.0 + shape_step * np.arange(len(moments) - 1)])
    return moments / scale


def _hankel_determinant(moments, shape_step, size):
    modified = _modified_moments(moments, shape_step)
    return np.linalg.det(np.array([[modified[i + j] for j in range(size)] for i in range(size)]))


def lpb4(coeff, x):
    """Lindsay-Pilla-Basak approximation (four support points) of P(sum(coeff * chi2_1) <= x).

    Raises
    ------
    ValueError
        With fewer than four weights, too few for four support points.
    """
    from scipy import stats

    weights = _weights(coeff)
    p = _LPB_SUPPORT
    if weights.size < p:
        raise ValueError("lpb4 needs at least %d weights, got %d." % (p, weights.size))
    moments = _moments(_cumulants(weights, 2 * p))
    upper = moments[2] / moments[1] ** 2 - 1.0
    lower = 0.0
    # The largest admissible common shape step: the first zero of the moment matrix's determinant.
    while upper - lower > _BISECTION_TOLERANCE * max(1.0, upper):
        middle = (lower + upper) / 2.0
        if _hankel_determinant(moments, middle, p + 1) > 0:
            lower = middle
        else:
            upper = middle
    step = (lower + upper) / 2.0
    modified = _modified_moments(moments, step)
    hankel = np.array([[modified[i + j] for j in range(p)] for i in range(p)])
    coefficients = np.linalg.solve(hankel, -modified[p:2 * p])
    support = np.real(np.roots(np.r_[1.0, coefficients[::-1]]))
    vandermonde = np.vander(support, p, increasing=True).T
    shares = np.linalg.solve(vandermonde, modified[:p])
    return float(np.sum(shares * stats.gamma.cdf(x, a=1.0 / step, scale=step * support)))
