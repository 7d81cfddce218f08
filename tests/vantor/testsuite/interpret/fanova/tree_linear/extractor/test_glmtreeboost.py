"""GLM trees hand-built in the GLM-tree family's layout: ids from 1, the right child created first."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from vantor.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import InterpretBGLMTree

INF = np.inf


def _regression(coef, intercept):
    model = LinearRegression()
    model.coef_, model.intercept_ = np.asarray(coef, float), float(intercept)
    return model


def _leaf(coef, intercept, estimator=True):
    coef = np.asarray(coef, float)
    return {"is_leaf": True, "estimator": _regression(coef, intercept) if estimator else None,
            "predict_func": {"coef": coef, "intercept": np.array([intercept]), "min": -INF, "max": INF}}


class _Tree:
    """A GLM tree: a stump on `feature` at `threshold` (right leaf id 2, left leaf id 3), or one leaf."""

    def __init__(self, left, right=None, feature=0, threshold=0.0):
        if right is None:
            self.tree_ = {1: left}
        else:
            self.tree_ = {1: {"is_leaf": False, "feature": feature, "threshold": threshold, "left_child_id": 3,
                              "right_child_id": 2}, 2: right, 3: left}

    def predict(self, X):
        if len(self.tree_) == 1:
            return self._leaf_out(self.tree_[1], X)
        root = self.tree_[1]
        go_left = X[:, root["feature"]] <= root["threshold"]
        return np.where(go_left, self._leaf_out(self.tree_[3], X), self._leaf_out(self.tree_[2], X))

    @staticmethod
    def _leaf_out(leaf, X):
        return X @ leaf["predict_func"]["coef"] + leaf["predict_func"]["intercept"][0]


class _Boosted:
    def __init__(self, trees, rates):
        self.estimators_, self.learning_rates_ = trees, rates

    def predict(self, X):
        return sum(rate * tree.predict(X) for tree, rate in zip(self.estimators_, self.learning_rates_))


NAMES, TYPES = ["x0", "x1", "x2"], ["numerical"] * 3
C, D, E, G = [1.0, 2.0, 3.0], 4.0, [5.0, 6.0, 7.0], 8.0


@pytest.fixture(scope="module")
def X():
    return np.random.default_rng(0).uniform(-1, 1, size=(200, 3))


def _fit(model, X, **kw):
    ex = InterpretBGLMTree(model, NAMES, TYPES, **kw)
    ex.fit(X)
    return ex


def test_one_stage_spreads_over_the_pairs_of_its_feature(X):
    model = _Boosted([_Tree(_leaf(C, D), _leaf(E, G), feature=0, threshold=0.25)], [1.0])
    ex = _fit(model, X, purification=False)
    assert ex.effects_["main_effect"] == {} and list(ex.effects_["interaction"]) == ["x0 & x1", "x0 & x2"]
    p01 = ex.effects_["interaction"]["x0 & x1"]
    assert p01["fidx"] == [0, 1] and p01["splits1"].tolist() == [-INF, 0.25, INF] and p01["splits2"].tolist() == [-INF, INF]
    assert p01["coef1"].tolist() == [[0.5], [2.5]] and p01["coef2"].tolist() == [[2.0], [6.0]]
    assert p01["intercept"].tolist() == [[2.0], [4.0]]
    assert ex.effects_["interaction"]["x0 & x2"]["coef2"].tolist() == [[3.0], [7.0]]
    np.testing.assert_allclose(ex._predict_raw_effects(X), model.predict(X))
    np.testing.assert_allclose(_fit(model, X)._predict_raw_effects(X), model.predict(X), atol=1e-9)


def test_stages_on_two_features_meet_in_one_pair_and_rates_scale_them(X):
    stages = [_Tree(_leaf(C, D), _leaf(E, G), feature=0, threshold=0.0),
              _Tree(_leaf(E, 1.0), _leaf(C, -1.0), feature=2, threshold=0.5),
              _Tree(_leaf([0.5, 0, 0], 0.0), _leaf([0, 0.5, 0], 2.0), feature=0, threshold=-0.5)]
    model = _Boosted(stages, [1.0, 0.1, 0.1])
    ex = _fit(model, X, purification=False)
    p02 = ex.effects_["interaction"]["x0 & x2"]
    assert p02["splits1"].tolist() == [-INF, -0.5, 0.0, INF] and p02["splits2"].tolist() == [-INF, 0.5, INF]
    assert p02["coef1"].shape == (3, 2)
    assert ex.effects_["interaction"]["x1 & x2"]["coef1"].shape == (1, 2)
    np.testing.assert_allclose(ex._predict_raw_effects(X), model.predict(X))
    np.testing.assert_allclose(_fit(model, X)._predict_raw_effects(X), model.predict(X), atol=1e-9)


def test_single_tree_without_estimator_and_an_unsplit_stage(X):
    tree = _Tree(_leaf(C, D, estimator=False), _leaf(E, G), feature=1, threshold=0.0)
    ex = _fit(tree, X, is_boost=False, purification=False)
    np.testing.assert_allclose(ex._predict_raw_effects(X), tree.predict(X))
    model = _Boosted([_Tree(_leaf([0.0, 0.0, 2.0], 3.0)), _Tree(_leaf(C, D), _leaf(E, G))], [1.0, 0.5])
    ex = _fit(model, X, purification=False)
    assert ex.intercept_ == 3.0 and ex.effects_["main_effect"]["x2"]["coef"].tolist() == [2.0]
    np.testing.assert_allclose(ex._predict_raw_effects(X), model.predict(X))
    np.testing.assert_allclose(_fit(model, X)._predict_raw_effects(X), model.predict(X), atol=1e-9)


def test_one_input_feature_gives_main_effects():
    X = np.linspace(-1, 1, 50).reshape(-1, 1)
    model = _Boosted([_Tree(_leaf([2.0], 1.0), _leaf([-1.0], 0.5))], [1.0])
    ex = InterpretBGLMTree(model, ["x0"], ["numerical"], purification=False)
    ex.fit(X)
    assert list(ex.effects_["main_effect"]) == ["x0"] and ex.effects_["interaction"] == {}
    np.testing.assert_allclose(ex._predict_raw_effects(X), model.predict(X))


def test_deeper_trees_are_refused(X):
    deep = _Tree(_leaf(C, D), _leaf(E, G))
    deep.tree_ = {1: {"is_leaf": False, "feature": 0, "threshold": 0.0, "left_child_id": 3, "right_child_id": 2},
                  2: _leaf(E, G),
                  3: {"is_leaf": False, "feature": 1, "threshold": 0.0, "left_child_id": 5, "right_child_id": 4},
                  4: _leaf(C, D), 5: _leaf(C, D)}
    ex = InterpretBGLMTree(_Boosted([deep], [1.0]), NAMES, TYPES)
    with pytest.raises(ValueError, match=r"^Does not support max_depth > 1\. The model "):
        ex.fit(X)
    assert ex.effects_ == {}
