"""Tests and interpretations on a text target: the same numbers as on its 0/1 copy."""

import functools
import importlib.util
import json

import numpy as np
import pandas as pd
import pytest
from fairlearn.metrics import MetricFrame, selection_rate
from sklearn.metrics import precision_score
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import ModelNotSupported
from vantor.models import VtClassifier, VtGLMTreeClassifier, VtReLUDNNClassifier, VtSKLearnClassifier
from vantor.testsuite.compare.fairness import CompareFairness
from vantor.testsuite.compare.slicing_fairness import CompareSlicingFairness
from vantor.testsuite.diagnose.accuracy import AccuracyTable
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.testsuite.diagnose.mitigate_unfair_binning import MitigateUnFairBinning
from vantor.testsuite.diagnose.mitigate_unfair_thresholding import MitigateUnFairThresholding
from vantor.testsuite.diagnose.slicing_fairness import SlicingFairness
from vantor.testsuite.diagnose.weakness_region import WeaknessRegion
from vantor.testsuite.explain.pdp import PDPExplainer
from vantor.testsuite.interpret.base import Interpreter

HAS_TORCH = importlib.util.find_spec("torch") is not None
NEEDS_TORCH = pytest.mark.skipif(not HAS_TORCH, reason="PyTorch is not installed (the torch extra)")
FAMILIES = ("glmtree", "dnn") if HAS_TORCH else ("glmtree",)

GROUPS = {"Student": {"feature": "student", "protected": "Yes", "reference": "No"}}


def _frame(n=500, seed=3):
    """A frame shaped like a credit default table: "No"/"Yes" target, a text protected column."""
    rng = np.random.default_rng(seed)
    student = rng.choice(["No", "Yes"], n, p=[0.65, 0.35])
    balance = rng.normal(900, 450, n).clip(0)
    income = rng.normal(33000, 12000, n) - 12000 * (student == "Yes")
    logit = -3 + balance / 500 + 0.6 * (student == "Yes")
    default = np.where(rng.random(n) < 1 / (1 + np.exp(-logit)), "Yes", "No")
    return pd.DataFrame({"balance": balance, "income": income / 1000, "default": default}), student


def _split_data_set(frame, target, name):
    """A classification data set of `frame`, its "No"/"Yes" target kept as text or coded 0/1."""
    if target == "code":
        frame["default"] = (frame["default"] == "Yes").astype(int)
    ds = LocalDataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_target("default")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.4, random_state=0)
    return ds


def _suite(target):
    frame, student = _frame()
    ds = _split_data_set(frame, target, "default-" + target)
    ds.set_protected_data(pd.DataFrame({"student": student}))
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnClassifier(LogisticRegression(), name="logit-" + target).fit(X, y.ravel())
    other = VtSKLearnClassifier(LogisticRegression(C=0.01), name="small-" + target).fit(X, y.ravel())
    return ds, model, other


@pytest.fixture(scope="module")
def pair():
    return {"text": _suite("text"), "code": _suite("code")}


def _numbers(result):
    tables = result.table if isinstance(result.table, dict) else {"": result.table}
    out = {}
    for name, table in tables.items():
        table = table if isinstance(table, dict) else {"": table}
        for sub, frame in table.items():
            out[(name, sub)] = frame.select_dtypes("number").to_numpy(dtype=float)
    return out


RUNS = [
    (FairnessTest, {"metric": "AIR"}),
    (FairnessTest, {"metric": "PR"}),
    (FairnessTest, {"metric": "RR"}),
    (FairnessTest, {"metric": "SMD"}),
    (SlicingFairness, {"features": "balance", "bins": 4}),
    (MitigateUnFairThresholding, {"proba_cutoff": 5}),
    (MitigateUnFairBinning, {"bins": 4}),
]


@pytest.mark.parametrize("test_class, arguments", RUNS)
@pytest.mark.parametrize("text_label, code", [("No", 0), ("Yes", 1)])
def test_text_labels_give_the_numbers_of_their_codes(pair, test_class, arguments, text_label, code):
    text = test_class(*pair["text"][:2]).run(group_config=GROUPS, favorable_label=text_label, **arguments)
    coded = test_class(*pair["code"][:2]).run(group_config=GROUPS, favorable_label=code, **arguments)
    # The code and the label name the same outcome on the text model.
    again = test_class(*pair["text"][:2]).run(group_config=GROUPS, favorable_label=code, **arguments)
    assert text.inputs["favorable_label"] == text_label
    for key, values in _numbers(coded).items():
        np.testing.assert_allclose(_numbers(text)[key], values, equal_nan=True)
        np.testing.assert_allclose(_numbers(again)[key], values, equal_nan=True)


@pytest.mark.parametrize("test_class, arguments", [
    (CompareFairness, {}),
    (CompareSlicingFairness, {"features": "income", "bins": 3}),
])
def test_comparisons_take_the_text_label(pair, test_class, arguments):
    text_ds, text_model, text_other = pair["text"]
    code_ds, code_model, code_other = pair["code"]
    text = test_class(text_ds, [text_model, text_other]).run(group_config=GROUPS, favorable_label="No", **arguments)
    coded = test_class(code_ds, [code_model, code_other]).run(group_config=GROUPS, favorable_label=0, **arguments)
    for key, values in _numbers(coded).items():
        np.testing.assert_allclose(_numbers(text)[key], values, equal_nan=True)


@pytest.mark.parametrize("label", ["No", "Yes"])
def test_the_favourable_label_picks_fairlearns_group_rates(pair, label):
    ds, model, _ = pair["text"]
    X, y, _ = ds.get_X_y_data("test")
    student = ds.get_protected_data("test")[:, 0]
    decisions = model.predict(X)
    rates = MetricFrame(metrics=functools.partial(selection_rate, pos_label=label), y_true=y, y_pred=decisions,
                        sensitive_features=student).by_group
    air = FairnessTest(ds, model).run(group_config=GROUPS, favorable_label=label)
    assert air.table.loc["AIR", "Student"] == pytest.approx(rates["Yes"] / rates["No"])
    if label == "Yes":
        precision = MetricFrame(metrics=functools.partial(precision_score, pos_label=label), y_true=y,
                                y_pred=decisions, sensitive_features=student).by_group
        pr = FairnessTest(ds, model).run(group_config=GROUPS, favorable_label=label, metric="PR")
        assert pr.table.loc["PR", "Student"] == pytest.approx(precision["Yes"] / precision["No"])


@pytest.mark.parametrize("test_class", [FairnessTest, SlicingFairness, MitigateUnFairThresholding,
                                        MitigateUnFairBinning])
@pytest.mark.parametrize("label", ["no", 2, None])
def test_a_label_outside_the_classes_is_refused_naming_them(pair, test_class, label):
    with pytest.raises(ValueError, match=r"classes \['No', 'Yes'\] or their codes 0 and 1, got"):
        test_class(*pair["text"][:2]).run(group_config=GROUPS, favorable_label=label)


def test_three_classes_are_refused_before_any_work():
    frame, _ = _frame(n=150)
    frame["default"] = np.resize(["low", "mid", "high"], len(frame))
    ds = LocalDataSet(name="three")
    ds.load_dataframe(frame)
    ds.set_target("default")
    ds.set_task_type("Classification")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnClassifier(LogisticRegression(), name="three-class").fit(X, y.ravel())
    expected = r"Expected two classes, got 3 in model 'three-class': \['high', 'low', 'mid'\]"
    with pytest.raises(ValueError, match=expected):
        AccuracyTable(ds, model)
    with pytest.raises(ValueError, match=expected):
        CompareFairness(ds, [model])


def _interpretable(target, family):
    frame, student = _frame(n=300)
    frame["student"] = (student == "Yes").astype(float)
    frame["balance"] = frame["balance"] / 1000
    frame["income"] = frame["income"] / 10
    ds = _split_data_set(frame, target, "interpret-" + target)
    X, y, _ = ds.get_X_y_data("train")
    if family == "glmtree":
        model = VtGLMTreeClassifier(name="glmtree-" + target, max_depth=1)
    else:
        model = VtReLUDNNClassifier(name="dnn-" + target, hidden_layer_sizes=(8,), max_epochs=5, n_jobs=1)
    return ds, model.fit(X, y.ravel())


@pytest.fixture(scope="module")
def interpreted():
    return {(family, target): Interpreter(*_interpretable(target, family))
            for family in FAMILIES for target in ("text", "code")}


@pytest.mark.parametrize("family, operation, arguments", [
    ("glmtree", "interpret_local_fi", {"sample_index": 3}),
    ("glmtree", "interpret_local_ei", {"sample_index": 3}),
    *[pytest.param("dnn", operation, arguments, marks=NEEDS_TORCH) for operation, arguments in [
        ("interpret_local_linear_fi", {"sample_index": 3}),
        ("interpret_llm_summary", {}),
        ("interpret_llm_pc", {}),
        ("interpret_llm_violin", {}),
        ("interpret_llm_profile", {"feature": "balance"}),
    ]],
])
def test_interpretations_of_text_labels_match_their_codes(interpreted, family, operation, arguments):
    text = getattr(interpreted[family, "text"], operation)(**arguments)
    coded = getattr(interpreted[family, "code"], operation)(**arguments)
    if coded.table is None:
        # A view of charts only: the same charts.
        assert json.dumps(text.options, sort_keys=True, default=str) == json.dumps(coded.options, sort_keys=True,
                                                                                   default=str)
    else:
        for key, values in _numbers(coded).items():
            np.testing.assert_allclose(_numbers(text)[key], values, equal_nan=True)
    if operation.startswith("interpret_local"):
        label = interpreted[family, "text"]._Interpreter__dataset.get_X_y_data("test")[1][3]
        # The title names the prediction, the label, then the scale of the bars.
        assert "| Actual: %s | Bars " % label in text.options["title"]["text"]
        assert "| Actual: %0.4f | Bars " % (label == "Yes") in coded.options["title"]["text"]


def test_a_deep_glm_tree_is_refused_naming_the_model_and_what_works():
    ds, _ = _interpretable("text", "glmtree")
    X, y, _ = ds.get_X_y_data("train")
    model = VtGLMTreeClassifier(name="deep", max_depth=3, min_samples_leaf=10)
    model.SPLIT_CHECK_FOLDS = 0  # every split kept, so that the tree is as deep as it may be
    deep = Interpreter(ds, model.fit(X, y.ravel()))
    expected = (r"^Does not support max_depth > 1\. The model 'deep' \(VtGLMTreeClassifier\) has max_depth=3, .*"
                r"Refit it with max_depth=1 .*explain_pfi")
    with pytest.raises(ValueError, match=expected):
        deep.interpret_fi()
    shallow = Interpreter(ds, VtGLMTreeClassifier(name="shallow", max_depth=1).fit(X, y.ravel()))
    with pytest.raises(ModelNotSupported, match=r"'shallow' \(VtGLMTreeClassifier\) has no interpret_coef; "
                                                r"it offers .*interpret_local_fi"):
        shallow.interpret_coef()


@pytest.fixture(scope="module")
def text_category():
    """A data set with a text category among the model inputs, and a model that encodes it."""
    frame, student = _frame(n=300)
    frame.insert(0, "student", student)
    ds = LocalDataSet(name="text-category")
    ds.load_dataframe(frame)
    ds.set_target("default")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.4, random_state=0)
    pipe = make_pipeline(make_column_transformer((OneHotEncoder(), [0]), remainder="passthrough"),
                         LogisticRegression())
    X, y, _ = ds.get_X_y_data("train")
    return ds, VtClassifier(pipe.predict_proba, lambda X, y, sample_weight: pipe.fit(X, y), name="encoded").fit(X, y)


def test_pdp_of_a_text_category_draws_its_values_and_refuses_it_in_a_pair(text_category):
    ds, model = text_category
    result = PDPExplainer(ds, model).run(features="student")
    X = ds.get_X_y_data("test")[0]
    assert sorted(result.value["Value"].tolist()) == ["No", "Yes"]
    for value, effect in zip(result.value["Value"], result.value["Effect"]):
        changed = X.copy()
        changed[:, 0] = value
        assert effect == pytest.approx(model.decision_function(changed).mean() if hasattr(model, "decision_function")
                                       else np.log(model.predict_proba(changed)[:, 1]
                                                   / model.predict_proba(changed)[:, 0]).mean())
    assert [item for item in result.options["xAxis"][0]["data"]] == result.value["Value"].tolist()
    with pytest.raises(ValueError, match="'student' holds text categories: explain it alone"):
        PDPExplainer(ds, model).run(features=("student", "balance"))


def test_weakness_region_reads_a_text_category(text_category):
    ds, model = text_category
    result = WeaknessRegion(ds, model).run(bins=3, min_count=5, geometry_n_estimators=20, mi_n_estimators=20)
    # The information forest reads the category through codes of its values, as one of the inputs.
    importances = result.value["mi_feature_importances"]
    assert len(importances) == 3 and importances.sum() == pytest.approx(1.0)
    assert np.isfinite(result.value["mi_scores"]).all() and result.value["n_total_samples"] == 120
