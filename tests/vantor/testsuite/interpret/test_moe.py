"""The mixture-of-experts interpreter, on XGBoost experts fitted on k-means clusters with logistic gates."""

import sys
import types
from collections import OrderedDict

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import mean_squared_error, pairwise_distances
from sklearn.preprocessing import StandardScaler

from vantor.exceptions import InvalidArgument
from vantor.models import VtXGBRegressor
import vantor.testsuite.interpret.moe as moe_module
from vantor.testsuite.interpret.moe import InterpretMoeFANOVA
from vantor.utils.constants import REGRESSION

NAMES = ["x1", "x2", "x3"]


class _Effects:
    """Stand-in for the tree-ensemble unwrapper: centred partial dependence of each feature on
    the fitting rows, a product interaction of x1 and x2, and an expert-chosen set of effects."""

    def __init__(self, model, purification=True, feature_names=None, feature_types=None):
        self.model, self.feature_names = model, list(feature_names)

    def fit(self, X):
        self.X = np.asarray(X)[:40]
        mains = getattr(self.model, "test_mains", self.feature_names)
        self.effects_ = {"main_effect": {n: {"fidx": [self.feature_names.index(n)]} for n in mains}}
        self.effects_["interaction"] = {"x1 & x2": {"fidx": [0, 1]}} if getattr(self.model, "test_pair", False) else {}
        self.intercept_ = float(np.mean(self.model.predict(self.X)))

    def _predict_effect(self, fidx, X):
        columns = list(np.ravel(fidx))
        if len(columns) == 2:
            return 0.1 * X[:, columns[0]] * X[:, columns[1]]
        f = columns[0]
        values = []
        for v in X[:, f]:
            rows = self.X.copy()
            rows[:, f] = v
            values.append(np.mean(self.model.predict(rows)))
        return np.array(values) - self.intercept_


@pytest.fixture(scope="module", autouse=True)
def effect_export():
    module = types.ModuleType("vantor.testsuite.interpret.fanova.tree_ensemble")
    module.InterpretEnsembleTree = _Effects
    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(sys.modules, module.__name__, module)
        yield


class DataSet:
    def __init__(self, splits):
        self.splits, self.name, self.task_type = splits, "moe-data", REGRESSION
        self.feature_names, self.feature_types = list(NAMES), ["numerical"] * 3
        self.n_features = 3
        self.train_x = splits["train"][0]

    def get_X_y_data(self, dataset="main"):
        if dataset not in self.splits:
            return None
        return (*self.splits[dataset], None)


class HandMoE:
    """Experts on k-means clusters of standardised rows, one logistic gate per cluster."""

    name = "hand-moe"

    def __init__(self, X, y, n_clusters=3, gating=(1, 2)):
        self.n_clusters = n_clusters
        self.cluster_features_index_ = [0, 1, 2]
        self.gating_features_index_ = list(gating)
        self.scaler_ = StandardScaler().fit(X)
        scaled = self.scaler_.transform(X)
        km = KMeans(n_clusters=n_clusters, n_init=3, random_state=0).fit(scaled)
        self.centroids_scaled_ = km.cluster_centers_
        self.centroids_ = self.scaler_.inverse_transform(km.cluster_centers_)
        labels = np.argmin(pairwise_distances(scaled, self.centroids_scaled_), axis=1)
        self.estimators_, self.pr_estimators_ = OrderedDict(), OrderedDict()
        for c in range(n_clusters):
            own = labels == c
            expert = VtXGBRegressor(max_depth=2, n_estimators=15, random_state=0).fit(X[own], y[own])
            expert.test_mains = NAMES if c != 1 else ["x1", "x2"]
            expert.test_pair = c == 0
            self.estimators_[str(c)] = expert
            gate = LogisticRegression() if n_clusters > 1 else _Always()
            self.pr_estimators_[str(c)] = gate.fit(X[:, self.gating_features_index_], own.astype(int))

    def get_pr_weight(self, X):
        weights, names = np.zeros((len(self.pr_estimators_), 1)), []
        for k, (name, gate) in enumerate(self.pr_estimators_.items()):
            names.append(name)
            weights[k] = gate.predict_proba(X[:, self.gating_features_index_])[:, -1]
        if weights.sum() > 0:
            weights = weights / weights.sum()
        return weights, np.array(names)

    def predict(self, X):
        probs = np.column_stack([g.predict_proba(X[:, self.gating_features_index_])[:, -1] for g in self.pr_estimators_.values()])
        probs /= probs.sum(axis=1, keepdims=True)
        return np.sum(probs * np.column_stack([e.predict(X) for e in self.estimators_.values()]), axis=1)


class _Always:
    def fit(self, X, y):
        return self

    def predict_proba(self, X):
        return np.column_stack([np.zeros(len(X)), np.ones(len(X))])


def _splits(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(180, 3))
    y = np.where(X[:, 0] > 0, 2 * X[:, 1], -X[:, 2]) + rng.normal(scale=0.1, size=180)
    return {"train": (X[:120], y[:120]), "test": (X[120:], y[120:])}


@pytest.fixture(scope="module")
def moe_setup():
    splits = _splits()
    data = DataSet(splits)
    model = HandMoE(*splits["train"])
    return InterpretMoeFANOVA(dataset=data, model=model), model, data


def test_per_expert_importance_is_keyed_by_expert_id(moe_setup):
    itp, model, data = moe_setup
    fi = itp.run_fi()
    assert fi.key == "interpret_fi" and fi.data == "moe-data" and fi.model == "hand-moe"
    assert list(fi.value) == ["0", "1", "2"] and list(fi.value["0"]) == ["Name", "Score"]
    assert list(itp.run_ei(dataset="train").value["1"]) == ["Name", "Importance"]
    local = itp.run_local_fi("train", 3, False)
    assert local.inputs == {"dataset": "train", "sample_index": 3, "centered": False}
    assert list(local.options) == ["0", "1", "2"]
    assert itp.run_local_ei().key == "interpret_local_ei"
    with pytest.raises(TypeError):
        itp.run_fi(dataset="nowhere")


def test_effects_side_by_side(moe_setup):
    itp = moe_setup[0]
    single = itp.run_effects("x1", grid_size=10)
    assert list(single.options) == ["0", "1", "2", "all"] and single.inputs["features"] == "x1"
    assert [s["name"] for s in single.options["all"]["series"]] == ["0", "1", "2"]
    assert np.all(single.value["1"]["Effect"] != 0)
    absent = itp.run_effects(("x3",), grid_size=10)
    assert np.all(absent.value["1"]["Effect"] == 0)
    pair = itp.run_effects(("x2", "x1"), grid_size=6)
    assert list(pair.options) == ["0", "1", "2"] and pair.value["0"]["Effect"].shape == (6, 6)
    listed = itp.run_effects(["x2", "x1"], grid_size=6)
    assert np.array_equal(listed.value["0"]["Effect"], pair.value["0"]["Effect"])
    with pytest.raises(InvalidArgument, match="features must be a string, tuple, list or None, got a int."):
        itp.run_effects(1)


def _plain_average(itp, model, data, features, grid_size):
    """The per-point loop: set the grid value, ask every gate, normalise per row, average."""
    names = list(data.feature_names)
    positions = sorted(names.index(f) for f in features)
    effect = {}
    for expert_id, expert in model.estimators_.items():
        interp = itp._InterpretMoeFANOVA__interpreter[expert_id]
        name = " & ".join(names[i] for i in positions)
        if name in interp.get_main_effects() + interp.get_interactions():
            res = interp.run_effects(features=tuple(names[i] for i in positions), grid_size=grid_size)
            grid, effect[expert_id] = res.value["Value"], np.asarray(res.value["Effect"])
    rows = data.get_X_y_data("test")[0].copy()
    grids = [grid] if len(positions) == 1 else grid
    shape = tuple(len(g) for g in grids)
    out = np.empty(shape)
    for point in np.ndindex(*shape):
        for pos, g, i in zip(positions, grids, point):
            rows[:, pos] = g[i]
        probs = np.column_stack(
            [g.predict_proba(rows[:, model.gating_features_index_])[:, -1] for g in model.pr_estimators_.values()]
        )
        w = (probs / probs.sum(axis=1, keepdims=True)).mean(axis=0)
        values = [effect[k][point] if k in effect else 0.0 for k in model.estimators_]
        out[point] = np.dot(w, values) / w.sum()
    return out


@pytest.mark.parametrize("features", ["x1", ("x1",), ("x2", "x1")], ids=["fixed-gates", "one-tuple", "pair"])
def test_gate_weighted_average_equals_the_plain_loop(moe_setup, features):
    itp, model, data = moe_setup
    result = itp.run_effects_moe_average(features, grid_size=7)
    expected = _plain_average(itp, model, data, features if isinstance(features, tuple) else (features,), 7)
    np.testing.assert_allclose(result.value["Effect"], expected, rtol=1e-12, atol=1e-12)
    assert result.key == "interpret_effects_moe_average" and result.inputs["features"] == features
    if len(expected.shape) == 2:
        assert result.table.shape == (7, 7) and result.table.index.name == "x1" and result.table.columns.name == "x2"
    else:
        assert list(result.table.columns) == ["Value", "Effect"]


@pytest.mark.parametrize("points", [1, 6])
def test_gate_weights_are_the_row_mean_of_the_normalised_probabilities_to_the_bit(moe_setup, points):
    # The weights are summed over the gates and over the rows in their order, as the mean of a
    # (point, row, gate) stack sums them, for one point as for several; a scratch buffer left
    # holding another stack's probabilities gives the same weights.
    itp, model, _ = moe_setup
    gating = np.random.default_rng(3).normal(size=(points, 40, len(model.gating_features_index_)))
    flat = gating.reshape(points * 40, -1)
    probs = np.stack([g.predict_proba(flat)[:, -1].reshape(points, 40) for g in model.pr_estimators_.values()], axis=-1)
    expected = (probs / probs.sum(axis=-1, keepdims=True)).mean(axis=1)
    stack = np.ascontiguousarray(gating.transpose(1, 0, 2))  # the gates' rows laid (row, point)
    np.testing.assert_array_equal(itp._gate_weights(stack), expected)
    scratch = np.full((len(model.pr_estimators_) + 1, 40, points), np.nan)
    itp._gate_weights(stack[::-1].copy(), scratch)
    np.testing.assert_array_equal(itp._gate_weights(stack, scratch), expected)


def test_gate_weighted_average_is_the_same_to_the_bit_whatever_the_stacks_of_grid_points(moe_setup, monkeypatch):
    # Stacks of one point, of three (straddling the grid's lines, the last one shorter), of one
    # grid line (the inner column the same in every stack) and of the whole grid: the moved
    # columns the buffer keeps from one stack to the next must be the ones the next stack needs.
    itp, _, data = moe_setup
    rows = data.get_X_y_data("test")[0].shape[0]
    surfaces = []
    for points in (49, 1, 3, 7):
        monkeypatch.setattr(moe_module, "_GATE_BATCH_ROWS", points * rows)
        surfaces.append(itp.run_effects_moe_average(("x1", "x2"), grid_size=7).value["Effect"])
    for surface in surfaces[1:]:
        assert surface.tobytes() == surfaces[0].tobytes()


def test_gate_weighted_average_errors_and_subsample(moe_setup):
    itp = moe_setup[0]
    with pytest.raises(ValueError, match="This effect does not exist."):
        itp.run_effects_moe_average(("x1", "x1"))
    with pytest.raises(ValueError, match="This effect does not exist."):
        itp.run_effects_moe_average(("x1", "x3"))
    a = itp.run_effects_moe_average("x2", grid_size=5, sample_size=20, random_state=1)
    b = itp.run_effects_moe_average("x2", grid_size=5, sample_size=20, random_state=1)
    np.testing.assert_array_equal(a.value["Effect"], b.value["Effect"])
    full = itp.run_effects_moe_average("x2", grid_size=5, sample_size=60, random_state=3)
    np.testing.assert_array_equal(full.value["Effect"], itp.run_effects_moe_average("x2", grid_size=5, sample_size=None).value["Effect"])


def test_one_expert_mixture_returns_its_expert_effect():
    splits = _splits(1)
    data = DataSet(splits)
    itp = InterpretMoeFANOVA(dataset=data, model=HandMoE(*splits["train"], n_clusters=1))
    avg = itp.run_effects_moe_average("x2", grid_size=8)
    own = itp.run_effects("x2", grid_size=8)
    np.testing.assert_allclose(avg.value["Effect"], own.value["0"]["Effect"])
    assert list(itp.run_local_moe_weights().value["weight"]) == [1.0]


def test_local_weights(moe_setup):
    itp, model, data = moe_setup
    result = itp.run_local_moe_weights()
    assert result.options["title"]["text"] == "Weights for test Data with Index 0"
    assert list(result.value["name"]) == ["0", "1", "2"] and result.value["weight"].sum() == pytest.approx(1.0)
    assert len(result.value["feature_value"]) == len(result.value["feature_name"]) == 3
    last = itp.run_local_moe_weights(dataset="train", sample_index=-1)
    np.testing.assert_array_equal(last.value["feature_value"], data.train_x[-1])


def test_cluster_analysis_scores_nearest_centre_clusters(moe_setup):
    itp, model, data = moe_setup
    result = itp.run_cluster_analysis()
    X, y, _ = data.get_X_y_data("test")
    assigned = np.argmin(pairwise_distances(model.scaler_.transform(X), model.centroids_scaled_), axis=1)
    assert result.inputs == {"dataset": "test", "metric": None} and list(result.value) == [0, 1, 2]
    assert list(result.table.columns) == ["MSE", "Size"] and result.table["Size"].sum() == len(X)
    prediction = model.predict(X)
    for c, entry in result.value.items():
        own = np.flatnonzero(assigned == c)
        assert entry["data_info"]["sample_idx1"] == own.tolist()
        assert sorted(entry["data_info"]["sample_idx1"] + entry["data_info"]["sample_idx2"]) == list(range(len(X)))
        assert entry["data_info"]["name1"] == "Cluster-%d" % c and entry["data_info"]["name2"] == "Remaining"
        assert entry["score"] == pytest.approx(mean_squared_error(y[own], prediction[own]))
    upper = result.options["cluster_performance"]["series"][0]
    scores = [point["value"][1] for point in upper["data"]]
    assert scores == sorted(scores, reverse=True)  # the largest error, the worst cluster, first
    assert [point["value"][0] for point in upper["data"]] == [str(c) for c in result.table["MSE"].sort_values(ascending=False).index]
    line = upper["markLine"]["data"][0]
    assert line["yAxis"] == pytest.approx(mean_squared_error(y, prediction)) and line["lineStyle"]["type"] == "dashed"

    no_centres = HandMoE(*data.splits["train"])
    del no_centres.centroids_scaled_, no_centres.centroids_
    no_centres.predict = lambda X: pytest.fail("predicted before the centres were checked")
    itp2 = InterpretMoeFANOVA(data, no_centres)
    with pytest.raises(AttributeError, match="cluster centres"):
        itp2.run_cluster_analysis()


def test_every_chart_draws_in_the_browser(moe_setup, open_result):
    itp = moe_setup[0]
    results = [
        itp.run_effects("x1", grid_size=10),
        itp.run_effects_moe_average("x1", grid_size=10),
        itp.run_effects_moe_average(("x1", "x2"), grid_size=5),
        itp.run_local_moe_weights(),
        itp.run_cluster_analysis(),
    ]
    for i, result in enumerate(results):
        drawn, errors = open_result(result.plot().data, name=f"moe-{i}.html")
        assert len(drawn) == len(result.get_figure_names()) and errors == []
