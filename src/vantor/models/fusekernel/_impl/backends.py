"""Gradient-boosting backends of the tree channel: one protocol over three libraries.

Each library is imported only when a backend of its own is built or used, so a missing
library fails only its own backend.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import tempfile
import threading
import weakref
from dataclasses import dataclass

import numpy as np

from vantor.utils.optional import import_optional


@dataclass
class ParsedForest:
    """A fitted forest flattened to global axis-aligned splits.

    ``L_rows``/``L_cols`` and ``R_rows``/``R_cols`` are the (leaf, split) coordinates of the
    left and right branches taken on each leaf's path; left is the low side of a threshold.
    Splits and leaves are numbered tree after tree.
    """

    split_feat: list
    split_thr: list
    L_rows: list
    L_cols: list
    R_rows: list
    R_cols: list
    T: int
    Ltot: int


class _ForestBuilder:
    """Collects splits and leaf incidences while the trees are walked in order."""

    def __init__(self):
        self.split_feat, self.split_thr = [], []
        self.L_rows, self.L_cols, self.R_rows, self.R_cols = [], [], [], []
        self.n_leaves = 0

    def add_split(self, feat, thr) -> int:
        self.split_feat.append(int(feat))
        self.split_thr.append(float(thr))
        return len(self.split_feat) - 1

    def add_leaf(self, path) -> None:
        leaf = self.n_leaves
        self.n_leaves += 1
        for s, d in path:
            if d == "L":
                self.L_rows.append(leaf)
                self.L_cols.append(s)
            else:
                self.R_rows.append(leaf)
                self.R_cols.append(s)

    def build(self, n_trees) -> ParsedForest:
        return ParsedForest(self.split_feat, self.split_thr, self.L_rows, self.L_cols,
                            self.R_rows, self.R_cols, int(n_trees), self.n_leaves)


def _forest_arrays(forest) -> ParsedForest:
    """``forest`` with its lists as read-only arrays: int64 features and branch coordinates,
    float64 thresholds."""
    def fixed(values, dtype):
        out = np.array(values, dtype=dtype)
        out.flags.writeable = False
        return out

    return ParsedForest(fixed(forest.split_feat, np.int64), fixed(forest.split_thr, np.float64),
                        fixed(forest.L_rows, np.int64), fixed(forest.L_cols, np.int64),
                        fixed(forest.R_rows, np.int64), fixed(forest.R_cols, np.int64),
                        forest.T, forest.Ltot)


def _leaf_matrix(leaves) -> np.ndarray:
    # A one-tree forest may come back as a flat vector; it is one column, not n trees.
    out = np.asarray(leaves)
    if out.ndim == 1:
        out = out.reshape(-1, 1)
    return out.astype(np.int64, copy=False)


class GBDTBackend:
    """Protocol of a gradient-boosting backend: fit, leaf ids, parsed forest, prediction."""

    name = "base"

    def fit(self, X, y):
        """Fit the forest on raw rows and targets; returns the backend."""
        raise NotImplementedError

    def apply(self, X):
        """(n, T) integer leaf-id matrix (native, exact)."""
        raise NotImplementedError

    def parse_forest(self):
        """The fitted forest as a `ParsedForest`."""
        raise NotImplementedError

    def forest_arrays(self):
        """The fitted forest as a `ParsedForest` of read-only arrays (shared, never written)."""
        return _forest_arrays(self.parse_forest())

    def predict(self, X):
        """The library estimator's own prediction."""
        return self.model.predict(X)

    @staticmethod
    def goes_left(values, thresholds):
        """Whether each value takes the left branch of its split: strictly below the threshold."""
        return np.asarray(values, dtype=np.float64) < np.asarray(thresholds, dtype=np.float64)

    @property
    def n_trees(self) -> int:
        """Number of trees, counted from the leaf matrix of the fit rows."""
        return self._n_trees


def _fit_forest(self, X, y):
    """Fit the library estimator on X and y alone, then count the trees of its leaf matrix."""
    self.model.fit(X, y)
    self._n_trees = int(self._leaves(X).shape[1])
    return self


def _apply_forest(self, X):
    """(n, T) int64 leaf ids of the library's own leaf call."""
    return self._leaves(X)


def _read_threads(estimator, settings, keyword, X):
    """The keyword that gives a library's leaf read of `X` its threads (`read_threads`), where
    its settings name no thread count: left alone, LightGBM and CatBoost read on every core."""
    from vantor.utils.threads import read_threads

    params = estimator.get_params()
    if any(params.get(name) is not None for name in settings):
        return {}
    return {keyword: read_threads(X)}


def _estimator(regressor, classifier, params, classification):
    cls = classifier if classification else regressor
    return cls(**params)


class XGBBackend(GBDTBackend):
    """XGBoost forest."""

    name = "xgboost"
    DEFAULT = {"n_estimators": 400, "max_depth": 6, "learning_rate": 0.05, "subsample": 0.8,
               "colsample_bytree": 0.8, "random_state": 42}

    def __init__(self, params, classification=False):
        xgb = import_optional("xgboost", "FuseKernel's xgboost tree channel")

        self.model = _estimator(xgb.XGBRegressor, xgb.XGBClassifier, params, classification)

    def _leaves(self, X):
        return _leaf_matrix(self.model.apply(X))

    fit = _fit_forest
    apply = _apply_forest

    @staticmethod
    def goes_left(values, thresholds):
        """XGBoost's own test: the float32 value strictly below the float32 split value."""
        return np.asarray(values, dtype=np.float32) < np.asarray(thresholds, dtype=np.float32)

    def parse_forest(self):
        return _parsed_booster(self.model.get_booster())

    def forest_arrays(self):
        return _held_forest(self.model.get_booster())[2]


# The forest last parsed of each booster, in lists and in read-only arrays, with the digest of
# the booster's saved bytes it was parsed from. Kept beside the booster, never on it, so a copy
# or a pickle carries none; a refit makes a new booster, and one changed in place (trees added,
# a model loaded into it) saves other bytes, so either is parsed anew.
_PARSED = weakref.WeakKeyDictionary()
_PARSED_LOCK = threading.Lock()


def _held_forest(booster):
    """(digest, forest, its arrays) of the booster's current state: its text dump read once
    per state."""
    digest = hashlib.blake2b(booster.save_raw("ubj"), digest_size=16).digest()
    with _PARSED_LOCK:
        held = _PARSED.get(booster)
    if held is None or held[0] != digest:
        forest = _parse_xgb_text(booster.get_dump(dump_format="text"))
        held = (digest, forest, _forest_arrays(forest))
        with _PARSED_LOCK:
            _PARSED[booster] = held
    return held


def _parsed_booster(booster) -> ParsedForest:
    """A new record of the booster's parsed forest."""
    forest = _held_forest(booster)[1]
    # The caller owns its lists: a change to them does not reach the next caller.
    return ParsedForest(list(forest.split_feat), list(forest.split_thr), list(forest.L_rows),
                        list(forest.L_cols), list(forest.R_rows), list(forest.R_cols), forest.T,
                        forest.Ltot)


# One node of XGBoost's text dump: its depth in tabs, its id, and for a split the column, the
# threshold and the id of the branch taken below it ("yes"); a leaf matches with no column.
_XGB_NODE = re.compile(r"^(\t*)(\d+):(?:\[f(\d+)<([^\]]+)\] yes=(\d+)|leaf=)", re.M)


def _parse_xgb_text(dumps):
    """The forest of XGBoost's text dumps, in one pass over their lines.

    The dump lists a tree's nodes depth first, the "yes" (low) branch before the other, which is
    the order the splits and leaves are numbered in, so a node's path is read from the splits
    last seen at each smaller depth; the threshold texts are those of the JSON dump.
    """
    feat, thr, L_rows, L_cols, R_rows, R_cols = [], [], [], [], [], []
    n_leaves = 0
    splits, yes_ids, low = [], [], []  # per depth of the current path: split, its "yes" id, branch taken
    nodes = _XGB_NODE.findall("\n".join(dumps))
    # Every line of a tree's dump is one node: a node the pattern does not read (a split on a
    # named column, a split on categories) would leave its branch out of the paths.
    if len(nodes) != sum(dump.count("\n") for dump in dumps):
        raise ValueError("The booster's tree dump holds splits other than a numeric column's 'f<index><threshold' "
                         "(columns named, or split on categories); fit the forest on an unnamed numeric "
                         "matrix.")
    for tabs, node_id, column, threshold, yes in nodes:
        depth = len(tabs)
        if depth:
            low[depth - 1] = node_id == yes_ids[depth - 1]
        if column:
            del splits[depth:], yes_ids[depth:], low[depth:]
            splits.append(len(feat))
            yes_ids.append(yes)
            low.append(None)
            feat.append(int(column))
            thr.append(float(threshold))
            continue
        for level in range(depth):
            if low[level]:
                L_rows.append(n_leaves)
                L_cols.append(splits[level])
            else:
                R_rows.append(n_leaves)
                R_cols.append(splits[level])
        n_leaves += 1
    return ParsedForest(feat, thr, L_rows, L_cols, R_rows, R_cols, len(dumps), n_leaves)


class LGBMBackend(GBDTBackend):
    """LightGBM forest."""

    name = "lightgbm"
    DEFAULT = {"n_estimators": 400, "num_leaves": 31, "learning_rate": 0.05, "subsample": 0.8,
               "colsample_bytree": 0.8, "random_state": 42, "verbosity": -1}

    def __init__(self, params, classification=False):
        lgb = import_optional("lightgbm", "FuseKernel's lightgbm tree channel")

        self.model = _estimator(lgb.LGBMRegressor, lgb.LGBMClassifier, params, classification)

    def _leaves(self, X):
        threads = _read_threads(self.model, ("n_jobs", "num_threads", "num_thread", "nthread", "nthreads"),
                                "num_threads", X)
        return _leaf_matrix(self.model.booster_.predict(X, pred_leaf=True, **threads))

    fit = _fit_forest
    apply = _apply_forest

    def parse_forest(self):
        dump = self.model.booster_.dump_model()
        out = _ForestBuilder()

        def rec(node, path):
            if "split_feature" not in node:
                out.add_leaf(path)
                return
            s = out.add_split(int(node["split_feature"]), node["threshold"])
            rec(node["left_child"], path + [(s, "L")])
            rec(node["right_child"], path + [(s, "R")])

        trees = dump["tree_info"]
        for tree in trees:
            rec(tree["tree_structure"], [])
        return out.build(len(trees))


class CatBoostBackend(GBDTBackend):
    """CatBoost forest of oblivious trees; writes no training files unless asked to."""

    name = "catboost"
    DEFAULT = {"iterations": 400, "depth": 6, "learning_rate": 0.05, "random_seed": 42,
               "verbose": 0, "allow_writing_files": False}

    def __init__(self, params, classification=False):
        cb = import_optional("catboost", "FuseKernel's catboost tree channel")

        params = dict(params)
        params.setdefault("allow_writing_files", False)
        self.model = _estimator(cb.CatBoostRegressor, cb.CatBoostClassifier, params,
                                classification)

    def _leaves(self, X):
        from catboost import Pool

        # The pool is read on the same threads as the trees.
        threads = _read_threads(self.model, ("thread_count",), "thread_count", X)
        return _leaf_matrix(self.model.calc_leaf_indexes(Pool(np.asarray(X), **threads), **threads))

    fit = _fit_forest
    apply = _apply_forest

    def _export(self) -> dict:
        fd, path = tempfile.mkstemp(suffix=".json")
        os.close(fd)
        try:
            self.model.save_model(path, format="json")
            with open(path, encoding="utf-8") as fh:
                return json.load(fh)
        finally:
            if os.path.exists(path):
                os.remove(path)

    def parse_forest(self):
        doc = self._export()
        column = {f["feature_index"]: f["flat_feature_index"]
                  for f in doc["features_info"]["float_features"]}
        out = _ForestBuilder()
        trees = doc["oblivious_trees"]
        for tree in trees:
            levels = [out.add_split(column[sp["float_feature_index"]], sp["border"])
                      for sp in tree["splits"]]
            for e in range(2 ** len(levels)):
                out.add_leaf([(s, "R" if (e >> p) & 1 else "L") for p, s in enumerate(levels)])
        return out.build(len(trees))


_REGISTRY = {"xgboost": XGBBackend, "lightgbm": LGBMBackend, "catboost": CatBoostBackend}


def make_backend(name, params=None, classification=False) -> GBDTBackend:
    """A new, unfitted backend of the registered library ``name``.

    A given ``params`` is used as it is (never merged with the defaults).
    """
    if not isinstance(name, str) or name not in _REGISTRY:
        raise ValueError(f"backend must be one of {sorted(_REGISTRY)}, got {name!r}")
    cls = _REGISTRY[name]
    return cls(params if params is not None else dict(cls.DEFAULT), classification)


def default_params(name) -> dict:
    """A fresh copy of the default parameters of the backend ``name``."""
    return dict(_REGISTRY[name].DEFAULT)
