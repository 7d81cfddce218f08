import numpy as np
import pytest

from vantor.exceptions import InvalidArgument
from vantor.testsuite.interpret.fanova import EffectExport, InterpretFANOVA
from vantor.testsuite.interpret.fanova.global_ei import GlobalEffectImportance
from vantor.testsuite.interpret.fanova.global_fi import GlobalFeatureImportance


def bars(tree):
    """(category, length) of every bar of a horizontal bar chart, bottom to top."""
    return [(item["value"][1], item["value"][0]) for series in tree["series"] if series["type"] == "bar" for item in series["data"]]


@pytest.fixture
def interpreter(dataset, make_model):
    return InterpretFANOVA(dataset=dataset, model=make_model())


def test_interaction_plot_follows_column_order(interpreter, splits):
    result = interpreter.run_effects(("B", "A"))
    assert (result.key, result.data, result.model) == ("interpret_effect", "ds", "additive")
    assert result.inputs == {"features": ("B", "A"), "dataset": "test", "grid_size": 200}
    X = splits["test"][0]
    a, b = result.value["Value"]
    np.testing.assert_allclose(a, np.linspace(X[:, 0].min(), X[:, 0].max(), 200))
    np.testing.assert_allclose(b, np.linspace(X[:, 1].min(), X[:, 1].max(), 200))
    effect = result.value["Effect"]
    assert effect.shape == (200, 200)
    np.testing.assert_allclose(effect[3, 17], a[3] * b[17])
    assert result.table.index.name == "A" and result.table.columns.name == "B"
    assert result.table.iloc[3, 17] == effect[3, 17]
    importance = interpreter.calculate_ei(X)[1][3]
    assert result.options["title"]["text"] == "A & B (%0.1f %%)" % (100 * importance)
    assert result.options["xAxis"][0]["name"] == "A" and result.options["yAxis"][0]["name"] == "B"
    assert result.value["Details"] == interpreter.model.vantor_effects_["interaction"]
    assert result.get_figure_names() == [None]


def test_batch_of_main_effects(interpreter, splits):
    result = interpreter.run_effects(grid_size=5)
    assert list(result.value) == list(result.table) == list(result.options) == ["A", "B", "C"]
    assert result.get_figure_names() == ["A", "B", "C"]
    column = splits["test"][0][:, 1]
    np.testing.assert_allclose(result.value["B"]["Effect"], 2 * np.linspace(column.min(), column.max(), 5))
    assert result.table["B"].columns.tolist() == ["Value", "Effect"]
    # no main effect for C: a flat zero line at 0.0 %
    assert result.value["C"]["Effect"].tolist() == [0.0] * 5
    assert result.options["C"]["title"]["text"] == "C (0.0 %)"
    assert result.options["A"]["tooltip"]["precision"] == 4
    assert list(interpreter.run_effects(features=(("B",), ("A",), ("B",)), grid_size=3).value) == ["B", "A"]


@pytest.mark.parametrize(
    "features, batch", [("A", False), (("A",), False), (("A", "A"), False), ((("A",),), True)]
)
def test_forms_of_a_single_main_effect(interpreter, features, batch):
    result = interpreter.run_effects(features, grid_size=1)
    value = result.value["A"] if batch else result.value
    assert value["Value"].tolist() == [interpreter.dataset.get_X_y_data("test")[0][:, 0].min()]
    assert list(value) == ["Value", "Effect", "Details"]


def test_categorical_levels_are_bars_labelled_as_text(make_dataset, make_model):
    X = np.array([[0.0, 1, 0], [2.0, 1, 0], [1.0, 0, 0], [2.0, 0, 0]])
    dataset = make_dataset({"test": (X, np.zeros((4, 1)))}, ["A", "B", "C"], ["categorical", "numerical", "numerical"])
    result = InterpretFANOVA(dataset=dataset, model=make_model()).run_effects("A")
    assert result.value["Value"].tolist() == [0.0, 1.0, 2.0]
    assert [item["value"] for item in result.options["series"][0]["data"]] == [["0.0", 0.0], ["1.0", 1.0], ["2.0", 2.0]]


@pytest.mark.parametrize(
    "features, message",
    [
        (3, "features must be a string, tuple, list or None, got a int."),
        (("A", "Z"), "Feature 'Z' is not in the provided feature_names list: name one of"),
        (("A", ("B",)), "tuple mixing names and one-element tuples"),
    ],
)
def test_bad_feature_arguments(interpreter, features, message):
    with pytest.raises(InvalidArgument, match=message.replace("(", r"\(").replace(")", r"\)")):
        interpreter.run_effects(features)
    assert interpreter.model.calls == []


@pytest.mark.parametrize("features", [None, ("A", "C"), "C"])
def test_features_without_a_grid_are_refused_before_any_effect(make_dataset, make_model, splits, features):
    dataset = make_dataset(splits, ["A", "B", "C"], ["numerical", "numerical", "mixed"])
    model = make_model()
    with pytest.raises(ValueError, match="'C' is of type 'mixed'"):
        InterpretFANOVA(dataset=dataset, model=model).run_effects(features)
    assert model.calls == []


def test_global_views(interpreter, splits):
    fi, ei = interpreter.run_fi(), interpreter.run_ei("train")
    assert fi.key == ei.key == "interpret_ei"
    assert (fi.inputs, ei.inputs) == ({"dataset": "test"}, {"dataset": "train"})
    names, scores = interpreter.calculate_fi(splits["test"][0])
    assert fi.value["Name"] is not None and list(fi.value) == ["Name", "Score"]
    np.testing.assert_array_equal(fi.value["Score"], scores)
    assert fi.table.columns.tolist() == ["Name", "Score"] and ei.table.columns.tolist() == ["Name", "Importance"]
    assert ei.table["Name"].tolist() == ["A", "B", "C", "A & B"]
    assert fi.options["title"]["text"] == "Feature Importance" and ei.options["title"]["text"] == "Effect Importance"
    assert fi.options["xAxis"][0]["name"] == "Importance"


@pytest.mark.parametrize("builder", [GlobalFeatureImportance._visualize_fi, GlobalEffectImportance._visualize_ei])
def test_importance_bars_put_the_largest_magnitude_on_top(builder):
    assert bars(builder(["a", "b", "c"], [0.2, -0.5, 0.1])) == [("c", 0.1), ("a", 0.2), ("b", -0.5)]
    assert sorted(bars(builder(["a", "b"], [0.0, 0.0]))) == [("a", 0.0), ("b", 0.0)]


def test_local_feature_importance(make_dataset, make_model, splits):
    X = np.array([[1.0, 2.0, 5.0], [3.0, 0.0, 1.0]])
    dataset = make_dataset({"test": (X, np.array([[1.0], [0.0]]))}, ["A", "B", "C"])
    interpreter = InterpretFANOVA(dataset=dataset, model=make_model())
    raw = interpreter.run_local_fi(centered=False)
    assert raw.key == "interpret_fi_local"
    assert raw.inputs == {"dataset": "test", "sample_index": 0, "centered": False}
    np.testing.assert_allclose(raw.value["Importance"], [2, 5, 0])
    centered = interpreter.run_local_fi()
    assert centered.inputs == {"dataset": "test", "sample_index": 0, "centered": True}
    means = np.mean(interpreter.predict_main_effect(X), axis=0)
    np.testing.assert_allclose(centered.value["Importance"], np.array([2, 5, 0]) - means)
    assert centered.value["Values"].tolist() == [1.0, 2.0, 5.0]
    assert centered.options["title"]["text"] == raw.options["title"]["text"] == "Predicted: %0.4f | Actual: 1.0000" % 8.0
    assert interpreter.run_local_fi(sample_index=-1).value["Values"].tolist() == [3.0, 0.0, 1.0]


def test_local_effect_importance(interpreter, splits):
    result = interpreter.run_local_ei(dataset="train", sample_index=-1)
    assert result.key == "interpret_local_ei" and result.inputs == {"dataset": "train", "sample_index": -1}
    X, y = splits["train"]
    assert result.table["Name"].tolist() == ["Intercept", "A", "B", "C", "A & B"]
    np.testing.assert_allclose(result.value["Importance"][1:3], [X[-1, 0], 2 * X[-1, 1]])
    title = "Predicted: %0.4f | Actual: %0.4f" % (interpreter.model.predict(X[-1:])[0], y[-1, 0])
    assert result.options["title"]["text"] == title


def test_local_chart_colours_and_values():
    tree = InterpretFANOVA._visualize_local_fi(
        names=["a", "b", "c"], values=np.array([1.0, 2.0, 3.0]), scores=np.array([0.3, -0.6, 0.1]),
        target=np.array([1]), prediction=np.array([0.25]),
    )
    assert tree["title"]["text"] == "Predicted: 0.2500 | Actual: 1.0000"
    negative, positive = tree["series"][:2]
    assert negative["color"] == "#1f77b4" and positive["color"] == "#ff7f0e"
    assert [row[1] for row in positive["data"]] == ["c", "a", "b"]
    assert [row[0] for row in positive["data"]] == [0.1, 0.3, 0.0] and [row[0] for row in negative["data"]] == [0, 0, -0.6]
    assert tree["yAxis"][1]["data"] == [3.0, 1.0, 2.0]


def test_views_on_a_real_data_set(make_model):
    import pandas as pd

    from vantor.data.base import DataSetBase

    rng = np.random.default_rng(1)
    frame = pd.DataFrame(
        {"A": rng.normal(size=50), "B": rng.normal(size=50), "C": rng.integers(0, 3, 50).astype(float), "y": rng.normal(size=50)}
    )
    dataset = DataSetBase(name="toy")
    dataset.load_dataframe(frame)
    dataset.set_target("y")
    dataset.set_feature_type("C", "categorical")
    dataset.set_random_split(test_ratio=0.4)
    interpreter = InterpretFANOVA(dataset=dataset, model=make_model())
    effects = interpreter.run_effects(grid_size=10)
    assert effects.data == "toy" and list(effects.value) == ["A", "B", "C"]
    assert effects.value["C"]["Value"].tolist() == sorted(set(dataset.get_X_y_data("test")[0][:, 2]))
    local = interpreter.run_local_fi(sample_index=-1)
    X, y, _ = dataset.get_X_y_data("test")
    assert local.options["title"]["text"].endswith("Actual: %0.4f" % np.ravel(y)[-1])


class _Offset:
    """The additive model, its output 0.5 above what its effects add up to."""

    def __init__(self, model):
        self.model = model

    def __getattr__(self, name):
        return getattr(self.model, name)

    def predict(self, X):
        return self.model.predict(X) + 0.5


def test_local_views_name_what_their_bars_add_up_to(make_dataset, make_model):
    from vantor.utils.constants import CLASSIFICATION

    X = np.array([[1.0, 2.0, 5.0], [3.0, 0.0, 1.0]])
    splits = {"test": (X, np.array([[1.0], [0.0]]))}
    # A classifier whose effects add up to its log-odds (8 at the first row).
    classifier = InterpretFANOVA(dataset=make_dataset(splits, ["A", "B", "C"], task_type=CLASSIFICATION),
                                 model=make_model())
    local = classifier.run_local_ei()
    p = 1 / (1 + np.exp(-8.0))
    assert local.options["title"]["text"] == "Predicted: %0.4f | Actual: 1.0000 | Bars add up to the log-odds 8.0000" % p
    assert local.table["Name"].tolist() == ["Intercept", "A", "B", "C", "A & B"]
    assert classifier.run_local_fi().options["title"]["text"].endswith("| Bars on the log-odds scale")
    # Effects that leave part of the output out: the part is a row of its own, and the title says so.
    offset = InterpretFANOVA(dataset=make_dataset(splits, ["A", "B", "C"]), model=_Offset(make_model()))
    local = offset.run_local_ei()
    assert local.table["Name"].tolist()[-1] == "Unexplained"
    assert local.value["Importance"][-1] == pytest.approx(0.5)
    assert np.sum(local.value["Importance"]) == pytest.approx(8.5)
    assert local.options["title"]["text"] == "Predicted: 8.5000 | Actual: 1.0000 | Unexplained: 0.5000"


@pytest.mark.parametrize("row, kind, scale, left", [
    # A sure row (log-odds 131, probability 1.0 in floats): the bars are the model's own log-odds.
    ([10.0, 10.0, 0.0], "log-odds", "log-odds 131.0000", None),
    # Effects of the probability add up to 0.5 where it is 0.6225, whose log-odds are 0.5: the kind of
    # output decides the scale, not which lies nearer the bars' sum.
    ([-0.5, 0.0, 0.0], "probability", "probability", 1 / (1 + np.exp(-0.5)) - 0.5),
])
def test_the_scale_of_the_bars_is_the_models_output_kind(make_dataset, make_model, row, kind, scale, left):
    from vantor.utils.constants import CLASSIFICATION

    model = make_model()
    model._validate_predict_inputs = lambda X: X
    model._decision_function = model.predict
    export = EffectExport(model.vantor_effects_, model.vantor_intercept_, model.predict_effect, output_kind=kind)
    X = np.array([row, [3.0, 0.0, 1.0]])
    dataset = make_dataset({"test": (X, np.array([[1.0], [0.0]]))}, ["A", "B", "C"], task_type=CLASSIFICATION)
    local = InterpretFANOVA(dataset=dataset, model=model, export=export).run_local_ei()
    p = model.predict_proba(X[:1])[0, 1]
    expected = "Predicted: %0.4f | Actual: 1.0000 | Bars add up to the %s" % (p, scale)
    if left is None:
        assert local.table["Name"].tolist()[-1] == "A & B"
        assert local.options["title"]["text"] == expected
    else:
        assert local.table["Name"].tolist()[-1] == "Unexplained"
        assert local.value["Importance"][-1] == pytest.approx(left)
        assert local.options["title"]["text"] == expected + " | Unexplained: %0.4f" % left


@pytest.mark.parametrize("calibrator, note", [(object(), " before calibration"), (None, "")])
def test_a_calibrated_models_title_says_its_bars_explain_the_score_before_calibration(make_dataset, make_model,
                                                                                         calibrator, note):
    from vantor.utils.constants import CLASSIFICATION

    model = make_model()
    model._validate_predict_inputs = lambda X: X
    model._decision_function = model.predict
    model.calibrator_ = calibrator
    X = np.array([[1.0, 2.0, 5.0]])
    dataset = make_dataset({"test": (X, np.array([[1.0]]))}, ["A", "B", "C"], task_type=CLASSIFICATION)
    interpreter = InterpretFANOVA(dataset=dataset, model=model)
    local = interpreter.run_local_ei()
    assert local.table["Name"].tolist()[-1] == "A & B"
    assert local.options["title"]["text"].endswith("| Bars add up to the log-odds 8.0000" + note)
    scale = interpreter.run_local_fi().options["title"]["text"]
    assert scale.endswith("| Bars on the log-odds scale" + ("," + note if note else ""))
