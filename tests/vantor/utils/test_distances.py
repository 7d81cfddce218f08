import numpy as np
import pytest
from scipy import stats

from vantor import _native
from vantor.testsuite.utils.distance_utils import _calculate_distance_metric, _calculate_psi, ecdf, energy_dist
from vantor.utils.distances import ks_test

pytestmark = pytest.mark.compiled_kernels


def reference_psi(expected, actual, edges):
    """PSI straight from the bucket shares, the outer buckets open, a zero share floored at 0.0001."""
    edges = np.r_[-np.inf, np.asarray(edges, dtype=float)[1:-1], np.inf]
    e = np.histogram(expected, edges)[0] / len(expected)
    a = np.histogram(actual, edges)[0] / len(actual)
    e, a = np.where(e == 0, 0.0001, e), np.where(a == 0, 0.0001, a)
    return float(np.sum((e - a) * np.log(e / a)))


def test_ecdf():
    values, shares = ecdf([3, 1, 3, 2])
    np.testing.assert_array_equal(values, [1, 2, 3])
    np.testing.assert_array_equal(shares, [0.25, 0.5, 1.0])


def test_energy_distance():
    assert energy_dist(np.array([[0.0]]), np.array([[1.0]])) == 2.0
    rng = np.random.default_rng(0)
    X, Y = rng.normal(size=(20, 3)), rng.normal(1, size=(15, 3))
    assert energy_dist(X, X) == pytest.approx(0.0, abs=1e-12)
    pair = lambda A, B: np.mean(np.linalg.norm(A[:, None] - B[None], axis=2))  # noqa: E731
    assert energy_dist(X, Y) == pytest.approx(2 * pair(X, Y) - pair(X, X) - pair(Y, Y))


@pytest.mark.parametrize(
    "expected, actual, buckettype, buckets, value",
    [
        # the actual values lie above the last edge: they count in the last bucket, which is open
        ([1, 2, 3, 4], [5, 6], "uniform", 2, (0.5 - 0.0001) * np.log(0.5 / 0.0001) + (0.5 - 1) * np.log(0.5)),
        # and below the first edge in the first
        ([1, 2, 3, 4], [-9, 2, 3, 9], "quantile", 2, 0.0),
        # a value on the last edge counts in the last bucket, one on an inner edge in the next
        ([0, 10], [10, 10], "uniform", 2, reference_psi([0, 10], [10, 10], [0, 5, 10])),
        ([0, 10], [5, 5], "uniform", 2, reference_psi([0, 10], [5, 5], [0, 5, 10])),
        # a constant expected sample puts every edge on that constant
        ([3, 3, 3], [3, 4], "uniform", 4, reference_psi([3, 3, 3], [3, 4], [3] * 5)),
        # ties give zero-width quantile buckets that add nothing
        ([1, 1, 1, 1, 2], [1, 2, 2], "quantile", 4, reference_psi([1, 1, 1, 1, 2], [1, 2, 2], [1, 1, 1, 1, 2])),
        # another bucket type bucketises by the percentage grid itself
        ([5, 15, 95], [5, 5, 5], "bins", 10, reference_psi([5, 15, 95], [5, 5, 5], np.arange(0, 101, 10))),
    ],
)
def test_psi_of_one_variable(expected, actual, buckettype, buckets, value):
    result = _calculate_psi(np.array(expected), np.array(actual), buckettype, buckets)
    assert isinstance(result, float) and result == pytest.approx(value)


def test_psi_of_several_variables():
    rng = np.random.default_rng(1)
    expected, actual = rng.normal(size=(50, 3)), rng.normal(0.5, size=(40, 3))
    by_column = _calculate_psi(expected, actual)
    assert by_column.shape == (3,)
    assert by_column[1] == pytest.approx(_calculate_psi(expected[:, 1], actual[:, 1]))
    np.testing.assert_allclose(_calculate_psi(expected.T, actual.T, axis=1), by_column)
    assert _calculate_psi(expected[:, :1], actual[:, :1]) == pytest.approx(by_column[0])


@pytest.mark.parametrize("top", [11, 22, 44, 83, 10])
def test_psi_counts_the_rows_of_the_top_code(top):
    # The scaled grid ends a rounding below 11, 22, 44 and 83: the top code's rows counted in
    # no bucket, and a sample held entirely at that code scored as if empty.
    codes, at_top = np.arange(top + 1.0), np.full(5, float(top))
    value = reference_psi(codes, at_top, np.linspace(0, top, 11))
    assert _calculate_psi(codes, at_top) == pytest.approx(value, rel=1e-12)
    assert _calculate_distance_metric(codes, at_top, "PSI")[0] == pytest.approx(value, rel=1e-12)
    assert _calculate_distance_metric(codes, codes.copy(), "PSI")[0] == 0.0


@pytest.mark.parametrize("metric", ["PSI", "WD1", "KS"])
def test_identical_samples_are_at_distance_zero(metric):
    sample = np.array([1.0, 2.0, 2.0, 7.0, np.nan])
    score, p_value = _calculate_distance_metric(sample, sample.copy(), metric)
    assert score == pytest.approx(0.0, abs=1e-12)
    assert p_value == (1.0 if metric == "KS" else None)


def test_numeric_values_are_scored_on_their_ranks_after_dropping_missing_values():
    X, Y = np.array([10.0, np.nan, 1000.0]), np.array([np.nan, 20.0])
    codes_x, codes_y = np.array([0.0, 2.0]), np.array([1.0])
    psi, _ = _calculate_distance_metric(X, Y, "PSI", "quantile", 4)
    assert psi == pytest.approx(_calculate_psi(codes_x, codes_y, "quantile", 4))
    pooled = np.hstack([codes_x, codes_y])
    scale = lambda v: (v - pooled.mean()) / pooled.std()  # noqa: E731
    wd, _ = _calculate_distance_metric(X, Y, "WD1")
    assert wd == pytest.approx(stats.wasserstein_distance(scale(codes_x), scale(codes_y)))
    ks = _calculate_distance_metric(X, Y, "KS")
    expected = stats.ks_2samp([10.0, 1000.0], [20.0])
    assert ks == pytest.approx((expected.statistic, expected.pvalue))
    assert all(isinstance(v, float) for v in ks)


@pytest.mark.parametrize(
    "x, y",
    [
        # many ties, the compared sample reaching past the expected one on both sides
        (np.repeat([0.5, 1.0, 1.5, 4.0, 9.0], [30, 5, 40, 1, 12]), np.repeat([-2.0, 1.0, 1.5, 3.0, 20.0], [3, 9, 2, 30, 4])),
        # continuous values, a shifted and narrower second sample
        (np.random.default_rng(3).normal(size=400), np.random.default_rng(4).normal(0.4, 0.5, size=250)),
        # a single expected value
        (np.full(7, 2.0), np.array([1.0, 2.0, 2.0, 5.0])),
        # infinities, and signed zeros that are one value
        (np.array([-np.inf, -0.0, 0.0, 3.0, np.inf]), np.array([0.0, 0.0, 3.0, 3.0, 8.0, -np.inf])),
        # samples that share no value
        (np.arange(0.0, 40.0, 2.0), np.arange(1.0, 30.0, 2.0)),
    ],
)
def test_rank_scores_equal_the_scores_of_the_ranked_samples(x, y):
    codes = np.unique(np.hstack([x, y]), return_inverse=True)[1].astype(float)
    codes_x, codes_y = codes[: len(x)], codes[len(x):]
    for method in ("uniform", "quantile", "bins"):
        for bins in (3, 10):
            psi, _ = _calculate_distance_metric(x, y, "PSI", method, bins)
            assert psi == pytest.approx(_calculate_psi(codes_x, codes_y, method, bins), rel=1e-12, abs=1e-15)
    scale = lambda v: (v - codes.mean()) / (codes.std() or 1.0)  # noqa: E731
    wd, _ = _calculate_distance_metric(x, y, "WD1")
    assert wd == pytest.approx(stats.wasserstein_distance(scale(codes_x), scale(codes_y)), rel=1e-12)


def _bucket_shares_one_at_a_time(x_cum, y_cum, psi_method, psi_bins):
    """The rank-scale bucket shares as worked out sample by sample, edge by edge."""
    from vantor.utils.distances import _psi_edges

    n, m, size = int(x_cum[-1]), int(y_cum[-1]), len(x_cum)
    if psi_method == "quantile":
        edges = _psi_edges(np.repeat(np.arange(size), np.diff(x_cum, prepend=0)).astype(float), psi_method, psi_bins)
    else:
        edges = _psi_edges(np.searchsorted(x_cum, np.array([1, n], dtype=x_cum.dtype)).astype(float), psi_method,
                           psi_bins)
    firsts = np.concatenate([np.ceil(edges[:-1]).astype(np.int64), np.floor(edges[-1:]).astype(np.int64) + 1])
    before = np.clip(firsts - 1, 0, size - 1)
    shares = []
    for cum, total in ((x_cum, n), (y_cum, m)):
        counts = np.where(firsts <= 0, 0, np.where(firsts >= size, total, cum[before]))
        counts[0], counts[-1] = 0, total
        shares.append(np.diff(counts) / total)
    return shares


def _psi_bucket_by_bucket(expected_shares, actual_shares):
    total = 0
    for e, a in zip(expected_shares, actual_shares):
        a = 0.0001 if a == 0 else a
        e = 0.0001 if e == 0 else e
        total = total + (e - a) * np.log(e / a)
    return total


@pytest.mark.parametrize("draw", ["normal", "ties", "disjoint", "constant", "one_each"])
def test_rank_psi_equals_the_bucket_by_bucket_sums_to_the_bit(draw):
    from vantor.utils.distances import _psi_of_shares, _rank_bucket_shares

    rng = np.random.default_rng(11)
    x, y = {
        "normal": (rng.normal(size=3000), rng.normal(0.2, 1.3, size=2000)),
        "ties": (rng.integers(0, 12, 500).astype(float), rng.integers(2, 15, 800).astype(float)),
        "disjoint": (np.arange(50.0), np.arange(60.0, 90.0)),
        "constant": (np.full(40, 3.0), rng.integers(0, 6, 30).astype(float)),
        "one_each": (np.array([1.0]), np.array([2.0])),
    }[draw]
    x_cum, y_cum = _native.pooled_counts(np.sort(x), np.sort(y), 1)
    for method in ("uniform", "quantile", "bins"):
        for bins in (2, 3, 10, 97):
            shares = _rank_bucket_shares(x_cum, y_cum, method, bins)
            expected = _bucket_shares_one_at_a_time(x_cum, y_cum, method, bins)
            for got, want in zip(shares, expected):
                assert np.asarray(got, dtype=float).tobytes() == want.tobytes()
            assert repr(_psi_of_shares(*shares)) == repr(_psi_bucket_by_bucket(*expected))


def test_constant_pool_is_only_centred_for_the_wasserstein_distance():
    assert _calculate_distance_metric(np.array([4, 4]), np.array([4]), "WD1") == (0.0, None)


def test_pooled_counts_are_the_rows_at_or_below_each_pooled_value():
    rng = np.random.default_rng(0)
    for _ in range(300):
        # few distinct values (ties within and across the samples) up to nearly all distinct
        spread = rng.integers(1, 200)
        x = np.sort(rng.integers(0, spread, rng.integers(0, 80)).astype(float))
        y = np.sort(rng.integers(0, spread, rng.integers(0, 80)).astype(float))
        pool = np.unique(np.r_[x, y])
        x_cum, y_cum = _native.pooled_counts(x, y)
        np.testing.assert_array_equal(x_cum, np.searchsorted(x, pool, side="right"))
        np.testing.assert_array_equal(y_cum, np.searchsorted(y, pool, side="right"))


@pytest.mark.parametrize("spread", [50, 10**9])
def test_pooled_counts_split_over_threads_equal_one_walk(spread):
    # Enough rows for several threads' parts, with ties across the parts' cuts or none at all,
    # and one sample far shorter than the other.
    rng = np.random.default_rng(1)
    x = np.sort(rng.integers(0, spread, 400_000).astype(float))
    y = np.sort(rng.integers(0, spread // 2 + 1, 30_000).astype(float))
    pool = np.unique(np.r_[x, y])
    expected = np.searchsorted(x, pool, side="right"), np.searchsorted(y, pool, side="right")
    for threads in (1, 3, 7):
        for ours, theirs in zip(_native.pooled_counts(x, y, threads), expected):
            np.testing.assert_array_equal(ours, theirs)


def _interleaved_with_ties(where):
    # Two interleaved samples of distinct values (the walk takes their pooled rows eight at a
    # time), with ties planted at a few places: in xs, in ys, or a row of ys equal to one of xs.
    rng = np.random.default_rng(4)
    x = np.sort(rng.normal(size=120_000))
    y = np.sort(rng.normal(0.1, 1.0, size=110_000))
    for place in (0, 7, 8, 9, 1_023, 1_024, 55_555, 109_990):
        if where == "xs":
            x[place + 1] = x[place]
        elif where == "ys":
            y[place + 1] = y[place]
        elif where == "across":
            x[place] = y[np.searchsorted(y, x[place])]
            x.sort()
    return x, y


@pytest.mark.parametrize("where", ["none", "xs", "ys", "across", "everywhere"])
def test_counts_of_interleaved_samples_close_up_their_ties(where):
    if where == "everywhere":
        x, y = (np.round(np.sort(s), 3) for s in _interleaved_with_ties("none"))
    else:
        x, y = _interleaved_with_ties(where)
    _assert_counts_as_numpy(x, y, (1, 3))


def test_pooled_counts_refuse_unsorted_or_missing_values():
    with pytest.raises(ValueError, match="xs must be sorted ascending"):
        _native.pooled_counts(np.array([2.0, 1.0]), np.array([1.0]))
    with pytest.raises(ValueError, match="ys must hold no NaN"):
        _native.pooled_counts(np.array([1.0]), np.array([1.0, np.nan]))


# One fault in a long sorted sample, at the first value, inside the runs of four values the check
# reads at once (at either end of a run) and among the last values past them.
@pytest.mark.parametrize("position", [0, 1, 4, 5, 1_001, 9_997, 9_998, 9_999])
@pytest.mark.parametrize("fault", ["nan", "fall"])
@pytest.mark.parametrize("kernel", [_native.pooled_counts, _native.merged_counts])
def test_sorted_samples_are_checked_at_every_position(kernel, fault, position):
    x = np.linspace(-5.0, 5.0, 10_000)
    x[[4_999, 5_000]] = [0.0, -0.0]  # equal, not falling
    x[-1] = np.inf
    kernel(x, x, 1)
    bad = x.copy()
    if fault == "nan":
        bad[position] = np.nan
        message = f"ys must hold no NaN, found one at position {position}"
    else:
        bad[position] = bad[position - 1] - 1.0 if position else 0.0
        position = max(position, 1)  # a first value is found too high, at the second
        message = f"ys must be sorted ascending, position {position} is below"
    with pytest.raises(ValueError, match=message):
        kernel(x, bad, 1)


# Samples long enough for several threads' parts, each with a fault of one kind at one place: at
# either end of a sample, around each twelfth of it (near where the parts of three threads meet)
# and in the rows of xs below every row of ys, which a walk takes alone once ys is used up.
_LONG = 200_000
_FAULT_PLACES = sorted({0, 1, 2, 1_500, _LONG - 2, _LONG - 1}
                      | {k * _LONG // 12 + d for k in range(1, 12) for d in (-1, 0, 1)})


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("fault", ["nan", "fall"])
@pytest.mark.parametrize("kernel", [_native.pooled_counts, _native.merged_counts])
def test_long_samples_are_checked_at_every_part_on_threads(kernel, fault, threads):
    x = np.linspace(-3.0, 3.0, _LONG)
    y = np.linspace(-1.0, 2.0, _LONG)  # the first third of xs lies below every row of ys
    for position in _FAULT_PLACES:
        for sample in ("xs", "ys"):
            bad = (x if sample == "xs" else y).copy()
            if fault == "nan":
                bad[position] = np.nan
                message = rf"{sample} must hold no NaN, found one at position {position}\b"
            else:
                bad[position] = bad[position - 1] - 1.0 if position else bad[0] + 10.0
                message = f"{sample} must be sorted ascending, position {max(position, 1)} is below"
            given = (bad, y) if sample == "xs" else (x, bad)
            with pytest.raises(ValueError, match=message):
                kernel(*given, threads)
            # a fault in both samples: the one in xs is named
            with pytest.raises(ValueError, match="xs must"):
                kernel(bad, bad, threads)


@pytest.mark.parametrize("kernel", [_native.pooled_counts, _native.merged_counts])
def test_faults_are_named_as_each_kernel_names_them(kernel):
    # A fall before a NaN: the pooled counts name the first fault, the merged counts a NaN first.
    x = np.linspace(0.0, 1.0, 300_000)
    x[1_000] = -1.0
    x[250_000] = np.nan
    first = "position 1000 is below" if kernel is _native.pooled_counts else "found one at position 250000"
    for threads in (1, 3):
        with pytest.raises(ValueError, match=first):
            kernel(x, np.linspace(0.0, 1.0, 300_000), threads)
    # the order of a sample is checked whole, not only up to where the other runs out
    with pytest.raises(ValueError, match="xs must be sorted ascending, position 299999"):
        kernel(np.r_[np.linspace(0.0, 1.0, 299_999), 0.5], np.linspace(0.0, 0.1, 1_000), 1)


@pytest.mark.parametrize("shape", ["no xs", "no ys", "all equal", "ys above xs", "few values", "ys clustered"])
def test_counts_over_threads_equal_one_walk_on_uneven_samples(shape):
    rng = np.random.default_rng(3)
    long = np.sort(rng.normal(size=300_000))
    x, y = {
        "no xs": (np.empty(0), long),
        "no ys": (long, np.empty(0)),
        "all equal": (np.full(200_000, 2.5), np.full(150_000, 2.5)),
        "ys above xs": (long, long + 100.0),
        "few values": (np.sort(rng.integers(0, 3, 250_000)).astype(float),
                       np.sort(rng.integers(1, 4, 200_000)).astype(float)),
        "ys clustered": (long, np.sort(rng.normal(0.0, 1e-3, 150_000))),
    }[shape]
    _assert_counts_as_numpy(x, y, (1, 2, 3, 7))


def _assert_counts_as_numpy(x, y, thread_counts):
    """Both kernels' counts (and the merged pool's bits) equal NumPy's on every thread count."""
    pool = np.unique(np.r_[x, y])
    expected = np.searchsorted(x, pool, side="right"), np.searchsorted(y, pool, side="right")
    stable = _bits(np.sort(np.r_[x, y], kind="stable"))
    for threads in thread_counts:
        for ours, theirs in zip(_native.pooled_counts(x, y, threads), expected):
            np.testing.assert_array_equal(ours, theirs)
        x_cum, y_cum, pool_found = _native.merged_counts(x, y, threads)
        np.testing.assert_array_equal(x_cum, expected[0])
        np.testing.assert_array_equal(y_cum, expected[1])
        np.testing.assert_array_equal(_bits(pool_found), stable)


def _bits(values):
    return np.asarray(values, dtype=float).view(np.int64)


@pytest.mark.parametrize("x, y", [
    # ties within and across the samples, signed zeros (equal, yet a stable sort keeps xs' first)
    ([-0.0, 0.0, 1.0, 1.0, 2.0], [0.0, -0.0, 1.0, 3.0]),
    ([], [1.0, 1.0, 2.0]),
    ([5.0], []),
    ([-np.inf, 0.5, np.inf], [np.inf]),
])
def test_merged_counts_are_the_stable_pool_and_the_pooled_counts(x, y):
    x, y = np.array(x, dtype=float), np.array(y, dtype=float)
    x_cum, y_cum, pool = _native.merged_counts(x, y)
    np.testing.assert_array_equal(_bits(pool), _bits(np.sort(np.r_[x, y], kind="stable")))
    for ours, theirs in zip((x_cum, y_cum), _native.pooled_counts(x, y)):
        np.testing.assert_array_equal(ours, theirs)
        assert ours.dtype == theirs.dtype


@pytest.mark.parametrize("spread", [50, 10**9])
def test_merged_counts_split_over_threads_equal_one_merge(spread):
    rng = np.random.default_rng(2)
    x = np.sort(rng.integers(0, spread, 400_000).astype(float))
    y = np.sort(rng.integers(0, spread // 2 + 1, 30_000).astype(float))
    stable = _bits(np.sort(np.r_[x, y], kind="stable"))
    expected = _native.pooled_counts(x, y, 1)
    for threads in (1, 3, 7):
        x_cum, y_cum, pool = _native.merged_counts(x, y, threads)
        np.testing.assert_array_equal(_bits(pool), stable)
        np.testing.assert_array_equal(x_cum, expected[0])
        np.testing.assert_array_equal(y_cum, expected[1])


@pytest.mark.parametrize("features", ["avx2", "avx512f"])
def test_linear_binning_of_the_wider_registers_is_the_path_below_them(tmp_path, features):
    """The binning four and eight values at a time gives the weights of the path below it (the
    portable loop without AVX2, the AVX2 loop without AVX-512), to the bit, for counts around its
    vectors and its blocks of sixteen, values that move from point to point or stay on one, and
    values on the grid's last point (shared with the point below it) and on its points."""
    from kernel_paths import result_without

    rng = np.random.default_rng(12)
    samples = []
    for count in (1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 1_005):
        values = rng.normal(size=count)
        samples += [values, np.sort(values), np.repeat(values, 3)]
    samples += [np.r_[0.0, 0.3, 2.0, 2.0, rng.uniform(0.0, 2.0, 20), 2.0], np.arange(21.0) / 10.0]
    statements = ("result = np.concatenate([_native.linear_binning(v, 0.0 if v.min() >= 0 else v.min(), "
                  "(v.max() - min(v.min(), 0.0)) / 20 or 1.0, 20) for v in args])")
    namespace = {"_native": _native, "np": np, "args": samples}
    exec(statements, namespace)
    below = result_without(features, statements, samples, tmp_path)
    assert namespace["result"].view(np.int64).tolist() == below.view(np.int64).tolist()


@pytest.mark.parametrize("ordered", [True, False])
@pytest.mark.parametrize("bins", [1, 7, 2000])
def test_native_linear_binning_equals_the_numpy_binning(ordered, bins):
    from lumeplot.calculation.utils import linear_binning

    values = np.random.default_rng(bins).standard_t(3, size=20_003)  # and a tail short of four values
    if ordered:
        values.sort()
    low, step = values.min(), (values.max() - values.min()) / bins
    np.testing.assert_array_equal(_bits(_native.linear_binning(values, low, step, bins)),
                                  _bits(linear_binning(values, low, step, bins)))


@pytest.mark.parametrize("draw", ["normal", "two_peaks", "heavy_tails", "codes"])
def test_compiled_grid_density_equals_the_numpy_sums(draw):
    from lumeplot.calculation.utils import density_estimate

    rng = np.random.default_rng(3)
    values = {"normal": rng.normal(size=20_000),
              "two_peaks": np.r_[rng.normal(size=18_000), rng.normal(8, 0.1, size=2000)],
              "heavy_tails": rng.standard_cauchy(10_000),
              # few grid points hold weight: NumPy sums those alone, the compiled sums every window
              "codes": rng.integers(0, 12, 20_000).astype(float)}[draw]
    plain, compiled = density_estimate(values), density_estimate(values, _native)
    # The curve's own points, and points beyond every value's reach, which get nothing.
    spread = 3 * np.sqrt(plain.covariance[0, 0])
    points = np.r_[np.linspace(values.min() - spread, values.max() + spread, 100), values.min() - 50 * spread,
                   values.max() + 50 * spread]
    expected, ours = plain(points), compiled(points)
    assert np.max(np.abs(ours - expected)) <= 1e-13 * expected.max()
    assert ours[-2:].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("span", [176, 178])
@pytest.mark.parametrize("features", ["avx2", "avx512f"])
def test_grid_density_sums_sixteen_points_at_a_time_as_the_portable_loop_does(tmp_path, features, span):
    """The wider registers' sums of the density are those of the path below them (the portable
    loop without AVX2, the AVX2 loop without AVX-512), to the bit, for point counts around their
    sixteen at a time, windows over the grid's ends and beyond them, and windows of a whole and
    a broken number of four grid points (which the AVX-512 loop reads four at a time)."""
    from kernel_paths import result_without

    rng = np.random.default_rng(11)
    weights = rng.random(1300)
    weights[rng.random(1300) < 0.3] = 0.0
    points = [np.sort(rng.uniform(-0.2, 14.0, count)) for count in (1, 15, 16, 17, 100, 203)]
    args = [weights, *points]
    statements = (f"result = np.concatenate([_native.grid_density(args[0], 0.0, 0.01, 0.1, 0.8, {span}, p) "
                  "for p in args[1:]])")
    ours = np.concatenate([_native.grid_density(weights, 0.0, 0.01, 0.1, 0.8, span, p) for p in points])
    below = result_without(features, statements, args, tmp_path)
    assert ours.view(np.int64).tolist() == below.view(np.int64).tolist() and ours.max() > 0


@pytest.mark.parametrize("n", [1, 7, 129, 100_003])
def test_sample_moments_are_numpys_mean_and_squared_deviations(n):
    values = np.random.default_rng(n).normal(1e3, 2.0, size=n)
    mean, squares = _native.sample_moments(values)
    assert mean == pytest.approx(values.mean(), rel=1e-15)
    assert squares == pytest.approx(np.var(values) * n, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("n", [2, 7, 8, 129, 8192, 10_001, 32_767])
def test_the_squares_of_a_pool_give_numpys_variance_to_the_bit(n):
    """The drift test takes a laid-out pool's variance from its squared deviations: NumPy's
    own variance, to the bit, at sizes around the pairwise sums' blocks."""
    rng = np.random.default_rng(n)
    for values in (rng.normal(1e3, 2.0, size=n), np.round(rng.standard_t(2, size=n), 1), rng.random(n) * 1e-6):
        values = np.sort(values)
        assert _native.sample_moments(values)[1] / (n - 1) == np.var(values, ddof=1)


def test_uniform_psis_of_many_columns_are_each_columns_score_to_the_bit():
    from vantor.utils.distances import _rank_score_of_counts, _uniform_rank_psis

    rng = np.random.default_rng(3)
    n, m = 400, 300
    columns = [(rng.normal(size=n), rng.normal(0.3, 1.2, size=m)),
               (np.round(rng.normal(size=n), 1), np.round(rng.normal(size=m), 1)),
               (np.full(n, 2.0), rng.normal(2.0, 1.0, size=m)),  # a first sample of one value
               (rng.normal(size=n), rng.normal(10.0, 1.0, size=m)),  # apart
               (rng.integers(0, 3, n).astype(float), rng.integers(0, 5, m).astype(float))]
    counts = [_native.merged_counts(np.sort(x), np.sort(y), 1)[:2] for x, y in columns]
    for bins in (2, 10, 37):
        side_by_side = _uniform_rank_psis([x for x, _ in counts], [y for _, y in counts], n, m, bins)
        assert side_by_side == [_rank_score_of_counts(x, y, "PSI", "uniform", bins) for x, y in counts]


def _sorted_block(rng, rows, n):
    """Rows of sorted samples of many kinds: normal, ties, heavy tails, two clusters apart."""
    kinds = [lambda: rng.normal(size=n), lambda: np.round(rng.normal(size=n), 1), lambda: rng.standard_t(2, size=n),
             lambda: np.r_[rng.normal(size=n // 2), rng.normal(40.0, 0.5, n - n // 2)]]
    block = np.array([kinds[i % len(kinds)]() for i in range(rows)])
    block.sort(axis=1)
    return block


@pytest.mark.parametrize("threads", [1, 3])
def test_block_kernels_are_each_rows_own_calls_to_the_bit(threads):
    """The block's merges, moments and curves, rows on threads, are those of each row's own calls:
    the counts and pool squares of `merged_counts` and `sample_moments`, the rows' moments, and the curves of
    `linear_binning` (divided by the count) and `grid_density`."""
    from lumeplot.calculation.utils import sorted_density_curves

    rng = np.random.default_rng(8)
    x, y = _sorted_block(rng, 7, 5200), _sorted_block(rng, 7, 900)
    x_cums, y_cums, squares = _native.block_merged_squares(x, y, threads)
    for row in range(len(x)):
        x_cum, y_cum, pool = _native.merged_counts(x[row], y[row], 1)
        for ours, theirs in ((x_cums[row], x_cum), (y_cums[row], y_cum)):
            np.testing.assert_array_equal(ours, theirs)
            assert ours.dtype == theirs.dtype
        assert _bits(squares[row:row + 1]) == _bits(np.array([_native.sample_moments(pool)[1]]))

    class RowByRow:
        linear_binning, grid_density = staticmethod(_native.linear_binning), staticmethod(_native.grid_density)

    moments = np.array([_native.sample_moments(row) for row in x])
    np.testing.assert_array_equal(_bits(_native.block_moments(x, threads)), _bits(moments))
    expected = sorted_density_curves(x, moments[:, 1], RowByRow)
    assert expected[0].sum() >= 5
    found = sorted_density_curves(x, moments[:, 1], _native, threads)
    for ours, theirs in zip(found, expected):
        np.testing.assert_array_equal(_bits(ours), _bits(theirs))


def test_block_kernels_refuse_what_they_cannot_place():
    x = np.sort(np.random.default_rng(1).normal(size=(2, 50)), axis=1)
    with pytest.raises(ValueError, match="xs must be sorted ascending"):
        _native.block_merged_squares(x[:, ::-1].copy(), x)
    with pytest.raises(ValueError, match="as many rows"):
        _native.block_merged_squares(x, x[:1])
    one, points = np.ones(1), np.zeros((2, 5))
    settings = (one * x[0, 0], one * 0.1, np.array([40]), one * 0.2, one * 1.6, np.array([16]), points)
    with pytest.raises(ValueError, match="not a row of values"):
        _native.block_densities(x, np.array([2]), *settings)
    with pytest.raises(ValueError, match="at or above low"):
        _native.block_densities(x, np.array([1]), one * (x[1, 0] + 0.5), *settings[1:])


def test_merge_and_binning_refuse_what_they_cannot_place():
    with pytest.raises(ValueError, match="xs must be sorted ascending, position 1.*sort it first"):
        _native.merged_counts(np.array([2.0, 1.0]), np.array([1.0]))
    with pytest.raises(ValueError, match="ys must hold no NaN.*drop the missing"):
        _native.merged_counts(np.array([1.0]), np.array([1.0, np.nan]))
    for values in ([0.5, np.nan], [-1.0, 0.5]):
        with pytest.raises(ValueError, match="at or above low"):
            _native.linear_binning(np.array(values), 0.0, 0.1, 10)
    with pytest.raises(ValueError, match="bins must be a positive whole number"):
        _native.linear_binning(np.array([1.0]), 0.0, 0.1, 0)
    with pytest.raises(ValueError, match="at least one value"):
        _native.sample_moments(np.array([]))
    with pytest.raises(ValueError, match="span must be a positive whole number"):
        _native.grid_density(np.ones(3), 0.0, 0.1, 1.0, 8.0, 0, np.zeros(2))
    with pytest.raises(ValueError, match="bandwidth finite positive"):
        _native.grid_density(np.ones(3), 0.0, 0.1, 0.0, 8.0, 16, np.zeros(2))


@pytest.mark.parametrize("n, m", [(9000, 7000), (40_000, 30_000)])
def test_column_chart_of_the_sorted_samples_is_the_plain_density_chart(n, m):
    from lumeplot.plot.charts.kdeplot import density_figure
    from vantor.testsuite.utils.distance_utils import _SortedPair

    rng = np.random.default_rng(4)
    x, y = rng.normal(size=n), rng.standard_t(4, size=m)
    x[::50] = np.nan
    # Tied ends, and zeros of both signs, whose order the pool's ends keep.
    x[:3], y[:2] = -0.0, 0.0
    x[3], y[2] = 40.0, 40.0
    pair = _SortedPair(x, y)
    xs, ys = np.sort(x[~np.isnan(x)]), np.sort(y)
    plain = density_figure([("a", xs), ("b", ys)], spread_of=np.sort(np.r_[xs, ys], kind="stable"),
                           common_norm=False, fill_area=True, compiled=_native)
    plain.yAxis[0].axisLine = {"show": False}
    ours = pair.chart("numerical", "a", "b").render()
    if n + m < 2**15:
        assert ours == plain.render()
    else:
        # The pool's span from the two samples' moments: its kernel width to the last bits.
        heights, places = _curves_apart(ours, plain.render())
        assert heights <= 1e-12 and places <= 1e-15
    assert pair.chart_tree("numerical", "a", "b", "x", "t") is not None


def _curves_apart(ours, theirs):
    """How far the density curves of two chart trees lie apart, (largest move of a height over
    the curve's peak, of a place on the x axis over the axis's extent); everything else in the
    trees must be equal."""
    heights, places = [0.0], [0.0]

    def moved(a, b, into):
        a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
        assert a.shape == b.shape
        scale = np.abs(a).max(initial=0.0)
        into.append(float(np.abs(a - b).max() / scale) if scale else float(np.abs(b).max(initial=0.0)))

    def walk(a, b, path):
        if isinstance(a, dict):
            assert isinstance(b, dict) and list(a) == list(b), path
            for name in a:
                walk(a[name], b[name], path + (name,))
        elif path[-1] == "data" and isinstance(a, list) and a and isinstance(a[0], list):
            # A series' [x, height] points.
            moved([p[0] for p in a], [p[0] for p in b], places)
            moved([p[1] for p in a], [p[1] for p in b], heights)
        elif path[-1] in ("data", "xlim") and isinstance(a, (list, tuple)) and a and isinstance(a[0], float):
            # An axis's values (the x axis's places, the y axis's heights) or a series' x limits.
            moved(a, b, places if path[-1] == "xlim" or "xAxis" in path else heights)
        elif isinstance(a, list):
            assert isinstance(b, list) and len(a) == len(b), path
            for i, (x, y) in enumerate(zip(a, b)):
                walk(x, y, path + (i,))
        else:
            assert a == b, (path, a, b)

    walk(ours, theirs, ("chart",))
    return max(heights), max(places)


@pytest.mark.parametrize("x, y, counted", [
    (np.random.default_rng(5).integers(0, 12, 5000), np.random.default_rng(6).integers(1, 13, 300), True),
    # both samples' curves from their counts on the grid; and a pool of over 262,144 rows
    (np.random.default_rng(7).integers(-3, 40, 60_000), np.random.default_rng(8).poisson(9, 20_000), True),
    (np.random.default_rng(9).integers(0, 12, 200_000), np.random.default_rng(10).integers(0, 12, 70_000), True),
    (np.array([True, False, True]), np.array([False, False]), True),
    (np.tile(np.array([-7, 3, -7], dtype=np.int16), 4), np.array([3, 0], dtype=np.int8), True),
    # a range wider than the rows, and unsigned 64-bit numbers: sorted as floats
    (np.array([0, 10**6]), np.array([5]), False),
    (np.array([1, 2], dtype=np.uint64), np.array([2], dtype=np.uint64), False),
])
def test_whole_numbers_counted_give_what_the_sorted_floats_give(x, y, counted):
    from lumeplot.calculation.utils import CountedValues
    from vantor.testsuite.utils.distance_utils import _SortedPair

    pair, floats = _SortedPair(x, y), _SortedPair(x.astype(float), y.astype(float))
    assert isinstance(pair.pool_sample(), CountedValues) == counted
    for name in ("xs", "ys", "x_cum", "y_cum"):
        ours, theirs = getattr(pair, name), getattr(floats, name)
        np.testing.assert_array_equal(ours, theirs)
        assert ours.dtype == theirs.dtype
    np.testing.assert_array_equal(_bits(pair.pooled()), _bits(floats.pooled()))
    assert (pair.x_rows, pair.y_rows, pair.missing_shares()) == (floats.x_rows, floats.y_rows, (0.0, 0.0))
    for metric in ("PSI", "WD1", "KS"):
        assert pair.score(metric, "quantile", 7) == floats.score(metric, "quantile", 7)
    # The curves of a counted column come from its counts: the kernel's width and the grid's
    # weights differ from the rows' by their rounding alone (a width off by its divisor, n or
    # n - 1, would move them by 1e-4 of the peak).
    heights, places = _curves_apart(pair.chart("numerical", "a", "b").render(),
                                    floats.chart("numerical", "a", "b").render())
    assert heights <= 1e-10 and places <= 1e-14
    assert pair.chart("categorical", "a", "b").render() == floats.chart("categorical", "a", "b").render()


@pytest.mark.parametrize("x, y", [
    (np.array([-5, 3, 3, -5, 0]), np.array([7, -5])),  # a range of 12 over 7 rows: one wider than the rows
    (np.array([-5, 3, 3, -5, 0, 1]), np.array([-5, 0])),
    (np.array([2**53 - 2, 2**53 - 1]), np.array([2**53 - 1])),  # the last whole numbers a float holds
    (np.array([-(2**53) + 1, -(2**53) + 2]), np.array([-(2**53) + 1])),
    (np.array([2**53 - 1, 2**53]), np.array([2**53])),
    (np.array([-(2**63), 0]), np.array([2**63 - 1])),
    (np.array([True, False, True]), np.array([False])),
    (np.arange(5, dtype=np.int8)[::2], np.array([4], dtype=np.int32)),
    # many rows on few values (counted in four sets in turn), a count of rows no multiple of four
    (np.random.default_rng(2).integers(0, 3, 1001), np.random.default_rng(3).integers(1, 12, 37)),
    (np.random.default_rng(4).integers(-2, 4095, 30_003), np.random.default_rng(5).integers(0, 2, 18)),
    (np.random.default_rng(6).integers(0, 5000, 20_000), np.random.default_rng(7).integers(0, 9, 5)),  # one set
    # two values (counted as the rows at the upper one), rows no multiple of four, one sample on one value
    (np.random.default_rng(8).integers(7, 9, 1_003), np.full(6, 8)),
    (np.full(9, -4), np.random.default_rng(9).integers(-4, -2, 4_002)),
])
def test_counted_codes_count_each_value_or_refuse_a_wide_range(x, y):
    from vantor.testsuite.utils.distance_utils import _counted_codes

    counted = _counted_codes(x, y)
    pooled = np.r_[x, y].astype(np.int64)
    low, high = int(pooled.min()), int(pooled.max())
    if high - low >= len(pooled) or max(-low, high) >= 2**53:
        assert counted is None
        return
    values = np.unique(pooled)
    np.testing.assert_array_equal(counted[0], values.astype(float))
    for sample, counts in zip((x, y), counted[1:]):
        np.testing.assert_array_equal(counts, [(sample == value).sum() for value in values])
        assert counts.dtype == np.int64


_CODES_RNG = np.random.default_rng(11)
_CODES = _CODES_RNG.integers(-3, 9, 5_003)
_WIDE_ELSEWHERE = np.r_[_CODES[:-1], 10**12]  # narrow in every sample but one holding the last row


@pytest.mark.parametrize("xs, x_rows, ys, y_rows", [
    (_CODES, _CODES_RNG.permutation(5_003)[:2_001], _CODES, np.arange(0, 5_003, 7)),
    (_CODES, np.arange(5_003), _CODES_RNG.integers(0, 2, 17), np.array([16, 0, 0, 3])),  # two columns
    (_CODES[:9], np.array([8, 1, 1]), _CODES[:9], np.array([0])),  # fewer rows than four sets take
    (_CODES, np.arange(10), _CODES, np.arange(10, 40)),  # a range of the column wider than the rows taken
    # a 0/1 column (two values, counted as the rows at the upper one), rows no multiple of four
    (_CODES_RNG.integers(0, 2, 5_003), _CODES_RNG.integers(0, 5_003, 2_003), _CODES_RNG.integers(0, 2, 31),
     np.array([30, 0, 0, 7, 7, 3, 29])),
    (_WIDE_ELSEWHERE, np.arange(4_000), _WIDE_ELSEWHERE, np.arange(4_000, 5_002)),
    (np.array([2**53 - 2, 2**53 - 1, 2**53 - 1]), np.array([0, 2]), np.array([2**53 - 1]), np.array([0, 0])),
    (np.array([2**53 - 1, 2**53]), np.array([0]), np.array([2**53]), np.array([0])),
    (_CODES, np.arange(0), _CODES, np.arange(5)),
])
def test_codes_counted_at_rows_are_the_counts_of_the_rows_taken(xs, x_rows, ys, y_rows):
    """counted_codes_at counts the rows' values as counted_codes counts their takes, or gives
    None where the columns' whole range is not narrow (the caller then takes the rows)."""
    counted = _native.counted_codes_at(xs, x_rows, ys, y_rows)
    pooled = np.r_[xs, ys]
    taken = _native.counted_codes(xs.take(x_rows), ys.take(y_rows))
    if not (len(x_rows) and len(y_rows)) or (int(pooled.max()) - int(pooled.min()) >= len(x_rows) + len(y_rows)
                                             or max(-int(pooled.min()), int(pooled.max())) >= 2**53):
        assert counted is None
        return
    assert len(counted) == 3 and taken is not None
    for found, expected in zip(counted, taken):
        np.testing.assert_array_equal(found, expected)
        assert found.dtype == expected.dtype


@pytest.mark.parametrize("x_rows, y_rows", [([0, 5_003], [1]), ([2], [-1, 0]), ([3], [2**40])])
def test_codes_counted_at_rows_refuse_rows_outside_the_columns(x_rows, y_rows):
    with pytest.raises(ValueError, match="positions of rows"):
        _native.counted_codes_at(_CODES, np.array(x_rows), _CODES, np.array(y_rows))


_KS_RNG = np.random.default_rng(7)


@pytest.mark.parametrize("x, y", [
    (_KS_RNG.random(2500), _KS_RNG.random(5500)),  # unequal sizes: the lattice count
    (_KS_RNG.random(300), _KS_RNG.random(300) + 0.05),  # equal sizes: the count outside the square
    (np.round(_KS_RNG.random(400), 1), np.round(_KS_RNG.random(700), 1)),  # ties within and across
    (np.ones(5), np.ones(7)),  # no gap: p = 1
    (_KS_RNG.random(1), _KS_RNG.random(3)),
    (_KS_RNG.random(4000), _KS_RNG.random(4000) + 0.3),  # a p-value far below the float's step at 1
    (_KS_RNG.random(12_000), _KS_RNG.random(300)),  # beyond the exact range: SciPy's asymptotic form
])
def test_ks_test_is_scipys_two_sample_test_to_the_bit(x, y):
    expected = stats.ks_2samp(x, y)
    assert ks_test(x, y) == (float(expected.statistic), float(expected.pvalue))
    assert _calculate_distance_metric(x, y, distance_metric="KS") == ks_test(x, y)


def test_unknown_metric():
    with pytest.raises(ValueError, match="`psi`.*PSI"):
        _calculate_distance_metric(np.array([1.0]), np.array([2.0]), "psi")
