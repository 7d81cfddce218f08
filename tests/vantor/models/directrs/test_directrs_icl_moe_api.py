"""The public mixture-of-experts models: contract, persistence, results and their charts."""

import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import vantor.models.directrs as package
from vantor.models import VtXGBClassifier, VtXGBRegressor
from vantor.models.directrs import api, icl_moe_api
from vantor.models.directrs import icl_moe_visualize as iviz
from vantor.models.directrs.api import VtDirectRSClassifier, VtDirectRSRegressor
from vantor.models.directrs.icl_moe_api import VtDirectRSICLClassifier, VtDirectRSICLRegressor


@pytest.fixture(scope="module")
def drs(data):
    X, y, _ = data
    base = VtXGBRegressor(n_estimators=12, max_depth=3, n_jobs=2).fit(X, y)
    return VtDirectRSRegressor(base).fit(X, y)


@pytest.fixture(scope="module")
def text_labels(data):
    return np.where(data[2] == 1, "yes", "no")


@pytest.fixture(scope="module")
def icl_regressor(drs, data):
    X, y, _ = data
    return VtDirectRSICLRegressor(drs, k=20).fit(X[:240], y[:240])


@pytest.fixture(scope="module")
def icl_classifier(data, text_labels):
    X = data[0]
    base = VtXGBClassifier(n_estimators=12, max_depth=3, n_jobs=2).fit(X, text_labels == "yes")
    drs_cls = VtDirectRSClassifier(base).fit(X, text_labels)
    return VtDirectRSICLClassifier(drs_cls, k=15, variant="leaf_expert").fit(X, text_labels)


def test_package_entry_binds_the_four_classes():
    namespace = {}
    exec("from vantor.models.directrs import *", namespace)
    names = {key for key in namespace if not key.startswith("__")}
    assert names == {"VtDirectRSRegressor", "VtDirectRSClassifier", "VtDirectRSICLRegressor",
                     "VtDirectRSICLClassifier"}
    assert package.VtDirectRSICLClassifier is icl_moe_api.VtDirectRSICLClassifier
    assert package.VtDirectRSRegressor is api.VtDirectRSRegressor
    assert package.__doc__ == "DirectRS — post-processing tree ensembles via geometric embeddings."


def test_names_and_an_unfitted_directrs_model(data):
    X, y, _ = data
    assert VtDirectRSICLRegressor(None).name == VtDirectRSICLRegressor(None, name="").name == "ICL-MoE"
    assert VtDirectRSICLClassifier(None).name == "ICL-MoE-Cls"
    model = VtDirectRSICLRegressor(VtDirectRSRegressor(None))
    with pytest.raises(ValueError) as info:
        model.fit(X, y)
    assert str(info.value) == "directrs_model must be fitted before creating ICL-MoE. Call directrs_model.fit() first."
    assert model._icl_core is None
    for error in (NotFittedError, AttributeError):
        with pytest.raises(error, match="ICL-MoE"):
            model.predict(X)


def test_regressor_contract_and_persistence(icl_regressor, drs, data, tmp_path):
    X, y, _ = data
    weighted = VtDirectRSICLRegressor(drs, k=20).fit(X[:240], y[:240], sample_weight=np.arange(1, 241))
    np.testing.assert_allclose(weighted.predict(X), icl_regressor.predict(X))
    copy = clone(icl_regressor)
    assert copy.directrs_model is drs and copy._icl_core is None
    np.testing.assert_allclose(copy.fit(X[:240], y[:240]).predict(X), icl_regressor.predict(X))
    np.testing.assert_allclose(pickle.loads(pickle.dumps(icl_regressor)).predict(X), icl_regressor.predict(X))
    path = tmp_path / "icl.pkl"
    icl_regressor.save(str(path))
    np.testing.assert_allclose(icl_regressor.load(str(path)).predict(X), icl_regressor.predict(X))


def test_classifier_fits_the_logits_and_predicts_labels(icl_classifier, data, text_labels):
    X = data[0]
    engine = icl_classifier._icl_core
    np.testing.assert_allclose(engine._y_train, icl_classifier.directrs_model._core.predict(X))
    p = icl_classifier.predict_proba(X)
    np.testing.assert_allclose(p.sum(1), 1.0)
    assert set(icl_classifier.predict(X)) <= {"no", "yes"}
    assert np.mean(icl_classifier.predict(X) == text_labels) > 0.8
    with pytest.raises(ValueError, match="y holds 3 classes"):
        VtDirectRSICLClassifier(icl_classifier.directrs_model).fit(X, np.array(["a", "b", "c"] * 100))


@pytest.fixture(scope="module")
def results(icl_regressor, icl_classifier, data):
    X = data[0][240:]
    return {
        "local": icl_regressor.explain_local(X[:5], sample_index=4),
        "importance": icl_regressor.importance_global(X, mode="contrib_rms"),
        "neighbors": icl_regressor.get_neighbor_analysis(X, sample_index=1),
        "gating": icl_classifier.get_leaf_gating_analysis(X, tree_index=0),
    }


def test_results(results, icl_regressor):
    local = results["local"]
    assert (local.key, local.model) == ("icl_moe_local", "ICL-MoE")
    assert local.inputs == {"sample_index": 4, "feature_names": None}
    assert local.value["contributions"].shape == (5, 5)
    np.testing.assert_allclose(local.table["Effect"], local.value["contributions"][4])
    imp = results["importance"]
    assert imp.key == "icl_moe_importance" and list(imp.table.columns) == ["Name", "Importance"]
    assert imp.inputs == {"mode": "contrib_rms", "feature_names": None}
    nb = results["neighbors"]
    assert nb.key == "icl_moe_neighbors" and list(nb.table.columns) == ["Neighbor", "Weight", "Target"]
    assert list(nb.table["Neighbor"]) == [f"n{i}" for i in nb.value["neighbor_indices"]]
    assert nb.table["Weight"].sum() == pytest.approx(1.0)
    assert list(nb.options) == ["weight_bar", "neighbor_scatter"]
    gate = results["gating"]
    assert gate.key == "icl_moe_leaf_gating" and gate.model == "ICL-MoE-Cls"
    assert list(gate.table.columns) == ["Leaf", "Weight", "Prediction", "Cover"]
    assert list(gate.table["Leaf"]) == [f"leaf_{i}" for i in range(len(gate.table))]
    assert gate.inputs == {"sample_index": 0, "tree_index": 0, "feature_names": None}


def test_result_charts_draw_in_the_browser(results, open_result):
    # One page per result keeps each page small on a loaded machine.
    for name, result in results.items():
        drawn, errors = open_result(result.plot().data, name=f"{name}.html")
        assert len(drawn) == len(result.get_figure_names()) and errors == [], name


def _categories(tree):
    return next(axis["data"] for axis in tree["yAxis"] + tree["xAxis"] if axis.get("type") == "category")


def test_neighbor_and_gating_charts():
    rng = np.random.default_rng(0)
    weights = np.array([0.1, 0.6, 0.3])
    result = {"neighbor_weights": weights, "neighbor_y": np.ones(3), "neighbor_z": rng.normal(size=(3, 1)),
              "query_z": np.zeros(1), "prediction": 1.23456}
    options = iviz.viz_neighbor_analysis(result)
    assert _categories(options["weight_bar"]) == ["n1", "n2", "n0"]
    assert options["weight_bar"]["title"]["text"] == "Neighbor Weights (pred=1.235)"
    assert options["neighbor_scatter"]["title"]["text"] == "Neighbors in z-space"
    many = {"neighbor_weights": np.full(50, 0.02), "neighbor_y": rng.normal(size=50),
            "neighbor_z": rng.normal(size=(50, 3)), "query_z": np.zeros(3), "prediction": 0.0}
    options = iviz.viz_neighbor_analysis(many)
    assert len(_categories(options["weight_bar"])) == 20
    assert len(options["neighbor_scatter"]["series"][0]["data"]) == 50
    assert options["neighbor_scatter"]["title"]["text"] == "Neighbors in z-space (PCA 2D)"
    gate = iviz.viz_leaf_gating({"leaf_weights": np.array([0.0, 0.0, 1.0, 0.0]), "tree_index": 3,
                                 "prediction": -0.25})
    assert _categories(gate)[0] == "leaf_2"
    assert gate["title"]["text"] == "Leaf Gating Weights (tree 3, tree_pred=-0.250)"


def test_classifier_experts_fit_the_directrs_log_odds(icl_classifier, data, text_labels):
    # The default variant reproduces the DirectRS classifier, whatever the labels fitted on.
    X = data[0]
    drs_cls = icl_classifier.directrs_model
    default = VtDirectRSICLClassifier(drs_cls, k=7, tau=3.0).fit(X, text_labels[::-1])
    np.testing.assert_allclose(default.predict_proba(X), drs_cls.predict_proba(X), rtol=0, atol=1e-12)
    smoothed = VtDirectRSICLClassifier(drs_cls, k=7, variant="point_expert").fit(X, text_labels)
    assert np.abs(smoothed.predict_proba(X) - drs_cls.predict_proba(X)).max() > 1e-3
