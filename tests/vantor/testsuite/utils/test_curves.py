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
