"""The ALE engine: numeric helpers, one- and two-dimensional effects, and the entry's checks."""

import numpy as np
import pandas as pd
import pytest

from vantor.testsuite.explain import ale_engine
from vantor.testsuite.explain.ale_engine import ale
from vantor.testsuite.explain.ale_engine._src.ALE_2D import aleplot_2D_continuous
from vantor.testsuite.explain.ale_engine._src.lib import (
    CI_estimate, cmds, get_ecdf_func, order_groups, quantile_ied)

pytestmark = pytest.mark.pandas3


def test_numeric_helpers():
    q = quantile_ied(pd.Series([50, 10, 40, 20, 30]), np.array([0, 0.25, 0.3, 0.5, 0.75, 1]))
    assert list(q) == [10, 10, 20, 20, 30, 50] and list(q.index) == [0, 0.25, 0.3, 0.5, 0.75, 1]
    assert CI_estimate(pd.Series([1, 2, 3])) == pytest.approx(2.48414, abs=1e-5)
    assert np.isnan(CI_estimate(pd.Series([1.0])))
    F = get_ecdf_func(np.array([3, 1, 2, 2]))
    assert list(F(np.array([0.5, 1, 1.5, 2, 3, 10]))) == [0, 0.25, 0.25, 0.75, 1, 1]
    coords = cmds(np.array([[0, 4], [4, 0]]), 1).ravel()
    assert sorted(coords) == pytest.approx([-2, 2])
    with pytest.raises(Exception, match="k should be an integer"):
        cmds(np.array([[0, 4], [4, 0]]), 2)
    with pytest.raises(Exception, match="The matrix D should be squared"):
        cmds(np.zeros((2, 3)), 1)
    frame = pd.DataFrame({"c": ["a"] * 4 + ["b"] * 4 + ["d"] * 4, "z": [0] * 4 + [0, 1] * 2 + [1] * 4})
    assert list(order_groups(frame, "c").index) in (["a", "b", "d"], ["d", "b", "a"])


def _frame(n=400, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x1": rng.uniform(-1, 1, n), "x2": rng.uniform(-1, 1, n),
                         "k": rng.integers(0, 5, n).astype(float)})


def _f(values):
    return values[:, 0] ** 2 + 2 * values[:, 1] + values[:, 0] * values[:, 1] + values[:, 2]


def test_one_dimensional_numerical_effect():
    X = _frame()
    res = ale(X, _f, ["x1"], feature_type="numerical")
    assert list(res.columns) == ["eff", "size", "lowerCI_95%", "upperCI_95%"] and res.index.name == "x1"
    assert res["size"].iloc[0] == 0 and np.isnan(res["lowerCI_95%"].iloc[0])
    assert res["size"].sum() == len(X) and len(res) == 21
    # The effect of x1 alone (x1^2 plus the mean slope of the x1*x2 term) is recovered, centred.
    mids = res.index.to_numpy()
    assert np.corrcoef(res["eff"], mids ** 2)[0, 1] > 0.99
    assert list(ale(X, _f, ["x1"], feature_type="numerical", C=0.29).columns)[2] == "lowerCI_28%"
    assert list(ale(X, _f, ["x1"], include_CI=False).columns) == ["eff", "size"]


def test_matches_the_peer_on_the_same_grid():
    PyALE = pytest.importorskip("PyALE")
    X = _frame()

    class Model:
        def predict(self, data):
            return _f(np.asarray(data, dtype=float))

    ours = ale(X, _f, ["x1"], feature_type="numerical", grid_size=10)
    peer = PyALE.ale(X=X, model=Model(), feature=["x1"], feature_type="continuous", grid_size=10,
                     include_CI=True, plot=False)
    assert np.allclose(ours["eff"].to_numpy(), peer["eff"].to_numpy(), atol=1e-10)
    assert np.array_equal(ours["size"].to_numpy(), peer["size"].to_numpy())


@pytest.mark.parametrize("dtype", [np.int64, np.float64])
def test_discrete_effect_hands_the_model_numbers_and_matches_the_peer(dtype):
    # np.exp has no loop for object arrays: shifted copies must keep the column's dtype.
    PyALE = pytest.importorskip("PyALE")
    rng = np.random.default_rng(3)
    X = pd.DataFrame({"x": rng.normal(size=300), "k": rng.integers(0, 5, 300).astype(dtype)})

    def f(values):
        return np.exp(0.3 * values[:, 1]) + values[:, 0]

    class Model:
        def predict(self, data):
            return f(np.asarray(data))

    ours = ale(X, f, ["k"], feature_type="discrete")
    peer = PyALE.ale(X=X, model=Model(), feature=["k"], feature_type="discrete", plot=False)
    assert np.allclose(ours["eff"].to_numpy(), peer["eff"].to_numpy(), atol=1e-12)
    assert np.array_equal(ours["size"].to_numpy(), peer["size"].to_numpy())
    assert list(ours.index) == list(peer.index)


def test_discrete_and_categorical_effects():
    X = _frame()
    res = ale(X, _f, ["k"])
    assert list(res.index) == [0.0, 1.0, 2.0, 3.0, 4.0] and res["size"].sum() == len(X)
    assert np.allclose(np.diff(res["eff"]), 1.0) and abs(np.sum(res["eff"] * res["size"] / len(X))) < 1e-12
    cat = pd.DataFrame({"g": np.repeat(["lo", "mid", "hi"], 30), "z": np.tile(np.arange(30.0), 3)})
    levels = {"lo": 0.0, "mid": 1.0, "hi": 3.0}

    def encode(frame):
        return pd.DataFrame({"g_code": frame["g"].astype(str).map(levels)}, index=frame.index)

    out = ale(cat.copy(), lambda v: v[:, 0] * 2 + v[:, 1], ["g"], feature_type="categorical",
              encode_fun=encode, predictors=["g_code", "z"])
    effects = dict(zip(out.index.astype(str), out["eff"]))
    assert effects["hi"] - effects["lo"] == pytest.approx(6.0) and out["size"].sum() == 90
    with pytest.raises(Exception, match="Argument 'encode_fun' not given"):
        ale(cat, _f, ["g"])


def test_two_dimensional_effect():
    square = pd.DataFrame({"a": [0.0, 0.0, 1.0, 1.0], "b": [0.0, 1.0, 0.0, 1.0]})
    grid = aleplot_2D_continuous(square, lambda v: v[:, 0] * v[:, 1], ["a", "b"], grid_size=5)
    assert np.allclose(grid.to_numpy(), [[0.25, -0.25], [-0.25, 0.25]])
    X = _frame()
    additive = ale(X, lambda v: v[:, 0] ** 2 + np.sin(v[:, 1]) + v[:, 2], ["x1", "x2"], grid_size=8)
    assert additive.shape == (9, 9) and np.allclose(additive.to_numpy(), 0, atol=1e-10)
    sparse = X[(X.x1 < 0) | (X.x2 < 0)]  # one empty quadrant: cells copy their nearest neighbour
    assert np.isfinite(ale(sparse, _f, ["x1", "x2"], grid_size=6).to_numpy()).all()
    flipped = ale(X, _f, ["x2", "x1"], grid_size=8)
    assert np.allclose(flipped.to_numpy().T, ale(X, _f, ["x1", "x2"], grid_size=8).to_numpy(), atol=1e-10)
    with pytest.raises(Exception, match="single distinct value"):
        ale(X.assign(x2=1.0), _f, ["x1", "x2"])


@pytest.mark.parametrize("kwargs,message", [
    (dict(X=np.zeros((3, 2)), feature=["x1"]), "The arguemnt 'X' must be a pandas DataFrame"),
    (dict(feature=["x1", "x2", "k"]), "The arguemnt 'feature' must be a list of at most two"),
    (dict(feature="x1"), "The arguemnt 'feature' must be a list of at most two"),
    (dict(feature=[]), "The arguemnt 'feature' must be a list of at most two"),
    (dict(feature=["nope"]), r"Feature\(s\) \['nope'\] was\(were\) not found in the column names of X"),
    (dict(feature=["x1"], feature_type="continuous"), "The argument 'feature_type' should be"),
    (dict(feature=["x1"], C=1.2), "The argument 'C' \\(confidence level\\) should be a value between 0 and 1"),
])
def test_entry_checks(kwargs, message):
    arguments = {"X": _frame(), "predict_func": _f, **kwargs}
    with pytest.raises(Exception, match=message):
        ale(**arguments)


def test_type_detection_and_exports():
    rows = pd.DataFrame({"a": np.arange(100) % 10, "b": np.arange(100) % 11, "y": 0.0})
    # 10 distinct integers are discrete (every value has rows); 11 are numerical (an empty anchor).
    assert list(ale(rows, lambda v: v[:, 0], ["a"]).index) == list(range(10))
    assert ale(rows, lambda v: v[:, 0], ["a"])["size"].iloc[0] == 10
    assert ale(rows, lambda v: v[:, 1], ["b"])["size"].iloc[0] == 0
    assert ale_engine.__all__ == ["ale"]
    assert len(ale(rows, lambda v: v[:, 0], ["a"], include_CI=False, C=1.2)) == 10
