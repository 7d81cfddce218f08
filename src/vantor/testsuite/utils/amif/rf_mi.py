"""Cross-fitted information scores: impurity that a forest's splits remove along each row's path."""

import functools

import numpy as np
from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
from sklearn.model_selection import KFold, StratifiedKFold

from vantor import _native
from vantor.testsuite.utils.amif._leaf_tables import forest_nodes
from vantor.testsuite.utils.amif.utils import ensure_dataframe, fold_threads, forest_threads
from vantor.utils.threads import side_by_side, thread_count


def _node_gains(tree):
    """(gain, feature): weighted impurity decrease of every node (0 at leaves) and its split feature."""
    t = tree.tree_
    w = t.weighted_n_node_samples
    imp = t.impurity
    L, R = t.children_left, t.children_right
    gain = np.zeros(imp.shape, dtype=np.float64)
    internal = np.flatnonzero((L != -1) & (R != -1))
    gain[internal] = (w[internal] * imp[internal] - w[L[internal]] * imp[L[internal]]
                      - w[R[internal]] * imp[R[internal]])
    return gain, t.feature


def _accumulate_feature_gains(gain, feat, n_features):
    """Accumulate gains per feature using vectorized bincount."""
    selected = feat >= 0
    if not selected.any():
        return np.zeros(n_features, dtype=np.float64)
    return np.bincount(feat[selected], weights=gain[selected], minlength=n_features)[:n_features]


def _forest_path_sums(trees, gains, X):
    """Per row of ``X``, the gains on its path summed over ``trees`` in order.

    Equal bit for bit to adding ``tree.decision_path(X) @ gain`` tree after tree: the rows walk
    the trees' node arrays on float32 values as the trees themselves do.
    """
    left, right, feature, threshold, missing_left, roots = forest_nodes(trees)
    return _native.path_sums(np.ascontiguousarray(X, dtype=np.float32), left, right, feature, threshold,
                             missing_left, np.ascontiguousarray(np.concatenate(gains), dtype=np.float64), roots,
                             thread_count())


class _RFMIBase:
    _forest_class = None
    _criterion = None
    _splitter = None
    _target_dtype = None
    _stratified = False

    def __init__(self, n_estimators, max_depth, min_samples_leaf, n_splits, random_state):
        self.n_estimators = n_estimators
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.n_splits = n_splits
        self.random_state = random_state
        self.feature_importances_ = None
        self.point_scores_ = None

    def _fold(self, values, y, train, held):
        """(held rows' path sums, each tree's feature sums in the forest's order) of the forest
        fitted on the `train` rows; the forest is dropped once they are read."""
        train_rows = values[train]
        forest = self._forest_class(n_estimators=self.n_estimators, max_depth=self.max_depth,
                                    min_samples_leaf=self.min_samples_leaf, criterion=self._criterion,
                                    random_state=self.random_state, n_jobs=forest_threads(train_rows))
        forest.fit(train_rows, y[train])
        gains, features = [], []
        for tree in forest.estimators_:
            gain, feature = _node_gains(tree)
            gains.append(gain)
            features.append(_accumulate_feature_gains(gain, feature, values.shape[1]))
        return _forest_path_sums(forest.estimators_, gains, values[held]), features

    def fit_scores(self, X, y):
        """(point scores, feature scores): each row scored by the forest of the fold that held it out.

        A row's score is the sum, over that forest's trees, of the impurity decreases of the
        splits on its path, divided by ``n_splits``; a feature's score is the sum of the
        decreases of every split on it in every fold's forest, divided by ``n_splits``.

        The folds' forests are fitted side by side, up to one per thread of the setting (the
        trees of a forest, and so the scores, are the same on any number of threads), and
        their sums are added in the folds' order, as one fold after another would.
        """
        values = ensure_dataframe(X).values
        n, p = values.shape
        y = np.asarray(y, dtype=self._target_dtype)
        splitter = self._splitter(self.n_splits, shuffle=True, random_state=self.random_state)
        folds = list(splitter.split(values, y) if self._stratified else splitter.split(values))
        fitted = side_by_side([functools.partial(self._fold, values, y, train, held) for train, held in folds],
                              fold_threads(len(folds)))
        point = np.zeros(n, dtype=np.float64)
        features = np.zeros(p, dtype=np.float64)
        for (_, held), (path_sums, tree_features) in zip(folds, fitted):
            for tree_sums in tree_features:
                features += tree_sums
            point[held] += path_sums
        point /= self.n_splits
        features /= self.n_splits
        self.point_scores_ = point
        self.feature_importances_ = features
        return point, features


class RFMIClassifier(_RFMIBase):
    """Information scores for class targets (labels of any type): entropy splits, stratified folds."""

    _forest_class = RandomForestClassifier
    _criterion = "entropy"
    _splitter = StratifiedKFold
    _stratified = True

    def __init__(self, n_estimators=300, max_depth=None, min_samples_leaf=20, n_splits=5, random_state=0):
        super().__init__(n_estimators, max_depth, min_samples_leaf, n_splits, random_state)


class RFMIRegressor(_RFMIBase):
    """Information scores for numeric targets: squared-error splits, plain folds."""

    _forest_class = RandomForestRegressor
    _criterion = "squared_error"
    _splitter = KFold
    _target_dtype = float

    def __init__(self, n_estimators=300, max_depth=None, min_samples_leaf=10, n_splits=5, random_state=0):
        super().__init__(n_estimators, max_depth, min_samples_leaf, n_splits, random_state)
