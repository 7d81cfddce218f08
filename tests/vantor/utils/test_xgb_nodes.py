"""The shared reader of XGBoost node tables and the base margin of a booster."""

import json

import numpy as np
import pytest
import xgboost as xgb

from vantor.models.xgb_nodes import _measured_margin, base_margin, read_nodes

RNG = np.random.default_rng(0)
X = RNG.random((300, 3)) * [1000.0, 1.0, 7.0]
SIGNAL = np.sin(X[:, 0] / 90) + X[:, 1] + 0.1 * X[:, 2]
TARGETS = {
    "reg:squarederror": SIGNAL, "reg:absoluteerror": SIGNAL, "reg:pseudohubererror": SIGNAL,
    "binary:logistic": SIGNAL > 1.2, "reg:logistic": SIGNAL > 1.2, "binary:logitraw": SIGNAL > 1.2,
    "binary:hinge": SIGNAL > 1.2, "count:poisson": np.round(np.exp(SIGNAL)), "reg:gamma": np.exp(SIGNAL),
    "reg:tweedie": np.exp(SIGNAL),
}


def _booster(objective, rounds=20):
    return xgb.train({"objective": objective, "max_depth": 2, "nthread": 2}, xgb.DMatrix(X, TARGETS[objective]),
                     rounds)


def _stored_leaves(booster):
    """Per tree, the float32 node values of the booster's own JSON model."""
    trees = json.loads(booster.save_raw("json"))["learner"]["gradient_booster"]["model"]["trees"]
    return [np.float32(tree["split_conditions"]).astype(np.float64) for tree in trees]


@pytest.mark.parametrize("objective", list(TARGETS))
def test_base_margin_plus_the_leaves_is_the_margin(objective):
    booster = _booster(objective)
    stored = _stored_leaves(booster)
    leaves = booster.predict(xgb.DMatrix(X), pred_leaf=True).astype(int)
    total = base_margin(booster) + sum(stored[t][leaves[:, t]] for t in range(len(stored)))
    # XGBoost adds the same float32 values in float32.
    np.testing.assert_allclose(total, booster.predict(xgb.DMatrix(X), output_margin=True), rtol=0, atol=2e-6)
    assert _measured_margin(booster, 3) == pytest.approx(base_margin(booster), abs=1e-6)


def test_nodes_hold_the_boosters_float32_values():
    booster = _booster("reg:squarederror", rounds=5)
    nodes = read_nodes(booster)
    stored = np.concatenate(_stored_leaves(booster))
    np.testing.assert_array_equal(nodes.value[nodes.is_leaf], stored[nodes.is_leaf])
    np.testing.assert_array_equal(nodes.split[~nodes.is_leaf], stored[~nodes.is_leaf])
    assert [len(values) for values in nodes.leaf_values()] == [4] * 5
    part = nodes.tree_slices()[0]
    assert nodes.node[part][0] == 0 and set(nodes.yes[part][~nodes.is_leaf[part]]) <= set(nodes.node[part])


def test_several_outputs_are_refused():
    multi = xgb.train({"objective": "multi:softprob", "num_class": 3, "max_depth": 2},
                      xgb.DMatrix(X, np.digitize(SIGNAL, [0.8, 1.5])), 2)
    with pytest.raises(ValueError, match="^Expected one base score, got 3"):
        base_margin(multi)
