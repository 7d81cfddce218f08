import numpy as np
import pytest
from sklearn import metrics

from vantor.testsuite.utils import metric_utils as mu
from vantor.utils.constants import CLASSIFICATION, REGRESSION

NO_RESPONSE = "Model does not have function predict_proba or decision_function."


class Classifier:
    """Probability of class 1 is the first feature."""

    def predict(self, X):
        return (X[:, 0] > 0.5).astype(int)

    def predict_proba(self, X):
        return np.column_stack([1 - X[:, 0], X[:, 0]])

    def decision_function(self, X):
        raise AssertionError("the logit of predict_proba is used instead")


class Regressor:
    def predict(self, X):
        return X[:, 0] * 2


class MarginOnly:
    def predict(self, X):
        return X[:, 0] > 0

    def decision_function(self, X):
        return X[:, 0] * 10


X = np.array([[0.5], [0.8], [1.0], [0.0]])


Y_LABELS = np.array([1, 1, 0, 0])
Y_VALUES = np.array([1.2, 1.5, 2.5, 0.4])


@pytest.mark.parametrize(
    "name, metric, reads",
    [
        ("MSE", metrics.mean_squared_error, "value"),
        ("MAE", metrics.mean_absolute_error, "value"),
        ("R2", metrics.r2_score, "value"),
        ("ACC", metrics.accuracy_score, "label"),
        ("F1", metrics.f1_score, "label"),
        ("Precision", metrics.precision_score, "label"),
        ("Recall", metrics.recall_score, "label"),
        ("AUC", metrics.roc_auc_score, "probability"),
        ("LogLoss", metrics.log_loss, "probability"),
        ("Brier", metrics.brier_score_loss, "probability"),
    ],
)
def test_each_metric_scores_the_prediction_it_reads_and_its_sign_ranks_better_models_higher(name, metric, reads):
    model = Regressor() if reads == "value" else Classifier()
    y = Y_VALUES if reads == "value" else Y_LABELS
    sign, scorer, predict = mu.get_scorer_funcs(model, name)
    prediction = predict(X)
    expected = {"value": X[:, 0] * 2, "label": (X[:, 0] > 0.5).astype(int), "probability": X[:, 0]}[reads]
    np.testing.assert_array_equal(prediction, expected)
    assert scorer(y=y, prediction=prediction) == pytest.approx(metric(y, expected))
    # the true values (or labels, or sure probabilities) score at least as well, by the sign
    perfect = y.astype(float) if reads != "label" else y
    assert sign * scorer(y=y, prediction=perfect) >= sign * scorer(y=y, prediction=prediction)
    if reads == "probability":
        # the probability is read anew on each call, never a cached column
        assert predict is not mu.get_scorer_funcs(model, name)[2]


@pytest.mark.parametrize("name", ["mse", "RMSE", ""])
def test_unknown_metric_names(name):
    with pytest.raises(ValueError, match="^Invalid metric name encountered.$"):
        mu.get_scorer_funcs(Classifier(), name)


def test_probability_metrics_of_a_regressor_fail_only_when_predicting():
    predict = mu.get_scorer_funcs(Regressor(), "AUC")[2]
    with pytest.raises(AttributeError):
        predict(X)
    with pytest.raises(AttributeError):
        mu.get_scorer_funcs(object(), "AUC")


@pytest.mark.parametrize(
    "scorer, metric, keyword",
    [
        (mu.safe_mean_squared_error, metrics.mean_squared_error, "y_pred"),
        (mu.safe_mean_absolute_error, metrics.mean_absolute_error, "y_pred"),
        (mu.safe_r2_score, metrics.r2_score, "y_pred"),
        (mu.safe_roc_auc_score, metrics.roc_auc_score, "y_score"),
        (mu.safe_brier_score_loss, metrics.brier_score_loss, "y_proba"),
        (mu.safe_log_loss, metrics.log_loss, "y_proba"),
    ],
)
def test_scores_of_probabilities_match_the_library_with_weights(scorer, metric, keyword):
    rng = np.random.default_rng(0)
    y, score, weight = rng.integers(0, 2, 50), rng.uniform(0.01, 0.99, 50), rng.uniform(0, 1, 50)
    expected = metric(y_true=y, **{keyword: score}, sample_weight=weight)
    assert scorer(y=y, prediction=score, sample_weight=weight) == pytest.approx(expected)
    assert scorer(y.tolist(), score.tolist()) == pytest.approx(metric(y, score))


@pytest.mark.parametrize(
    "scorer, metric",
    [
        (mu.safe_accuracy_score, metrics.accuracy_score),
        (mu.safe_f1_score, metrics.f1_score),
        (mu.safe_precision_score, metrics.precision_score),
        (mu.safe_recall_score, metrics.recall_score),
    ],
)
def test_scores_of_labels_match_the_library(scorer, metric):
    y, label = np.array([1, 0, 1, 1, 0, 1]), np.array([1.0, 0.0, 0.0, 1.0, 1.0, 1.0])
    assert scorer(y=y, prediction=label) == pytest.approx(metric(y, label))
    assert scorer(y=list(y), prediction=list(label), sample_weight=np.arange(6)) == pytest.approx(
        metric(y, label, sample_weight=np.arange(6))
    )


def test_scorers_give_nan_instead_of_raising():
    one_class = np.ones(4)
    assert np.isnan(mu.safe_roc_auc_score(y=one_class, prediction=np.linspace(0.1, 0.9, 4)))
    assert np.isfinite(mu.safe_log_loss(y=one_class, prediction=np.linspace(0.1, 0.9, 4)))
    assert np.isnan(mu.safe_log_loss(y=np.array([0, 2]), prediction=np.array([0.1, 0.2])))
    assert np.isnan(mu.safe_accuracy_score(y=np.array(["yes", "no"]), prediction=np.array([1, 0])))
    assert np.isnan(mu.safe_mean_squared_error(y=np.array([1, 2]), prediction=np.array([1, 2, 3])))
    assert mu.safe_mean_squared_error(y=[1, 2], prediction=[1, 2]) == 0.0
    y = np.array([1, 0])
    mu.safe_accuracy_score(y=y, prediction=y)
    assert y.dtype.kind == "i"


def test_regression_always_predicts():
    for method in ("auto", "predict_proba", "anything"):
        np.testing.assert_array_equal(mu.get_predict_func(Regressor(), REGRESSION, method)(X), X[:, 0] * 2)


def test_classification_responses():
    model = Classifier()
    np.testing.assert_array_equal(mu.get_predict_func(model, CLASSIFICATION)(X), X[:, 0])
    np.testing.assert_array_equal(mu.get_predict_func(model, CLASSIFICATION, "predict_proba")(X), X[:, 0])
    logit = mu.get_predict_func(model, CLASSIFICATION, "decision_function")(X)
    np.testing.assert_allclose(logit, [0.0, np.log(4), np.log(0.99999 / 1e-05), -np.log(0.99999 / 1e-05)])
    assert logit[2] == pytest.approx(11.5129, abs=1e-4)


def test_auto_uses_the_models_own_decision_function_without_probabilities():
    np.testing.assert_array_equal(mu.get_predict_func(MarginOnly(), CLASSIFICATION)(X), X[:, 0] * 10)


@pytest.mark.parametrize("model, method", [(Regressor(), "auto"), (Classifier(), "predict"), (Classifier(), None)])
def test_classification_without_a_response(model, method):
    with pytest.raises(ValueError, match=f"^{NO_RESPONSE}$"):
        mu.get_predict_func(model, CLASSIFICATION, method)


def test_unknown_task_type_names_the_valid_ones():
    with pytest.raises(ValueError, match="Regression.*Classification"):
        mu.get_predict_func(Classifier(), "Ranking")


class TextClassifier(Classifier):
    """The same model fitted on the labels "no" and "yes" (`classes_[1]`, "yes", is positive)."""

    classes_ = np.array(["no", "yes"])

    def predict(self, X):
        return self.classes_[super().predict(X)]


@pytest.mark.parametrize("name", ["ACC", "AUC", "F1", "LogLoss", "Brier", "Precision", "Recall"])
def test_text_labels_score_as_their_codes(name):
    rng = np.random.default_rng(2)
    features, codes = rng.uniform(size=(40, 1)), rng.integers(0, 2, 40)
    weights = rng.uniform(0.5, 2, 40)
    _, text_scorer, text_predict = mu.get_scorer_funcs(TextClassifier(), name)
    _, scorer, predict = mu.get_scorer_funcs(Classifier(), name)
    labels = np.where(codes == 1, "yes", "no").astype(object)
    expected = scorer(y=codes, prediction=predict(features), sample_weight=weights)
    assert np.isfinite(expected)
    assert text_scorer(y=labels, prediction=text_predict(features), sample_weight=weights) == expected
    assert text_scorer(labels, text_predict(features)) == scorer(codes, predict(features))


def test_binary_target_codes_against_the_classes():
    np.testing.assert_array_equal(mu.binary_target(TextClassifier(), ["yes", "no", "no"]), [1.0, 0.0, 0.0])
    np.testing.assert_array_equal(mu.binary_target(Classifier(), np.array([[1], [0]])), [1.0, 0.0])
    with pytest.raises(ValueError, match=r"^Expected labels among the model's classes \['no', 'yes'\], got \['maybe'\]\.$"):
        mu.binary_target(TextClassifier(), ["yes", "maybe", "maybe"])
    # Numbers are never labels of text classes: they count as codes already.
    auc = mu.get_scorer_funcs(TextClassifier(), "AUC")[1]
    assert auc(y=np.array([0.0, 1.0]), prediction=np.array([0.2, 0.7])) == auc(y=["no", "yes"], prediction=[0.2, 0.7])
    with pytest.raises(ValueError, match=r"^Expected labels among the model's classes \['no', 'yes'\] or their codes 0 and 1, "
                                         r"got \[2\]\.$"):
        auc(y=np.array([0, 2]), prediction=np.array([0.2, 0.7]))
    with pytest.raises(ValueError, match=r"got labels such as \['no', 'yes'\] and a model without classes_\.$"):
        mu.binary_target(Classifier(), ["no", "yes"])


_LABELS = np.array([0, 1, 1, 0, 2, 1, 0, 0])


@pytest.mark.parametrize("y, prediction, weight", [
    (_LABELS > 0, np.array([0, 1, 0, 0, 1, 1, 1, 0]), None),         # two classes
    (_LABELS, np.array([0, 1, 2, 0, 2, 1, 0, 1]), None),              # three
    (_LABELS, _LABELS[::-1], np.arange(1, 9)),                        # weighted
    (_LABELS, np.array([0, 1, 1, 0, 2, 1, 0, 0.5]), None),            # a prediction that is no label
    (np.array([0, 1, np.nan, 0]), np.array([0, 1, 1, 0]), None),      # a missing label
    (_LABELS[:0], _LABELS[:0], None),                                 # no rows
])
def test_accuracy_scores_what_the_library_does(y, prediction, weight):
    try:
        expected = metrics.accuracy_score(y.astype(float), prediction.astype(float), sample_weight=weight)
    except ValueError:
        expected = np.nan
    got = mu.safe_accuracy_score(y, prediction, sample_weight=weight)
    assert got == expected or (np.isnan(got) and np.isnan(expected))


_RNG = np.random.default_rng(5)
_Y, _P = _RNG.integers(0, 2, 60), np.round(_RNG.uniform(size=60), 1)  # rounded: tied scores


@pytest.mark.parametrize("y, proba, weight", [
    (_Y, _P, None),                                   # both classes, tied probabilities
    (_Y, _P, _RNG.uniform(0, 2, 60)),                 # weighted
    (np.zeros(6, dtype=int), _P[:6], None),           # one class: no AUC, recall and F1 undefined
    (_Y[:6], np.full(6, 0.2), None),                  # no positive label predicted: precision undefined
    (np.ones(6, dtype=int), np.full(6, 0.9), None),   # one class predicted and true: a 1x1 matrix
    (np.r_[_Y[:5], 2], _P[:6], None),                 # a label that is no class
    (_Y[:6], np.r_[_P[:5], np.nan], None),            # a missing probability
    (np.array([0, 1, 0, 1]), np.array([0.0, 1.0, 1.0, 0.0]), None),  # certain, right and wrong: clipped
])
def test_a_splits_scores_checked_once_are_the_librarys(y, proba, weight):
    labels = (proba > 0.5).astype(int)
    split = mu.BinarySplit(Classifier(), y, labels, proba, weight)
    for name in ("ACC", "AUC", "F1", "LogLoss", "Brier", "Precision", "Recall"):
        _, scorer, _ = mu.get_scorer_funcs(Classifier(), name)
        expected = scorer(y=y, prediction=proba if mu.METRICS[name].needs_proba else labels, sample_weight=weight)
        got = split.score(name)
        assert got == expected or (np.isnan(got) and np.isnan(expected)), name
        assert type(got) is type(expected), name
    if np.isfinite(proba).all() and set(np.unique(y)) <= {0, 1}:
        np.testing.assert_array_equal(split.confusion_matrix(), metrics.confusion_matrix(y, labels, sample_weight=weight))
        for mine, library in zip(split.roc_curve(), metrics.roc_curve(y, proba, sample_weight=weight)):
            np.testing.assert_array_equal(mine, library)
