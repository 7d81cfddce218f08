"""The public DirectRS models: contract, labels, persistence and interpretation results."""

import pickle

import numpy as np
import pytest
from scipy.special import expit
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from vantor.models import VtDirectRSClassifier, VtDirectRSRegressor, VtLGBMClassifier, VtXGBClassifier, VtXGBRegressor
from vantor.models.directrs.api import _DirectRSInterpretMixin


@pytest.fixture(scope="module")
def text_labels(data):
    return np.where(data[2] == 1, "bad", "good")


@pytest.fixture(scope="module")
def regressor(data):
    X, y, _ = data
    base = VtXGBRegressor(n_estimators=12, max_depth=3, n_jobs=2).fit(X, y)
    return VtDirectRSRegressor(base, n_passes=2).fit(X, y)


@pytest.fixture(scope="module")
def classifier(data, text_labels):
    X = data[0]
    base = VtLGBMClassifier(n_estimators=12, max_depth=3, num_leaves=8, verbose=-1, n_jobs=2).fit(X, text_labels)
    return VtDirectRSClassifier(base).fit(X, text_labels)


def test_bases_and_default_names():
    assert VtDirectRSRegressor.__bases__[0] is _DirectRSInterpretMixin
    for cls, default in ((VtDirectRSRegressor, "DirectRS"), (VtDirectRSClassifier, "DirectRS-Cls")):
        assert cls(None).name == cls(None, name="").name == default
        assert cls(None, name="mine").name == "mine"
        assert cls(None).get_params()["name"] is None


def test_classifier_predicts_the_text_labels_from_the_log_odds(classifier, data, text_labels):
    X = data[0]
    assert list(classifier.classes_) == ["bad", "good"]
    assert set(classifier.predict(X)) <= {"bad", "good"}
    assert np.mean(classifier.predict(X) == text_labels) > 0.8
    p = classifier.predict_proba(X, calibration=False)
    np.testing.assert_allclose(p[:, 1], expit(classifier._core.predict(X)))
    np.testing.assert_allclose(p.sum(1), 1.0)
    np.testing.assert_allclose(classifier.decision_function(X), classifier._core.predict(X), atol=1e-6)
    classifier.calibrate_proba(X, text_labels)
    try:
        assert not np.allclose(classifier.predict_proba(X)[:, 1], p[:, 1])
        np.testing.assert_allclose(classifier.predict_proba(X, calibration=False), p)
    finally:
        classifier.reset_calibrate_proba()


def test_weights_and_validation_rows_do_not_change_the_fit(regressor, data, capsys):
    X, y, _ = data
    plain = regressor.predict(X)
    again = VtDirectRSRegressor(regressor.base_model, n_passes=2).fit(
        X, y, sample_weight=np.arange(1, 301), X_val=X[:40], y_val=y[:40], verbose=True)
    np.testing.assert_allclose(again.predict(X), plain)
    assert ", val R² = " in capsys.readouterr().out


def test_classifier_scores_encoded_validation_labels(classifier, data, text_labels, capsys):
    X = data[0]
    VtDirectRSClassifier(classifier.base_model).fit(X, text_labels, X_val=X[:60], y_val=text_labels[:60],
                                                    verbose=True)
    assert ", val LogLoss=" in capsys.readouterr().out


def test_unfitted_unsupported_and_multiclass_models(data):
    X, y, _ = data
    model = VtDirectRSRegressor(RandomForestRegressor(n_estimators=2), name="rf-refit")
    for call in (lambda: model.predict(X), lambda: model.importance_global()):
        with pytest.raises(NotFittedError, match="rf-refit"):
            call()
    with pytest.raises(ValueError, match="base_model \\(RandomForestRegressor\\) must be fitted"):
        model.fit(X, y)
    model.base_model.fit(X, y)
    with pytest.raises(ValueError, match="^Unsupported model type: "):
        model.fit(X, y)
    three = np.array(["a", "b", "c"] * 100)[:len(X)]
    base = VtXGBClassifier(n_estimators=2).fit(X, three)
    with pytest.raises(ValueError, match="y holds 3 classes"):
        VtDirectRSClassifier(base).fit(X, three)


def test_clone_pickle_and_save_keep_the_ensemble(regressor, data, tmp_path):
    X = data[0]
    copy = clone(regressor)
    assert copy.base_model is regressor.base_model and copy._core is None
    with pytest.raises(NotFittedError):
        check_is_fitted(copy)
    check_is_fitted(regressor)
    np.testing.assert_allclose(copy.fit(X, data[1]).predict(X), regressor.predict(X))
    np.testing.assert_allclose(pickle.loads(pickle.dumps(regressor)).predict(X), regressor.predict(X))
    path = tmp_path / "directrs.pkl"
    regressor.save(str(path))
    np.testing.assert_allclose(regressor.load(str(path)).predict(X), regressor.predict(X))


@pytest.fixture(scope="module")
def results(regressor, classifier, data):
    X = data[0]
    names = ["a", "b", "c", "d", "e"]
    return {
        "stretch": regressor.get_global_stretch_analysis(feature_names=names),
        "local": regressor.explain_local(X, sample_index=3),
        "importance": regressor.importance_global(),
        "main": classifier.importance_main_interaction(X, n_bins=8),
        "traces": regressor.geometric_interaction_traces(),
        "pairs": classifier.get_off_diagonal_analysis(feature_names=names, top_k=4),
    }


def test_results_carry_keys_tables_and_figures(results, regressor, data):
    expected = {
        "stretch": ("directrs_stretch_analysis", ["Feature", "S'_jj"],
                    ["eigenvalue_spectrum", "feature_activity", "feature_loadings", "g_matrix"]),
        "local": ("directrs_local", ["Name", "Effect"], None),
        "importance": ("directrs_importance", ["Name", "Importance"], None),
        "main": ("directrs_main_interaction", ["Feature", "I_main", "I_excess"], None),
        "traces": ("directrs_interaction_traces", ["k", "T_k", "E_k"], ["spectrum", "adjacency", "cumulative_coupling"]),
        "pairs": ("directrs_interactions", ["Feature_i", "Feature_j", "Coupling"], None),
    }
    for name, (key, columns, figures) in expected.items():
        result = results[name]
        assert result.key == key and list(result.table.columns) == columns
        assert result.data is None and result.func is None
        if figures is None:
            assert "chart_id" in result.options
        else:
            assert list(result.options) == figures
    assert results["main"].model == "DirectRS-Cls" and results["local"].model == "DirectRS"
    local = results["local"]
    assert local.inputs == {"sample_index": 3, "feature_names": None}
    assert local.value["contributions"].shape == (300, 5)
    np.testing.assert_allclose(local.table["Effect"], local.value["contributions"][3])
    assert results["importance"].inputs == {"mode": "slope", "feature_names": None}
    assert results["traces"].inputs == {"K": 3, "gamma": 0.5, "feature_names": None}
    assert list(results["traces"].table["k"]) == [1, 2, 3]
    assert len(results["pairs"].table) == 4 and results["pairs"].table["Feature_i"][0] in "abcde"
    with pytest.raises(IndexError):
        regressor.explain_local(data[0][:2], sample_index=5)


def test_deprecated_importance_is_forwarded(regressor):
    for _ in range(2):
        with pytest.warns(DeprecationWarning):
            importance = regressor.get_feature_importance()
    assert isinstance(importance, dict) and len(importance) == 5


def test_result_charts_draw_in_the_browser(results, open_result):
    # One page per result keeps each page small on a loaded machine.
    for name, result in results.items():
        drawn, errors = open_result(result.plot().data, name=f"{name}.html")
        assert len(drawn) == len(result.get_figure_names()) and errors == [], name
