"""Lines thinned for charts: few points, the same shape."""

import numpy as np
import pytest
from sklearn.metrics import auc, precision_recall_curve, roc_curve

from vantor.testsuite.utils.curves import reduce_curve, reduce_steps, reduced


def _farthest_dropped(x, y, kept):
    """The largest distance, in axes scaled to their ranges, of a point to the kept line's piece over it."""
    ux = (x - x.min()) / np.ptp(x)
    uy = (y - y.min()) / np.ptp(y)
    worst = 0.0
    for first, last in zip(kept[:-1], kept[1:]):
        px, py = ux[first:last + 1], uy[first:last + 1]
        dx, dy = ux[last] - ux[first], uy[last] - uy[first]
        t = np.clip(((px - ux[first]) * dx + (py - uy[first]) * dy) / max(dx * dx + dy * dy, 1e-300), 0, 1)
        worst = max(worst, float(np.max(np.hypot(px - ux[first] - t * dx, py - uy[first] - t * dy))))
    return worst


@pytest.fixture(scope="module")
def scores():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, 200_000)
    return y, y * 0.8 + rng.normal(size=y.size)


def _lift(y, score):
    order = np.argsort(-score)
    share = np.arange(1, y.size + 1) / y.size
    return share, np.cumsum(y[order]) / (share * y.size) / y.mean()


@pytest.mark.parametrize("curve", ["roc", "pr", "lift"])
def test_long_curves_keep_their_shape_in_a_few_thousand_points(scores, curve):
    y, score = scores
    if curve == "roc":
        x, v, _ = roc_curve(y, score)
    elif curve == "pr":
        v, x, _ = precision_recall_curve(y, score)
    else:
        x, v = _lift(y, score)
    assert x.size > 50_000
    kept = reduce_curve(x, v)
    assert 2 < kept.size <= 4000
    assert kept[0] == 0 and kept[-1] == x.size - 1 and np.all(np.diff(kept) > 0)
    assert _farthest_dropped(x, v, kept) <= 1e-3
    if curve != "lift":
        assert abs(auc(x[kept], v[kept]) - auc(x, v)) <= 1e-3


def test_short_and_gapped_lines():
    x = np.arange(10.0)
    np.testing.assert_array_equal(reduce_curve(x, x ** 2), np.arange(10))
    # A long straight line keeps its two ends; a gap keeps its point and breaks the line in two.
    x = np.linspace(0, 1, 10_001)
    np.testing.assert_array_equal(reduce_curve(x, 2 * x), [0, 10_000])
    y = 2 * x
    y[5000] = np.nan
    np.testing.assert_array_equal(reduce_curve(x, y), [0, 4999, 5000, 5001, 10_000])
    # Other arrays are read at the same positions.
    rx, ry, labels = reduced(x, 2 * x, np.arange(x.size))
    np.testing.assert_array_equal(labels, [0, 10_000])


def test_a_line_turning_at_every_point_is_capped():
    rng = np.random.default_rng(1)
    x = np.arange(20_000.0)
    kept = reduce_curve(x, rng.normal(size=x.size), max_points=1000)
    assert kept.size <= 1000 and kept[0] == 0 and kept[-1] == x.size - 1


def test_long_staircases_keep_every_rise_over_the_tolerance():
    from vantor.testsuite.utils.distance_utils import ecdf

    x, y = ecdf(np.random.default_rng(2).normal(size=100_000))
    kept = reduce_steps(y)
    assert kept.size <= 2100 and kept[0] == 0 and kept[-1] == y.size - 1
    # Drawn step by step, the kept staircase at each full point's x lies within the tolerance.
    drawn = y[kept][np.searchsorted(x[kept], x, side="right") - 1]
    assert np.max(np.abs(drawn - y)) <= 1e-3
    np.testing.assert_array_equal(reduce_steps(y[:4000]), np.arange(4000))


def _split_piece_by_piece(x, y, tolerance):
    """The thinning as first written: one piece at a time off a stack."""
    n = len(x)
    keep = np.zeros(n, dtype=bool)
    keep[0] = keep[-1] = True
    stack = [(0, n - 1)]
    while stack:
        first, last = stack.pop()
        if last - first < 2:
            continue
        inner = slice(first + 1, last)
        dx, dy = x[last] - x[first], y[last] - y[first]
        length = np.hypot(dx, dy)
        if length == 0:
            distance = np.hypot(x[inner] - x[first], y[inner] - y[first])
        else:
            t = np.clip(((x[inner] - x[first]) * dx + (y[inner] - y[first]) * dy) / (length * length), 0.0, 1.0)
            distance = np.hypot(x[inner] - (x[first] + t * dx), y[inner] - (y[first] + t * dy))
        farthest = int(np.argmax(distance))
        if distance[farthest] > tolerance:
            middle = first + 1 + farthest
            keep[middle] = True
            stack.append((first, middle))
            stack.append((middle, last))
    return np.flatnonzero(keep)


def _lines():
    rng = np.random.default_rng(3)
    y = np.sort(rng.normal(size=10_000))
    # A reliability chart's lines: predictions and interval bounds against the sorted target.
    for bound in (0.0, -1.0, 1.0):
        yield "interval", y, 0.5 * y + bound + rng.normal(scale=0.3, size=y.size)
    labels = rng.integers(0, 2, 50_000)
    fpr, tpr, _ = roc_curve(labels, labels * 0.8 + rng.normal(size=labels.size))
    yield "roc", fpr, tpr
    # Ties, returns to earlier points (chords of no length) and flat runs.
    walk = np.round(np.cumsum(rng.choice([-1.0, 0.0, 1.0], size=6000)) / 7.0, 1)
    yield "walk", np.tile([0.0, 1.0, 1.0, 0.0], 1500), walk
    yield "closed", np.cos(np.linspace(0, 4 * np.pi, 3001)), np.sin(np.linspace(0, 4 * np.pi, 3001))


@pytest.mark.parametrize("tolerance", [5e-4, 1e-2])
def test_pieces_split_together_keep_the_points_split_one_by_one(tolerance):
    from vantor.testsuite.utils.curves import _simplify, _unit

    for name, x, y in _lines():
        ux, uy = _unit(x), _unit(y)
        np.testing.assert_array_equal(_simplify(ux, uy, tolerance), _split_piece_by_piece(ux, uy, tolerance), err_msg=name)
