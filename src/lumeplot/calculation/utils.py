"""Small numeric routines behind the charts: jitter, histograms, density curves, smoothing,
clustered heat-map order and the joining of line segments."""

import numpy as np

# SciPy's modules are imported by the routines that use them: together they take longer to
# load than the rest of lumeplot, and most charts need none of them.

__all__ = [
    "Jitter",
    "cal_hist",
    "calculate_density_curve",
    "smooth_fit",
    "hierarchical_heatmap",
    "shortest_path",
    "combine_line",
]

_DEFAULT_JITTER_WIDTH = 0.2
_CURVE_POINTS = 100


class Jitter:
    """Random displacement of scatter marks, proportional to each value.

    Parameters
    ----------
    width : float, optional
        Relative size of the displacement; 0.2 is stored at the first call when absent.
    seed : int, optional
        Seed of the generator made at each call; absent draws fresh entropy every time.
    """

    def __init__(self, width=None, seed=None):
        self.width = width
        self.seed = seed

    def jitter(self, data):
        """Return ``data`` with every value ``v`` moved to ``v * (1 + width * u)``, u in [-0.5, 0.5)."""
        if self.width is None:
            self.width = _DEFAULT_JITTER_WIDTH
        rng = np.random.default_rng(self.seed)
        shift = rng.uniform(-0.5, 0.5, len(data))
        values = np.asarray(data)
        return values + shift * values * self.width


def cal_hist(x, stat="count", bins=10, range=None):  # noqa: A002 - the histogram's own keyword
    """Histogram values of ``x`` and the bin edges.

    Parameters
    ----------
    x : array-like of numbers
        NaN values are not counted.
    stat : {"count", "percent", "density"}
        Counts per bin, percentage of the counted values, or density per bin.
    bins : int or sequence of edges
    range : pair of numbers, optional
        Span of the bins; absent means the NaN-ignoring minimum and maximum of ``x``.

    Returns
    -------
    values, edges : numpy.ndarray
    """
    if stat not in ("count", "percent", "density"):
        raise ValueError(f'stat should be "count", "percent" or "density", got {stat!r}')
    x = np.asarray(x)
    if range is None:
        range = [np.nanmin(x), np.nanmax(x)]
    if stat == "density":
        return np.histogram(x, bins=bins, range=range, density=True)
    counts, edges = np.histogram(x, bins=bins, range=range)
    if stat == "count":
        return counts, edges
    with np.errstate(divide="ignore", invalid="ignore"):
        return counts / counts.sum() * 100, edges


def calculate_density_curve(x, x_axis_type, weight=None, compiled=None):
    """Gaussian kernel density of ``x`` (Scott's rule), ready for a density chart.

    For ``x_axis_type`` "value" the curve is 100 pairs ``[grid value, density]`` over the span
    of ``x`` widened by three kernel standard deviations on each side, returned with that span
    and the fitted estimate. For any other axis type it is the list of densities at the distinct
    values of ``x`` (ascending) and the span is None. ``weight`` scales every density value;
    evaluating the returned estimate gives the unweighted density. ``compiled`` goes to
    `density_estimate`.
    """
    if isinstance(x, HeldValues):
        estimate = density_estimate(x, compiled)
        low, high = x.low, x.high
    else:
        x = np.asarray(x, dtype=float)
        missing = np.isnan(x)
        estimate = density_estimate(x[~missing] if missing.any() else x, compiled)
        low, high = np.nanmin(x), np.nanmax(x)
    if x_axis_type == "value":
        margin = 3 * float(np.sqrt(np.squeeze(estimate.covariance)))
        lower = low - margin
        upper = high + margin
        grid = np.linspace(lower, upper, _CURVE_POINTS)
        density = _scaled(estimate(grid), weight)
        curve = np.column_stack([grid, density]).tolist()
        return curve, (float(lower), float(upper)), estimate
    if isinstance(x, CountedValues):
        distinct = x.values
    else:
        distinct = np.unique(x.values if isinstance(x, HeldValues) else x)
    density = _scaled(estimate(distinct), weight)
    return density.tolist(), None, estimate


class HeldValues:
    """A sample of finite values in a form that knows its ends and its variance without a pass
    over the values (`SortedValues`, `CountedValues`, `PooledValues`): densities, kernel widths
    and spans read those. ``len`` is the number of values."""

    rows = 0
    low = high = float("nan")

    def __len__(self):
        return self.rows

    def variance(self, ddof=0):
        raise NotImplementedError


class SortedValues(HeldValues):
    """Finite values in ascending order, each variance worked out once and kept: a caller that
    sorted its values already spares the passes that find their ends, and one variance serves
    every reader of it. Its estimates are those of the values themselves. `moments`, when given,
    are the values' (mean, sum of squared deviations from it), which the variances come from
    (else `blockwise_variance`)."""

    def __init__(self, values, moments=None):
        self.values = np.asarray(values, dtype=float)
        self.rows = len(self.values)
        if self.rows:
            self.low, self.high = float(self.values[0]), float(self.values[-1])
        self.moments = moments
        self._variances = {}

    def __getitem__(self, position):
        return self.values[position]

    def variance(self, ddof=0):
        """The variance of the values with `ddof`."""
        if ddof not in self._variances:
            self._variances[ddof] = (blockwise_variance(self.values, ddof=ddof) if self.moments is None
                                     else self.moments[1] / (self.rows - ddof))
        return self._variances[ddof]


class PooledValues(HeldValues):
    """The pool of two `SortedValues` with their moments, without its values: its ends are the
    ends of the two, its variance combines theirs (the deviations of each from the pooled mean),
    so a span or a kernel width of the pool (`density_span`, `density_covariance`: Scott's rule
    at any size) costs no pass over it; it has no density of its own. Its smallest value is the
    first sample's where the two are equal, its largest the second's, as in their stable merge."""

    def __init__(self, first, second):
        self.rows = first.rows + second.rows
        self.low = first.low if not second.low < first.low else second.low
        self.high = second.high if not second.high < first.high else first.high
        (x_mean, x_squares), (y_mean, y_squares) = first.moments, second.moments
        gap = y_mean - x_mean
        self._squares = x_squares + y_squares + gap * gap * (first.rows * second.rows / self.rows)

    def variance(self, ddof=0):
        """The variance of the pooled values with `ddof`."""
        return self._squares / (self.rows - ddof)


class CountedValues(HeldValues):
    """A sample held as its distinct values, ascending and finite, and the count of each (all
    above 0): the form of a column of few values repeated over many rows, whose density, kernel
    width and span follow from the counts without the rows. ``len`` is the number of rows."""

    def __init__(self, values, counts):
        values, counts = np.asarray(values, dtype=float), np.asarray(counts)
        kept = counts > 0
        self.values, self.counts = (values, counts) if kept.all() else (values[kept], counts[kept])
        self.rows = int(self.counts.sum())
        if self.rows:
            self.low, self.high = float(self.values[0]), float(self.values[-1])
        self._squares = None

    def __getitem__(self, position):
        """The value of the row at a whole-number `position` (from the end when negative), the
        rows in ascending order."""
        position = int(position)
        if not -self.rows <= position < self.rows:
            raise IndexError(f"Row {position} is outside the {self.rows} rows.")
        ends = np.cumsum(self.counts)
        return self.values[np.searchsorted(ends, position % self.rows, side="right")]

    def variance(self, ddof=0):
        """The variance of the rows (as `np.var` with `ddof`), from the counts."""
        if self._squares is None:
            counts = self.counts.astype(float)
            # Sums, not matrix products: a BLAS call would start its thread pool for a dot product.
            mean = float(np.sum(counts * self.values)) / self.rows
            deviations = self.values - mean
            self._squares = float(np.sum(counts * deviations * deviations))
        return self._squares / (self.rows - ddof)


def _counted_binning(sample, low, step, bins):
    """`linear_binning` of the rows of counted values: each distinct value's shares times its
    count (the same sums but for the rounding of adding a value's share once per row)."""
    position = (sample.values - low) / step
    below = np.minimum(position.astype(np.int64), bins - 1)
    upper_share = position - below
    counts = sample.counts.astype(float)
    upper = np.bincount(below, weights=upper_share * counts, minlength=bins + 1)
    weights = np.bincount(below, weights=(1 - upper_share) * counts, minlength=bins + 1)
    weights[1:] += upper[:-1]
    return weights


# Distinct values by curve points taken at a time by `_CountedKernel`.
_KERNEL_BLOCK = 1 << 16


class _CountedKernel:
    """SciPy's `gaussian_kde` of the rows of counted values (Scott's rule), each distinct value's
    kernel weighed by its count: the same estimate but for rounding. Called like it, with its
    `covariance`."""

    def __init__(self, sample, bandwidth):
        self._values, self._weights = sample.values, sample.counts / sample.rows
        self._bandwidth = bandwidth
        self.covariance = np.array([[bandwidth * bandwidth]])

    def __call__(self, points):
        points = np.atleast_1d(np.asarray(points, dtype=float))
        density = np.zeros(len(points))
        step = max(1, _KERNEL_BLOCK // max(len(points), 1))
        for start in range(0, len(self._values), step):
            z = (points[:, None] - self._values[None, start:start + step]) / self._bandwidth
            density += np.exp(-0.5 * z * z) @ self._weights[start:start + step]
        return density / (self._bandwidth * np.sqrt(2 * np.pi))


# From this many values on, a density is evaluated from the values counted on a fine grid
# (a thirty-second of the kernel's width apart) instead of from every value: a curve of a
# million values costs its count once, not once per point of the curve. The two differ by
# a few parts in a million of the curve's height.
BINNED_DENSITY_FROM = 5000
_BINS_PER_BANDWIDTH = 32
# Kernel widths around a point beyond which the binned estimate adds nothing: the Gaussian
# kernel there is below exp(-32), 1.3e-14 of its peak.
_KERNEL_REACH = 8.0
_MAX_BINS = 1 << 18


def linear_binning(values, low, step, bins):
    """The weights `values` (finite, at or above `low`) leave on the grid ``low + step * (0 ... bins)``.

    Linear binning: each value shares its weight between the two grid points around it in
    proportion to its nearness, so that every value keeps its place on average.
    """
    # In place: a temporary of the values' size less at each step.
    position = np.subtract(values, low)
    position /= step
    below = position.astype(np.int64)
    np.minimum(below, bins - 1, out=below)
    upper_share = position
    upper_share -= below
    lower_share = np.subtract(1, upper_share)
    # The upper shares counted at `below` and moved up one point: each point's sum is the
    # same sum, in the same order, as counting them at `below + 1`.
    upper = np.bincount(below, weights=upper_share, minlength=bins + 1)
    weights = np.bincount(below, weights=lower_share, minlength=bins + 1)
    weights[1:] += upper[:-1]
    return weights


# The powers of `_BinnedDensity._on_the_grid` come from tables of this many.
_POWER_STEP = 16


class _BinnedDensity:
    """Gaussian kernel density of many values (Scott's rule, as SciPy's `gaussian_kde`), from
    their counts on a grid; called like the SciPy estimate, with its `covariance`. `compiled`, when
    given, is a module whose `linear_binning` stands in for the one here (same arguments, same
    sums) and whose `grid_density(weights, low, step, bandwidth, reach, span, points)` sums the
    kernel over the grid at the points as `_on_the_grid` does, to a few parts in 1e14."""

    def __init__(self, values, bandwidth, low, high, bins, compiled=None):
        step = (high - low) / bins
        if isinstance(values, CountedValues):
            weights = _counted_binning(values, low, step, bins)
        else:
            weights = (linear_binning if compiled is None else compiled.linear_binning)(values, low, step, bins)
        self._compiled = compiled
        self._low, self._step = low, step
        self._grid_weights = weights / len(values)
        if compiled is None:
            # The grid points that hold weight, which only the portable sums search (the
            # compiled sums take every point's whole window).
            keep = weights > 0
            self._points = (low + step * np.arange(bins + 1))[keep]
            self._weights = self._grid_weights[keep]
        # The sharing spreads each value by a variance of step^2 / 6 on average: the kernel
        # summed over the grid is narrowed by as much.
        self._bandwidth = float(np.sqrt(max(bandwidth * bandwidth - step * step / 6, 0.25 * bandwidth * bandwidth)))
        self.covariance = np.array([[bandwidth * bandwidth]])

    def __call__(self, points):
        points = np.atleast_1d(np.asarray(points, dtype=float))
        # Each point sums the grid within `_KERNEL_REACH` kernel widths of it, ascending: the
        # kernel beyond weighs below 1e-14 of its peak.
        reach = _KERNEL_REACH * self._bandwidth
        if self._compiled is not None:
            # The compiled sums take the whole window of every point, empty grid points and all,
            # in less time than the few held points are found in.
            return self._on_the_grid(points, reach, int(np.ceil(2 * reach / self._step)) + 1)
        first = np.searchsorted(self._points, points - reach, side="left")
        ends = np.searchsorted(self._points, points + reach, side="right")
        width = int((ends - first).max(initial=0))
        if width == 0:
            return np.zeros(len(points))
        span = int(np.ceil(2 * reach / self._step)) + 1
        if 2 * width >= span:
            return self._on_the_grid(points, reach, span)
        # Few grid points hold values (codes, a few clusters): only those are summed.
        at = first[:, None] + np.arange(width)
        inside = at < ends[:, None]
        np.minimum(at, len(self._points) - 1, out=at)
        z = (points[:, None] - self._points[at]) / self._bandwidth
        kernel = np.exp(-0.5 * z * z)
        kernel *= self._weights[at]
        kernel[~inside] = 0
        return kernel.sum(axis=1) / (self._bandwidth * np.sqrt(2 * np.pi))

    def _on_the_grid(self, points, reach, span):
        """The estimate at `points` from the `span` grid points from the first within `reach` of
        each on. The grid is even: at distance (a - j c) kernel widths, c the grid step, the
        kernel exp(-(a - j c)^2 / 2) is exp(-a^2 / 2) exp(a c)^j exp(-(j c)^2 / 2), so each
        point takes three exponentials and a running product rather than one per grid point."""
        # Whole tables of powers: a few grid points more, beyond reach, add nothing.
        span = -(-span // _POWER_STEP) * _POWER_STEP
        if self._compiled is not None:
            return self._compiled.grid_density(self._grid_weights, self._low, self._step, self._bandwidth, reach,
                                               span, points)
        first = np.ceil((points - reach - self._low) / self._step).astype(np.int64)
        # Points whose window of the grid lies outside it (no weight within reach) stay 0.
        inside = (first > -span) & (first < len(self._grid_weights))
        # Zeros on both sides, so that every point's window of the grid lies in the array.
        padded = np.zeros(len(self._grid_weights) + 2 * span)
        padded[span:span + len(self._grid_weights)] = self._grid_weights
        starts = np.where(inside, first, 0) + span
        weights = np.lib.stride_tricks.sliding_window_view(padded, span)[starts]
        c = self._step / self._bandwidth
        a = np.where(inside, (points - self._low - first * self._step) / self._bandwidth, 0.0)
        steps = np.arange(span) * c
        # a lies within one grid step past `reach`: the powers stay far inside the floats (below
        # e^(2 reach^2 + 2 reach c)). Power j is power (j mod 16) times power 16 (j // 16).
        base = np.exp(a * c)[:, None]
        low = np.cumprod(np.repeat(base, _POWER_STEP, axis=1), axis=1) / base
        high = np.cumprod(np.repeat(low[:, -1:] * base, span // _POWER_STEP, axis=1), axis=1)
        high /= high[:, :1]
        powers = (high[:, :, None] * low[:, None, :]).reshape(len(points), span)
        powers *= np.exp(-0.5 * steps * steps)
        density = np.einsum("ij,ij->i", powers, weights) * np.exp(-0.5 * a * a)
        density[~inside] = 0.0
        return density / (self._bandwidth * np.sqrt(2 * np.pi))


# Values taken at a time by `blockwise_variance`: its temporaries stay this small however many
# values there are.
_VARIANCE_BLOCK = 1 << 18


def blockwise_variance(values, ddof=0, block=_VARIANCE_BLOCK):
    """``np.var(values, ddof=ddof)`` of one-dimensional floats, `block` values at a time, so
    that no temporary as large as the values is made. Up to one block it is NumPy's own result;
    beyond, the block sums are added in turn, which may change the last bits."""
    values = np.asarray(values, dtype=float)
    n = len(values)
    if n <= block:
        return float(np.var(values, ddof=ddof))
    blocks = range(0, n, block)
    mean = sum(float(np.sum(values[start:start + block])) for start in blocks) / n
    squares, buffer = 0.0, np.empty(block)
    for start in blocks:
        part = values[start:start + block]
        deviations = np.subtract(part, mean, out=buffer[: len(part)])
        np.multiply(deviations, deviations, out=deviations)
        squares += float(np.sum(deviations))
    return squares / (n - ddof)


def _binned_grid(values):
    """(bandwidth, low, high, bins) of the binned estimate of `values`, or None where SciPy's
    estimate is the one taken."""
    if len(values) < BINNED_DENSITY_FROM:
        return None
    if isinstance(values, HeldValues):
        bandwidth = _held_bandwidth(values)
        low, high = values.low, values.high
    else:
        bandwidth = float(np.sqrt(blockwise_variance(values, ddof=1))) * len(values) ** -0.2
        low, high = float(values.min()), float(values.max())
    if not (bandwidth > 0 and high > low):
        return None
    bins = int(np.ceil((high - low) / bandwidth * _BINS_PER_BANDWIDTH))
    return (bandwidth, low, high, bins) if bins <= _MAX_BINS else None


def _held_bandwidth(sample):
    """Scott's kernel width of `HeldValues`, as `gaussian_kde` takes it."""
    return float(np.sqrt(sample.variance(ddof=1))) * len(sample) ** -0.2


def density_estimate(values, compiled=None):
    """The Gaussian kernel density estimate of finite `values`: SciPy's `gaussian_kde` for up to
    `BINNED_DENSITY_FROM` values, the same estimate from counts on a fine grid for more (counted
    and summed by `compiled` when given, see `_BinnedDensity`). `CountedValues` take the same
    estimates from their counts, `SortedValues` those of their values."""
    if isinstance(values, PooledValues):
        raise TypeError("A pool held by its moments alone has no density of its own: give its values.")
    if isinstance(values, HeldValues):
        grid = _binned_grid(values)
        if isinstance(values, CountedValues):
            if grid is not None:
                return _BinnedDensity(values, *grid, compiled=compiled)
            return _CountedKernel(values, _held_bandwidth(values))
        if grid is not None:
            return _BinnedDensity(values.values, *grid, compiled=compiled)
        values = values.values
    values = np.asarray(values, dtype=float)
    grid = _binned_grid(values)
    if grid is not None:
        return _BinnedDensity(values, *grid, compiled=compiled)
    from scipy.stats import gaussian_kde

    return gaussian_kde(values)


def density_covariance(values):
    """``density_estimate(values).covariance`` (the kernel's squared width), without counting
    the values on the grid: a chart that only widens its span by the kernel needs no more."""
    if isinstance(values, (CountedValues, PooledValues)):
        return np.array([[_held_bandwidth(values) ** 2]])
    grid = _binned_grid(values if isinstance(values, SortedValues) else np.asarray(values, dtype=float))
    if grid is not None:
        return np.array([[grid[0] * grid[0]]])
    from scipy.stats import gaussian_kde

    return gaussian_kde(values.values if isinstance(values, SortedValues) else values).covariance


def density_span(values):
    """(lowest, highest) of finite `values` (NaN ignored) or `HeldValues`, widened by three
    kernel widths of their density on each side (none where they hold a single value)."""
    if isinstance(values, HeldValues):
        low, high = values.low, values.high
    else:
        values = np.asarray(values, dtype=float)
        low, high = float(np.nanmin(values)), float(np.nanmax(values))
    # Values that are all one have no kernel to widen the span by (its width would be zero).
    spread = 0.0 if low == high else 3 * float(np.sqrt(np.squeeze(density_covariance(values))))
    return low - spread, high + spread


def _binned_kernels(low, high, variance, rows):
    """(binned, bandwidth, bins) of `_binned_grid` for samples of `rows` values each, side by
    side: their ends and variances (ddof 1) as arrays. `binned` says where the grid is taken;
    elsewhere the other entries mean nothing (SciPy's estimate is the one taken there)."""
    with np.errstate(all="ignore"):
        bandwidth = np.sqrt(variance) * rows ** -0.2
        bins = np.ceil((high - low) / bandwidth * _BINS_PER_BANDWIDTH)
    binned = (bandwidth > 0) & (high > low) & (bins <= _MAX_BINS) & (rows >= BINNED_DENSITY_FROM)
    return binned, bandwidth, np.where(binned, bins, 1).astype(np.int64)


def sorted_density_curves(values, squares, compiled, threads=1):
    """``calculate_density_curve(SortedValues(row, moments=(mean, square)), "value", 1, compiled)``
    of every row of `values` whose density is binned, worked out side by side: the same curves
    to the bit, the rows' kernels and grids taken by array operations and each row counted and
    summed by `compiled` (its `linear_binning` and `grid_density`; where it has one, its
    `block_densities` takes all rows in one call, on up to `threads` threads).

    Parameters
    ----------
    values : numpy.ndarray of shape (r, n)
        Each row a sample of finite values, ascending.
    squares : numpy.ndarray of shape (r,)
        Each row's sum of squared deviations from its mean (`SortedValues`' moments).
    compiled : module
    threads : int, default 1
        The most threads `block_densities` takes; the curves are the same at any count.

    Returns
    -------
    tuple of numpy.ndarray
        (binned, lower, upper, grid, density): whether each row's estimate is the binned one
        (elsewhere the other entries are left at zero), the span of its curve and the curve's
        points and heights, of shape (r, 100).
    """
    count, rows = values.shape
    low, high = values[:, 0], values[:, -1]
    binned, bandwidth, bins = _binned_kernels(low, high, squares / (rows - 1), rows)
    lower, upper = np.zeros(count), np.zeros(count)
    grid, density = np.zeros((count, _CURVE_POINTS)), np.zeros((count, _CURVE_POINTS))
    at = np.flatnonzero(binned)
    if not len(at):
        return binned, lower, upper, grid, density
    low, high, bandwidth, bins = low[at], high[at], bandwidth[at], bins[at]
    # As `_BinnedDensity` and `calculate_density_curve` take them, one operation for all rows.
    step = (high - low) / bins
    narrowed = np.sqrt(np.maximum(bandwidth * bandwidth - step * step / 6, 0.25 * bandwidth * bandwidth))
    margin = 3 * np.sqrt(bandwidth * bandwidth)
    lower[at], upper[at] = low - margin, high + margin
    grid[at] = np.linspace(lower[at], upper[at], _CURVE_POINTS, axis=1)
    reach = _KERNEL_REACH * narrowed
    spans = np.ceil(2 * reach / step).astype(np.int64) + 1
    spans = -(-spans // _POWER_STEP) * _POWER_STEP
    if hasattr(compiled, "block_densities"):
        density[at] = compiled.block_densities(values, at, low, step, bins, narrowed, reach, spans, grid, threads)
        return binned, lower, upper, grid, density
    for row, row_low, row_step, row_bins, width, row_reach, span in zip(
            at.tolist(), low.tolist(), step.tolist(), bins.tolist(), narrowed.tolist(), reach.tolist(), spans.tolist()):
        weights = compiled.linear_binning(values[row], row_low, row_step, row_bins)
        weights /= rows
        density[row] = compiled.grid_density(weights, row_low, row_step, width, row_reach, span, grid[row])
    return binned, lower, upper, grid, density


def held_spans(low, high, variance, rows, counted=False):
    """`density_span` of many `SortedValues` of `rows` values each (or, `counted`, of
    `PooledValues`), from their ends and variances (ddof 1) as arrays, side by side: (held,
    lowest, highest), `held` False where SciPy's estimate would give the kernel (those spans
    mean nothing)."""
    binned, bandwidth, _ = _binned_kernels(low, high, variance, rows)
    if counted:
        # A pool held by its moments takes Scott's width at any size.
        with np.errstate(all="ignore"):
            bandwidth = np.sqrt(variance) * rows ** -0.2
        binned = np.ones(len(low), dtype=bool)
        covariance = bandwidth ** 2
    else:
        covariance = bandwidth * bandwidth
    with np.errstate(all="ignore"):
        spread = np.where(low == high, 0.0, 3 * np.sqrt(covariance))
    return binned | (low == high), low - spread, high + spread


def _scaled(values, weight):
    return values if weight is None else values * weight


def smooth_fit(x, y, order=2):
    """Least-squares polynomial of degree ``order`` through (x, y), traced over the span of x.

    Returns the distinct ``[x, y]`` rows of 100 evenly spaced grid points, ascending.
    """
    # Scoped, so that a caller's own floating-point error settings stay as they were.
    with np.errstate(divide="ignore", invalid="ignore"):
        coefficients = np.polyfit(x.astype(float), y.astype(float), order)
        grid = np.linspace(x.min(), x.max(), _CURVE_POINTS)
        rows = np.column_stack([grid, np.polyval(coefficients, grid)])
        return np.unique(rows, axis=0).tolist()


def hierarchical_heatmap(data, threshold=None):
    """Row order that puts the rows of one complete-linkage cluster side by side.

    ``threshold`` is the cut height in Euclidean distance; absent means half the largest
    distance between two rows. Clusters come in ascending cluster number, rows of one cluster
    in their input order.
    """
    from scipy.cluster.hierarchy import fcluster, linkage
    from scipy.spatial.distance import pdist

    distances = pdist(data)
    tree = linkage(distances, method="complete")
    if threshold is None:
        threshold = 0.5 * distances.max()
    clusters = fcluster(tree, threshold, criterion="distance")
    return np.argsort(clusters, kind="stable")


def distance_matrix(points):
    """The Euclidean distances between every two rows of ``points``, a two-dimensional array.

    The sums run as SciPy's ``scipy.spatial.distance_matrix`` ran them (deprecated from SciPy
    1.18): per pair, the squared differences summed along the row, then the square root, one
    column of the result at a time; the distances are those it gave, to the bit.
    """
    points = np.asarray(points)
    if points.ndim != 2:
        raise ValueError(f"The distance matrix needs a two-dimensional array of rows; got {points.ndim} dimension(s).")
    points = points.astype(np.promote_types(points.dtype, np.float64))
    result = np.empty((len(points), len(points)))
    for j in range(len(points)):
        result[:, j] = np.sum(np.abs(points[j] - points) ** 2.0, axis=-1) ** 0.5
    return result


def shortest_path(points):
    """Edges of the Euclidean minimum spanning tree of ``points`` as pairs of rows.

    Coincident points are never joined to each other directly (a zero distance is no edge).
    """
    from scipy.sparse.csgraph import minimum_spanning_tree

    points = np.asarray(points)
    tree = minimum_spanning_tree(distance_matrix(points)).toarray()
    return [(points[i], points[j]) for i, j in np.argwhere(tree > 0)]


def combine_line(shortest_path_pairs):
    """Join segments into polylines, one walk from each free end.

    Each walk runs from a point of degree 1 to the nearest point of degree above 2, or to the
    free end at the other side of a simple path (from which then no walk starts). The result
    maps the start index (the free end's position among all free ends sorted by x, then y) to
    the points reached after the start, each a list ``[x, y]``.
    """
    if len(shortest_path_pairs) == 0:
        return {}
    segments = np.unique(
        np.array([[p[0], p[1], q[0], q[1]] for p, q in shortest_path_pairs]), axis=0
    )
    ends = np.concatenate([segments[:, :2], segments[:, 2:]])
    points, degree = np.unique(ends, axis=0, return_counts=True)
    start_index = {tuple(p): i for i, p in enumerate(points[degree == 1].tolist())}
    stops = {tuple(p) for p in points[degree > 2].tolist()}

    # For each point the segments touching it in segment order, with the far end; a row's
    # first end is tested before its second.
    touching = {}
    for row, (x1, y1, x2, y2) in enumerate(segments.tolist()):
        first, second = (x1, y1), (x2, y2)
        touching.setdefault(first, []).append((row, second))
        if second != first:
            touching.setdefault(second, []).append((row, first))

    lines = {}
    finished = set()

    def find_connect(group_id, point, remain_pairs):
        line = lines.setdefault(group_id, [])
        used = set()
        current = point
        while True:
            step = next(((row, far) for row, far in touching[current]
                         if row in remain_pairs and row not in used), None)
            if step is None:
                return
            row, current = step
            line.append(list(current))
            if current in stops:
                return
            if current in start_index:
                finished.add(start_index[current])
                return
            used.add(row)

    all_rows = frozenset(range(len(segments)))
    for point, index in start_index.items():
        if index not in finished:
            find_connect(index, point, all_rows)
    return lines
