import numpy as np
import pytest
from scipy.stats import norm

from lumeplot.calculation.utils import (
    Jitter,
    cal_hist,
    calculate_density_curve,
    combine_line,
    distance_matrix,
    hierarchical_heatmap,
    shortest_path,
    smooth_fit,
)


def test_jitter_is_proportional_and_stores_default_width():
    jitter = Jitter()
    data = [0, 10]
    out = jitter.jitter(data)
    assert out[0] == 0 and 9 <= out[1] < 11
    assert jitter.width == 0.2
    assert data == [0, 10]
    wide = Jitter(width=1.0, seed=0).jitter(np.full(1000, 4.0))
    assert wide.min() >= 2.0 and wide.max() < 6.0


def test_jitter_seed_repeats_draws():
    seeded = Jitter(seed=3)
    data = np.arange(1.0, 21.0)
    np.testing.assert_array_equal(seeded.jitter(data), seeded.jitter(data))
    unseeded = Jitter()
    assert not np.array_equal(unseeded.jitter(data), unseeded.jitter(data))


def test_cal_hist_counts_percent_density():
    x = np.array([1, 2, 3, np.nan])
    counts, edges = cal_hist(x)
    np.testing.assert_allclose(edges, np.linspace(1, 3, 11))
    assert counts.tolist() == [1, 0, 0, 0, 0, 1, 0, 0, 0, 1]
    percent, _ = cal_hist(x, stat="percent")
    np.testing.assert_allclose(percent[[0, 5, 9]], 100 / 3)
    assert percent.sum() == pytest.approx(100)
    density, _ = cal_hist(x, stat="density")
    np.testing.assert_allclose(density[[0, 5, 9]], 1 / (3 * 0.2))


def test_cal_hist_edge_ranges():
    counts, edges = cal_hist(np.full(4, 5.0))
    assert edges[0] == 4.5 and edges[-1] == 5.5 and counts[5] == 4
    percent, _ = cal_hist(np.array([1.0, 2.0]), stat="percent", range=[10, 20])
    assert np.isnan(percent).all()
    with pytest.raises(ValueError):
        cal_hist(np.array([1.0, 2.0]), stat="Count")
    with pytest.raises(ValueError):
        cal_hist(np.array([np.nan, np.nan]))


def test_density_curve_on_value_axis_matches_scott_kernel():
    rng = np.random.default_rng(0)
    x = np.append(rng.normal(size=200), np.nan)
    curve, (lower, upper), estimate = calculate_density_curve(x, "value")
    values = x[~np.isnan(x)]
    h = values.std(ddof=1) * len(values) ** (-1 / 5)
    assert lower == pytest.approx(values.min() - 3 * h)
    assert upper == pytest.approx(values.max() + 3 * h)
    assert len(curve) == 100 and curve[0][0] == lower and curve[-1][0] == upper
    assert all(type(v) is float for v in curve[0])
    t = curve[37][0]
    assert curve[37][1] == pytest.approx(norm.pdf(t, loc=values, scale=h).mean())
    half, _, _ = calculate_density_curve(x, "value", weight=0.5)
    np.testing.assert_allclose(np.array(half)[:, 1], np.array(curve)[:, 1] * 0.5)
    assert estimate(t)[0] == pytest.approx(curve[37][1])


def test_density_curve_on_category_axis():
    y, span, estimate = calculate_density_curve(np.array([2, 1, 1]), "category", weight=2)
    assert span is None and len(y) == 2
    assert y == pytest.approx((2 * estimate([1, 2])).tolist())
    # Two equal values left after the missing one is dropped: the kernel density has no spread.
    with pytest.raises(np.linalg.LinAlgError, match="singular data covariance matrix"):
        calculate_density_curve(np.array([3.0, 3.0, np.nan]), "value")


def test_smooth_fit_traces_polynomial_and_keeps_error_state():
    before = np.geterr()
    line = smooth_fit(np.array([0, 1, 2, 3]), np.array([1, 3, 5, 7]), order=1)
    assert np.geterr() == before
    assert len(line) == 100 and line[0] == pytest.approx([0, 1]) and line[-1] == pytest.approx([3, 7])
    assert all(y == pytest.approx(2 * x + 1) for x, y in line)
    (single,) = smooth_fit(np.array([2, 2, 2]), np.array([1, 2, 3]))
    assert single == pytest.approx([2.0, 2.0])


def test_hierarchical_heatmap_groups_rows_of_one_cluster():
    data = np.array([[0.0, 0], [10, 10], [0.1, 0], [10, 10.2], [0, 0.1]])
    order = hierarchical_heatmap(data)
    assert {frozenset(order[:3]), frozenset(order[3:])} == {frozenset({0, 2, 4}), frozenset({1, 3})}
    assert hierarchical_heatmap(np.ones((4, 3))).tolist() == [0, 1, 2, 3]
    assert sorted(hierarchical_heatmap(data, threshold=0).tolist()) == list(range(5))
    with pytest.raises(ValueError):
        hierarchical_heatmap(np.ones((1, 3)))


@pytest.mark.parametrize("shape", [(7, 2), (500, 4), (300, 12), (1, 3), (0, 2)])
def test_distance_matrix_is_scipys_to_the_bit(shape):
    # SciPy deprecates its distance_matrix (1.18); the minimum spanning trees and the bandwidths
    # built on it keep its distances to the last bit, on both its paths (one array of all
    # pairs, or one column at a time for many).
    import warnings

    import scipy.spatial

    scipys = getattr(scipy.spatial, "distance_matrix", None)
    if scipys is None:
        pytest.skip("this SciPy no longer has distance_matrix to compare with")
    rng = np.random.default_rng(5)
    rows = rng.normal(size=shape) * 10.0 ** rng.integers(-4, 6, size=shape[1])  # columns of many scales
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        expected = scipys(rows, rows)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert distance_matrix(rows).tobytes() == expected.tobytes()
    assert distance_matrix(np.array([[0, 0], [3, 4]])).tolist() == [[0.0, 5.0], [5.0, 0.0]]
    with pytest.raises(ValueError, match="two-dimensional"):
        distance_matrix(np.arange(3.0))


def test_shortest_path_edges():
    pairs = shortest_path(np.array([[0, 0], [1, 0], [3, 0]]))
    assert sorted(sorted(map(tuple, (p.tolist(), q.tolist()))) for p, q in pairs) == [
        [(0, 0), (1, 0)],
        [(1, 0), (3, 0)],
    ]
    assert shortest_path(np.array([[1.0, 1.0], [1.0, 1.0]])) == []


A, M, B = (0, 0), (1, 0), (2, 1)


@pytest.mark.parametrize(
    "pairs, expected",
    [
        ([(A, B)], {0: [list(B)]}),
        ([(B, M), (A, M)], {0: [list(M), list(B)]}),
        ([((1, 1), (0, 0)), ((1, 1), (2, 0)), ((1, 1), (2, 2))], {0: [[1, 1]], 1: [[1, 1]], 2: [[1, 1]]}),
        (
            [((1, 0), (0, 1)), ((1, 0), (0, -1)), ((1, 0), (2, 0)), ((2, 0), (3, 1)), ((2, 0), (3, -1))],
            {0: [[1, 0]], 1: [[1, 0]], 2: [[2, 0]], 3: [[2, 0]]},
        ),
        ([((0, 0), (1, 0)), ((1, 0), (1, 1)), ((1, 1), (0, 1)), ((0, 1), (0, 0))], {}),
        ([(A, B), (B, A)], {}),
        ([(A, B), (A, B)], {0: [list(B)]}),
        ([], {}),
    ],
    ids=["segment", "path", "star", "two-branches", "loop", "both-directions", "repeated", "empty"],
)
def test_combine_line(pairs, expected):
    assert combine_line(pairs) == expected


def test_combine_line_follows_long_spanning_tree_path():
    points = np.column_stack([np.arange(2000.0), np.zeros(2000)])
    rng = np.random.default_rng(0)
    lines = combine_line(shortest_path(points[rng.permutation(2000)]))
    assert list(lines) == [0]
    assert lines[0] == points[1:].tolist()


@pytest.mark.parametrize("draw", ["normal", "two_peaks", "heavy_tails", "more_than_a_block", "codes"])
def test_density_of_many_values_matches_the_exact_estimate(draw):
    from scipy.stats import gaussian_kde

    from lumeplot.calculation.utils import BINNED_DENSITY_FROM, density_estimate

    rng = np.random.default_rng(0)
    values = {"normal": rng.normal(size=20_000),
              "two_peaks": np.r_[rng.normal(size=18_000), rng.normal(8, 0.1, size=2000)],
              "heavy_tails": rng.standard_cauchy(10_000),
              # The kernel's width from a variance worked out a block of values at a time.
              "more_than_a_block": rng.normal(5, 2, size=300_000),
              # Three codes on points of the grid: binning narrows each code's kernel by a sixth of
              # a grid step squared that it never spread, 8e-5 of the peak, the farthest the
              # binned curve lies from the exact one; a density chart may move by 2e-4 of it.
              "codes": rng.integers(0, 3, 8000).astype(float)}[draw]
    exact, fast = gaussian_kde(values), density_estimate(values)
    np.testing.assert_allclose(fast.covariance, exact.covariance, rtol=1e-12)
    spread = 3 * np.sqrt(exact.covariance[0, 0])
    grid = np.linspace(values.min() - spread, values.max() + spread, 100)
    assert np.max(np.abs(fast(grid) - exact(grid))) <= (2e-4 if draw == "codes" else 1e-5) * exact(grid).max()
    # Each point sums only the grid near it: the same as the sum over the whole grid.
    z = (grid[:, None] - fast._points[None, :]) / fast._bandwidth
    whole = np.exp(-0.5 * z * z) @ fast._weights / (fast._bandwidth * np.sqrt(2 * np.pi))
    assert np.max(np.abs(fast(grid) - whole)) <= 1e-13 * whole.max()
    # Fewer values take SciPy's estimate itself.
    assert isinstance(density_estimate(values[:BINNED_DENSITY_FROM - 1]), gaussian_kde)


@pytest.mark.parametrize("rows", [40, 5000, 7001])
def test_density_curves_side_by_side_are_each_rows_curve_to_the_bit(rows):
    """`sorted_density_curves` and `held_spans` of many samples at once give, row for row, the
    curve, span and estimate kind of each sample alone: binned rows the same curves to the bit,
    others (too few values) left to the sample's own estimate."""
    from lumeplot.calculation.utils import (PooledValues, SortedValues, calculate_density_curve, density_span,
                                            held_spans, sorted_density_curves)
    from vantor import _native

    rng = np.random.default_rng(rows)
    values = np.sort(np.stack([rng.normal(size=rows), rng.standard_t(2, size=rows) * 1e3, rng.gamma(0.5, size=rows),
                               np.r_[np.zeros(rows - 1), 1e6]]), axis=1)
    moments = np.array([_native.sample_moments(row) for row in values])
    binned, lower, upper, grid, density = sorted_density_curves(values, moments[:, 1], _native)
    samples = [SortedValues(row, moments=tuple(moment)) for row, moment in zip(values, moments)]
    assert binned.tolist() == [rows >= 5000] * 4
    for i in np.flatnonzero(binned):
        curve, span, _ = calculate_density_curve(samples[i], "value", 1, _native)
        assert np.column_stack([grid[i], density[i]]).tolist() == curve and (lower[i], upper[i]) == span
    variance = np.array([sample.variance(ddof=1) for sample in samples])
    held, lowest, uppest = held_spans(values[:, 0], values[:, -1], variance, rows)
    for i in np.flatnonzero(held):
        assert (lowest[i], uppest[i]) == density_span(samples[i])
    pools = [PooledValues(first, second) for first, second in zip(samples, samples[1:] + samples[:1])]
    ends = np.array([(pool.low, pool.high) for pool in pools])
    held, lowest, uppest = held_spans(ends[:, 0], ends[:, 1], np.array([pool.variance(ddof=1) for pool in pools]),
                                      2 * rows, counted=True)
    assert held.all() and [(a, b) for a, b in zip(lowest, uppest)] == [density_span(pool) for pool in pools]
