import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin

from vantor.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase

INF = np.inf


class _Model(RegressorMixin, BaseEstimator):
    """A regressor whose prediction is a fixed function of the rows."""

    def __init__(self, func=None):
        self.func = func

    def predict(self, X):
        return self.func(np.asarray(X)) if self.func else np.zeros(len(X))


def _unwrapper(records, intercept=0.0, right_include=True, float32=False, model=None, names=None, **kwargs):
    attrs = {"RIGHT_INCLUDE": right_include, "FLOAT32": float32,
             "_leaf_flatting": lambda self: ([dict(r) for r in records], intercept)}
    cls = type("Stub", (InterpretConstantTreeBase,), attrs)
    names = names or [f"x{i}" for i in range(12)]
    return cls(model or _Model(), names, ["numerical"] * len(names), **kwargs)


def _box(**bounds):
    return {key: {"lower": lo, "upper": hi} for key, (lo, hi) in bounds.items()}


def test_stumps_on_one_column_share_one_grid():
    a, b, c, d = 1.0, 2.0, 4.0, 8.0
    records = [{"splits": _box(f0=(-INF, 0.5)), "values": a}, {"splits": _box(f0=(0.5, INF)), "values": b},
               {"splits": _box(f0=(-INF, 1.5)), "values": c}, {"splits": _box(f0=(1.5, INF)), "values": d},
               {"splits": {}, "values": 0.25}, {"splits": {}, "values": 0.5}]
    unwrapper = _unwrapper(records, intercept=1.0, purification=False)
    X = np.array([[0.5, 0.0], [1.5, 0.0], [2.0, 0.0]])
    unwrapper.fit(X)
    item = unwrapper.effects_["main_effect"]["x0"]
    assert item["fidx"] == (0,) and item["right_inclusive"] is True
    np.testing.assert_array_equal(item["splits"][0], [-INF, 0.5, 1.5, INF])
    np.testing.assert_array_equal(item["values"], [a + c, b + c, b + d])
    # Values on a boundary count below it; the model predicts 0, so the correction takes the mean out.
    np.testing.assert_array_equal(unwrapper._predict_effect(0, X), [a + c, b + c, b + d])
    assert unwrapper.intercept_ == pytest.approx(-np.mean([a + c, b + c, b + d]))
    unwrapper.RIGHT_INCLUDE = False
    item["right_inclusive"] = False
    np.testing.assert_array_equal(unwrapper._predict_effect(0, X), [b + c, b + d, b + d])


def test_interaction_order_naming_and_lookup_by_fidx():
    records = [{"splits": _box(f2=(-INF, 0.0), f10=(-INF, 1.0)), "values": 1.0},
               {"splits": _box(f2=(0.0, INF), f10=(-INF, 1.0)), "values": 2.0},
               {"splits": _box(f3=(-INF, 0.1)), "values": 3.0}]
    unwrapper = _unwrapper(records, float32=True, purification=False)
    X = np.array([[0.0] * 12, [2.0] * 12])
    unwrapper.fit(X)
    pair = unwrapper.effects_["interaction"]["x10 & x2"]
    assert pair["fidx"] == (10, 2) and pair["values"].shape == (2, 2)
    assert unwrapper.effects_["main_effect"]["x3"]["splits"][0][1] == 0.10000000149011612
    np.testing.assert_array_equal(unwrapper._predict_effect((10, 2), X), [1.0, 0.0])
    np.testing.assert_array_equal(unwrapper._predict_effect([10, 2], X), [1.0, 0.0])
    np.testing.assert_array_equal(unwrapper._predict_effect((2, 10), X), [0.0, 0.0])
    for fidx in (3, (3,), [3]):
        np.testing.assert_array_equal(unwrapper._predict_effect(fidx, X), [3.0, 0.0])
    np.testing.assert_array_equal(unwrapper._predict_effect(5, X), [0.0, 0.0])


def test_no_split_anywhere_leaves_no_effects():
    model = _Model(lambda X: X[:, 0] * 2.0)
    unwrapper = _unwrapper([{"splits": {}, "values": 5.0}], intercept=1.0, model=model)
    X = np.array([[1.0], [2.0], [6.0]])
    unwrapper.fit(X)
    assert unwrapper.effects_ == {} and unwrapper.max_order_ == 0
    assert unwrapper.intercept_ == pytest.approx(6.0)  # the mean raw output


def test_worked_purification_moves_marginals_to_the_union_grid():
    unwrapper = _unwrapper([], right_include=False, names=["x1", "x2"])
    unwrapper.effects_ = {
        "main_effect": {"x1": {"fidx": (0,), "values": np.array([1.0, 3.0]), "splits": [np.array([-INF, 5, INF])],
                               "right_inclusive": False}},
        "interaction": {"x1 & x2": {"fidx": (0, 1), "values": np.array([[5.0, 5.0], [8.0, 10.0], [11.0, 15.0]]),
                                    "splits": [np.array([-INF, 3, 7, INF]), np.array([-INF, 2, INF])],
                                    "right_inclusive": False}}}
    unwrapper.intercept_ = 0.0
    row = np.array([[4.0, 1.0]])
    assert unwrapper._predict_raw_effects(row)[0] == pytest.approx(9.0)
    unwrapper._interaction_purification(high_effects=unwrapper.effects_["interaction"],
                                        low_effects=unwrapper.effects_["main_effect"])
    mains = unwrapper.effects_["main_effect"]
    np.testing.assert_array_equal(mains["x1"]["splits"][0], [-INF, 3, 5, 7, INF])
    np.testing.assert_allclose(mains["x1"]["values"], [-3.0, 1.0, 3.0, 7.0])
    assert list(mains) == ["x1", "x2"] and mains["x2"]["fidx"] == (1,)
    np.testing.assert_allclose(mains["x2"]["values"], [8.0, 10.0])
    np.testing.assert_allclose(unwrapper.effects_["interaction"]["x1 & x2"]["values"],
                               [[1.0, -1.0], [0.0, 0.0], [-1.0, 1.0]])
    assert unwrapper._predict_raw_effects(row)[0] == pytest.approx(9.0)


def test_fit_purifies_three_way_effects_and_keeps_the_total():
    rng = np.random.default_rng(3)
    records = []
    for _ in range(20):
        cuts = rng.uniform(-1, 1, 3)
        for signs in range(8):
            box = {f"f{k}": ((-INF, cuts[k]) if signs >> k & 1 else (cuts[k], INF)) for k in range(3)}
            records.append({"splits": _box(**box), "values": float(rng.normal())})
    X = rng.uniform(-1, 1, size=(400, 3))
    raw = _unwrapper(records, purification=False)
    raw.fit(X)
    pure = _unwrapper(records, sample_size=50)
    pure.fit(X)
    np.testing.assert_allclose(pure._predict_raw_effects(X), raw._predict_raw_effects(X), atol=1e-9)
    assert list(pure.effects_) == ["main_effect", "interaction", "3_way_interaction"]
    for group in ("interaction", "3_way_interaction"):
        for item in pure.effects_[group].values():
            for axis in range(item["values"].ndim):
                assert np.abs(item["values"].mean(axis=axis)).max() < pure.tolerance
    grid = np.zeros((50, 3))
    for f in range(3):
        grid[:, f] = np.linspace(X[:, f].min(), X[:, f].max(), 50)
        assert abs(pure._predict_effect(f, grid).mean()) < 1e-12
    assert set(pure.effects_["interaction"]) == {"x0 & x1", "x0 & x2", "x1 & x2"}


def test_model_neither_regressor_nor_classifier_is_named():
    class Scorer:
        def predict(self, X):
            return np.zeros(len(X))

    unwrapper = _unwrapper([{"splits": _box(f0=(-INF, 0.0)), "values": 1.0}], model=Scorer())
    with pytest.raises(TypeError, match="Scorer"):
        unwrapper.fit(np.zeros((2, 1)))
