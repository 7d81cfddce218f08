import warnings

import numpy as np
import pytest
from lightgbm import LGBMClassifier, LGBMRegressor

from vantor.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear

INF = np.inf
NAMES = ["a", "b", "c"]
TYPES = ["numerical"] * 3


class _Dumped:
    """A model whose booster dumps the given trees."""

    def __init__(self, trees, per_round=1):
        dump = {"num_tree_per_iteration": per_round,
                "tree_info": [{"tree_structure": t, "shrinkage": 0.1} for t in trees]}
        self.booster_ = type("Booster", (), {"dump_model": lambda self: dump})()


def _leaf(const, **slopes):
    return {"leaf_features": [int(k[1:]) for k in slopes], "leaf_coeff": list(slopes.values()), "leaf_const": const,
            "leaf_value": 99.0}


def _split(feature, threshold, left, right):
    return {"split_feature": feature, "threshold": threshold, "decision_type": "<=", "left_child": left,
            "right_child": right}


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(300, 3))
    y = 2 * X[:, 0] + np.where(X[:, 1] > 0, X[:, 2], -X[:, 2]) + 0.1 * rng.normal(size=300)
    return X, y


def _fit(model, X, purification=True, sample_size=200):
    ex = InterpretLGBMLinear(model, NAMES, TYPES, purification=purification, sample_size=sample_size)
    ex.fit(X)
    return ex


def test_depth_two_dump_without_purification():
    # Root on a (f0) at 0, left on b (f1) at 0.5, right on a again at 1.
    tree = _split(0, 0.0, _split(1, 0.5, _leaf(1.0, f0=1.0, f1=2.0), _leaf(2.0, f0=3.0, f1=4.0)),
                  _split(0, 1.0, _leaf(3.0, f0=5.0), _leaf(4.0, f0=6.0, f2=9.0)))
    X = np.array([[-1.0, 0.0, 0.0], [2.0, 1.0, 1.0]])
    ex = _fit(_Dumped([tree]), X, purification=False)
    main, pair = ex.effects_["main_effect"], ex.effects_["interaction"]
    assert list(main) == ["a"] and list(pair) == ["a & b"]
    assert main["a"]["splits"].tolist() == [-INF, 0.0, 1.0, INF]
    assert main["a"]["coef"].tolist() == [0.0, 5.0, 6.0] and main["a"]["intercept"].tolist() == [0.0, 3.0, 4.0]
    ab = pair["a & b"]
    assert ab["fidx"] == [0, 1] and ab["splits1"].tolist() == [-INF, 0.0, INF] and ab["splits2"].tolist() == [-INF, 0.5, INF]
    assert ab["coef1"].tolist() == [[1.0, 3.0], [0.0, 0.0]]
    assert ab["coef2"].tolist() == [[2.0, 4.0], [0.0, 0.0]]
    assert ab["intercept"].tolist() == [[1.0, 2.0], [0.0, 0.0]]
    assert ex.intercept_ == 0
    # The slope on c in the last leaf belongs to no split feature and reaches no effect.
    assert ex._predict_effect([1, 0], X).tolist() == [0.0, 0.0]
    np.testing.assert_allclose(ex._predict_effect(0, X), [0.0, 6.0 * 2 + 4.0])


def test_leaves_of_two_trees_add_up_on_the_union_of_their_bounds():
    trees = [_split(0, 1.0, _leaf(1.0), _leaf(0.0)), _split(0, 0.0, _leaf(0.0), _split(0, 2.0, _leaf(10.0), _leaf(0.0)))]
    ex = _fit(_Dumped(trees), np.zeros((2, 3)), purification=False)
    a = ex.effects_["main_effect"]["a"]
    assert a["splits"].tolist() == [-INF, 0.0, 1.0, 2.0, INF]
    assert a["intercept"].tolist() == [1.0, 11.0, 10.0, 0.0]


def test_unsplit_tree_goes_to_the_intercept_and_spanning_slopes():
    trees = [{"leaf_value": 0.75}, _leaf(0.25, f2=0.5), _split(0, 0.0, _leaf(1.0), _leaf(2.0))]
    X = np.random.default_rng(1).uniform(-1, 1, size=(50, 3))
    raw = _fit(_Dumped(trees), X, purification=False)
    assert raw.intercept_ == 1.0
    c = raw.effects_["main_effect"]["c"]
    assert c["splits"].tolist() == [-INF, INF] and c["coef"].tolist() == [0.5]
    expected = 1.0 + 0.5 * X[:, 2] + np.where(X[:, 0] <= 0, 1.0, 2.0)
    np.testing.assert_allclose(raw._predict_raw_effects(X), expected)
    purified = _fit(_Dumped(trees), X)
    np.testing.assert_allclose(purified._predict_raw_effects(X), expected, atol=1e-12)


@pytest.mark.parametrize("model, message", [
    (_Dumped([{"split_feature": 0, "threshold": "1||2", "decision_type": "==", "left_child": {"leaf_value": 1.0},
               "right_child": {"leaf_value": 2.0}}]), "Categorical splits"),
    (_Dumped([{"leaf_value": 1.0}] * 3, per_round=3), "more than one tree per round"),
    (_Dumped([_split(0, 0.0, _split(1, 0.0, _split(2, 0.0, _leaf(0.0), _leaf(1.0)), _leaf(0.0)), _leaf(0.0))]),
     "at most two features"),
])
def test_refused_models(model, message):
    ex = InterpretLGBMLinear(model, NAMES, TYPES)
    with pytest.raises(ValueError, match=message):
        ex.fit(np.zeros((2, 3)))
    assert not ex.effects_


def test_real_three_class_model_is_refused(data):
    X, y = data
    clf = LGBMClassifier(linear_tree=True, max_depth=1, n_estimators=2, verbose=-1, n_jobs=1)
    clf.fit(X, np.digitize(y, np.quantile(y, [1 / 3, 2 / 3])))
    with pytest.raises(ValueError, match="more than one tree per round"):
        _fit(clf, X)


def test_real_linear_regressor_is_reproduced_and_purified(data):
    X, y = data
    model = LGBMRegressor(linear_tree=True, max_depth=2, num_leaves=4, n_estimators=30, verbose=-1, n_jobs=1).fit(X, y)
    ex = _fit(model, X)
    new = np.random.default_rng(5).uniform(-1.5, 1.5, size=(100, 3))
    for rows in (X, new):
        np.testing.assert_allclose(ex._predict_raw_effects(rows), model.predict(rows), atol=1e-9)
        np.testing.assert_allclose(ex._calculate_prediction_diff(rows), 0.0, atol=1e-9)
    assert ex.effects_["interaction"]
    for record in ex.effects_["main_effect"].values():
        j = record["fidx"][0]
        grid = np.zeros((200, 3))
        grid[:, j] = np.linspace(ex.min_[j], ex.max_[j], 200)
        assert abs(ex._predict_effect(j, grid).mean()) < 1e-9
    again = _fit(model, X)
    for group in ("main_effect", "interaction"):
        for name, record in ex.effects_[group].items():
            for key, value in record.items():
                np.testing.assert_array_equal(again.effects_[group][name][key], value)


def test_real_linear_classifier_and_an_unsplit_first_tree(data):
    X, y = data
    labels = (y > 0).astype(int)
    clf = LGBMClassifier(linear_tree=True, max_depth=1, n_estimators=10, verbose=-1, n_jobs=1).fit(X, labels)
    ex = _fit(clf, X)
    np.testing.assert_allclose(ex._predict_raw_effects(X), clf.predict(X, raw_score=True), atol=1e-9)
    assert ex.effects_["interaction"] == {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stump = LGBMRegressor(linear_tree=True, n_estimators=1, min_child_samples=1000, verbose=-1, n_jobs=1).fit(X, y)
    ex = _fit(stump, X)
    np.testing.assert_allclose(ex._predict_raw_effects(X), stump.predict(X), atol=1e-9)
    assert ex.intercept_ == pytest.approx(stump.predict(X[:1])[0])


def _leaf_by_leaf(leaves, names):
    """The two effect groups as the leaves describe them, built one group and one leaf at a time:
    groups by their split keys as text, each grid the np.unique of its leaves' bounds, each leaf
    added to its block of cells."""
    labels = [tuple(sorted(list(leaf["splits"]) + ["none"] * (2 - len(leaf["splits"])))) for leaf in leaves]
    main, pair = {}, {}
    for label in sorted(set(labels) - {("none", "none")}):
        keys = [key for key in label if key != "none"]
        members = [leaf for leaf, other in zip(leaves, labels) if other == label]
        grids = [np.unique([m["splits"][key][side] for m in members for side in ("lower", "upper")] + [INF, -INF])
                 for key in keys]
        fidx = [int(key[1:]) for key in keys]
        table = np.zeros(tuple(len(grid) - 1 for grid in grids) + (len(keys) + 1,))
        for m in members:
            box = tuple(slice(np.searchsorted(grid, m["splits"][key]["lower"]), np.searchsorted(grid, m["splits"][key]["upper"]))
                        for grid, key in zip(grids, keys))
            table[box] += np.append(m["coef"][fidx], m["intercept"][0])
        if len(keys) == 1:
            main[names[fidx[0]]] = {"fidx": fidx, "splits": grids[0], "coef": table[:, 0], "intercept": table[:, 1]}
        else:
            pair[names[fidx[0]] + " & " + names[fidx[1]]] = {
                "fidx": fidx, "splits1": grids[0], "splits2": grids[1], "coef1": table[..., 0], "coef2": table[..., 1],
                "intercept": table[..., 2]}
    return main, pair


def test_effects_are_those_of_the_leaves_group_by_group():
    # Twelve features, so that keys such as f10 and f2 meet in a pair and sort as text.
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, size=(2000, 12))
    y = X[:, 2] * X[:, 10] + np.sin(3 * X[:, 11]) + X[:, 0] * X[:, 1] + 0.1 * rng.normal(size=2000)
    model = LGBMRegressor(linear_tree=True, max_depth=2, num_leaves=4, n_estimators=60, verbose=-1, n_jobs=1).fit(X, y)
    names = [f"x{j}" for j in range(12)]
    ex = InterpretLGBMLinear(model, names, ["numerical"] * 12, purification=False)
    ex.fit(X)
    main, pair = _leaf_by_leaf(ex.leaf_nodes_, names)
    assert "x10 & x2" in pair and len(pair) > 5
    for got, expected in ((ex.effects_["main_effect"], main), (ex.effects_["interaction"], pair)):
        assert list(got) == list(expected)
        for name, record in expected.items():
            assert list(got[name]) == list(record)
            for key, value in record.items():
                np.testing.assert_array_equal(got[name][key], value, strict=True)
