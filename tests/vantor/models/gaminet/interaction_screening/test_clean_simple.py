import copy

import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.dummy import DummyClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.svm import LinearSVC

from vantor.models.gaminet.interaction_screening import _clean_simple as cs
from vantor.models.gaminet.interaction_screening._clean_simple import (
    clean_dimensions,
    clean_init_score_and_X,
    typify_classification,
)

LOGGER = "vantor.models.gaminet.interaction_screening._clean_simple"


def _one_item(value):
    arr = np.empty(1, dtype=object)
    arr[0] = value
    return arr


# --- dimension cleaning -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, shape, dtype",
    [
        (np.ones((5, 1), dtype=np.float32), (5,), np.float32),
        (np.ones((1, 4)), (4,), np.float64),
        (np.ones((3, 2)), (3, 2), np.float64),
        (np.ones((3, 1, 2)), (3, 2), np.float64),
        (np.ones((1, 1)), (1,), np.float64),
        (np.array([1.0, np.inf]), (2,), np.float64),
        (np.array(5), (0,), np.int64),
        (np.float64(2.5), (0,), np.float64),
        (3, (1,), object),
        (float("nan"), (1,), object),
        ("abc", (1,), object),
        ([], (0,), object),
        ([[1, 2], [3, 4]], (2, 2), object),
        ([[[1], [2]], [[3], [4]]], (2, 2), object),
        ([["a"], [2], [(3,)]], (3,), object),
        (_one_item([1, 2, 3]), (3,), object),
        (_one_item(None), (1,), object),
        (pd.Series([1, 2, 3]), (3,), np.int64),
        (pd.DataFrame({"a": [1.0, 2.0]}), (2,), np.float64),
        (pd.DataFrame({"a": [1, 2], "b": [3, 4]}), (2, 2), object),
        (scipy.sparse.csr_matrix([[1.0], [0.0]]), (2,), np.float64),
        (np.ma.masked_array([1.0, 2.0], mask=[False, False]), (2,), np.float64),
        ((x for x in [1, 2]), (2,), object),
        ([[], []], (0,), object),
    ],
)
def test_clean_dimensions_shapes(data, shape, dtype):
    result = clean_dimensions(data, "y")
    assert type(result) is np.ndarray
    assert result.shape == shape and result.dtype == dtype


def test_clean_dimensions_keeps_values_whole_and_arrays_unconverted():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)  # pandas 3's of `astype(copy=...)`
        frame = pd.DataFrame({"a": [1.5, 2.0], "b": ["x", "y"], "c": pd.to_datetime(["2020-01-02"] * 2)})
        rows = clean_dimensions(frame, "y")
    assert rows.dtype == object and rows.tolist() == [[1.5, "x", pd.Timestamp("2020-01-02")],
                                                      [2.0, "y", pd.Timestamp("2020-01-02")]]
    assert clean_dimensions("abc", "y").tolist() == ["abc"]
    assert clean_dimensions(_one_item([1, 2, 3]), "y").tolist() == [1, 2, 3]
    values = np.arange(6.0).reshape(6, 1)
    assert np.shares_memory(clean_dimensions(values, "y"), values)
    assert clean_dimensions([["a"], [2], [(3,)]], "y").tolist() == ["a", 2, 3]


@pytest.mark.parametrize(
    "data, kind, text",
    [
        (None, ValueError, " cannot be None"),
        (np.array([1.0, np.nan]), ValueError, " cannot contain missing values"),
        (np.ma.masked_array([1.0, 2.0], mask=[False, True]), ValueError, " cannot contain missing values"),
        (pd.Series([1.0, None]), ValueError, " cannot contain missing values"),
        (pd.DataFrame({"a": [1.0, None]}), ValueError, " cannot contain missing values"),
        (pd.DataFrame({"a": [1.0, None], "b": [1.0, 2.0]}), ValueError, " cannot contain missing values"),
        ([1, None], ValueError, " cannot contain missing values"),
        (np.ones((3, 2, 2)), TypeError, " cannot have 3rd dimension"),
        ([[1, [2, 3]], [4, 5]], TypeError, " cannot have 3rd dimension"),
        ([[1, 2], [3]], TypeError, " is not consistent in length for the second dimension"),
        ([[1, 2], "ab"], TypeError, " is not consistent in length for the second dimension"),
    ],
)
def test_clean_dimensions_refusals_name_the_parameter(data, kind, text, error_records):
    before = copy.deepcopy(data)
    with pytest.raises(kind) as info:
        clean_dimensions(data, "sample_weight")
    assert str(info.value) == "sample_weight" + text
    assert [(r.name, r.levelname, r.getMessage()) for r in error_records.records] == [
        (LOGGER, "ERROR", "sample_weight" + text)
    ]
    if isinstance(data, list):
        assert data == before


def test_clean_dimensions_without_pandas_finds_missing_objects_by_comparison(monkeypatch):
    monkeypatch.setattr(cs, "_pandas_installed", False)
    for data in ([1, None], [1.0, float("nan")]):
        with pytest.raises(ValueError, match="^y cannot contain missing values$"):
            clean_dimensions(np.array(data, dtype=object), "y")
    assert clean_dimensions([1, 2], "y").tolist() == [1, 2]


# --- classification typing ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, dtype, values",
    [
        (np.array([3, 1], dtype=np.int32), np.int64, [3, 1]),
        (np.array([1, 0], dtype=np.uint8), np.int64, [1, 0]),
        (np.array([True, False]), np.bool_, [True, False]),
        (np.array([1, np.int64(2)], dtype=object), np.int64, [1, 2]),
        (np.array([True, np.bool_(False)], dtype=object), np.bool_, [True, False]),
        (np.array([1, True], dtype=object), np.str_, ["1", "True"]),
        (np.array([1.0, 0.0]), np.str_, ["1.0", "0.0"]),
        (np.array(["b", "a"], dtype=object), np.str_, ["b", "a"]),
        (np.array([], dtype=object), np.int64, []),
    ],
)
def test_typify_classification(labels, dtype, values):
    result = typify_classification(labels)
    assert result.dtype.type is dtype and result.tolist() == values


# --- initial scores -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scores, n_samples, expected_shape",
    [
        (np.ones((4, 1)), 4, (4,)),
        ([1, 2, 3, 4], 4, (4,)),
        (np.ones((4, 3)), 4, (4, 3)),
        ([1.0, 2.0, 3.0], 1, (1, 3)),
        ([[1.0, 2.0, 3.0]], 1, (1, 3)),
        ([5.0], 1, (1,)),
        ([], 1, (1, 0)),
        ([], 4, (4, 0)),
    ],
)
def test_score_arrays_align_with_the_samples(scores, n_samples, expected_shape):
    X = np.zeros((n_samples, 2))
    result, X_out, count = clean_init_score_and_X("logit", 0, scores, X, None, None, n_samples)
    assert result.shape == expected_shape and result.dtype == np.float64
    assert X_out is X and count == n_samples


@pytest.mark.parametrize("scores, n_samples", [(np.ones(3), 4), (np.ones((2, 3)), 1)])
def test_score_arrays_of_the_wrong_length_are_refused(scores, n_samples, error_records):
    message = "init_score has an inconsistent number of samples compared to X"
    with pytest.raises(ValueError, match=f"^{message}$"):
        clean_init_score_and_X("identity", 0, scores, np.zeros((n_samples, 2)), None, None, n_samples)
    assert error_records.records[-1].getMessage() == message


def test_score_cleaning_precleans_X_with_the_sample_source():
    with pytest.raises(ValueError, match="^sample_weight has 5 samples, but X has 4$"):
        clean_init_score_and_X("identity", 0, np.ones(4), np.zeros((4, 2)), None, None, 5, "sample_weight")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 3))
    y2 = (X[:, 0] + 0.3 * rng.normal(size=60) > 0).astype(int)
    y3 = np.digitize(X[:, 1], [-0.5, 0.5])
    return X, y2, y3


@pytest.fixture(scope="module")
def models(data):
    X, y2, y3 = data
    return {
        "binary": LogisticRegression().fit(X, y2),
        "multi": LogisticRegression().fit(X, y3),
        "svc": LinearSVC().fit(X, y2),
        "linear": LinearRegression().fit(X, X[:, 0]),
        "linear2": LinearRegression().fit(X, X[:, :2]),
        "one_class": DummyClassifier().fit(X, np.zeros(60)),
    }


def test_classifier_probabilities_pass_through_the_logit_link(data, models):
    X, _, _ = data
    scores, X_out, count = clean_init_score_and_X("logit", 0, models["binary"], X, None, None, 60)
    np.testing.assert_allclose(scores, models["binary"].decision_function(X), rtol=1e-9, atol=1e-12)
    assert X_out is X and count == 60
    scores, _, _ = clean_init_score_and_X("logit", 0, models["multi"], X, None, None, 60)
    probs = models["multi"].predict_proba(X)
    np.testing.assert_allclose(scores, np.log(probs / probs.max(axis=1, keepdims=True)))
    single, _, count = clean_init_score_and_X("logit", 0, models["binary"], X[:1], None, None, 1)
    assert single.shape == (1,) and count == 1
    np.testing.assert_allclose(single, models["binary"].decision_function(X[:1]))


def test_classifiers_without_probabilities_give_their_decision_values(data, models):
    X, _, _ = data
    scores, _, _ = clean_init_score_and_X("logit", 0, models["svc"], X, None, None, 60)
    np.testing.assert_array_equal(scores, models["svc"].decision_function(X))
    single, _, _ = clean_init_score_and_X("logit", 0, models["svc"], X[:1], None, None, 1)
    assert single.shape == (1,)


def test_one_class_classifiers_give_no_scores(data, models):
    X, _, _ = data
    for rows in (60, 1):
        scores, _, _ = clean_init_score_and_X("logit", 0, models["one_class"], X[:rows], None, None, rows)
        assert scores.shape == (rows, 0)


def test_regressor_predictions_pass_through_the_link(data, models, error_records):
    X, _, _ = data
    scores, _, _ = clean_init_score_and_X("identity", 0, models["linear"], X, None, None, 60)
    np.testing.assert_array_equal(scores, models["linear"].predict(X))
    with pytest.raises(ValueError, match=r"^init_score\.predict\(X\) must have only 1 dimension$"):
        clean_init_score_and_X("identity", 0, models["linear2"], X, None, None, 60)
    assert error_records.records[-1].getMessage() == "init_score.predict(X) must have only 1 dimension"


class _Decision(ClassifierMixin, BaseEstimator):
    """A classifier without probabilities that records its input and returns a fixed output."""

    def __init__(self, output=None):
        self.output = output

    def decision_function(self, X):
        self.seen_ = X
        return self.output


class _Proba(_Decision):
    def predict_proba(self, X):
        self.seen_ = X
        return self.output


MESSAGES = {
    "rows": "init_score.{}(X) returned inconsistent number of samples compared to X",
    "dims": "init_score.{}(X) returned inconsistent number of dimensions",
}


@pytest.mark.parametrize(
    "model_class, method, output, rows, fault",
    [
        (_Proba, "predict_proba", np.full((3, 2), 0.5), 4, "rows"),
        (_Proba, "predict_proba", np.full((2, 2), 0.5), 1, "dims"),
        (_Decision, "decision_function", np.zeros(3), 4, "rows"),
        (_Decision, "decision_function", np.zeros((3, 2)), 4, "rows"),
        (_Decision, "decision_function", np.zeros((2, 2)), 1, "dims"),
    ],
)
def test_estimator_outputs_that_do_not_fit_X_are_refused(model_class, method, output, rows, fault, error_records):
    message = MESSAGES[fault].format(method)
    with pytest.raises(ValueError) as info:
        clean_init_score_and_X("logit", 0, model_class(output), np.zeros((rows, 2)), None, None, rows)
    assert str(info.value) == message
    assert error_records.records[-1].getMessage() == message


def test_estimators_receive_X_as_the_caller_gave_it():
    rows = [[1.0, 2.0], [3.0, 4.0]]
    model = _Proba(np.array([[0.25, 0.75], [0.5, 0.5]]))
    scores, X_out, count = clean_init_score_and_X("logit", 0, model, rows, None, None, 2)
    assert model.seen_ is rows
    assert X_out.shape == (2, 2) and X_out.dtype == object and count == 2
    np.testing.assert_allclose(scores, [np.log(3), 0.0])


def test_a_model_without_a_scikit_learn_type_is_refused_before_it_is_called(error_records):
    class Duck:
        def predict_proba(self, X):
            raise AssertionError("not to be called")

    with pytest.raises(ValueError) as info:
        clean_init_score_and_X("logit", 0, Duck(), np.zeros((4, 2)), None, None, 4)
    message = str(info.value)
    assert message.startswith("init_score must be a scikit-learn classifier or regressor, or per-sample scores; "
                              "got a Duck with prediction methods")
    assert error_records.records[-1].getMessage() == message
