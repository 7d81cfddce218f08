import numpy as np
import pytest

from vantor import _native
from vantor.testsuite.interpret.fanova.tree_linear.utils import (
    _cox_de_boor,
    add_leaf_table,
    column_range,
    create_basis,
    get_params1d,
    get_params1d_all,
    search_nodes_glmtree,
    search_nodes_lgbm,
)

INF = np.inf


def _glm_table(nodes):
    """Node table from (feature, threshold, left, right, coef, intercept) rows."""
    keys = ["feature", "threshold", "children_left", "children_right", "coef", "intercept"]
    return {k: [row[i] for row in nodes] for i, k in enumerate(keys)}


def test_glm_walk_orders_leaves_and_keeps_tightest_bounds():
    leaf = lambda c: (-2, -2, -2, -2, np.array([[c, 2 * c]]), np.array([c]))  # noqa: E731
    tree = _glm_table([(3, 0.5, 1, 4, np.zeros(2), 0.0), (3, 0.2, 2, 3, np.zeros(2), 0.0), leaf(1.0), leaf(2.0),
                       (5, 0.7, 5, 6, np.zeros(2), 0.0), leaf(3.0), leaf(4.0)])
    records = list(search_nodes_glmtree(tree=tree, node_id=0, rule={}, lr=0.1))
    assert [r["splits"] for r in records] == [
        {"f3": {"upper": 0.2, "lower": -INF}},
        {"f3": {"upper": 0.5, "lower": 0.2}},
        {"f3": {"lower": 0.5, "upper": INF}, "f5": {"upper": 0.7, "lower": -INF}},
        {"f3": {"lower": 0.5, "upper": INF}, "f5": {"lower": 0.7, "upper": INF}},
    ]
    np.testing.assert_allclose(records[1]["coef"], [0.2, 0.4])
    np.testing.assert_allclose(records[1]["intercept"], [0.2])
    assert records[2]["splits"]["f3"] is not records[3]["splits"]["f3"]
    assert list(records[0]) == ["splits", "coef", "intercept"]


def test_glm_walk_of_a_root_leaf_returns_the_callers_rule():
    rule = {}
    tree = _glm_table([(-2, -2, -2, -2, np.array([1.0, 2.0]), np.array([3.0]))])
    (record,) = search_nodes_glmtree(tree=tree, node_id=0, rule=rule, lr=2.0)
    assert record["splits"] is rule
    assert record["coef"].tolist() == [2.0, 4.0] and record["intercept"].tolist() == [6.0]


def test_lgbm_walk_reads_linear_and_constant_leaves():
    tree = {"split_feature": 4, "threshold": 1.0,
            "left_child": {"leaf_features": [4, 1], "leaf_coeff": [0.3, -2.0], "leaf_const": 1.5, "leaf_value": 9.0},
            "right_child": {"split_feature": 4, "threshold": 0.5,  # looser than the bound in force
                            "left_child": {"leaf_features": [], "leaf_coeff": [], "leaf_const": 0.7, "leaf_value": 9.0},
                            "right_child": {"leaf_value": 2.5}}}
    records = list(search_nodes_lgbm(tree, rule={}, lr=0.1, n_features=6))
    assert records[0]["coef"].tolist() == [0, -2.0, 0, 0, 0.3, 0] and records[0]["intercept"].tolist() == [1.5]
    assert records[1]["splits"] == {"f4": {"lower": 1.0, "upper": 0.5}}  # an empty box, carried unchanged
    assert records[1]["intercept"].tolist() == [0.7] and not records[1]["coef"].any()
    assert records[2]["intercept"].tolist() == [2.5] and records[2]["splits"] == {"f4": {"lower": 1.0, "upper": INF}}
    assert list(records[0]) == ["splits", "intercept", "coef"]


def test_lgbm_walk_gives_each_leaf_its_own_rule_and_leaves_the_callers_as_it_was():
    split = lambda feature, threshold, left, right: {  # noqa: E731
        "split_feature": feature, "threshold": threshold, "left_child": left, "right_child": right}
    leaf = {"leaf_value": 1.0}
    tree = split(2, 0.0, split(2, -1.0, leaf, leaf), split(3, 5.0, leaf, split(2, 2.0, leaf, leaf)))
    rule = {"f2": {"lower": -3.0, "upper": 3.0}}
    records = list(search_nodes_lgbm(tree, rule=rule, lr=0.1, n_features=4))
    assert rule == {"f2": {"lower": -3.0, "upper": 3.0}}
    assert [r["splits"] for r in records] == [
        {"f2": {"lower": -3.0, "upper": -1.0}},
        {"f2": {"lower": -1.0, "upper": 0.0}},
        {"f2": {"lower": 0.0, "upper": 3.0}, "f3": {"lower": -INF, "upper": 5.0}},
        {"f2": {"lower": 0.0, "upper": 2.0}, "f3": {"lower": 5.0, "upper": INF}},
        {"f2": {"lower": 2.0, "upper": 3.0}, "f3": {"lower": 5.0, "upper": INF}},
    ]
    # No two leaves share a rule or a bound: narrowing one changes no other.
    bounds = [bound for r in records for bound in r["splits"].values()]
    assert len({id(r["splits"]) for r in records}) == len(records) and len({id(b) for b in bounds}) == len(bounds)
    assert all(b is not rule["f2"] for b in bounds)


@pytest.mark.parametrize("p, knots, inputs, expected", [
    (0, [0, 0.5, 1], [-1, 0, 0.5, 0.7, 1, 2], [[1, 0], [1, 0], [0, 1], [0, 1], [0, 1], [0, 1]]),
    (1, [0, 0, 0.2, 0.6, 1, 1], [0, 0.2, 0.6, 1], np.eye(4)),
    (1, [0, 0, 0.2, 0.6, 1, 1], [0.4], [[0, 0.5, 0.5, 0]]),
    (1, [0, 0.25, 0.5, 0.75, 1], [0, 0.25], [[1, 0, 0], [1, 0, 0]]),
    (1, [0, 0, 0.5, 0.5, 1, 1], [0.5, 0.75], [[0, 0, 1, 0], [0, 0, 0.5, 0.5]]),  # repeated knot
    (1, [2, 2, 2, 2], [0, 5], [[0, 1], [0, 1]]),  # one value only
])
def test_create_basis(p, knots, inputs, expected):
    with np.errstate(all="raise"):
        basis = create_basis(np.array(inputs, dtype=float).reshape(-1, 1), p, np.array(knots, dtype=float))
    np.testing.assert_allclose(basis, expected, atol=1e-15)


# Degree 1 on ascending knots runs in the compiled core; other knots, and inputs with NaN, by the
# recursion. Either way the cells are the recursion's to the bit, zeros' signs too.
@pytest.mark.parametrize("knots", [
    [-1, -1, -0.3, 0.2, 0.7, 1, 1],  # clamped, as the purification builds them
    [0, 0, 0.5, 0.5, 1, 1],  # a repeated inner knot
    [2, 2, 2, 2],  # one value only
    [0, 0.25, 0.5, 0.75, 1],  # unclamped: the top of the domain lies below the last knot
    [-1, -1, 0.6, 0.2, 1, 1],  # out of order, as thresholds outside the range of X leave them
])
@pytest.mark.parametrize("missing", [False, True])
def test_degree_one_basis_equals_the_recursion(knots, missing):
    t = np.array(knots, dtype=float)
    rng = np.random.default_rng(len(knots))
    x = np.concatenate([rng.uniform(t.min() - 1, t.max() + 1, 300), t, np.nextafter(t, -np.inf), np.nextafter(t, np.inf),
                        [-0.0, 0.0, -np.inf, np.inf]])
    if missing:
        x[::7] = np.nan
    got = create_basis(x.reshape(-1, 1), 1, t)
    expected = _cox_de_boor(x.reshape(-1, 1), 1, t)
    assert got.shape == expected.shape and got.tobytes() == expected.tobytes()
    compiled = not missing and bool((t[1:] >= t[:-1]).all())
    assert (_native.linear_spline_basis(x, t) is not None) == compiled


def _with(X, rows, column, values):
    X = X.copy()
    X[rows, column] = values
    return X


_RANGE_X = np.random.default_rng(3).uniform(-2, 2, size=(40_000, 20))


# The compiled pass serves float64 C-ordered X whose extremes are neither NaN nor zero; NumPy the rest.
@pytest.mark.parametrize("X, compiled", [
    (_RANGE_X, True),
    (_with(_RANGE_X, [5, 9], 3, [np.inf, -np.inf]), True),
    (_with(_RANGE_X[:7], slice(None), 2, 0.5), True),  # a constant column
    (_with(np.abs(_RANGE_X[:7]), [1, 4], 0, [0.0, -0.0]), False),  # zeros of both signs as the least value
    (_with(-np.abs(_RANGE_X[:7]), [6, 2], 5, [-0.0, 0.0]), False),  # and as the greatest
    (_with(_RANGE_X[:7], 3, 1, np.nan), False),
    (np.asfortranarray(_RANGE_X[:7]), False),
    (np.arange(12).reshape(3, 4), False),
])
def test_column_range_equals_numpy(X, compiled):
    low, high = column_range(X)
    assert low.tobytes() == np.min(X, axis=0).tobytes() and high.tobytes() == np.max(X, axis=0).tobytes()
    if X.dtype == np.float64 and X.flags.c_contiguous:
        one, three = (_native.column_range(X, n_threads=n) for n in (1, 3))  # three threads on the large X
        assert (one is not None) == compiled
        if compiled:
            assert all(a.tobytes() == b.tobytes() for a, b in zip(one, three))


def test_clamped_basis_rows_sum_to_one():
    x = np.random.default_rng(0).uniform(-1, 2, size=(50, 1))
    knots = np.array([0, 0, 0, 0.3, 0.31, 0.8, 1, 1, 1.0])
    np.testing.assert_allclose(create_basis(x, 2, knots).sum(axis=1), 1.0)


def test_get_params1d():
    coef, intercept = get_params1d(np.array([1.0, 3, 2, 5]), 0.5, [0.2, 0.6], minx=0, maxx=1)
    np.testing.assert_allclose(coef, [10, -2.5, 7.5])
    np.testing.assert_allclose(intercept, [1.5, 4.0, -2.0])
    coef, intercept = get_params1d(np.array([1.0, 3.0]), 0.0, [], minx=0, maxx=2)
    np.testing.assert_allclose(coef, [1.0])
    np.testing.assert_allclose(intercept, [1.0])
    # A knot at the least value leaves a segment of no width: slope 0, the value there as intercept.
    coef, intercept = get_params1d(np.array([1.0, 3.0, 5.0]), 0.0, np.array([1.0]), minx=1.0, maxx=2.0)
    assert coef.tolist() == [0.0, 2.0] and intercept.tolist() == [3.0, 1.0]


# (coef, intercept, knots, minx, maxx): functions the batch takes on, and those it leaves to
# get_params1d (zeros whose sign the product may turn, a point out of order, a segment of no
# width, values that are not finite, an intercept of another kind).
PARAMS_CASES = [
    ([1.0, 3, 2, 5], 0.5, [0.2, 0.6], 0.0, 1.0),
    ([1.0, 3.0], -0.25, [], 0.0, 2.0),
    ([-0.0, 2.0, 0.0], 1.5, [0.5], -1.0, 1.0),
    ([-0.0, 2.0, 0.0], 0.0, [0.5], -1.0, 1.0),
    ([-1.0, 2.0, 3.0], -0.0, [0.5], -1.0, 1.0),
    ([-1.0, -0.0, 2.0], -0.0, [0.0], -1.0, 1.0),
    ([1.0, 3.0, 5.0], 0.0, [1.0], 1.0, 2.0),
    ([1.0, 2.0, 3.0], 1.0, [1.5], 0.0, 1.0),
    ([1.0, 2.0, 3.0, 4.0], 1.0, [0.5, 0.5], 0.0, 1.0),
    ([1.0, np.nan, 2.0], 1.0, [0.5], 0.0, 1.0),
    ([1.0, 2.0, np.inf], 1.0, [0.5], 0.0, 1.0),
    ([1.0, 2.0, 3.0], 1.0, [0.5], 0.0, np.inf),
    ([1.0, 2.0, 3.0], np.nan, [0.5], 0.0, 1.0),
    ([1.0, 2.0, 3.0], 2, [0.5], 0.0, 1.0),
]


def test_get_params1d_all_equals_get_params1d_of_each():
    rng = np.random.default_rng(3)
    cases = [(np.array(c, float), b, k, lo, hi) for c, b, k, lo, hi in PARAMS_CASES]
    for size in (0, 1, 4, 30):
        knots = np.sort(rng.uniform(-2, 2, size))
        cases.append((rng.normal(size=size + 2), rng.normal(), knots, np.float64(-2.5), np.float64(2.5)))
    with np.errstate(invalid="ignore"):  # the reference on the infinite cases
        expected = [get_params1d(c, b, k, minx=lo, maxx=hi) for c, b, k, lo, hi in cases]
        got = get_params1d_all(*(list(column) for column in zip(*cases)))
    assert len(got) == len(cases)
    for (coef, intercept), (want_coef, want_intercept) in zip(got, expected):
        assert coef.tobytes() == want_coef.tobytes() and intercept.tobytes() == want_intercept.tobytes()
    assert get_params1d_all([], [], [], [], []) == []


def _reference_table(shape, starts, stops, values):
    table = np.zeros(shape)
    for start, stop, value in zip(starts, stops, values):
        table[tuple(slice(a, b) for a, b in zip(start, stop))] += value
    return table


@pytest.mark.parametrize("bins", [(7,), (5, 6), (3, 4, 5), (2, 3, 2, 4), (2, 2, 3, 2, 3)])
@pytest.mark.parametrize("channels", [1, 2, 3, 4, 6])  # each channel count up to 4 has a loop of its own
def test_leaf_table_equals_slice_additions(bins, channels):
    rng = np.random.default_rng(len(bins) * 10 + channels)
    n = 40
    a = np.array([rng.integers(0, b + 1, n) for b in bins]).T
    c = np.array([rng.integers(0, b + 1, n) for b in bins]).T
    starts, stops = np.minimum(a, c), np.maximum(a, c)
    starts[0], stops[0] = 0, bins        # a full-range box
    stops[1] = starts[1]                  # an empty one
    values = rng.normal(size=(n, channels))
    expected = _reference_table(bins + (channels,), starts, stops, values)
    for threads in (1, 3):
        table = np.zeros(bins + (channels,))
        _native.leaf_table_add(table, starts, stops, values, threads)
        assert np.array_equal(table, expected)
    assert np.array_equal(add_leaf_table(np.zeros(bins + (channels,)), starts, stops, values), expected)


@pytest.mark.parametrize("table, starts, stops, values, message", [
    (np.zeros((3, 1)), [[0]], [[4]], [[1.0]], r"bins 0..4 on axis 0, outside 0..3"),
    (np.zeros((3, 1)), [[2]], [[1]], [[1.0]], "bins 2..1"),
    (np.zeros((3, 2)), [[0]], [[1]], [[1.0]], r"values must have shape \(1, 2\)"),
    (np.zeros((3, 2, 1)), [[0]], [[1]], [[1.0]], r"starts must have shape \(leaves, 2\)"),
    (np.zeros((3,)), [[0]], [[1]], [[1.0]], "1 to 5 bin axes"),
])
def test_leaf_table_rejects_boxes_outside_the_table(table, starts, stops, values, message):
    with pytest.raises(ValueError, match=message):
        _native.leaf_table_add(table, np.array(starts, np.int64), np.array(stops, np.int64), np.array(values))


def test_leaf_table_refuses_a_table_it_would_have_to_copy():
    with pytest.raises(TypeError):
        _native.leaf_table_add(np.zeros((3, 1), np.float32), np.zeros((1, 1), np.int64), np.ones((1, 1), np.int64),
                               np.ones((1, 1)))
