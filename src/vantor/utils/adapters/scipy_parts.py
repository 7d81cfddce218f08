"""SciPy's parts the package relies on beyond its public calls: the private exact two-sided
count behind `ks_2samp` (`scipy.stats._stats_py._attempt_exact_2kssamp`), which the fairness
and drift tests' KS p-values read, and the layout of `spearmanr`'s correlation, which the fused
kernel's explanations repeat without the call's checks and p-value."""

import numpy as np


def exact_ks_count():
    """SciPy's exact count of the two-sample KS test, (n1, n2, gcd, gap, alternative) ->
    (success, statistic, p-value), or None where this SciPy has it under another name (the
    callers then take `ks_2samp` itself, which gives the same numbers more slowly)."""
    try:
        from scipy.stats._stats_py import _attempt_exact_2kssamp
    except ImportError:
        return None
    return _attempt_exact_2kssamp


def _average_ranks(x):
    """Ranks of the values of x from 1, tied values each given the mean of their ranks."""
    order = np.argsort(x, kind="stable")
    ordered = x[order]
    first = np.concatenate(([True], ordered[1:] != ordered[:-1]))
    starts = np.flatnonzero(first)
    counts = np.diff(np.append(starts, len(x)))
    ranks = np.empty(len(x))
    ranks[order] = np.repeat(starts + 1 + (counts - 1) / 2, counts)
    return ranks


def spearman_correlation(u, v):
    """`scipy.stats.spearmanr(u, v).correlation` of two 1-D float arrays.

    The ranks are exact (whole numbers and halves) whichever way they are counted, and their
    correlation is NumPy's `corrcoef` of them in the layout SciPy gives it, read at the same
    entry, so the value is SciPy's to the bit; SciPy's checks, its t statistic and p-value, a
    few times the cost of the correlation for a handful of values, are left out. Inputs that
    SciPy answers with NaN (fewer than two values, a NaN, a constant input, which it also
    warns of) go to SciPy itself.
    """
    if len(u) < 2 or np.isnan(u).any() or np.isnan(v).any() or np.all(u == u[0]) or np.all(v == v[0]):
        from scipy.stats import spearmanr

        return spearmanr(u, v).correlation
    return np.corrcoef(np.vstack((_average_ranks(u), _average_ranks(v))))[1, 0]
