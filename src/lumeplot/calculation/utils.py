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


def calculate_density_curve(x, x_axis_type, weight=None, binning=None):
    """Gaussian kernel density of ``x`` (Scott's rule), ready for a density chart.

    For ``x_axis_type`` "value" the curve is 100 pairs ``[grid value, density]`` over the span
    of ``x`` widened by three kernel standard deviations on each side, returned with that span
    and the fitted estimate. For any other axis type it is the list of densities at the distinct
    values of ``x`` (ascending) and the span is None. ``weight`` scales every density value;
    evaluating the returned estimate gives the unweighted density. ``binning`` goes to
    `density_estimate`.
    """
    x = np.asarray(x, dtype=float)
    missing = np.isnan(x)
    estimate = density_estimate(x[~missing] if missing.any() else x, binning)
    if x_axis_type == "value":
        margin = 3 * float(np.sqrt(np.squeeze(estimate.covariance)))
        lower = np.nanmin(x) - margin
        upper = np.nanmax(x) + margin
        grid = np.linspace(lower, upper, _CURVE_POINTS)
        density = _scaled(estimate(grid), weight)
        curve = np.column_stack([grid, density]).tolist()
        return curve, (float(lower), float(upper)), estimate
    density = _scaled(estimate(np.unique(x)), weight)
    return density.tolist(), None, estimate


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
    their counts on a grid; called like the SciPy estimate, with its `covariance`. `binning`, when
    given, stands in for `linear_binning` (same arguments, same sums)."""

    def __init__(self, values, bandwidth, low, high, bins, binning=None):
        step = (high - low) / bins
        weights = (linear_binning if binning is None else binning)(values, low, step, bins)
        self._low, self._step = low, step
        self._grid_weights = weights / len(values)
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
    bandwidth = float(np.sqrt(blockwise_variance(values, ddof=1))) * len(values) ** -0.2
    low, high = float(values.min()), float(values.max())
    if not (bandwidth > 0 and high > low):
        return None
    bins = int(np.ceil((high - low) / bandwidth * _BINS_PER_BANDWIDTH))
    return (bandwidth, low, high, bins) if bins <= _MAX_BINS else None


def density_estimate(values, binning=None):
    """The Gaussian kernel density estimate of finite `values`: SciPy's `gaussian_kde` for up to
    `BINNED_DENSITY_FROM` values, the same estimate from counts on a fine grid for more (counted
    by `binning` when given, see `_BinnedDensity`)."""
    values = np.asarray(values, dtype=float)
    grid = _binned_grid(values)
    if grid is not None:
        return _BinnedDensity(values, *grid, binning=binning)
    from scipy.stats import gaussian_kde

    return gaussian_kde(values)


def density_covariance(values):
    """``density_estimate(values).covariance`` (the kernel's squared width), without counting
    the values on the grid: a chart that only widens its span by the kernel needs no more."""
    values = np.asarray(values, dtype=float)
    grid = _binned_grid(values)
    if grid is not None:
        return np.array([[grid[0] * grid[0]]])
    from scipy.stats import gaussian_kde

    return gaussian_kde(values).covariance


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


def shortest_path(points):
    """Edges of the Euclidean minimum spanning tree of ``points`` as pairs of rows.

    Coincident points are never joined to each other directly (a zero distance is no edge).
    """
    from scipy.sparse.csgraph import minimum_spanning_tree
    from scipy.spatial import distance_matrix

    points = np.asarray(points)
    tree = minimum_spanning_tree(distance_matrix(points, points)).toarray()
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
