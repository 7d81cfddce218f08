import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.model_selection import KFold, StratifiedKFold
from sklearn.tree import DecisionTreeRegressor

from vantor import _native
from vantor.testsuite.utils.amif.rf_mi import (
    RFMIClassifier,
    RFMIRegressor,
    _accumulate_feature_gains,
    _forest_path_sums,
    _node_gains,
)

pytestmark = pytest.mark.compiled_kernels


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 4))
    y = X[:, 0] + 0.5 * X[:, 1] ** 2 + rng.normal(scale=0.3, size=120)
    return X, y


def _by_hand(X, y, splitter, forest_class, split_args, **forest_kw):
    """The recipe written out: held-out decision paths times node gains, a weighted bincount."""
    point, features = np.zeros(len(X)), np.zeros(X.shape[1])
    for train, held in splitter.split(*split_args):
        forest = forest_class(random_state=0, n_jobs=-1, **forest_kw).fit(X[train], y[train])
        for tree in forest.estimators_:
            t = tree.tree_
            w, imp, L, R = t.weighted_n_node_samples, t.impurity, t.children_left, t.children_right
            gain = np.zeros(t.node_count)
            inner = L != -1
            gain[inner] = w[inner] * imp[inner] - w[L[inner]] * imp[L[inner]] - w[R[inner]] * imp[R[inner]]
            point[held] += tree.decision_path(X[held]) @ gain
            split = t.feature >= 0
            features += np.bincount(t.feature[split], weights=gain[split], minlength=X.shape[1])
    return point / 5, features / 5


def test_regressor_equals_the_recipe_by_hand(data):
    X, y = data
    scorer = RFMIRegressor(n_estimators=20)
    points, features = scorer.fit_scores(X, y)
    exp_points, exp_features = _by_hand(X, y, KFold(5, shuffle=True, random_state=0), RandomForestRegressor,
                                        (X,), n_estimators=20, min_samples_leaf=10, criterion="squared_error")
    assert np.array_equal(points, exp_points)
    np.testing.assert_allclose(features, exp_features, rtol=1e-12)
    assert scorer.point_scores_ is points and scorer.feature_importances_ is features
    assert features[0] > features[2] and features.sum() != pytest.approx(1.0)


def test_classifier_takes_string_labels_and_scores_by_position(data):
    X, y = data
    labels = np.where(y > np.median(y), "high", "low")
    frame = pd.DataFrame(X, index=np.arange(len(X))[::-1] * 3)  # index labels play no part
    points, features = RFMIClassifier(n_estimators=10).fit_scores(frame, labels)
    exp_points, exp_features = _by_hand(X, labels, StratifiedKFold(5, shuffle=True, random_state=0),
                                        RandomForestClassifier, (X, labels), n_estimators=10,
                                        min_samples_leaf=20, criterion="entropy")
    assert np.array_equal(points, exp_points)
    np.testing.assert_allclose(features, exp_features, rtol=1e-12)
    second = RFMIClassifier(n_estimators=10).fit_scores(frame, labels)
    assert np.array_equal(second[0], points) and np.array_equal(second[1], features)


def test_constant_target_adds_nothing(data):
    X, _ = data
    points, features = RFMIRegressor(n_estimators=5).fit_scores(X, np.ones(len(X)))
    assert not points.any() and features.shape == (4,) and not features.any()


def test_regressor_fails_on_labels_that_are_no_numbers(data):
    X, _ = data
    with pytest.raises(ValueError):
        RFMIRegressor(n_estimators=2).fit_scores(X, ["a"] * len(X))


def test_node_gains_and_feature_sums():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    tree = DecisionTreeRegressor(random_state=0).fit(X, [0.0, 0.0, 1.0, 1.0])
    gain, feature = _node_gains(tree)
    assert feature.tolist() == [0, -2, -2]  # the tree's own array, leaf markers kept
    assert gain.tolist() == [1.0, 0.0, 0.0]  # 4 * 0.25 at the root, leaves 0
    assert _accumulate_feature_gains(gain, feature, 3).tolist() == [1.0, 0.0, 0.0]
    leaf_only = DecisionTreeRegressor().fit(X, np.ones(4))
    assert _accumulate_feature_gains(*_node_gains(leaf_only), 2).tolist() == [0.0, 0.0]


def test_path_sums_follow_missing_values_bit_for_bit(monkeypatch):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(2101, 3))  # rows beyond one block of the kernel and a partial group
    X[rng.random(X.shape) < 0.2] = np.nan
    y = np.nan_to_num(X[:, 0]) + rng.normal(size=len(X))
    forest = RandomForestRegressor(n_estimators=8, min_samples_leaf=3, random_state=0).fit(X, y)
    gains = [_node_gains(t)[0] for t in forest.estimators_]
    expected = np.zeros(len(X))
    for tree, gain in zip(forest.estimators_, gains):
        expected += tree.decision_path(X) @ gain
    for threads in ("1", "3"):
        monkeypatch.setenv("VANTOR_NUM_THREADS", threads)
        assert np.array_equal(_forest_path_sums(forest.estimators_, gains, X), expected)


def test_path_sum_kernel_checks_node_arrays():
    X = np.zeros((2, 1), np.float32)
    nodes = dict(children_left=np.array([1, -1], np.int64), children_right=np.array([5, -1], np.int64),
                 feature=np.array([0, -2], np.int64), threshold=np.zeros(2), missing_go_to_left=np.zeros(2, np.uint8),
                 value=np.zeros(2), roots=np.array([0], np.int64))
    with pytest.raises(ValueError, match="child outside 0..1"):
        _native.path_sums(X, **nodes)
    nodes["children_right"] = np.array([1, -1], np.int64)
    with pytest.raises(ValueError, match=r"value must have shape \(2,\)"):
        _native.path_sums(X, **{**nodes, "value": np.zeros(3)})
    with pytest.raises(ValueError, match="splits on feature 0, X has 0"):
        _native.path_sums(np.zeros((2, 0), np.float32), **nodes)


def test_forests_take_the_threads_their_rows_are_worth(data, monkeypatch):
    # A small fold's trees are built in milliseconds and its threads take turns at the
    # interpreter: one thread, whatever the setting; the trees are the same on any count.
    from vantor.testsuite.utils.amif.utils import FOREST_CELLS_PER_THREAD, forest_threads

    monkeypatch.setenv("VANTOR_NUM_THREADS", "4")
    seen = []
    real_fit = RandomForestRegressor.fit
    monkeypatch.setattr(RandomForestRegressor, "fit", lambda self, X, y: seen.append(self.n_jobs) or real_fit(self, X, y))
    RFMIRegressor(n_estimators=3, n_splits=2).fit_scores(*data)
    assert seen == [1, 1]
    assert forest_threads(np.broadcast_to(0.0, (FOREST_CELLS_PER_THREAD, 3))) == 3
    assert forest_threads(np.broadcast_to(0.0, (FOREST_CELLS_PER_THREAD, 10))) == 4


@pytest.mark.parametrize("scorer, labels", [(RFMIRegressor, False), (RFMIClassifier, True)])
def test_folds_fitted_side_by_side_give_the_scores_of_one_thread(data, scorer, labels, monkeypatch):
    import threading

    X, y = data
    y = np.where(y > np.median(y), "high", "low") if labels else y
    fold = scorer._fold
    threads = set()

    def recorded(self, *args):
        threads.add(threading.get_ident())
        return fold(self, *args)

    monkeypatch.setattr(scorer, "_fold", recorded)
    one = scorer(n_estimators=15).fit_scores(X, y)
    assert len(threads) == 1
    threads.clear()
    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    three = scorer(n_estimators=15).fit_scores(X, y)
    assert len(threads) > 1  # the folds did run side by side
    assert np.array_equal(one[0], three[0]) and np.array_equal(one[1], three[1])
