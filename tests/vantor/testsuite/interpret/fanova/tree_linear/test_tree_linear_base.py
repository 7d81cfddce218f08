import numpy as np
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin

from vantor import _native
from vantor.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase, _ridge_fit

INF = np.inf


class _Fixed(InterpretLinearTreeBase):
    """An unwrapper whose effects are given."""

    def __init__(self, effects, leaves=1, model=None, **kw):
        super().__init__(model=model, feature_names=["a", "b", "c"], feature_types=["numerical", "categorical", "numerical"],
                         **kw)
        self._effects, self._leaves = effects, leaves

    def _leaf_flatting(self):
        return [None] * self._leaves, 0

    def _leaf_rearrangement(self):
        self.effects_.update({k: {n: dict(r) for n, r in g.items()} for k, g in self._effects.items()})


def _main(j, splits, coef, intercept):
    return {"fidx": [j], "splits": np.array(splits, float), "coef": np.array(coef, float),
            "intercept": np.array(intercept, float)}


def _pair(fidx, s1, s2, c1, c2, b):
    return {"fidx": fidx, "splits1": np.array(s1, float), "splits2": np.array(s2, float),
            "coef1": np.array(c1, float), "coef2": np.array(c2, float), "intercept": np.array(b, float)}


EFFECTS = {
    "main_effect": {"a": _main(0, [-INF, 1.0, INF], [1.0, 2.0], [0.0, 10.0])},
    "interaction": {"b & c": _pair([1, 2], [-INF, 0.5, INF], [-INF, 0.0, INF],
                                   [[1.0, 2.0], [3.0, 4.0]], [[5.0, 6.0], [7.0, 8.0]], [[0.0, 1.0], [2.0, 3.0]])},
}


@pytest.fixture(scope="module")
def X():
    rng = np.random.default_rng(0)
    return np.column_stack([rng.uniform(-2, 3, 80), rng.integers(0, 3, 80).astype(float), rng.uniform(-1, 1, 80)])


def _raw(X):
    a, b, c = X[:, 0], X[:, 1], X[:, 2]
    main = np.where(a <= 1.0, a, 2 * a + 10)
    i, j = (b > 0.5).astype(int), (c > 0.0).astype(int)
    c1 = np.array([[1.0, 2.0], [3.0, 4.0]])[i, j]
    c2 = np.array([[5.0, 6.0], [7.0, 8.0]])[i, j]
    return main + b * c1 + c * c2 + np.array([[0.0, 1.0], [2.0, 3.0]])[i, j]


def test_fit_state_and_evaluation(X):
    ex = _Fixed(EFFECTS, purification=False)
    ex.fit(X)
    assert ex.min_.tolist() == X.min(axis=0).tolist() and ex.n_features_in_ == 3
    assert list(ex.unique_) == [1] and ex.unique_[1].tolist() == [0.0, 1.0, 2.0]
    np.testing.assert_allclose(ex._predict_raw_effects(X), _raw(X))
    edge = np.array([[1.0, 0.5, 0.0], [1.0 + 1e-12, 0.6, 0.1], [-50.0, 0, 0], [50.0, 0, 0]])
    # A value at a threshold takes the segment below; values beyond the range extend the lines.
    np.testing.assert_allclose(ex._predict_effect(0, edge), [1.0, 2 * (1 + 1e-12) + 10, -50.0, 110.0])
    for index in (0, [0], (0,)):
        np.testing.assert_array_equal(ex._predict_effect(index, edge), ex._predict_effect(0, edge))
    assert not ex._predict_effect([2, 1], edge).any() and not ex._predict_effect(7, edge).any()
    np.testing.assert_allclose(ex._predict_effect([1, 2], edge[:2]), [0.5 * 1 + 0 * 5 + 0, 0.6 * 4 + 0.1 * 8 + 3])


def test_purification_keeps_the_sum_and_centres_main_effects(X):
    ex = _Fixed(EFFECTS, sample_size=500)
    ex.fit(X)
    np.testing.assert_allclose(ex._predict_raw_effects(X), _raw(X), atol=1e-9)
    assert list(ex.effects_["main_effect"]) == ["a", "b", "c"]
    for record in ex.effects_["main_effect"].values():
        j = record["fidx"][0]
        grid = np.zeros((500, 3))
        grid[:, j] = np.linspace(ex.min_[j], ex.max_[j], 500)
        assert abs(ex._predict_effect(j, grid).mean()) < 1e-9
    state = np.random.get_state()[1][:5].copy()
    again = _Fixed(EFFECTS, sample_size=500)
    again.fit(X)
    np.testing.assert_array_equal(again.effects_["interaction"]["b & c"]["intercept"],
                                  ex.effects_["interaction"]["b & c"]["intercept"])
    assert np.array_equal(np.random.get_state()[1][:5], state)  # reseeded with 0, same draws


def test_merge_into_an_existing_main_effect():
    ex = _Fixed({}, purification=False)
    main = {"a": _main(0, [-INF, 1.0, 3.0, INF], [1.0, 2.0, 3.0], [10.0, 20.0, 30.0])}
    ex._fold_into_main(main, 0, np.array([-INF, 2.0, 3.0, INF]), np.array([0.1, 0.2, 0.3]), np.array([1.0, 2.0, 3.0]))
    merged = main["a"]
    assert merged["splits"].tolist() == [-INF, 1.0, 2.0, 3.0, INF]
    np.testing.assert_allclose(merged["coef"], [1.1, 2.1, 2.2, 3.3])
    np.testing.assert_allclose(merged["intercept"], [11.0, 21.0, 22.0, 33.0])


def _merged_one_segment_at_a_time(splits_m, coef_m, intercept_m, splits, coef, intercept):
    """The merge walked segment by segment over the union grid, each side advancing past its own points."""
    union = np.unique(np.concatenate([splits[1:-1], splits_m[1:-1]]))
    coef_new, intercept_new = np.zeros(len(union) + 1), np.zeros(len(union) + 1)
    i1 = i2 = 1
    for i, point in enumerate(union):
        coef_new[i] += coef_m[i1 - 1] + coef[i2 - 1]
        intercept_new[i] += intercept_m[i1 - 1] + intercept[i2 - 1]
        in_old, in_new = point in splits_m, point in splits
        if in_old and in_new:
            i1, i2 = i1 + 1, i2 + 1
        elif in_old and point < splits[i2]:
            i1 += 1
        elif in_new and point < splits_m[i1]:
            i2 += 1
    coef_new[-1] += coef_m[-1] + coef[-1]
    intercept_new[-1] += intercept_m[-1] + intercept[-1]
    return coef_new, intercept_new


@pytest.mark.parametrize("old_points, new_points", [([1, 4, 6], [2, 4, 9]), ([], [3, 5]), ([2, 3], []), ([1, 2], [5, 6]),
                                                    ([0, 1, 2, 3], [0, 1, 2, 3])])
def test_merge_equals_the_segment_walk(old_points, new_points):
    rng = np.random.default_rng(len(old_points) * 7 + len(new_points))
    ex = _Fixed({}, purification=False)
    old_splits = np.array([-INF, *old_points, INF], float)
    new_splits = np.array([-INF, *new_points, INF], float)
    # Values that cancel to zeros of either sign test that the sums start as a sum into zeros does.
    old_coef, old_intercept = rng.choice([-1.5, -0.0, 0.0, 2.25], (2, len(old_points) + 1))
    coef, intercept = rng.choice([1.5, -0.0, 0.0, -2.25], (2, len(new_points) + 1))
    main = {"a": _main(0, old_splits, old_coef, old_intercept)}
    ex._fold_into_main(main, 0, new_splits, coef, intercept)
    expected = _merged_one_segment_at_a_time(old_splits, old_coef, old_intercept, new_splits, coef, intercept)
    assert main["a"]["coef"].tobytes() == expected[0].tobytes()
    assert main["a"]["intercept"].tobytes() == expected[1].tobytes()


@pytest.mark.parametrize("points", [
    [[1, 4, 6], [2, 4, 9], [4], [0.5, 9, 12]],  # grids that overlap, merged into an existing effect
    [[3, 5], [], [3, 5]],
    [[-1.0, 0.0, 2.0], [0.0, 1.0]],  # a zero among the points: folded one by one
    [[-0.0, 1.0], [0.0], [0.0, 2.0], [-0.0]],
    [[1.0, np.nan], [2.0]],
])
def test_folding_all_at_once_equals_folding_in_turn(points):
    rng = np.random.default_rng(len(points))
    ex = _Fixed({}, purification=False)
    # Features a (which has a main effect) and c (which has none) in turn; zeros of either sign
    # and cancelling values test that each fold's sums are kept.
    marginals = [(j % 2 * 2, np.array([-INF, *p, INF]), *rng.choice([-1.5, -0.0, -0.0, 0.0, 1.5], (2, len(p) + 1)))
                 for j, p in enumerate(points)]
    start = {"a": _main(0, [-INF, 4.0, INF], [1.5, -0.0], [0.0, -1.5]), "b": _main(1, [-INF, INF], [1.0], [2.0])}
    in_turn, at_once = {k: dict(r) for k, r in start.items()}, {k: dict(r) for k, r in start.items()}
    for marginal in marginals:
        ex._fold_into_main(in_turn, *marginal)
    ex._fold_all_into_main(at_once, marginals)
    assert list(at_once) == list(in_turn)
    for name, record in in_turn.items():
        assert at_once[name]["fidx"] == record["fidx"]
        for key in ("splits", "coef", "intercept"):
            assert at_once[name][key].tobytes() == record[key].tobytes()


def _same(got, expected):
    """Equal values, NaN where NaN, and zeros of the same sign."""
    np.testing.assert_array_equal(got, expected)
    assert np.array_equal(np.signbit(got), np.signbit(expected))


@pytest.mark.parametrize("inner1, inner2", [([-0.5, 0.0, 0.7], [0.2]), ([], [-1.0, 1.0]), ([0.0], [])])
def test_compiled_effects_equal_numpy(inner1, inner2):
    rng = np.random.default_rng(len(inner1) * 3 + len(inner2))
    inner1, inner2 = np.array(inner1, float), np.array(inner2, float)
    # Values on the split points, beside them, beyond them, signed zeros, infinities and NaN, in the
    # strided columns of a C-ordered X.
    special = np.concatenate([inner1, inner2, np.nextafter(inner1, 2), [-0.0, 0.0, np.inf, -np.inf, np.nan]])
    X = rng.uniform(-2, 2, size=(300, 3))
    X[:len(special), 0] = special
    X[-len(special):, 2] = special
    shape = (len(inner1) + 1, len(inner2) + 1)
    coef1, coef2 = rng.choice([-1.5, -0.0, 0.0, 2.0], shape), rng.normal(size=shape)
    intercept = rng.choice([-0.0, 0.0, 1.25], shape)
    s1, s2 = np.r_[-INF, inner1, INF], np.r_[-INF, inner2, INF]
    x1, x2 = X[:, 0], X[:, 2]
    c = np.searchsorted(inner1, x1, side="left") * shape[1] + np.searchsorted(inner2, x2, side="left")
    i = np.searchsorted(inner1, x1, side="left")
    with np.errstate(invalid="ignore"):  # an infinity times a zero slope
        expected = (x1 * np.take(coef1, c) + x2 * np.take(coef2, c)) + np.take(intercept, c)
        expected_main = x1 * coef1[i, 0] + intercept[i, 0]
    _same(_native.linear_pair_effect(x1, x2, inner1, inner2, coef1, coef2, intercept), expected)
    _same(_Fixed({})._pred_func_2d(X, [0, 2], s1, s2, coef1, coef2, intercept), expected)
    _same(_native.linear_main_effect(x1, inner1, coef1[:, 0].copy(), intercept[:, 0].copy(), n_threads=2), expected_main)
    # Tables of another length, or split points out of order, are left to NumPy.
    assert _native.linear_main_effect(x1, inner1, np.zeros(len(inner1) + 2), np.zeros(len(inner1) + 1)) is None
    assert _native.linear_pair_effect(x1, x2, inner1, inner2, coef1, coef2, np.zeros((shape[0] + 1, shape[1]))) is None
    assert _native.linear_main_effect(x1, np.array([1.0, 0.0]), np.zeros(3), np.zeros(3)) is None


def test_no_leaves_leaves_no_effects(X):
    ex = _Fixed(EFFECTS, leaves=0)
    ex.fit(X)
    assert ex.effects_ == {} and ex.intercept_ == 0
    assert not ex._predict_raw_effects(X).any() and not ex._predict_effect(0, X).any()


class _Sure(ClassifierMixin, BaseEstimator):
    def predict_proba(self, X):
        p = np.where(X[:, 0] > 0, 1.0, 0.0)
        return np.column_stack([1 - p, p])


def test_prediction_diff_on_the_logit_scale_and_refusal(X):
    ex = _Fixed({}, leaves=0, model=_Sure())
    ex.fit(X)
    diff = ex._calculate_prediction_diff(np.array([[1.0, 0, 0], [-1.0, 0, 0]]))
    np.testing.assert_allclose(diff, [np.log(0.9999999 / 1e-07), np.log(1e-07 / 0.9999999)])
    ex.model = object()
    with pytest.raises(TypeError, match="regressor or a classifier"):
        ex._calculate_prediction_diff(X)


def test_ridge_fit_is_ridgecvs_and_checks_what_is_not_finite():
    from sklearn.linear_model import RidgeCV

    rng = np.random.default_rng(4)
    design, response = rng.random((200, 6)), rng.normal(size=200)
    ours, theirs = _ridge_fit(design, response), RidgeCV().fit(design, response)
    assert ours.coef_.tobytes() == theirs.coef_.tobytes()
    assert (ours.intercept_, ours.alpha_) == (theirs.intercept_, theirs.alpha_)
    for bad in (np.inf, np.nan):
        broken = design.copy()
        broken[3, 2] = bad
        with pytest.raises(ValueError, match="Input X contains"):
            _ridge_fit(broken, response)
        with pytest.raises(ValueError, match="Input y contains"):
            _ridge_fit(design, np.where(np.arange(200) == 7, bad, response))
