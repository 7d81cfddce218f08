"""Permutation importance: the library's means clipped at zero, a seeded row draw, the chart order."""

import numpy as np
import pytest
from sklearn.inspection import permutation_importance
from sklearn.linear_model import LogisticRegression
from sklearn.tree import DecisionTreeClassifier

import vantor.models
from vantor.models import VtGLMTreeClassifier, VtSKLearnClassifier
from vantor.testsuite.explain.pfi import PFIExplainer, _accuracy, _score_of


def test_equals_the_library_clipped_in_data_set_order(clf):
    ds, model = clf
    res = PFIExplainer(ds, model).run()
    X, y, _ = ds.get_X_y_data("test")
    expected = permutation_importance(model, X, y.ravel(), n_repeats=10, random_state=0).importances_mean
    np.testing.assert_array_equal(res.value["Importance"], np.clip(expected, 0, None))
    assert list(res.value["Name"]) == list(ds.feature_names) and list(res.table.columns) == ["Name", "Importance"]
    assert res.options["title"]["text"] == "Permutation Feature Importance"
    last = res.options["series"][0]["data"][-1]
    shown = float(last["value"][0] if isinstance(last, dict) else last[0])
    assert shown == max(res.value["Importance"])


def test_row_draw_repeats_for_a_seed_and_leaves_the_global_generator(reg):
    ds, model = reg
    np.random.seed(5)
    before = np.random.get_state()[1].copy()
    a = PFIExplainer(ds, model).run(sample_size=20, n_repeats=2, random_state=1)
    np.testing.assert_array_equal(np.random.get_state()[1], before)
    np.random.rand(3)
    b = PFIExplainer(ds, model).run(sample_size=20, n_repeats=2, random_state=1)
    np.testing.assert_array_equal(a.value["Importance"], b.value["Importance"])
    assert (a.value["Importance"] >= 0).all() and a.value["Importance"][3] < 1e-3  # c1 carries no signal


_RNG = np.random.default_rng(3)
_X = _RNG.normal(size=(120, 3))
_CLASSES = (_X[:, 0] > 0).astype(int) + (_X[:, 1] > 0.5)


@pytest.mark.parametrize("y", [
    _CLASSES > 0,                              # booleans
    _CLASSES,                                  # three classes
    _CLASSES.astype(float),                    # whole numbers held as floats
    np.array(["no", "yes", "maybe"])[_CLASSES],  # texts: the library's metric counts them
], ids=["bool", "multiclass", "float", "text"])
def test_counted_accuracy_is_the_classifiers_own_score(y):
    model = DecisionTreeClassifier(max_depth=2, random_state=0).fit(_X, y)
    assert _accuracy(model, _X[::2], y[::2]) == model.score(_X[::2], y[::2])
    ours = permutation_importance(model, _X, y, n_repeats=3, random_state=0, scoring=_accuracy)
    theirs = permutation_importance(model, _X, y, n_repeats=3, random_state=0)
    np.testing.assert_array_equal(ours.importances, theirs.importances)


def test_labels_the_accuracy_cannot_count_go_to_the_library():
    model = LogisticRegression().fit(_X, _CLASSES > 0)
    with pytest.raises(ValueError, match="continuous"):
        _accuracy(model, _X, _X[:, 0])  # a numeric target that is no labels is refused as before


class _OwnScore(VtSKLearnClassifier):
    def score(self, X, y, sample_weight=None):  # no longer declared the accuracy: the long way
        return 0.0


_CLASSIFIERS = ["VtSKLearnClassifier", "VtClassifier", "VtScoredClassifier", "VtLogisticRegression",
                "VtDecisionTreeClassifier", "VtGradientBoostingClassifier", "VtRandomForestClassifier",
                "VtLGBMClassifier", "VtXGBClassifier", "VtCatBoostClassifier",
                "VtGAMINetClassifier", "VtReLUDNNClassifier", "VtGLMTreeClassifier", "VtGLMTreeBoostClassifier",
                "VtNeuralTreeClassifier", "VtMoEClassifier", "VtFuseKernelClassifier",
                "VtGBDTKernelClassifier", "VtDirectRSClassifier", "VtDirectRSICLClassifier"]


@pytest.mark.parametrize("family, counted", [(name, True) for name in _CLASSIFIERS] + [
    ("VtSKLearnRegressor", False), ("VtGAMINetRegressor", False), ("VtGLMTreeRegressor", False),
    ("VtMoERegressor", False), (_OwnScore, False),
])
def test_which_families_have_their_accuracy_counted(family, counted):
    cls = getattr(vantor.models, family) if isinstance(family, str) else family
    if cls.__module__ == "vantor.models":
        pytest.skip(f"{family} stands in for a family whose extra is not installed")
    assert (_score_of(cls) is _accuracy) is counted


def test_an_own_family_classifier_takes_the_counted_accuracy_with_the_same_importances(clf):
    ds, _ = clf
    X, y, _ = ds.get_X_y_data("train")
    model = VtGLMTreeClassifier(max_depth=2, random_state=0).fit(X, y.ravel())
    assert _score_of(model) is _accuracy
    res = PFIExplainer(ds, model).run(n_repeats=3)
    X, y, _ = ds.get_X_y_data("test")
    long_way = permutation_importance(model, X, y.ravel(), n_repeats=3, random_state=0).importances_mean
    np.testing.assert_array_equal(res.value["Importance"], np.clip(long_way, 0, None))
