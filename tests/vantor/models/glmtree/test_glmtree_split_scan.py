"""The compiled split scan of the GLM-tree regressor beside a NumPy reference of the same loops,
and the positions, side models and acceptance rule it stands for."""

import hashlib

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression

from vantor import _native
from vantor.models.glmtree.glmtree import VtGLMTreeClassifier, VtGLMTreeRegressor, fit_logistic, logistic

EPSILON = 1e-7


# -- NumPy reference: the search written out loop by loop --------------------------------------


def ref_positions(sorted_feature, grid, msl, custom=None):
    n = len(sorted_feature)
    if custom is not None:
        positions = [int(np.digitize(v, bins=sorted_feature, right=False)) for v in custom]
        return sorted({p for p in positions if 1 <= p <= n - 1})
    positions = []
    if not sorted_feature[-1] - sorted_feature[0] >= EPSILON:
        return positions
    diff_flag = np.diff(sorted_feature) <= EPSILON
    idx = 0
    for i in range(n):
        p = i + 1
        if i == n - 1 or p < msl or n - p < msl or diff_flag[i]:
            continue
        percentage = (idx + 1) / (grid + 1)
        if n > (grid + 1) * msl:
            if p / n < percentage:
                continue
        elif n > 2 * msl:
            if (p - msl) / (n - 2 * msl) < percentage:
                continue
        elif p != msl:
            continue
        idx += 1
        positions.append(p)
    return positions


def ref_side_model(x, y, w):
    """The side model from weighted sums, as an unfitted LinearRegression with coef_ and intercept_."""
    w, y = w.reshape(-1, 1), y.reshape(-1, 1)
    N, S, Q = np.sum(w), np.sum(w * x, axis=0), np.sum(w * x ** 2, axis=0)
    T, V, P = np.sum(w * y), np.sum(w ** 2), (x.T @ (y * w)).ravel()
    m, t = S / N, T / N
    v = (Q / N - (S / N) ** 2) * (N ** 2 / (N ** 2 - V))
    b = np.divide(P / N - m * t, v, out=np.zeros_like(v), where=v != 0)
    model = LinearRegression()
    model.coef_, model.intercept_ = b, np.array([t - m @ b])
    return model


def ref_scan(node_x, node_y, node_sw, feature, grid, msl, custom=None):
    order = np.argsort(node_x[:, feature])
    sorted_feature = node_x[order, feature]
    best = [np.nan, np.nan, np.inf, np.inf, np.inf, np.nan]
    for p in ref_positions(sorted_feature, grid, msl, custom):
        losses = []
        for rows in (order[:p], order[p:]):
            model = ref_side_model(node_x[rows], node_y[rows], node_sw[rows])
            pred = model.predict(node_x[rows])
            losses.append(np.average((node_y[rows] - pred) ** 2, weights=node_sw[rows]))
        current = (node_sw[order[:p]].sum() * losses[0] + node_sw[order[p:]].sum() * losses[1]) / node_sw.sum()
        if current < best[2] - EPSILON:
            best = [p, feature, current, losses[0], losses[1], (sorted_feature[p - 1] + sorted_feature[p]) / 2]
    return np.array(best)


def scan(node_x, node_y, node_sw, features, grid, msl, custom=None):
    points = offsets = None
    if custom is not None:
        groups = [np.asarray(custom[f], dtype=float) for f in features]
        offsets = np.concatenate([[0], np.cumsum([len(g) for g in groups])]).astype(np.int64)
        points = np.concatenate(groups)
    return _native.glm_split_scan(node_x, node_y, node_sw, np.asarray(features, dtype=np.int64), grid, msl,
                                  points, offsets)


def assert_rows_agree(native, reference):
    assert np.array_equal(np.isnan(native), np.isnan(reference))
    exact = [0, 1, 5]
    np.testing.assert_array_equal(native[:, exact], reference[:, exact])
    np.testing.assert_allclose(native[:, 2:5], reference[:, 2:5], rtol=1e-10, atol=1e-14)


def _node(rng, n, p, ties=False, weights=True):
    x = rng.normal(size=(n, p))
    if ties:
        x[:, 0] = rng.integers(0, 4, n)  # a coarse column with long tie runs
        x[:, 1] = 1.0  # constant in the node
    y = x @ rng.normal(size=p) + np.sin(3 * x[:, -1]) + 0.3 * rng.normal(size=n)
    w = rng.uniform(0.2, 3.0, n) if weights else np.ones(n)
    return np.ascontiguousarray(x), y, w


@pytest.mark.parametrize("seed, n, p, grid, msl, ties, weights", [
    (0, 300, 4, 20, 10, False, True),
    (1, 57, 3, 3, 5, True, True),
    (2, 200, 5, 1, 1, False, False),
    (3, 40, 3, 20, 15, True, False),
    (4, 1000, 6, 7, 50, False, True),
    (5, 777, 13, 20, 7, True, True),  # rows over several blocks, a last group of one column
])
def test_scan_equals_the_reference_on_random_nodes(seed, n, p, grid, msl, ties, weights):
    x, y, w = _node(np.random.default_rng(seed), n, p, ties, weights)
    features = list(range(p))[::-1]
    native = scan(x, y, w, features, grid, msl)
    reference = np.vstack([ref_scan(x, y, w, f, grid, msl) for f in features])
    assert_rows_agree(native, reference)
    assert (~np.isnan(native[:, 0])).any()
    # A node's rows ordered from the sort of a larger table: the same candidates.
    rows = np.random.default_rng(seed).permutation(n + 7)[:n]
    table = np.zeros((n + 7, p))
    table[rows] = x
    orders = _native.glm_node_orders(_native.glm_sort_orders(table), rows)
    given = _native.glm_split_scan(x, y, w, np.asarray(features, dtype=np.int64), grid, msl, orders=orders)
    assert_rows_agree(given, reference)


def test_scan_with_custom_points_equals_the_reference():
    x, y, w = _node(np.random.default_rng(5), 120, 3)
    # unsorted, repeated, below and above every value: sorted, de-duplicated, kept within 1 .. n - 1
    custom = {0: [0.5, -0.2, 0.5, -9.0, 9.0], 2: [0.1], 1: [-9.0]}
    native = scan(x, y, w, [0, 2, 1], 20, 50, custom)
    reference = np.vstack([ref_scan(x, y, w, f, 20, 50, custom[f]) for f in (0, 2, 1)])
    assert_rows_agree(native, reference)
    assert np.isnan(native[2, 0]) and native[2, 2] == np.inf


def _positions(values, grid, msl):
    return list(_native.glm_split_positions(np.asarray(values, dtype=float), grid, msl))


def test_grid_positions_tables():
    ties = np.arange(100.0)
    ties[20:60] = 20.0
    for values, grid, msl, expected in [
        (np.arange(100.0), 3, 1, [25, 50, 75]),          # first case: fractions of all rows
        (ties, 3, 1, [60, 61, 75]),                      # a tie run spanning two grid points
        (np.arange(10.0), 3, 3, [4, 5, 6, 7]),           # second case: one more than the grid
        (np.arange(6.0), 3, 3, [3]),                     # third case: n = 2 x msl
        ([0, 1, 2, 2 + 1e-8, 4, 5], 3, 3, []),           # ... unless the middle pair is a tie
        (np.arange(5.0), 3, 3, []),
        (np.arange(100.0), 1, 1, [50]),
        (np.arange(100.0), 0, 1, []),
        ([0.0, 1e-7], 1, 1, []),                         # a gap of exactly 1e-7 is a tie
        ([1.0, 1.0, 1.0, 1.0], 3, 1, []),
        ([0.0, 1.0, np.nan], 3, 1, []),
    ]:
        assert _positions(values, grid, msl) == expected, (values, grid, msl)
        assert ref_positions(np.asarray(values, dtype=float), grid, msl) == expected


def test_grid_positions_equal_the_reference_over_sizes_grids_and_tie_runs():
    rng = np.random.default_rng(3)
    for _ in range(300):
        n = int(rng.integers(1, 400))
        values = np.sort(np.round(rng.normal(size=n), int(rng.integers(0, 3))))  # coarse: long tie runs
        grid, msl = int(rng.integers(0, 30)), int(rng.integers(0, 60))
        assert _positions(values, grid, msl) == ref_positions(values, grid, msl), (n, grid, msl)


def test_custom_positions():
    values = np.array([1.0, 2.0, 3.0, 4.0])
    custom = lambda points: list(_native.glm_split_positions(values, 20, 50, np.asarray(points, dtype=float)))  # noqa: E731
    assert custom([2.0]) == [2]
    assert custom([3.5, 1.5]) == [1, 3]
    assert custom([0.0, 4.0, 2.0, 2.5]) == [2]


def test_side_model_of_the_worked_example():
    x, y = np.array([[0.0], [1.0], [2.0]]), np.array([0.0, 1.0, 2.0])
    model = ref_side_model(x, y, np.ones(3))
    assert model.coef_ == pytest.approx([2 / 3]) and model.intercept_ == pytest.approx([1 / 3])
    # positions 3 on six rows: the left side is the example; its loss is 2/27, not 0
    x6 = np.array([[0.0], [1.0], [2.0], [10.0], [11.0], [12.0]])
    y6 = np.array([0.0, 1.0, 2.0, 0.0, 1.0, 2.0])
    row = scan(x6, y6, np.ones(6), [0], 1, 3)[0]
    assert row[:2].tolist() == [3, 0] and row[3] == pytest.approx(2 / 27) and row[5] == 6.0


def test_threshold_is_the_midpoint_and_a_threshold_row_goes_left():
    x = np.array([[1.0], [2.0], [4.0], [8.0]])
    y = np.array([0.0, 0.1, 5.0, 5.2])
    row = scan(x, y, np.ones(4), [0], 1, 2)[0]
    assert row[0] == 2 and row[5] == 3.0


def test_acceptance_margin():
    # Two positions of a crafted node are not easy to tune to 1e-7 apart; the driver's rule is
    # checked on the Python path with scorers that return the impurities directly.
    class Fixed(VtGLMTreeRegressor):
        def _get_split_position(self, feature_indice, sorted_feature, sorted_indice, n_split_grid):
            return [1, 2]

        def _evaluate_splits_simplified(self, node_x, node_y, node_sw, sorted_indice, split_position):
            return list(self.impurities), list(self.impurities)

    node_x = np.array([[0.0], [1.0], [2.0], [3.0]])
    for second, chosen in [(0.5 - 5e-8, 1), (0.5 - 2e-7, 2), (0.5, 1)]:
        model = Fixed()
        model.impurities = (0.5, second)
        assert not model._split_kernel_applies()
        row = model._evaluate_split(node_x, np.zeros(4), np.ones(4), 20, 0)
        assert row[0] == chosen


def test_python_scorer_agrees_with_the_kernel():
    x, y, w = _node(np.random.default_rng(6), 150, 3)
    model = VtGLMTreeRegressor(min_samples_leaf=10)
    assert model._split_kernel_applies()
    kernel = model._evaluate_split(x, y, w, 20, 1)

    class Slow(VtGLMTreeRegressor):
        def _evaluate_estimator(self, estimator, x, y, sample_weight=None):
            return super()._evaluate_estimator(estimator, x, y, sample_weight)

    slow = Slow(min_samples_leaf=10)
    assert not slow._split_kernel_applies()
    assert_rows_agree(kernel[None, :], slow._evaluate_split(x, y, w, 20, 1)[None, :])


def test_scan_refuses_bad_shapes():
    x = np.zeros((5, 2))
    with pytest.raises(ValueError, match="features holds column 2"):
        _native.glm_split_scan(x, np.zeros(5), np.ones(5), np.array([2], dtype=np.int64), 3, 1)
    with pytest.raises(ValueError, match="node_y"):
        _native.glm_split_scan(x, np.zeros(4), np.ones(5), np.array([0], dtype=np.int64), 3, 1)


def test_scan_reads_given_column_orders():
    x, y, w = _node(np.random.default_rng(6), 150, 4, ties=True)
    features = np.arange(4, dtype=np.int64)
    orders = _native.glm_sort_orders(x)
    np.testing.assert_array_equal(np.take_along_axis(x, orders.T, axis=0), np.sort(x, axis=0))
    # The table handed in stands for the scan's own sort; another order of the tied rows moves
    # the sums by rounding only.
    own = _native.glm_split_scan(x, y, w, features, 20, 10)
    np.testing.assert_array_equal(_native.glm_split_scan(x, y, w, features, 20, 10, orders=orders), own)
    stable = np.ascontiguousarray(np.argsort(x, axis=0, kind="stable").T)
    assert not np.array_equal(stable, orders)
    assert_rows_agree(_native.glm_split_scan(x, y, w, features, 20, 10, orders=stable), own)


@pytest.mark.parametrize("p", [5, 17])  # a row width with a sum loop of its own, and one without
def test_a_memo_of_the_rows_gives_the_scans_without_it_bit_for_bit(p):
    # A booster's rounds: the same rows, weights and orders with other targets, under two grids
    # and custom points, a feature listed twice; then other rows, weights or orders, which the
    # memo must not take for the ones it holds.
    rng = np.random.default_rng(8)
    x, _, w = _node(rng, 900, p, ties=True)
    orders = _native.glm_sort_orders(x)
    memo = _native.GlmScanMemo()
    features = np.array([4, 0, 2, 0], dtype=np.int64)
    custom = {f: np.quantile(x[:, f], [0.2, 0.5, 0.7]) for f in range(p)}

    def both(node_x, y, node_w, node_orders, grid, points=None, rows_held=False):
        options = {}
        if points is not None:
            groups = [points[f] for f in features]
            options = {"custom_points": np.concatenate(groups),
                       "custom_offsets": np.cumsum([0] + [len(g) for g in groups]).astype(np.int64)}
        plain = _native.glm_split_scan(node_x, y, node_w, features, grid, 20, orders=node_orders, n_threads=1,
                                       **options)
        # The memo filled and read by several threads side by side (a booster's larger rounds), and by one.
        for threads in (3, 1):
            kept = _native.glm_split_scan(node_x, y, node_w, features, grid, 20, orders=node_orders, memo=memo,
                                          rows_held=rows_held, n_threads=threads, **options)
            assert plain.tobytes() == kept.tobytes()
        assert (~np.isnan(plain[:, 0])).any()

    for _ in range(3):
        y = x @ rng.normal(size=p) + np.sin(3 * x[:, 3]) + rng.normal(size=900)
        for grid, points in ((1, None), (20, None), (20, custom)):
            both(x, y, w, orders, grid, points)
            both(x, y, w, orders, grid, points, rows_held=True)  # the buffers the memo took them from
    # The scans of one target share its totals (a round's screening and split search); a target
    # that differs from the last in its last value alone has its own.
    y = y.copy()
    y[-1] += 1e-9
    both(x, y, w, orders, 1)
    both(x, y, w, orders, 20)
    # Held rows at other buffers are still compared by their values: a copy is known, other
    # values are not taken for the memo's.
    moved = x.copy()
    moved[3, 1] += 1e-9
    for node in ((x.copy(), orders.copy()), (moved, _native.glm_sort_orders(moved)), (x, orders)):
        both(node[0], y, w, node[1], 20, rows_held=True)
    moved, reweighted, reordered = x.copy(), w.copy(), orders.copy()
    moved[5, 2] += 1e-9
    reweighted[7] += 0.5
    tied = np.flatnonzero(x[:, 0] == x[reordered[0, 0], 0])[:2]
    reordered[0, np.isin(reordered[0], tied)] = tied[::-1]  # two tied rows swapped: still sorted
    for node in ((moved, w, _native.glm_sort_orders(moved)), (x, reweighted, orders), (x, w, reordered),
                 (x, w, None)):
        both(x, y, w, orders, 20)
        both(node[0], y, node[1], node[2], 20)
    # Orders it never took are checked as ever, and a refused scan leaves the memo as it was.
    repeated = orders.copy()
    repeated[1, 0] = repeated[1, 1]
    both(x, y, w, orders, 20)
    for _ in range(2):
        with pytest.raises(ValueError, match="permutation"):
            _native.glm_split_scan(x, y, w, features, 20, 20, orders=repeated, memo=memo)
    both(x, y, w, orders, 20)


def test_sort_orders_of_long_columns():
    # Long columns of distinct numbers take the radix sort, whose order is the only one; a few
    # repeats (seen only once sorted) and many repeats (seen in a sample) take the comparison
    # sort: every order sorts its column, NaN last in row order, alike on any thread count. Rows
    # enough that the comparison sort's partitions take blocks of rows at a time.
    rng = np.random.default_rng(12)
    n = 20000
    distinct = rng.normal(size=n) * np.exp(rng.normal(size=n) * 20)
    distinct[rng.random(n) < 0.05] = np.nan
    distinct[:3] = [np.inf, -np.inf, 5e-324]
    one_pair = rng.normal(size=n)
    one_pair[17] = one_pair[4000]
    zeros = rng.normal(size=n)
    zeros[[5, 900]] = [0.0, -0.0]
    # Distinct numbers of one binade sharing the high half of their bits 16 and 128 at a time:
    # the radix sort's runs, ordered again by their low halves.
    runs = [1.0 + rng.permutation(n) * 2.0 ** -step for step in (24, 27)]
    x = np.column_stack([distinct, one_pair, zeros, np.round(rng.normal(size=n), 1), np.full(n, np.nan), *runs])
    orders = _native.glm_sort_orders(x, n_threads=1)
    for c in (0, 5, 6):
        np.testing.assert_array_equal(orders[c], np.argsort(x[:, c], kind="stable"))
    for column, order in zip(x.T, orders):
        np.testing.assert_array_equal(np.sort(order), np.arange(n))
        ordered = column[order]
        numbers = np.count_nonzero(~np.isnan(column))
        assert np.all(np.diff(ordered[:numbers]) >= 0)
        np.testing.assert_array_equal(order[numbers:], np.flatnonzero(np.isnan(column)))
    np.testing.assert_array_equal(_native.glm_sort_orders(x, n_threads=3), orders)


def test_tied_columns_keep_their_order_among_equal_values():
    # Which of the equal values a split scan adds first moves its sums by rounding, so the order
    # among them is part of the result: the introsort's of the C++ library the core was first
    # built with, pinned by its digest. Columns long enough for blocked partitions, with values
    # equal to a pivot in a quarter of the rows and more, zeros of both signs and NaN.
    i = np.arange(30000)
    spread = ((i * 7919) % 1009) / 10.0
    spread[i % 97 == 0] = np.nan
    spread[(spread == 0) & (i % 2 == 1)] = -0.0
    x = np.column_stack([spread, (i * 7919) % 2 * 1.0, ((i * 104729) % 5) * 0.5, np.floor(((i * 7919) % 30011) / 3.0)])
    orders = _native.glm_sort_orders(x, n_threads=1)
    assert hashlib.sha256(orders.tobytes()).hexdigest() == (
        "14bf61e6c3d21e25752cc67fb7114751a0d479b142e77a23134bf2b2caf36157")


def test_child_orders_are_the_node_orders_of_the_children():
    x, _, _ = _node(np.random.default_rng(9), 90, 3, ties=True)
    rows = np.random.default_rng(9).permutation(120)[:90]
    table = np.zeros((120, 3))
    table[rows] = x
    columns = _native.glm_sort_orders(table)
    orders = _native.glm_node_orders(columns, rows)
    for feature, position in [(0, 40), (2, 1), (2, 89), (1, 0)]:
        order = orders[feature]
        left, right = _native.glm_child_orders(orders, order, position)
        np.testing.assert_array_equal(left, _native.glm_node_orders(columns, rows[order[:position]]))
        np.testing.assert_array_equal(right, _native.glm_node_orders(columns, rows[order[position:]]))
    with pytest.raises(ValueError, match="position must lie in 0 .. 90"):
        _native.glm_child_orders(orders, orders[0], 91)
    # A row twice (at once, or only at the end), a place below the rows and one past them.
    twice_last, below, past = orders[0].copy(), orders[0].copy(), orders[0].copy()
    twice_last[-1], below[50], past[50] = twice_last[0], -1, 90
    for order in (np.zeros(90, dtype=np.int64), twice_last, below, past):
        with pytest.raises(ValueError, match="order must be a permutation"):
            _native.glm_child_orders(orders, order, 3)


def test_order_tables_of_long_nodes_equal_the_numpy_filter():
    # Rows enough for several blocks of lookups; a fault far into a column, after whole blocks
    # were written, still names itself.
    rng = np.random.default_rng(21)
    n, m = 2600, 1700
    columns = np.ascontiguousarray(np.array([rng.permutation(n) for _ in range(3)], dtype=np.int64))
    rows = rng.permutation(n)[:m]
    position = np.full(n, -1)
    position[rows] = np.arange(m)
    found = position[columns]
    orders = _native.glm_node_orders(columns, rows)
    np.testing.assert_array_equal(orders, found[found >= 0].reshape(3, m))
    for split in (0, 5, 1111, m):
        place = np.empty(m, dtype=np.int64)
        place[orders[1]] = np.arange(m)
        found = place[orders]
        left, right = _native.glm_child_orders(orders, orders[1], split)
        np.testing.assert_array_equal(left, found[found < split].reshape(3, split))
        np.testing.assert_array_equal(right, found[found >= split].reshape(3, m - split) - split)
    at = 1500 + np.argmax(np.isin(orders[2, 1500:], orders[1, 800:]))
    outside, twice = orders.copy(), orders.copy()
    outside[2, at] = m
    twice[2, at] = orders[1, 0]  # a left row in place of a right one: the left side overflows
    with pytest.raises(ValueError, match="orders must hold row positions"):
        _native.glm_child_orders(outside, orders[1], 800)
    with pytest.raises(ValueError, match="each row of orders must be a permutation"):
        _native.glm_child_orders(twice, orders[1], 800)
    member = np.isin(columns[1], rows)
    at = 2000 + np.argmax(member[2000:])
    outside, short = columns.copy(), columns.copy()
    outside[1, at] = -1
    short[1, at] = columns[1, np.argmin(member)]  # a row of the node's replaced by one outside it
    with pytest.raises(ValueError, match="orders must hold row positions"):
        _native.glm_node_orders(outside, rows)
    with pytest.raises(ValueError, match="each row of orders must be a permutation"):
        _native.glm_node_orders(short, rows)


@pytest.mark.parametrize("orders, message", [
    (np.zeros((3, 5)), "orders must have shape"),
    ([[0, 1, 2, 3, 3], [0, 1, 2, 3, 4]], "orders row 0 must be a permutation"),
    ([[0, 1, 2, 3, 4], [0, 1, 2, 3, 5]], "orders row 1 must be a permutation"),
    ([[0, 1, 2, 3, 4], [0, 1, 2, 3, 4]], "orders row 0 must take its column in ascending order"),
])
def test_scan_refuses_orders_that_do_not_sort_the_columns(orders, message):
    x = np.random.default_rng(0).normal(size=(5, 2))
    with pytest.raises(ValueError, match=message):
        _native.glm_split_scan(x, np.zeros(5), np.ones(5), np.array([0], dtype=np.int64), 3, 1,
                               orders=np.asarray(orders, dtype=np.int64))


# -- the classifier's scan: refitted logistic sides ----------------------------------------------


class _RefitInPython(VtGLMTreeClassifier):
    """The classifier searched by its Python refit scorer (scikit-learn's logistic regression)."""

    def _split_kernel_applies(self):
        return False


def _labelled_node(rng, n, p, weights):
    x = rng.normal(size=(n, p))
    x[:, 0] *= 20.0  # columns of unequal scale, as raw features are
    logit = 0.3 * x[:, 1:] @ rng.normal(size=p - 1) + np.where(x[:, 0] > 0, 0.5, -0.5)
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(float)
    w = rng.uniform(0.5, 2.0, n) if weights else np.ones(n)
    return np.ascontiguousarray(x), y, w


def _python_rows(x, y, w, features, grid, msl, split_custom=None):
    model = _RefitInPython(min_samples_leaf=msl, split_custom=split_custom)
    model.n_features_in_ = x.shape[1]
    return np.vstack([model._evaluate_split(x, y, w, grid, f) for f in features])


@pytest.mark.parametrize("seed, n, p, grid, msl, weights", [
    (0, 240, 3, 8, 30, False),
    (1, 180, 4, 5, 40, True),
])
def test_logistic_scan_equals_the_refit_scorer(seed, n, p, grid, msl, weights):
    x, y, w = _labelled_node(np.random.default_rng(seed), n, p, weights)
    features = list(range(p))
    native = _native.glm_logistic_split_scan(x, y, w, np.asarray(features, dtype=np.int64), grid, msl)
    reference = _python_rows(x, y, w, features, grid, msl)
    assert np.array_equal(np.isnan(native), np.isnan(reference))
    np.testing.assert_array_equal(native[:, [0, 1, 5]], reference[:, [0, 1, 5]])
    np.testing.assert_allclose(native[:, 2:5], reference[:, 2:5], rtol=1e-6)


def test_logistic_scan_of_single_class_sides_and_custom_points():
    # the left side of x <= 2.5 holds class 1 only, the right one both classes
    x = np.arange(12.0).reshape(-1, 1)
    y = np.array([1.0, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0])
    custom = {0: [2.5]}
    native = _native.glm_logistic_split_scan(x, y, np.ones(12), np.array([0]), 20, 1, np.array([2.5]),
                                             np.array([0, 1]))
    reference = _python_rows(x, y, np.ones(12), [0], 20, 1, custom)
    assert native[0, 0] == 3 and native[0, 3] == pytest.approx(-np.log(1 - 1e-7))
    np.testing.assert_allclose(native, reference, rtol=1e-6)


def test_classifier_takes_the_kernel_only_for_the_plain_logistic_root_model():
    assert VtGLMTreeClassifier()._split_kernel_applies()
    model = VtGLMTreeClassifier()
    model.base_estimator = LogisticRegression()  # L2-penalised: the Python refit path
    assert not model._split_kernel_applies()

    class OwnLoss(VtGLMTreeClassifier):
        @staticmethod
        def _get_loss(label, pred, sample_weight=None):
            return VtGLMTreeClassifier._get_loss(label, pred, sample_weight)

    assert not OwnLoss()._split_kernel_applies()


def test_logistic_scan_refuses_bad_settings():
    x = np.zeros((5, 1))
    with pytest.raises(ValueError, match="max_iter must be at least 1, got 0"):
        _native.glm_logistic_split_scan(x, np.zeros(5), np.ones(5), np.array([0]), 3, 1, max_iter=0)


def test_classifier_root_model_ends_on_the_last_scored_side_as_the_refit_scorer_leaves_it():
    x, y, _ = _labelled_node(np.random.default_rng(3), 300, 3, False)
    compiled = VtGLMTreeClassifier(max_depth=2, min_samples_leaf=40, n_split_grid=4)
    python = _RefitInPython(max_depth=2, min_samples_leaf=40, n_split_grid=4)
    for model in (compiled, python):
        model.SPLIT_CHECK_FOLDS = 0  # every split kept: the searches' last side is the point
        model.fit(x, y)
    assert compiled.tree_.keys() == python.tree_.keys() and len(compiled.tree_) > 1
    np.testing.assert_allclose(compiled.base_estimator.coef_, python.base_estimator.coef_, rtol=1e-6)
    np.testing.assert_allclose(compiled.base_estimator.intercept_, python.base_estimator.intercept_, rtol=1e-6)


@pytest.mark.parametrize("C, weights, n, p", [
    (10.0, False, 260, 4), (10.0, True, 260, 4), (None, True, 260, 4), (1e7, False, 260, 4),
    # rows past a multiple of the objective's blocks and vectors, columns past a multiple of four
    (10.0, True, 1031, 7), (None, False, 23, 3),
])
def test_compiled_logistic_fit_equals_the_library(C, weights, n, p):
    # The leaves' fit (L2 on standardised rows) and the root's (unpenalised), where both converge.
    x, y, w = _labelled_node(np.random.default_rng(7), n, p, weights)
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    ours = fit_logistic(logistic(0, C=C), x, y, w)
    reference = logistic(0, C=C).fit(x, y, w)
    assert ours.n_iter_.tolist() == reference.n_iter_.tolist() and reference.n_iter_[0] < 100
    np.testing.assert_allclose(ours.coef_, reference.coef_, rtol=1e-8)
    np.testing.assert_allclose(ours.intercept_, reference.intercept_, rtol=1e-8)
    np.testing.assert_array_equal(ours.classes_, reference.classes_)
    np.testing.assert_allclose(ours.predict_proba(x), reference.predict_proba(x), rtol=1e-8)


def test_compiled_logistic_fit_leaves_other_models_and_targets_to_the_library():
    x, y, w = _labelled_node(np.random.default_rng(8), 120, 3, False)
    balanced = fit_logistic(LogisticRegression(class_weight="balanced"), x, y, w)
    np.testing.assert_allclose(balanced.coef_, LogisticRegression(class_weight="balanced").fit(x, y, w).coef_)
    with pytest.raises(ValueError, match="class"):
        fit_logistic(logistic(0), x, np.ones(len(y)), w)
    labels = fit_logistic(logistic(0, C=10.0), x, 2 * y - 1, w)  # -1 / 1 labels: the library's fit
    assert labels.classes_.tolist() == [-1.0, 1.0]
