"""SciPy's private part the fairness and drift tests' KS p-values rely on:
`scipy.stats._stats_py._attempt_exact_2kssamp`, the exact two-sided count behind `ks_2samp`."""


def exact_ks_count():
    """SciPy's exact count of the two-sample KS test, (n1, n2, gcd, gap, alternative) ->
    (success, statistic, p-value), or None where this SciPy has it under another name (the
    callers then take `ks_2samp` itself, which gives the same numbers more slowly)."""
    try:
        from scipy.stats._stats_py import _attempt_exact_2kssamp
    except ImportError:
        return None
    return _attempt_exact_2kssamp
