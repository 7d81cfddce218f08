"""Lines drawn from one point per row or per distinct value, thinned to what a chart can show.

A ROC curve of a million scores has as many points as distinct scores, far more than the
pixels of the chart that draws it. `reduce_curve` keeps the end points and every point where
the drawn line turns by more than `tolerance` of the axes' ranges (a pixel's worth on a chart
of two thousand pixels by default), and drops the rest: each dropped point lies within
`tolerance` of the kept line, measured with both axes scaled to their ranges. Tables keep
every value; only the charts read the thinned line.
"""

import numpy as np

CURVE_TOLERANCE = 5e-4
CURVE_MAX_POINTS = 4000


def _unit(values):
    """Values scaled to [0, 1] by their finite range (a range of zero scales by one)."""
    values = np.asarray(values, dtype=float)
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return values
    low, span = finite.min(), np.ptp(finite)
    return (values - low) / (span if span > 0 else 1.0)


def _turning_points(x, y):
    """Positions of the end points and of every point where the line changes direction."""
    n = len(x)
    if n <= 2:
        return np.arange(n)
    dx1, dy1 = x[1:-1] - x[:-2], y[1:-1] - y[:-2]
    dx2, dy2 = x[2:] - x[1:-1], y[2:] - y[1:-1]
    # A point on the straight line through its neighbours, heading on, adds nothing to the drawing.
    straight = (dx1 * dy2 - dy1 * dx2 == 0) & (dx1 * dx2 + dy1 * dy2 >= 0)
    keep = np.ones(n, dtype=bool)
    keep[1:-1] = ~straight
    return np.flatnonzero(keep)


def _simplify(x, y, tolerance):
    """Positions kept by splitting at the farthest point until every dropped one is within `tolerance`.

    Each piece splits at its own farthest point whatever the others do, so the pieces of one
    depth are split together: a line of 10,000 noisy points keeps the same points as when split
    piece by piece, in a few dozen array steps rather than thousands of small ones.
    """
    n = len(x)
    keep = np.zeros(n, dtype=bool)
    keep[0] = keep[-1] = True
    first, last = np.array([0]), np.array([n - 1])
    while True:
        wide = last - first >= 2
        first, last = first[wide], last[wide]
        if first.size == 0:
            return np.flatnonzero(keep)
        counts = last - first - 1
        starts = np.cumsum(counts) - counts
        piece = np.repeat(np.arange(first.size), counts)
        inner = np.arange(counts.sum()) - starts[piece] + first[piece] + 1
        x0, y0 = x[first][piece], y[first][piece]
        dx, dy = x[last] - x[first], y[last] - y[first]
        length = np.hypot(dx, dy)
        squared, pointlike = (length * length)[piece], (length == 0)[piece]
        dx, dy = dx[piece], dy[piece]
        ix, iy = x[inner] - x0, y[inner] - y0
        with np.errstate(invalid="ignore", divide="ignore"):
            # Distance to the chord's segment: beyond its ends, to the nearer end point; a chord of
            # no length measures to its end point.
            t = np.clip((ix * dx + iy * dy) / squared, 0.0, 1.0)
        distance = np.where(pointlike, np.hypot(ix, iy), np.hypot(x[inner] - (x0 + t * dx), y[inner] - (y0 + t * dy)))
        farthest_distance = np.maximum.reduceat(distance, starts)
        split = farthest_distance > tolerance
        # A piece splits at the first of its points at its largest distance, as argmax picks it.
        at_most = np.flatnonzero(split[piece] & (distance == farthest_distance[piece]))
        _, firsts = np.unique(piece[at_most], return_index=True)
        middle = inner[at_most[firsts]]
        keep[middle] = True
        first, last = np.concatenate([first[split], middle]), np.concatenate([middle, last[split]])


def _reduce_unit(ux, uy, tolerance, max_points):
    n = len(ux)
    if n <= max_points:
        return np.arange(n)
    finite = np.isfinite(ux) & np.isfinite(uy)
    if not finite.all():
        # Gaps break the drawn line: each finite run is thinned on its own, the gaps kept.
        kept, start = [np.flatnonzero(~finite)], 0
        for stop in list(np.flatnonzero(np.diff(finite.astype(np.int8)) != 0) + 1) + [n]:
            if finite[start]:
                kept.append(start + _reduce_unit(ux[start:stop], uy[start:stop], tolerance, max_points))
            start = stop
        return np.unique(np.concatenate(kept))
    turns = _turning_points(ux, uy)
    tx, ty = ux[turns], uy[turns]
    while True:
        chosen = _simplify(tx, ty, tolerance)
        if len(chosen) <= max_points:
            return turns[chosen]
        tolerance *= 2.0


def reduce_curve(x, y, tolerance=CURVE_TOLERANCE, max_points=CURVE_MAX_POINTS):
    """Positions of the points of the line (x, y) a chart needs, in their order.

    Parameters
    ----------
    x, y : array-like of n numbers
        The line's points in drawing order (a point with a value that is not finite is kept).
    tolerance : float, default 5e-4
        How far, as a share of the axes' ranges, a dropped point may lie from the kept line.
    max_points : int, default 4000
        A line of at most this many points is kept whole; a longer one keeps at most this
        many (when it turns more often than that, the tolerance is doubled until it fits).

    Returns
    -------
    numpy.ndarray of int
        Ascending positions, the first and the last included.
    """
    return _reduce_unit(_unit(x), _unit(y), tolerance, max_points)


def reduced(x, y, *others, tolerance=CURVE_TOLERANCE, max_points=CURVE_MAX_POINTS):
    """(x, y, *others) at the points `reduce_curve` keeps; each array is read at the same positions."""
    rows = reduce_curve(x, y, tolerance=tolerance, max_points=max_points)
    return tuple(np.asarray(values)[rows] for values in (x, y) + others)


def reduce_steps(y, tolerance=CURVE_TOLERANCE, max_points=CURVE_MAX_POINTS):
    """Positions of the points of a rising staircase (such as an empirical distribution) a chart
    drawing it step by step needs, in their order.

    A staircase of more than `max_points` points keeps the first, the last and each point that
    rises more than `tolerance` of the range of `y` above the last point kept: the drawn steps
    stay within `tolerance` of the full ones. `y` must not decrease.
    """
    uy = _unit(y)
    n = len(uy)
    if n <= max_points:
        return np.arange(n)
    level = np.floor(uy / tolerance)
    keep = np.ones(n, dtype=bool)
    keep[1:-1] = level[1:-1] != level[:-2]
    return np.flatnonzero(keep)
