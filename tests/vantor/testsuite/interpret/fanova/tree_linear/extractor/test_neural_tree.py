"""A neural tree hand-built in the GLM-tree family's layout, with a tiny torch network."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from vantor.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import InterpretNeuralTree  # noqa: E402

T = 0.05
SPLITS = [1, 0, 1]


class _Net(torch.nn.Module):
    def __init__(self, w, b, thresholds, rates):
        super().__init__()
        self.w = torch.nn.Parameter(torch.tensor(w, dtype=torch.float32))
        self.b = torch.nn.Parameter(torch.tensor(b, dtype=torch.float32))
        self.split_threshold = torch.nn.Parameter(torch.tensor(thresholds, dtype=torch.float32))
        self.output_layer = torch.nn.Linear(len(thresholds), 1, bias=False)
        with torch.no_grad():
            self.output_layer.weight.copy_(torch.tensor(np.asarray(rates)[None, :], dtype=torch.float32))


class _Stage:
    def __init__(self, split=True):
        leaf = {"is_leaf": True, "estimator": None}
        self.tree_ = ({1: {"is_leaf": False, "feature": 0, "threshold": 0.0, "left_child_id": 3, "right_child_id": 2},
                       2: leaf, 3: leaf} if split else {1: leaf})


class _NeuralTree:
    """Part of the neural-tree contract: the network, its stages and the soft-split output."""

    def __init__(self, splits, unsplit=(), n_features=3, seed=0):
        rng = np.random.default_rng(seed)
        R = len(splits)
        self.net_ = _Net(rng.normal(size=(n_features, 2 * R)), rng.normal(size=2 * R),
                         rng.uniform(-0.5, 0.5, size=R), rng.uniform(0.1, 1.0, size=R))
        self.estimator = type("Boosted", (), {})()
        self.estimator.estimators_ = [_Stage(r not in unsplit) for r in range(R)]
        self.split_feature_indice_list_ = [0 if r in unsplit else s for r, s in enumerate(splits)]
        self.nn_temperature = T

    def predict(self, X):
        net = self.net_
        w, b = net.w.detach().double().numpy(), net.b.detach().double().numpy()
        t = net.split_threshold.detach().double().numpy()
        rates = net.output_layer.weight.detach().double().numpy().ravel()
        out = np.zeros(len(X))
        for r, s in enumerate(self.split_feature_indice_list_):
            z = (X[:, s] - t[r]) / T
            right = 1 / (1 + np.exp(-z))
            out += rates[r] * (right * (X @ w[:, 2 * r] + b[2 * r]) + (1 - right) * (X @ w[:, 2 * r + 1] + b[2 * r + 1]))
        return out


NAMES, TYPES = ["x0", "x1", "x2"], ["numerical", "numerical", "categorical"]


@pytest.fixture(scope="module")
def X():
    rng = np.random.default_rng(1)
    return np.column_stack([rng.uniform(-1, 1, 300), rng.uniform(-1, 1, 300), rng.integers(0, 4, 300)])


@pytest.fixture(scope="module")
def model():
    return _NeuralTree(SPLITS)


def _fit(model, X, purification):
    ex = InterpretNeuralTree(model, NAMES, TYPES, purification=purification, sample_size=2000)
    ex.fit(X)
    return ex


def test_raw_form_reproduces_the_network(model, X):
    ex = _fit(model, X, purification=False)
    pairs = ex.effects_["interaction"]
    assert ex.effects_["main_effect"] == {} and list(pairs) == ["x0 & x1", "x0 & x2", "x1 & x2"]
    assert [t["denominator_list"] for t in pairs["x0 & x1"]["func_kwargs_list"]] == [[2, 1, 2], [1, 2, 2]]
    assert [t["denominator_list"] for t in pairs["x0 & x2"]["func_kwargs_list"]] == [[2, 1, 2]]
    term = pairs["x1 & x2"]["func_kwargs_list"][0]
    assert term["split_fidx"] == 1 and list(term["split_all"].columns) == ["lower", "upper"]
    assert len(term["split_all"]) == 4  # the left and right leaves of stages 0 and 2
    assert np.isinf(term["split_all"].to_numpy()).sum(axis=1).tolist() == [1, 1, 1, 1]
    np.testing.assert_allclose(ex._predict_raw_effects(X), model.predict(X), atol=1e-9)
    assert not ex._predict_effect(0, X).any()
    np.testing.assert_array_equal(ex._predict_effect([0, 1], X), ex._predict_effect((0, 1), X))
    assert not ex._predict_effect((1, 0), X).any()


def test_purified_form_keeps_the_output_and_centres_terms(model, X):
    ex = _fit(model, X, purification=True)
    np.testing.assert_allclose(ex._predict_raw_effects(X), model.predict(X), atol=1e-9)
    main = ex.effects_["main_effect"]
    assert list(main) == ["x0", "x1", "x2"] and len(main["x1"]["func_kwargs_list"]) == 2
    knots = main["x0"]["func_kwargs_list"][0]["knot_vector"]
    assert len(knots) == 24 and knots[0] == knots[1] == ex.min_[0] and knots[-1] == ex.max_[0]
    pseudo = ex._pseudo_data()
    for record in main.values():
        for term in record["func_kwargs_list"]:
            assert abs(ex._predict_func_1d_gam(pseudo, **term).mean()) < 1e-9
    assert set(pseudo[:, 2]) <= {0.0, 1.0, 2.0, 3.0}  # a categorical column draws its values
    again = _fit(model, X, purification=True)
    assert again.intercept_ == ex.intercept_
    np.testing.assert_array_equal(again.effects_["interaction"]["x0 & x2"]["func_kwargs"]["coef"],
                                  ex.effects_["interaction"]["x0 & x2"]["func_kwargs"]["coef"])


def test_stage_without_split_follows_the_networks_columns(X):
    model = _NeuralTree([1, 0, 2], unsplit=(1,))
    for purification in (False, True):
        ex = _fit(model, X, purification)
        np.testing.assert_allclose(ex._predict_raw_effects(X), model.predict(X), atol=1e-9)


def test_weights_at_and_near_a_threshold():
    model = _NeuralTree([0], n_features=2)
    model.nn_temperature = 1e-4
    ex = InterpretNeuralTree(model, ["a", "b"], ["numerical"] * 2, purification=False)
    ex.fit(np.array([[-1.0, 0.0], [1.0, 1.0]]))
    t = float(model.net_.split_threshold.detach()[0])
    term = ex.effects_["interaction"]["a & b"]["func_kwargs_list"][0]
    from vantor.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import _soft_weights

    weights = _soft_weights(np.array([t, t + 0.01, t - 0.01]), term["split_all"], 1e-4)
    np.testing.assert_allclose(weights[0], [0.5, 0.5])
    assert weights[1].tolist() == [0.0, 1.0] and weights[2][0] == 1.0 and weights[2][1] < 1e-40


def test_one_input_feature_is_refused():
    ex = InterpretNeuralTree(_NeuralTree([0], n_features=1), ["a"], ["numerical"])
    with pytest.raises(ValueError, match="single input feature"):
        ex.fit(np.zeros((3, 1)))
