import numpy as np
import pytest

from vantor.testsuite.interpret.fanova.local_linear_fi import LocalLinearFeatureImportance
from vantor.testsuite.interpret.linear_model import InterpretLinearModel
from vantor.utils.constants import CLASSIFICATION


@pytest.fixture
def linear(make_dataset, make_linear_model):
    X = np.array([[1.0, 2.0, 1.0], [1.0, 0.0, 0.0], [1.0, 1.0, 2.0]])
    dataset = make_dataset(
        {"test": (X, np.array([[1.0], [0.0], [1.0]]))}, ["a", "b", "c"], ["numerical", "numerical", "categorical"]
    )
    return InterpretLinearModel(dataset=dataset, model=make_linear_model())


def test_coefficients_in_model_order(linear):
    result = linear.run_coef()
    assert (result.key, result.inputs) == ("interpret_glm_coef", {"features": None})
    assert result.value["Name"].tolist() == ["a", "b", "c_x", "c_y", "c_z"]
    assert result.value["Coefficients"].tolist() == [0.3, -0.3, 1.0, 2.0, 3.0]
    assert result.table.columns.tolist() == ["Name", "Coefficients"]
    assert result.options["title"]["text"] == "Model Coefficients" and result.options["xAxis"][0]["type"] == "value"
    single, one = linear.run_coef("b"), linear.run_coef(("b",))
    assert single.value["Name"].tolist() == one.value["Name"].tolist() == ["b"]
    assert (single.inputs, one.inputs) == ({"features": "b"}, {"features": ("b",)})
    assert linear.run_coef(("b", "a")).value["Name"].tolist() == ["a", "b"]
    assert linear.run_coef(("c",)).value["Coefficients"].tolist() == [1.0, 2.0, 3.0]


def test_coefficient_chart_order():
    tree = InterpretLinearModel._visualize_coef(feature_names=np.array(["a", "b", "c"]), coefficients=np.array([0.5, -2, 1]))
    assert [item["value"] for item in tree["series"][0]["data"]] == [[0.5, "a"], [1.0, "c"], [-2.0, "b"]]


def test_local_coefficients_follow_the_held_category(linear):
    np.testing.assert_array_equal(linear._extract_coefficients(np.array([5.0, 7.0, 1.0])), [0.3, -0.3, 2.0])
    # an unseen category is encoded as zeros, so it adds nothing
    np.testing.assert_array_equal(linear._extract_coefficients(np.array([5.0, 7.0, 9.0])), [0.3, -0.3, 0.0])


def test_local_linear_contributions(linear):
    raw = linear.run_local_linear_fi(centered=False)
    assert raw.key == "interpret_local_linear_fi"
    assert raw.inputs == {"dataset": "test", "sample_index": 0, "centered": False}
    np.testing.assert_allclose(raw.value["Importance"], [0.3, -0.6, 2.0])
    assert list(raw.value) == ["Name", "Importance", "Values", "Coefficients"]
    # column means of the split are [1, 1, 1]
    centered = linear.run_local_linear_fi()
    np.testing.assert_allclose(centered.value["Importance"], [0.0, -0.3, 0.0])
    assert centered.value["Values"].tolist() == [1.0, 2.0, 1.0]
    assert centered.options["title"]["text"] == "Predicted: %0.4f | Actual: 1.0000" % (0.3 - 0.6 + 2.0)
    unseen = linear.dataset.splits["test"][0].copy()
    unseen[0, 2] = 7.0
    linear.dataset.splits["test"] = (unseen, linear.dataset.splits["test"][1])
    np.testing.assert_allclose(linear.run_local_linear_fi(centered=False).value["Coefficients"], [0.3, -0.3, 0.0])


def test_classifier_shows_the_probability(make_dataset, make_linear_model):
    X = np.array([[1.0, 2.0, 1.0]])
    dataset = make_dataset({"test": (X, np.array([[1.0]]))}, ["a", "b", "c"], ["numerical", "numerical", "categorical"], task_type=CLASSIFICATION)
    model = make_linear_model()
    result = InterpretLinearModel(dataset=dataset, model=model).run_local_linear_fi()
    assert result.options["title"]["text"].startswith("Predicted: %0.4f" % model.predict_proba(X)[0, 1])
    assert result.value["Coefficients"].tolist() == [0.3, -0.3, 2.0]


def test_stems_sit_on_their_own_rows():
    tree = LocalLinearFeatureImportance._visualize_local_linear_fi(
        feature_names=["a", "b", "c"],
        feature_values=np.array([1.0, 2.0, 2.0]),
        target=np.array([1.0]),
        prediction=np.array([0.25]),
        scores=np.array([0.3, -0.6, 0.1]),
        coefs=np.array([0.3, -0.3, 0.05]),
    )
    bars = [series for series in tree["series"] if series["type"] == "bar"]
    assert [row[1] for row in bars[0]["data"]] == ["c", "a", "b"]
    stems = {}
    for series in tree["series"]:
        if series["type"] == "line":
            (_, row), (end, _) = series["data"]
            if end != 0:
                stems[row] = (end, series["color"])
    assert stems == {"c": (0.05, "#e74c3c"), "a": (0.3, "#e74c3c"), "b": (-0.3, "#27ae60")}
    assert tree["yAxis"][1]["data"] == [2.0, 1.0, 2.0]
    assert tree["title"]["text"] == "Predicted: 0.2500 | Actual: 1.0000"


def _text_category_model(linear_model):
    """The linear model with its categories held as labels, fitted on the labels "no" and "yes"."""

    class TextCategoryModel(linear_model):
        classes_ = np.array(["no", "yes"])

        def __init__(self):
            super().__init__()
            self.vantor_effects_["main_effect"]["c"]["categories"] = ["x", "y", "z"]

        def _code(self, X):
            X = np.array(np.atleast_2d(X), dtype=object)
            X[:, 2] = [("x", "y", "z").index(v) if v in ("x", "y", "z") else 9 for v in X[:, 2]]
            return X.astype(float)

        def _score(self, X):
            return super()._score(self._code(X))

        def predict_effect(self, fidx, X):
            return super().predict_effect(fidx, self._code(X))

    return TextCategoryModel()


def test_text_categories_enter_as_the_indicator_of_the_held_category(make_dataset, make_linear_model):
    X = np.array([[1.0, 2.0, "y"], [1.0, 0.0, "x"], [1.0, 1.0, "y"]], dtype=object)
    dataset = make_dataset({"test": (X, np.array(["yes", "no", "yes"], dtype=object))}, ["a", "b", "c"],
                           ["numerical", "numerical", "categorical"], task_type=CLASSIFICATION)
    interpreter = InterpretLinearModel(dataset=dataset, model=_text_category_model(make_linear_model))
    raw = interpreter.run_local_linear_fi(centered=False)
    np.testing.assert_allclose(raw.value["Importance"], [0.3, -0.6, 2.0])
    # Centred: b from its mean 1; the category "y" from its share 2/3 of the split.
    centered = interpreter.run_local_linear_fi()
    np.testing.assert_allclose(centered.value["Importance"], [0.0, -0.3, 2.0 / 3])
    assert centered.value["Values"].tolist() == [1.0, 2.0, "y"]
    assert centered.options["title"]["text"].endswith("| Actual: yes | Bars on the log-odds scale")
