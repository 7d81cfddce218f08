"""Two-sample comparisons: empirical distributions, energy distance, PSI, Wasserstein and KS."""

import itertools
import math
from collections import deque
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
from vantor.utils.progress_bars import tqdm

from vantor import _native
from vantor.utils.adapters.scipy_parts import exact_ks_count
from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.threads import thread_count

DISTANCE_METRICS = ("PSI", "WD1", "KS")
PSI_METHODS = ("uniform", "quantile")
#: The most buckets a PSI takes; beyond it every bucket but a few is empty and floored.
PSI_BINS_MAX = 1000

# Replaces a bucket share of exactly zero, whose logarithm would be infinite.
_PSI_SHARE_FLOOR = 0.0001


def ecdf(a):
    """Return the sorted distinct values of `a` and the share of `a` at or below each.

    Parameters
    ----------
    a : array-like
        One sample.

    Returns
    -------
    tuple of numpy.ndarray
        (values, proportions); the last proportion is 1.
    """
    values, counts = np.unique(a, return_counts=True)
    totals = np.cumsum(counts)
    return values, totals / totals[-1]


def energy_dist(X, Y):
    """Return the energy distance between two samples of points (rows), without a square root.

    Parameters
    ----------
    X, Y : numpy.ndarray of shape (n, d) and (m, d)
        The two samples.

    Returns
    -------
    float
        2 E|X - Y| - E|X - X'| - E|Y - Y'|, each mean taken over all pairs, self-pairs included.
    """
    from scipy.spatial.distance import pdist, squareform
    from sklearn.metrics import pairwise_distances

    Dxx = squareform(pdist(X))
    Dyy = squareform(pdist(Y))
    Dxy = pairwise_distances(X, Y)
    return float(2 * np.mean(Dxy) - np.mean(Dxx) - np.mean(Dyy))


def check_psi_settings(psi_method, psi_bins):
    """Refuse a PSI bucketing other than "uniform" or "quantile", and a bucket count that is no
    whole number from 2 to `PSI_BINS_MAX` (one bucket, or none, scores every column 0).

    Raises
    ------
    ValueError
        Naming the setting, what it takes and what came.
    """
    if not isinstance(psi_method, str) or psi_method not in PSI_METHODS:
        raise ValueError(f"psi_method must be one of {list(PSI_METHODS)}, got {psi_method!r}.")
    if isinstance(psi_bins, (bool, np.bool_)) or not isinstance(psi_bins, (int, np.integer)) or not (
            2 <= psi_bins <= PSI_BINS_MAX):
        raise ValueError(f"psi_bins must be a whole number from 2 to {PSI_BINS_MAX}, got {psi_bins!r}.")


def chartable_spread(pair):
    """Whether a density curve can be drawn over the present values of a numeric column: not
    when their squared spread overflows (values near the largest floats) or underflows to
    nothing (subnormal values that differ). Such a column is scored all the same, on the ranks
    of its values; it only has no chart."""
    pool = pair.pool_sample()
    if len(pool) < 2 or pool.low == pool.high:
        return True
    with np.errstate(all="ignore"):
        # The variance the chart's kernel width is drawn from (worked out once for both), a
        # block at a time: no temporary of the pool's size beside the column's own arrays.
        spread = pool.variance(ddof=1)
    return bool(np.isfinite(spread) and spread > 0)


def _psi_edges(expected, buckettype, buckets):
    """The bucket edges of the PSI, fixed by the expected sample alone."""
    grid = np.arange(0, buckets + 1) / buckets * 100
    if buckettype == "uniform":
        low, high = np.min(expected), np.max(expected)
        with np.errstate(divide="ignore", invalid="ignore"):
            edges = grid - np.min(grid)
            edges = edges / (np.max(edges) / (high - low))
        edges = edges + low
        # The buckets end at the largest expected value itself: the scaled grid can end a
        # rounding below it (10.999999999999998 for codes 0 to 11), which would leave the rows
        # of that value in no bucket.
        edges[-1] = high
        return edges
    if buckettype == "quantile":
        return np.percentile(expected, grid)
    return grid


def _open_ends(edges):
    """The edges with the outer buckets open: a value below the first edge counts in the first
    bucket and one above the last in the last, so that every value of the actual sample is
    counted, also where it lies beyond the expected sample's range."""
    edges = np.array(edges, dtype=float)
    edges[0], edges[-1] = -np.inf, np.inf
    return edges


def _psi_of_shares(expected_shares, actual_shares):
    """Sum of (e - a) log(e / a) over the buckets, an empty bucket's share floored.

    The terms are added one after the other, in bucket order (a running sum, not NumPy's
    pairwise one): the sum a loop over the buckets gives, to the bit. A few buckets' shares are
    worked out as Python floats (the same divisions, products and sums as NumPy's, one value at
    a time), the logarithms by NumPy's own.
    """
    e = [float(v) for v in (expected_shares.tolist() if isinstance(expected_shares, np.ndarray)
                            else expected_shares)]
    a = [float(v) for v in (actual_shares.tolist() if isinstance(actual_shares, np.ndarray) else actual_shares)]
    if not e:
        return 0
    e = [_PSI_SHARE_FLOOR if v == 0 else v for v in e]
    a = [_PSI_SHARE_FLOOR if v == 0 else v for v in a]
    logs = np.log([x / y for x, y in zip(e, a)]).tolist()
    total = (e[0] - a[0]) * logs[0]
    for x, y, log in zip(e[1:], a[1:], logs[1:]):
        total += (x - y) * log
    return np.float64(total)


def _calculate_psi(expected, actual, buckettype: str = "uniform", buckets: int = 10, axis: int = 0):
    """Return the population stability index of `actual` against `expected`.

    Parameters
    ----------
    expected : numpy.ndarray
        The reference sample; alone it fixes the bucket edges. A 2-D array holds one variable
        per column (`axis` 0) or per row (`axis` 1).
    actual : numpy.ndarray
        The compared sample, counted in the same buckets; the outer buckets are open, so a value
        below the expected sample's smallest counts in the first bucket and one above its
        largest in the last.
    buckettype : {"uniform", "quantile"}, default "uniform"
        Equal-width buckets between the expected extremes, or buckets at the expected
        percentiles; any other text takes the percentage grid 0 ... 100 itself as the edges.
    buckets : int, default 10
        The number of buckets.
    axis : {0, 1}, default 0
        Where the variables of a 2-D input lie.

    Returns
    -------
    float or numpy.ndarray
        One index for one variable, else one per variable.
    """

    def psi(expected_array, actual_array, buckets):
        expected_array = np.ravel(expected_array)
        actual_array = np.ravel(actual_array)
        edges = _open_ends(_psi_edges(expected_array, buckettype, buckets))
        expected_shares = np.histogram(expected_array, edges)[0] / len(expected_array)
        actual_shares = np.histogram(actual_array, edges)[0] / len(actual_array)
        return _psi_of_shares(expected_shares, actual_shares)

    expected = np.asarray(expected)
    actual = np.asarray(actual)
    if expected.ndim < 2:
        count = 1
    else:
        count = expected.shape[1] if axis == 0 else expected.shape[0]
    if count == 1:
        return float(psi(expected, actual, buckets))
    scores = np.empty(count)
    for i in range(count):
        if axis == 0:
            scores[i] = psi(expected[:, i], actual[:, i], buckets)
        else:
            scores[i] = psi(expected[i, :], actual[i, :], buckets)
    return scores


def _drop_missing(values):
    values = np.asarray(values).reshape(-1)
    if values.dtype.kind == "f":
        missing = np.isnan(values)
        return values[~missing] if missing.any() else values
    return values[~pd.isna(values)]


def _encode_pair(x_column, y_column):
    """Both samples of one column as floats, NaN where an entry is missing.

    Numbers (also numbers held as objects) keep their values; a column holding text, such as
    an unencoded category, gets ordinal codes over the distinct texts of both samples, which are
    returned as well (else None), so that charts can show the texts.
    """
    # reshape, not ravel: a column of a row-major table stays a view rather than a copy.
    x_column, y_column = np.asarray(x_column).reshape(-1), np.asarray(y_column).reshape(-1)
    if x_column.dtype.kind in "biuf" and y_column.dtype.kind in "biuf":
        return x_column.astype(float, copy=False), y_column.astype(float, copy=False), None
    x_present, y_present = ~pd.isna(x_column), ~pd.isna(y_column)
    pooled = np.concatenate([x_column[x_present], y_column[y_present]])
    numbers = pd.to_numeric(pd.Series(pooled, dtype=object), errors="coerce").to_numpy(dtype=float)
    labels = None
    if np.isnan(numbers).any():
        labels, codes = np.unique(pooled.astype(str), return_inverse=True)
        numbers = codes.astype(float)
    x, y = np.full(len(x_column), np.nan), np.full(len(y_column), np.nan)
    x[x_present], y[y_present] = numbers[: x_present.sum()], numbers[x_present.sum() :]
    return x, y, labels


def _rank_score(X, Y, distance_metric, psi_method, psi_bins):
    """The PSI or WD1 of two non-empty samples on their ranks among the pooled distinct values."""
    xs, ys = np.sort(X), np.sort(Y)
    x_cum, y_cum = _native.pooled_counts(xs, ys, thread_count())
    return _rank_score_of_counts(x_cum, y_cum, distance_metric, psi_method, psi_bins)


def _rank_score_of_counts(x_cum, y_cum, distance_metric, psi_method, psi_bins):
    """The PSI or WD1 of two non-empty samples from the rows of each at or below every pooled
    distinct value (`_native.pooled_counts` of the sorted samples).

    The rank of a value is its position among the sorted distinct values of both samples. Both
    scores follow from those counts without ranking every value: the PSI's bucket edges on
    the rank scale become thresholds on the counts, and the Wasserstein distance of ranks one
    apart is the summed gap between the two cumulative shares, divided by the pooled deviation
    of the ranks (the standardised scale).
    """
    n, m, size = int(x_cum[-1]), int(y_cum[-1]), len(x_cum)
    if distance_metric == "PSI":
        return float(_psi_of_shares(*_rank_bucket_shares(x_cum, y_cum, psi_method, psi_bins)))
    counts = np.diff(x_cum + y_cum, prepend=0).astype(float)
    ranks = np.arange(size, dtype=float)
    # Sums, not matrix products: a BLAS call here would start its thread pool for a dot product.
    mean = np.sum(counts * ranks) / (n + m)
    deviation = np.sqrt(np.sum(counts * (ranks - mean) ** 2) / (n + m))
    if deviation < 10 * np.finfo(float).eps:
        deviation = 1.0
    gaps = np.abs(x_cum[:-1] / n - y_cum[:-1] / m)
    return float(gaps.sum() / deviation)


_GRIDS = {}


def _percentage_grid(buckets):
    """The grid 0, 100 / buckets, ..., 100 of `_psi_edges`, made once for each bucket count."""
    grid = _GRIDS.get(buckets)
    if grid is None:
        grid = _GRIDS[buckets] = np.arange(0, buckets + 1) / buckets * 100
        grid.flags.writeable = False
    return grid


def _uniform_edges(low, high, buckets):
    """`_psi_edges` "uniform" of a sample whose smallest value is `low` and largest `high`, as a
    list: the same operations on the same grid (whose smallest point is 0 and largest 100), one
    value at a time, without the passes that find them."""
    if high == low:
        # The scaled grid of a constant sample: every edge at the constant.
        return [low] * (buckets + 1)
    scale = 100.0 / (high - low)
    edges = [point / scale + low for point in _percentage_grid(buckets).tolist()]
    edges[-1] = high
    return edges


def _rank_bucket_shares(x_cum, y_cum, psi_method, psi_bins):
    """The shares of each sample's present values in the PSI buckets on the rank scale, as two
    lists of floats (the buckets' counts and shares worked out one bucket at a time, by the same
    whole-number differences and divisions as the array operations)."""
    n, m, size = int(x_cum[-1]), int(y_cum[-1]), len(x_cum)
    if psi_method == "quantile":
        ranks = np.repeat(np.arange(size), np.diff(x_cum, prepend=0))
        edges = _psi_edges(ranks.astype(float), psi_method, psi_bins).tolist()
    else:
        # The ranks of the smallest and the largest expected value.
        ends = np.searchsorted(x_cum, np.array([1, n], dtype=x_cum.dtype))
        if psi_method == "uniform":
            low, high = ends.tolist()
            edges = _uniform_edges(float(low), float(high), psi_bins)
        else:
            edges = _psi_edges(ends.astype(float), psi_method, psi_bins).tolist()
    # Rows ranked below each edge, and at or below the last: the histogram's own counting.
    firsts = [math.ceil(edge) for edge in edges]
    firsts[-1] = math.floor(edges[-1]) + 1
    before = [min(max(first - 1, 0), size - 1) for first in firsts]
    shares = []
    for cum, total in ((x_cum, n), (y_cum, m)):
        # The sample's rows below each edge (the last count is every row): none below the first
        # rank. The outer buckets are open (`_open_ends`): what lies below the first edge counts
        # in the first bucket, what lies above the last in the last.
        counts = [count if first > 0 else 0 for count, first in zip(cum[before].tolist(), firsts)]
        counts[0], counts[-1] = 0, total
        shares.append([(upper - lower) / total for lower, upper in zip(counts[:-1], counts[1:])])
    return shares[0], shares[1]


# Counts taken at a time by `_gap_extremes`: its temporaries stay this small.
_GAPS_BLOCK = 1 << 16


def _gap_extremes(x_cum, x_total, y_cum, y_total):
    """The largest and the smallest of ``x_cum / x_total - y_cum / y_total``, a block of counts
    at a time (the same gaps, so the same extremes, without three temporaries of the pool's
    size)."""
    highest, lowest = -np.inf, np.inf
    for start in range(0, len(x_cum), _GAPS_BLOCK):
        gaps = x_cum[start:start + _GAPS_BLOCK] / x_total
        gaps -= y_cum[start:start + _GAPS_BLOCK] / y_total
        highest, lowest = max(highest, gaps.max()), min(lowest, gaps.min())
    return highest, lowest


def _score_with_missing(x_cum, y_cum, x_rows, y_rows, distance_metric, psi_method, psi_bins):
    """The PSI, WD1 or KS of two samples whose rows miss values in places, a missing value
    counted as a value of its own, so that a change in the share of missing values is drift.

    `x_cum` and `y_cum` count the present values (as in `_rank_score_of_counts`), `x_rows` and
    `y_rows` every row. The PSI gives missing values a bucket of their own beside the buckets
    of the present values; the KS statistic and the Wasserstein distance of the ranks place them
    one rank past the largest present value.
    """
    n, m, size = int(x_cum[-1]), int(y_cum[-1]), len(x_cum)
    x_missing, y_missing = (x_rows - n) / x_rows, (y_rows - m) / y_rows
    if distance_metric == "PSI":
        x_shares, y_shares = _rank_bucket_shares(x_cum, y_cum, psi_method, psi_bins)
        x_present, y_present = n / x_rows, m / y_rows
        return float(_psi_of_shares([share * x_present for share in x_shares] + [x_missing],
                                    [share * y_present for share in y_shares] + [y_missing]))
    if distance_metric == "KS":
        highest, lowest = _gap_extremes(x_cum, x_rows, y_cum, y_rows)
        return float(max(highest, -lowest))
    # The cumulative shares of every row at each present value; past the last, both reach 1.
    gaps = np.abs(x_cum / x_rows - y_cum / y_rows)
    counts = np.append(np.diff(x_cum + y_cum, prepend=0), x_rows - n + y_rows - m).astype(float)
    ranks = np.arange(size + 1, dtype=float)
    total = x_rows + y_rows
    mean = np.sum(counts * ranks) / total
    deviation = np.sqrt(np.sum(counts * (ranks - mean) ** 2) / total)
    if deviation < 10 * np.finfo(float).eps:
        deviation = 1.0
    return float(gaps.sum() / deviation)


# The PSI or WD1 when a sample is empty: no distance, whichever sample it is, as the KS
# statistic of an empty sample is.
_NO_DISTANCE = float("nan")


def _calculate_distance_metric(X, Y, distance_metric: str = "PSI", psi_method: str = "uniform", psi_bins: int = 10):
    """Score how far two samples of one feature lie apart.

    Missing values are dropped, text gets ordinal codes over both samples, and numeric values
    are replaced by their rank among the pooled distinct values before scoring.

    Parameters
    ----------
    X, Y : numpy.ndarray
        The two samples; `X` is the expected one of the PSI.
    distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
        Population stability index, first Wasserstein distance of the standardised codes, or
        the two-sample Kolmogorov-Smirnov statistic.
    psi_method : {"uniform", "quantile"}, default "uniform"
        Bucketing of the PSI.
    psi_bins : int, default 10
        Number of buckets of the PSI.

    Returns
    -------
    tuple
        (score, p-value); the p-value is None except for "KS".

    Raises
    ------
    ValueError
        For another metric name.
    """
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError(f"Distance metric `{distance_metric}` is not supported; expected one of {list(DISTANCE_METRICS)}.")
    X, Y, _ = _encode_pair(X, Y)
    X = _drop_missing(X)
    Y = _drop_missing(Y)
    if distance_metric == "KS":
        # The ranks keep the order and the ties of the values, and the KS test reads nothing
        # else: it runs on the values themselves.
        return ks_test(X, Y)
    if len(X) and len(Y):
        return _rank_score(X, Y, distance_metric, psi_method, psi_bins), None
    return _NO_DISTANCE, None


# SciPy's two-sample KS test takes its exact distribution up to this many rows per sample,
# and rounds its statistic to that distribution's lattice; above it the statistic is the largest
# gap between the two cumulative shares as it stands.
_KS_EXACT_UP_TO = 10_000


def _ks_by_sorting(X, Y, exact):
    """(statistic, p-value) of the two-sided KS test by each sample sorted once and SciPy's exact
    count, or None where that count fails (SciPy then warns and takes the asymptotic form)."""
    n1, n2 = len(X), len(Y)
    xs, ys = np.sort(X), np.sort(Y)
    pooled = np.concatenate([xs, ys])
    gaps = np.searchsorted(xs, pooled, side="right") / n1 - np.searchsorted(ys, pooled, side="right") / n2
    lowest, highest = np.clip(-gaps[np.argmin(gaps)], 0, 1), gaps[np.argmax(gaps)]
    success, statistic, p_value = exact(n1, n2, math.gcd(n1, n2), lowest if lowest > highest else highest,
                                        "two-sided")
    if not success:
        return None
    return float(statistic), float(np.clip(p_value, 0, 1))


_SORTED_KS_IS_SCIPYS = []


def _sorted_ks_is_scipys(exact):
    """Whether the sorted arithmetic gives this SciPy's `ks_2samp` to the bit, tried once a process
    on samples of unequal and equal sizes, with ties: releases that form the gap otherwise (one
    last bit apart) take SciPy's test itself."""
    from scipy.stats import ks_2samp

    if not _SORTED_KS_IS_SCIPYS:
        rng = np.random.default_rng(7)
        cases = [(rng.random(1), rng.random(3)), (rng.random(2), rng.random(3)), (rng.random(30), rng.random(30) + 0.05),
                 (np.round(rng.random(40), 1), np.round(rng.random(70), 1)), (rng.random(25), rng.random(55))]
        same = True
        for x, y in cases:
            result = ks_2samp(x, y)
            same = same and _ks_by_sorting(x, y, exact) == (float(result.statistic), float(result.pvalue))
        _SORTED_KS_IS_SCIPYS.append(same)
    return _SORTED_KS_IS_SCIPYS[0]


def ks_test(X, Y):
    """(statistic, p-value) of SciPy's two-sided ``ks_2samp(X, Y)`` for two float samples
    without missing values, to the bit: each sample sorted once, the largest gap of their
    distributions at every pooled value, then SciPy's exact count of the p-value. Beyond the
    exact range (or where that count fails, SciPy names it otherwise or forms its gap otherwise),
    SciPy's test itself."""
    from scipy.stats import ks_2samp

    exact = exact_ks_count()
    n1, n2 = len(X), len(Y)
    found = None
    if exact is not None and min(n1, n2) and max(n1, n2) <= _KS_EXACT_UP_TO and _sorted_ks_is_scipys(exact):
        found = _ks_by_sorting(X, Y, exact)
    if found is None:
        result = ks_2samp(X, Y)
        return float(result.statistic), float(result.pvalue)
    return found


def _paired_score(samples, n, m, x_cum, y_cum, distance_metric, psi_method, psi_bins):
    """The distance of two non-empty samples of `n` and `m` present values, from their counts at
    every pooled distinct value (`_rank_score_of_counts`); `samples()` gives both sorted, which
    SciPy's KS test reads within its exact range."""
    if distance_metric == "KS":
        if max(n, m) <= _KS_EXACT_UP_TO:
            from scipy.stats import ks_2samp

            return float(ks_2samp(*samples()).statistic)
        highest, lowest = _gap_extremes(x_cum, n, y_cum, m)
        return float(max(highest, np.clip(-lowest, 0, 1)))
    return _rank_score_of_counts(x_cum, y_cum, distance_metric, psi_method, psi_bins)


def _uniform_rank_psis(x_cums, y_cums, n, m, psi_bins):
    """`_rank_score_of_counts` "PSI" with "uniform" buckets of many columns at once, each a pair
    of counts from samples of `n` and `m` present values: the same operations, one for all
    columns, so the same scores to the bit."""
    sizes = np.array([len(counts) for counts in x_cums])
    # The ranks of the smallest and the largest expected value.
    ends = np.array([np.searchsorted(counts, np.array([1, n], dtype=counts.dtype)) for counts in x_cums], dtype=float)
    low, high = ends[:, 0], ends[:, 1]
    flat = high == low
    with np.errstate(divide="ignore"):
        edges = _percentage_grid(psi_bins)[None, :] / (100.0 / (high - low))[:, None]
    edges += low[:, None]
    edges[:, -1] = high
    edges[flat] = low[flat, None]
    firsts = np.ceil(edges).astype(np.int64)
    firsts[:, -1] = np.floor(edges[:, -1]).astype(np.int64) + 1
    before = np.minimum(np.maximum(firsts - 1, 0), sizes[:, None] - 1)
    counts = np.empty((2,) + firsts.shape, dtype=np.int64)
    for i, (x_cum, y_cum, at) in enumerate(zip(x_cums, y_cums, before)):
        counts[0, i], counts[1, i] = x_cum[at], y_cum[at]
    counts[:, firsts <= 0] = 0
    counts[:, :, 0] = 0
    counts[0, :, -1], counts[1, :, -1] = n, m
    shares = (counts[:, :, 1:] - counts[:, :, :-1]) / np.array([n, m])[:, None, None]
    shares[shares == 0] = _PSI_SHARE_FLOOR
    e, a = shares
    return np.add.accumulate((e - a) * np.log(e / a), axis=1)[:, -1].tolist()


def _counted_codes(x_column, y_column):
    """(distinct values as floats, ascending; the rows of each sample at each) of two non-empty
    samples of whole numbers whose range is no wider than their rows, counted rather than sorted;
    None for any other samples (floats, text, a wide range)."""
    x, y = np.asarray(x_column).reshape(-1), np.asarray(y_column).reshape(-1)
    # Unsigned 64-bit numbers are left to the sort: their differences need not fit a signed one.
    if not (len(x) and len(y)) or any(a.dtype.kind not in "biu" or a.dtype == np.uint64 for a in (x, y)):
        return None
    # Past 2^53 two whole numbers may be one float: the float values are the ones compared.
    return _native.counted_codes(np.ascontiguousarray(x, dtype=np.int64), np.ascontiguousarray(y, dtype=np.int64))


# Present values of both samples from which their pool is not laid out with their counts: its
# span and variance come from the two samples', and nothing else of the column reads it.
_POOL_FROM_SAMPLES_FROM = 1 << 15


def _sorted(values, owned):
    """`values` ascending: sorted in place when the caller handed them over (`owned`), sparing a
    copy of the column in fresh memory, else sorted into a copy."""
    if not owned:
        return np.sort(values)
    values.sort()
    return values


class _SortedPair:
    """One column of both samples, read once: the present values of each, sorted, their pool
    in ascending order, and the rows of each at or below every pooled distinct value; the score
    and the chart read them all. A column of whole numbers of a narrow range is held as its
    distinct values and the count of each instead (`pool_sample`, `samples`): its sorted
    values and pool are drawn from them only when asked for. Nor is the pool of two large
    samples laid out unless asked for: its span and variance follow from the two samples',
    but for a column drawn as `bars`, whose distinct values the bars stand at."""

    def __init__(self, x_column, y_column, threads=1, owned=False, bars=False, counted=None):
        self.x_cum = self.y_cum = self._pool = self._counts = self._xs = self._ys = None
        self._pool_sample = self._samples = None
        if counted is None:
            counted = _counted_codes(x_column, y_column)
        if counted is not None:
            # Whole numbers of a narrow range, counted instead of sorted: the same sorted values
            # and counts as the merge gives.
            self._counts = values, x_counts, y_counts = counted
            self.labels = None
            self.x_rows, self.y_rows = int(x_counts.sum()), int(y_counts.sum())
            self.paired = True
            count_type = np.int32 if self.x_rows + self.y_rows < np.iinfo(np.int32).max else np.int64
            self.x_cum = np.cumsum(x_counts).astype(count_type)
            self.y_cum = np.cumsum(y_counts).astype(count_type)
            return
        x, y, self.labels = _encode_pair(x_column, y_column)
        # Missing rows count in the shares of the bars.
        self.x_rows, self.y_rows = len(x), len(y)
        self._xs, self._ys = _sorted(_drop_missing(x), owned), _sorted(_drop_missing(y), owned)
        self.paired = bool(len(self.xs) and len(self.ys))
        if self.paired and not bars and len(self.xs) + len(self.ys) >= _POOL_FROM_SAMPLES_FROM:
            self.x_cum, self.y_cum = _native.pooled_counts(self.xs, self.ys, threads)
        elif self.paired:
            self.x_cum, self.y_cum, self._pool = _native.merged_counts(self.xs, self.ys, threads)

    @property
    def xs(self):
        """The first sample's present values, ascending."""
        if self._xs is None:
            self._xs = np.repeat(self._counts[0], self._counts[1])
        return self._xs

    @property
    def ys(self):
        """The second sample's present values, ascending."""
        if self._ys is None:
            self._ys = np.repeat(self._counts[0], self._counts[2])
        return self._ys

    def pool_sample(self):
        """Both samples' present values as lumeplot's `HeldValues`, made once and kept with their
        variances for every reader: `CountedValues` of a counted column, the `PooledValues` of
        two large samples, else the `SortedValues` of the pool."""
        from lumeplot.calculation.utils import CountedValues, PooledValues, SortedValues

        if self._pool_sample is None:
            if self._counts is not None:
                values, x_counts, y_counts = self._counts
                self._pool_sample = CountedValues(values, x_counts + y_counts)
            elif self._pool is None and self.paired:
                self._pool_sample = PooledValues(*self.samples())
            else:
                self._pool_sample = SortedValues(self.pooled())
        return self._pool_sample

    def samples(self):
        """Each sample's present values (both non-empty) as lumeplot's `HeldValues`, made once:
        `CountedValues` of a counted column, else `SortedValues` with their moments."""
        from lumeplot.calculation.utils import CountedValues, SortedValues

        if self._samples is None:
            if self._counts is None:
                self._samples = tuple(SortedValues(values, moments=_native.sample_moments(values))
                                      for values in (self.xs, self.ys))
            else:
                values, x_counts, y_counts = self._counts
                self._samples = CountedValues(values, x_counts), CountedValues(values, y_counts)
        return self._samples

    def missing_shares(self):
        """The share of each sample's rows without a value (0 for a sample without rows)."""
        if self._counts is not None:
            return 0.0, 0.0
        return tuple((rows - len(present)) / rows if rows else 0.0
                     for rows, present in ((self.x_rows, self.xs), (self.y_rows, self.ys)))

    def score(self, distance_metric, psi_method, psi_bins, missing=False):
        """The distance of the present values; with `missing`, of every row, a missing value
        counted as a value of its own (`_score_with_missing`) where a sample misses any."""
        if missing and self.paired and any(self.missing_shares()):
            return _score_with_missing(self.x_cum, self.y_cum, self.x_rows, self.y_rows, distance_metric,
                                       psi_method, psi_bins)
        if distance_metric == "KS" and not self.paired:
            from scipy.stats import ks_2samp

            return float(ks_2samp(self.xs, self.ys).statistic)
        if self.paired:
            # The present values of each sample: every row of a counted column.
            n, m = (self.x_rows, self.y_rows) if self._counts is not None else (len(self.xs), len(self.ys))
            return _paired_score(lambda: (self.xs, self.ys), n, m, self.x_cum, self.y_cum, distance_metric,
                                 psi_method, psi_bins)
        return _NO_DISTANCE

    def pooled(self):
        """Both samples' present values, ascending (a merge of the two sorted runs)."""
        if self._pool is None and self._counts is not None:
            values, x_counts, y_counts = self._counts
            self._pool = np.repeat(values, x_counts + y_counts)
        elif self._pool is None and self.paired:
            # Two large samples' pool, laid out when asked for (as the bars of a column of floats).
            self._pool = _native.merged_counts(self.xs, self.ys, 1)[2]
        if self._pool is not None:
            return self._pool
        pooled = np.concatenate([self.xs, self.ys])
        pooled.sort(kind="stable")
        return pooled

    def chart(self, feature_type, x_name, y_name):
        """The two samples' distributions of the feature, or None when there is nothing to compare."""
        # The charting package loads with the first chart drawn, not with the module.
        import lumeplot
        from lumeplot.plot.charts.kdeplot import density_figure

        if feature_type == CATEGORICAL:
            return self._bars(x_name, y_name)
        if self.paired and str(x_name) != str(y_name):
            # The two samples' curves from the samples themselves, without a label per row.
            groups, spread_of = self.density_groups(x_name, y_name)
            figure = density_figure(groups, spread_of=spread_of, common_norm=False, fill_area=True, compiled=_native)
        else:
            # One sample without a present value draws the other's curve alone; two samples of one
            # name draw as one.
            names = list(dict.fromkeys(name for name, values in ((x_name, self.xs), (y_name, self.ys)) if len(values)))
            if not names:
                return None
            figure = lumeplot.kdeplot(
                x=np.hstack([self.xs, self.ys]),
                label=np.array([x_name] * len(self.xs) + [y_name] * len(self.ys)),
                label_order=names,
                common_norm=False,
                fill_area=True,
            )
        figure.yAxis[0].axisLine = {"show": False}
        return figure

    def chart_tree(self, feature_type, x_name, y_name, axis_name, title):
        """The option tree of the feature's finished chart (`_finish`), or None when there is
        nothing to compare. Density charts of two curves and bar charts of two samples are
        filled into trees taken once for the samples' names (`_stencil`): the same trees as
        their figures render."""
        # The charting package loads with the first chart drawn, not with the module.
        from lumeplot.plot.charts.barplot import BarStencil
        from lumeplot.plot.charts.kdeplot import DensityStencil

        tree = None
        if feature_type == CATEGORICAL:
            bars = self._bar_heights()
            if bars is None:
                return None
            names, x_shares, y_shares = bars
            groups = np.array([x_name, y_name]).astype(str).tolist()
            if groups[0] != groups[1] and (names.dtype == np.float64 or names.dtype.kind == "U"):
                positions = "value" if names.dtype == np.float64 else "category"
                stencil = _stencil(("bars", *groups, positions), lambda: BarStencil(
                    groups, orient="vertical", positions=positions, finish=_finish_bars))
                tree = stencil.tree(names, [x_shares, y_shares])
        elif self.paired and str(x_name) != str(y_name):
            names = [str(x_name), str(y_name)]
            stencil = _stencil(("density", *names), lambda: DensityStencil(names, finish=_finish_density))
            groups, spread_of = self.density_groups(x_name, y_name)
            tree = stencil.tree(groups, spread_of=spread_of, common_norm=False, compiled=_native)
        if tree is not None:
            if axis_name is not None:
                # As `set_xaxis` does: a name of None leaves the axis unnamed.
                tree["xAxis"][0]["name"] = axis_name
            tree["title"]["text"] = title
            return tree
        figure = self.chart(feature_type, x_name, y_name)
        if figure is None:
            return None
        _finish(figure, axis_name, title)
        return figure.render()

    def density_groups(self, x_name, y_name):
        """The groups and the pool of `density_figure` for the two samples' curves, as lumeplot's
        `HeldValues` (`samples`, `pool_sample`)."""
        x_sample, y_sample = self.samples()
        return [(str(x_name), x_sample), (str(y_name), y_sample)], self.pool_sample()

    def _bar_heights(self):
        """(categories, first sample's shares, second's) of the bar chart, or None for fewer
        than two categories."""
        if self._counts is not None:
            ticks = self._counts[0]
        else:
            pooled = self.pooled()
            ticks = pooled[np.r_[True, pooled[1:] != pooled[:-1]]] if len(pooled) else pooled
        if len(ticks) < 2:
            return None
        if self._counts is not None:
            # A counted column holds its counts at each value already: the rows its running
            # counts would give back.
            x_counts, y_counts = self._counts[1], self._counts[2]
        elif self.paired:
            x_counts, y_counts = np.diff(self.x_cum, prepend=0), np.diff(self.y_cum, prepend=0)
        else:
            # One sample is empty: the other's values are the ticks, each its own count.
            counts = np.diff(np.flatnonzero(np.r_[pooled[1:] != pooled[:-1], True]), prepend=-1)
            empty = np.zeros(len(ticks), dtype=counts.dtype)
            x_counts, y_counts = (counts, empty) if len(self.xs) else (empty, counts)
        names = ticks if self.labels is None else self.labels[ticks.astype(int)]
        # Shares of every row, missing ones included: a sample with gaps sums below one.
        x_shares = (x_counts / self.x_rows).tolist() if self.x_rows else [0.0] * len(ticks)
        y_shares = (y_counts / self.y_rows).tolist() if self.y_rows else [0.0] * len(ticks)
        return names, x_shares, y_shares

    def _bars(self, x_name, y_name):
        # The charting package loads with the first chart drawn, not with the module.
        import lumeplot

        bars = self._bar_heights()
        if bars is None:
            return None
        names, x_shares, y_shares = bars
        figure = lumeplot.barplot(
            x=np.hstack([names, names]),
            y=np.array(x_shares + y_shares),
            label=np.array([x_name] * len(names) + [y_name] * len(names)),
            label_order=[x_name, y_name],
            orient="vertical",
        )
        _label_bars(figure)
        return figure


def _label_bars(figure):
    # What `_SortedPair._bars` sets on its figure.
    figure.set_yaxis(axis_name="Percentage")
    figure.yAxis[0].axisLine = {"show": False}


def _finish(figure, axis_name, title):
    """What the report sets on a feature's chart once it is drawn: legend, tooltip, the x axis's
    name (the feature's) and the title."""
    figure.set_legend()
    figure.set_tooltip(precision=4)
    figure.set_xaxis(axis_name=axis_name)
    figure.set_title(text=title)


# The figures as `_SortedPair.chart` draws them and the report finishes them, the axis name and
# title left to each chart.
def _finish_density(figure):
    figure.yAxis[0].axisLine = {"show": False}
    _finish(figure, "", "")


def _finish_bars(figure):
    _label_bars(figure)
    _finish(figure, "", "")


def _finish_summary(figure):
    # As the report finishes its summary, the title (the metric) left to each.
    figure.set_title(text="")
    figure.yAxis[0].axisLine = {"show": False}
    figure.set_tooltip(precision=4)


_STENCILS = {}


def _stencil(key, make):
    """The stencil of `key` (a kind of chart and its samples' names), made by `make` once and
    kept (a few dozen at most) while lumeplot's defaults stay as they were."""
    stencil = _STENCILS.get(key)
    if stencil is None or not stencil.current():
        if len(_STENCILS) >= 32:
            _STENCILS.clear()
        stencil = _STENCILS[key] = make()
    return stencil


def _in_turn(work, items, threads):
    """``work(item)`` of each item, in order, on up to `threads` threads: an item is asked for
    only when a thread is free for it, so no more than `threads` items are held at a time (the
    sorting and counting let go of the interpreter)."""
    if threads <= 1:
        for item in items:
            done = work(item)
            # The item goes before the next is asked for.
            del item
            yield done
        return
    with ThreadPoolExecutor(threads) as pool:
        pending = deque()
        for item in items:
            pending.append(pool.submit(work, item))
            del item
            if len(pending) >= threads:
                yield pending.popleft().result()
        while pending:
            yield pending.popleft().result()


# Columns of fewer rows (both samples together) are scored one after the other in the calling
# thread: starting threads and handing each column over would cost more than the column.
_COLUMNS_IN_THREADS_FROM = 50_000
# Compared columns per column scored at a time (see `distance_report`).
_COLUMNS_PER_ONE_IN_FLIGHT = 4


def _report_threads(rows, count):
    """The items `distance_report` scores at a time, on threads of their own, for columns of
    `rows` values (both samples together), `count` of them (None: not known)."""
    threads = thread_count() if rows >= _COLUMNS_IN_THREADS_FROM else 1
    if count is not None:
        # Each column in flight holds both samples' values and their pool: a column for every
        # `_COLUMNS_PER_ONE_IN_FLIGHT` compared ones keeps the test's own memory well under half
        # of the table's, however many threads there are.
        threads = max(1, min(threads, count // _COLUMNS_PER_ONE_IN_FLIGHT))
    return threads


def block_columns(rows, count, values):
    """The most columns of `rows` values (both samples together) a `ColumnBlock` of `count`
    compared columns may hold: at most `values` values, and, where the report scores its items
    on threads, no more columns in flight on all of them than it lets a column at a time on each
    hold (about as much memory, a block's column holding its values and their counts)."""
    columns = values // max(rows, 1)
    threads = _report_threads(rows, count)
    if threads > 1:
        columns = min(columns, max(1, count // _COLUMNS_PER_ONE_IN_FLIGHT) // threads)
    return columns


def _summary_tree(names, scores, distance_metric):
    """The option tree of the summary's horizontal bars of `scores` at `names`, titled by the
    metric: filled into a tree taken once (`_stencil`) when every name is a text."""
    # The charting package loads with the first chart drawn, not with the module.
    import lumeplot
    from lumeplot.plot.charts.barplot import BarStencil

    tree = None
    if names and all(isinstance(name, str) for name in names):
        stencil = _stencil(("summary",), lambda: BarStencil(None, orient="horizontal", positions="category",
                                                            finish=_finish_summary))
        tree = stencil.tree(np.array(names), [scores])
    if tree is None:
        summary = lumeplot.barplot(x=names, y=scores, orient="horizontal")
        _finish_summary(summary)
        tree = summary.render()
    tree["title"]["text"] = distance_metric
    return tree


class CountedColumn:
    """A column of whole numbers of a narrow range whose samples are counted already, as
    `distance_report` takes it in place of the samples' values: its `name`, `feature_type` and
    `counted`, what `_counted_codes` gives for its two samples (distinct values, rows of each
    sample at each)."""

    def __init__(self, name, feature_type, counted):
        self.name, self.feature_type, self.counted = name, feature_type, counted


class ColumnBlock:
    """Float columns of both samples side by side, as `distance_report` takes them in place of
    one column at a time: `names` and `types` of the columns, and each sample's values as an
    array of its own with one column per row (shape (columns, rows)), which the report sorts in
    place. Its columns are scored and charted as one, the work alike for every column done
    once for all of them."""

    def __init__(self, names, types, x, y):
        self.names, self.types, self.x, self.y = list(names), list(types), x, y

    def columns(self):
        """The block as (name, type, first sample's column, second's) of each column."""
        return [(name, feature_type, self.x[i], self.y[i])
                for i, (name, feature_type) in enumerate(zip(self.names, self.types))]


def _compared_rows(item):
    """The rows of both samples of a column (or of each column of a `ColumnBlock`)."""
    if isinstance(item, ColumnBlock):
        return item.x.shape[1] + item.y.shape[1]
    if isinstance(item, CountedColumn):
        return int(item.counted[1].sum() + item.counted[2].sum())
    return np.size(item[2]) + np.size(item[3])


def _block_pool(x, y, x_moments, y_moments, threads):
    """(rows of each sample at or below every pooled distinct value, for each column, and the
    pool's smallest values, largest values and variances (ddof 1)) of the sorted rows of a
    block without missing or infinite values, as `_SortedPair` and its `pool_sample` give them."""
    n, m = x.shape[1], y.shape[1]
    laid_out = n + m < _POOL_FROM_SAMPLES_FROM
    if laid_out:
        # Every row's counts and NumPy's variance of its pool (by the same pairwise sums), the
        # pools summed as they are merged, the rows on the column's threads.
        x_cums, y_cums, squares = _native.block_merged_squares(x, y, threads)
    else:
        x_cums, y_cums = [], []
        for x_row, y_row in zip(x, y):
            x_cum, y_cum = _native.pooled_counts(x_row, y_row, threads)
            x_cums.append(x_cum)
            y_cums.append(y_cum)
    # A stable merge's ends: a value of the first sample before an equal one of the second.
    x_low, y_low, x_high, y_high = x[:, 0], y[:, 0], x[:, -1], y[:, -1]
    low, high = np.where(y_low < x_low, y_low, x_low), np.where(y_high < x_high, x_high, y_high)
    if laid_out:
        variance = squares / (n + m - 1)
    else:
        # `PooledValues`: the two samples' squares and the gap of their means.
        gap = y_moments[:, 0] - x_moments[:, 0]
        variance = (x_moments[:, 1] + y_moments[:, 1] + gap * gap * (n * m / (n + m))) / (n + m - 1)
    return x_cums, y_cums, low, high, variance, laid_out


def _block_results(block, x_name, y_name, distance_metric, psi_method, psi_bins, threads, one_column):
    """`one_column`'s (name, score, chart, missing shares) of every column of a `ColumnBlock`:
    the columns without missing or infinite values whose samples both hold more than one value
    are sorted, counted, scored and drawn side by side (the same scores and trees to the bit);
    any other column goes to `one_column` on its own."""
    from lumeplot.calculation.utils import held_spans, sorted_density_curves
    from lumeplot.plot.charts.kdeplot import DensityStencil

    x, y = block.x, block.y
    count, n = x.shape
    m = y.shape[1]
    if not (n and m) or str(x_name) == str(y_name) or x.dtype != np.float64 or y.dtype != np.float64:
        return [one_column(column) for column in block.columns()]
    x.sort(axis=1)
    y.sort(axis=1)
    # NaN sorts last: a row ending below infinity holds neither.
    ordinary = ((x[:, 0] > -np.inf) & (x[:, -1] < np.inf) & (y[:, 0] > -np.inf) & (y[:, -1] < np.inf)
                & (x[:, 0] < x[:, -1]) & (y[:, 0] < y[:, -1])
                & np.array([feature_type != CATEGORICAL for feature_type in block.types], dtype=bool))
    at = np.flatnonzero(ordinary)
    results = {}
    if len(at):
        xs, ys = (x, y) if len(at) == count else (x[at], y[at])
        x_moments, y_moments = _native.block_moments(xs, threads), _native.block_moments(ys, threads)
        x_cums, y_cums, low, high, variance, laid_out = _block_pool(xs, ys, x_moments, y_moments, threads)
        if distance_metric == "PSI" and psi_method == "uniform":
            scores = _uniform_rank_psis(x_cums, y_cums, n, m, psi_bins)
        else:
            scores = [_paired_score(lambda i=i: (xs[i], ys[i]), n, m, x_cums[i], y_cums[i], distance_metric,
                                    psi_method, psi_bins) for i in range(len(at))]
        # `chartable_spread`: the pool's values differ, so its variance alone decides.
        with np.errstate(all="ignore"):
            chartable = np.isfinite(variance) & (variance > 0)
        held, lowest, uppest = held_spans(low, high, variance, n + m, counted=not laid_out)
        x_curves = sorted_density_curves(xs, x_moments[:, 1], _native, threads)
        y_curves = sorted_density_curves(ys, y_moments[:, 1], _native, threads)
        drawn = chartable & held & x_curves[0] & y_curves[0]
        names = [str(x_name), str(y_name)]
        stencil = _stencil(("density", *names), lambda: DensityStencil(names, finish=_finish_density))
        # Each group's span reaches the pool's, widened, and the curves' up to its own.
        spans = np.empty((len(at), 2, 2))
        for group, (_, lower, upper, _, _) in enumerate((x_curves, y_curves)):
            lowest = np.where(lowest < lower, lowest, lower)
            uppest = np.where(uppest > upper, uppest, upper)
            spans[:, group, 0], spans[:, group, 1] = lowest, uppest
        on = np.flatnonzero(drawn)
        trees = stencil.trees(np.stack([x_curves[3][on], y_curves[3][on]], axis=1),
                              np.stack([x_curves[4][on], y_curves[4][on]], axis=1), spans[on])
        trees = dict(zip(on.tolist(), trees))
        for i, column in enumerate(at.tolist()):
            name, score = block.names[column], scores[i]
            tree = trees.get(i)
            if tree is None and chartable[i]:
                # A curve or span the block does not draw (SciPy's estimate of a small sample).
                results[column] = one_column((name, block.types[column], x[column], y[column]))
                continue
            if tree is not None:
                if name is not None:
                    tree["xAxis"][0]["name"] = name
                tree["title"]["text"] = "Density Comparison (%s = %0.4f)" % (distance_metric, score)
            results[column] = (name, score, tree, (0.0, 0.0))
    return [results[i] if i in results else one_column(column) for i, column in enumerate(block.columns())]


class _NoBar:
    """Stands for the progress bar of a report of few columns, which shows none."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, n=1):
        pass


_NO_BAR = _NoBar()
# Reports of this many columns or more show a progress bar.
_BAR_FROM = 20


def distance_report(columns, x_name="Sample-X", y_name="Sample-Y", distance_metric="PSI", psi_method="uniform",
                    psi_bins=10, top_n=30, count=None, owned=False, missing=False):
    """`get_data_distance` of columns given one at a time, with each column's missing shares.

    `columns` yields (feature name, feature type, column of the first sample, column of the
    second) in feature order (or a `ColumnBlock` of such columns, or a `CountedColumn`); each pair is read, scored and charted before the next is asked
    for, so no more than one column of either sample is held at a time. `count`, the number of
    columns, shows a progress bar from 20 columns on. `owned`: the columns are arrays of their
    own, which the scoring may sort in place. `missing`: missing values count in the scores as
    a value of their own, and a column's chart that misses values names their shares.

    Returns (scores, charts, {feature name: (first sample's missing share, second's)}).
    """
    # Loaded here, before the columns' threads chart with it.
    import lumeplot

    columns = iter(columns)
    first = next(columns, None)
    threads = _report_threads(0 if first is None else _compared_rows(first), count)
    # The threads go to the columns, and those left over to each column's count.
    column_threads = max(1, thread_count() // threads)
    if first is not None:
        # Handed on, not kept: a list holding it would hold its values past its turn.
        ahead = [first]
        columns = itertools.chain((ahead.pop() for _ in range(1)), columns)
    del first

    def one_column(column, counted=None):
        name, feature_type, x_column, y_column = column
        pair = _SortedPair(x_column, y_column, column_threads, owned, bars=feature_type == CATEGORICAL,
                           counted=counted)
        score = pair.score(distance_metric, psi_method, psi_bins, missing)
        chart = None
        if feature_type == CATEGORICAL or chartable_spread(pair):
            title = "Density Comparison (%s = %0.4f)" % (distance_metric, score)
            chart = pair.chart_tree(feature_type, x_name, y_name, name, title)
        return name, score, chart, pair.missing_shares()

    def one_item(item):
        if isinstance(item, ColumnBlock):
            return _block_results(item, x_name, y_name, distance_metric, psi_method, psi_bins, column_threads,
                                  one_column)
        if isinstance(item, CountedColumn):
            return [one_column((item.name, item.feature_type, None, None), item.counted)]
        return [one_column(item)]

    names, scores, charts, missing_shares = [], [], [], {}
    # Fewer columns show no bar, and none is made: a bar made disabled still costs tens of
    # microseconds, which counts beside a report of one or two columns.
    shown = count is not None and count >= _BAR_FROM
    with (tqdm(desc="Data distance", leave=False, total=count, disable=False) if shown else _NO_BAR) as bar:
        for done in _in_turn(one_item, columns, threads):
            for name, score, chart, shares in done:
                names.append(name)
                scores.append(score)
                charts.append(chart)
                missing_shares[name] = shares
            bar.update(len(done))
    scores = np.array(scores, dtype=float)
    order = np.argsort(-1 * scores)

    shown = order[:top_n][::-1]
    options_all = {"summary": _summary_tree([names[i] for i in shown], scores[shown], distance_metric), "density": {}}

    metric_scores = {names[i]: scores[i] for i in order}
    for name, chart in zip(names, charts):
        if chart is None:
            continue
        options_all["density"][name] = chart
        if missing and any(missing_shares[name]):
            # The curves and bars show the present values: the title says how many are missing.
            chart["title"]["subtext"] = "Missing: %s %.1f%%, %s %.1f%%" % (
                x_name, 100 * missing_shares[name][0], y_name, 100 * missing_shares[name][1])
    return metric_scores, options_all, missing_shares


def get_data_distance(
    X,
    Y,
    x_name="Sample-X",
    y_name="Sample-Y",
    feature_names=None,
    feature_types=None,
    distance_metric: str = "PSI",
    psi_method: str = "uniform",
    psi_bins: int = 10,
    top_n: int = 30,
):
    """Compare two samples feature by feature, with a summary chart and one chart per feature.

    Parameters
    ----------
    X, Y : numpy.ndarray of shape (n, d) and (m, d)
        The two samples; a column of text (an unencoded category) is compared through ordinal
        codes over both samples, and its bars show the texts. Missing entries (NaN, None) are
        left out of the comparison.
    x_name, y_name : str
        Names of the samples in the per-feature charts.
    feature_names : list of str, optional
        One per column; None gives "X0", "X1", ...
    feature_types : list of str, optional
        One per column; "categorical" draws bars of the value shares, any other type density
        curves. None takes every column as numerical when `X` is numeric, else categorical.
    distance_metric : {"PSI", "WD1", "KS"}, default "PSI"
        The distance of each feature.
    psi_method : {"uniform", "quantile"}, default "uniform"
        Bucketing of the PSI.
    psi_bins : int, default 10
        Number of buckets of the PSI.
    top_n : int, default 30
        Largest number of features in the summary chart.

    Returns
    -------
    tuple
        ({feature name: score} from the largest score down,
        {"summary": chart, "density": {feature name: chart}} in feature order); a numeric
        column whose values no density curve can span (`chartable_spread`) keeps its score and
        has no chart.

    Raises
    ------
    ValueError
        When the samples differ in their number of columns, the metric is unknown, or the PSI's
        settings are outside their choices (`check_psi_settings`).
    """
    if X.shape[1] != Y.shape[1]:
        raise ValueError("Two samples must have same dimensions.")
    if distance_metric not in DISTANCE_METRICS:
        raise ValueError("Distance metric `" + str(distance_metric) + "` is not supported.")
    check_psi_settings(psi_method, psi_bins)
    if feature_names is None:
        feature_names = ["X" + str(i) for i in range(X.shape[1])]
    if feature_types is None:
        kind = NUMERICAL if np.issubdtype(X.dtype, np.number) else CATEGORICAL
        feature_types = [kind] * X.shape[1]

    columns = ((name, feature_type, X[:, i], Y[:, i])
               for i, (name, feature_type) in enumerate(zip(feature_names, feature_types)))
    return distance_report(columns, x_name=x_name, y_name=y_name, distance_metric=distance_metric,
                           psi_method=psi_method, psi_bins=psi_bins, top_n=top_n, count=len(feature_names))[:2]
