import numpy as np
import pytest

from vantor.testsuite.interpret.fanova import EFFECT_NAME, InterpretFANOVA
from vantor.utils.constants import CLASSIFICATION


def test_effect_group_names():
    assert EFFECT_NAME == {
        1: "main_effect",
        2: "interaction",
        3: "3_way_interaction",
        4: "4_way_interaction",
        5: "5_way_interaction",
    }


def test_interaction_alone_is_split_evenly(dataset, make_model, splits):
    X = splits["test"][0]
    interpreter = InterpretFANOVA(dataset=dataset, model=make_model(main=None))
    names, importance = interpreter.calculate_fi(X)
    assert names.tolist() == ["A", "B", "C"]
    np.testing.assert_allclose(importance, [0.5, 0.5, 0.0])
    names, importance = interpreter.calculate_ei(X)
    assert names.tolist() == ["A", "B", "C", "A & B"]
    np.testing.assert_allclose(importance, [0, 0, 0, 1])
    assert interpreter.predict_main_effect(X).tolist() == np.zeros((30, 3)).tolist()
    assert interpreter.get_main_effects() == []


def test_importance_is_the_share_of_effect_variance(dataset, make_model, splits):
    X = splits["test"][0]
    interpreter = InterpretFANOVA(dataset=dataset, model=make_model())
    a, b, ab = X[:, 0], 2 * X[:, 1], X[:, 0] * X[:, 1]
    feature = np.var([a + ab / 2, b + ab / 2, np.zeros(30)], axis=1)
    np.testing.assert_allclose(interpreter.calculate_fi(X)[1], feature / feature.sum())
    effect = np.var([a, b, np.zeros(30), ab], axis=1)
    np.testing.assert_allclose(interpreter.calculate_ei(X)[1], effect / effect.sum())
    # an integer matrix gives the same
    rounded = np.round(X * 3)
    np.testing.assert_allclose(interpreter.calculate_fi(rounded.astype(int))[1], interpreter.calculate_fi(rounded)[1])


@pytest.mark.parametrize("X", [np.array([[0.5, 2.0, 1.0]]), np.full((5, 3), np.nan)])
def test_constant_or_undefined_effects_give_zero_importance(dataset, make_model, X):
    interpreter = InterpretFANOVA(dataset=dataset, model=make_model())
    assert interpreter.calculate_fi(X)[1].tolist() == [0, 0, 0]
    assert interpreter.calculate_ei(X)[1].tolist() == [0, 0, 0, 0]


@pytest.mark.parametrize("interaction", [None, False])
def test_missing_or_empty_interaction_group(dataset, make_model, splits, interaction):
    X = splits["test"][0]
    interpreter = InterpretFANOVA(dataset=dataset, model=make_model(interaction=interaction))
    assert interpreter.predict_interaction(X).shape == (30, 0)
    assert interpreter.calculate_ei(X)[0].tolist() == ["A", "B", "C"]
    assert len(interpreter.calculate_local_ei(X[:1])[0]) == 4
    np.testing.assert_allclose(interpreter.calculate_local_fi(X[0])[1], [X[0, 0], 2 * X[0, 1], 0])
    assert interpreter.get_interactions() == []


def test_higher_order_groups_are_ignored(dataset, make_model, splits):
    X = splits["test"][0]
    plain = InterpretFANOVA(dataset=dataset, model=make_model())
    extra = InterpretFANOVA(dataset=dataset, model=make_model(extra_groups={"3_way_interaction": {"A & B & C": {"fidx": [0, 1, 2]}}}))
    for method in ("calculate_fi", "calculate_ei"):
        for got, expected in zip(getattr(extra, method)(X), getattr(plain, method)(X)):
            np.testing.assert_array_equal(got, expected)


def test_local_decomposition(dataset, make_model):
    interpreter = InterpretFANOVA(dataset=dataset, model=make_model())
    X = np.array([[0.123456, 2.0, 3.0]])
    names, values, scores, prediction = interpreter.calculate_local_ei(X)
    assert names.tolist() == ["Intercept", "A", "B", "C", "A & B"]
    assert values.tolist() == ["", "0.1235", "2.0", "3.0", "0.1235 & 2.0"]
    np.testing.assert_allclose(scores, [1.0, 0.123456, 4.0, 0.0, 0.246912])
    np.testing.assert_allclose(prediction, [1 + 0.123456 + 4 + 0.246912])
    assert interpreter.calculate_local_ei(np.array([[2, 1, 0]]))[1].tolist() == ["", "2", "1", "0", "2 & 1"]
    # several rows: every row's scores end to end, names and values of the first
    names, values, scores, _ = interpreter.calculate_local_ei(np.vstack([X, X * 2]))
    assert len(names) == 5 and len(scores) == 10


def test_local_feature_scores_and_classification(make_dataset, make_model, splits):
    dataset = make_dataset(splits, ["A", "B", "C"], task_type=CLASSIFICATION)
    model = make_model()
    interpreter = InterpretFANOVA(dataset=dataset, model=model)
    row = np.array([1.0, 2.0, 5.0])
    names, scores, prediction = interpreter.calculate_local_fi(row)
    assert names.tolist() == ["A", "B", "C"]
    np.testing.assert_allclose(scores, [1 + 1, 4 + 1, 0])
    np.testing.assert_allclose(prediction, model.predict_proba(row[None])[:, 1])
    np.testing.assert_allclose(interpreter.calculate_local_fi(row[None])[1], scores)
    assert interpreter.get_main_effects() == ["A", "B"] and interpreter.get_interactions() == ["A & B"]


def test_help_texts():
    assert InterpretFANOVA.get_main_effects.__doc__.startswith("Return the list of main effects.")
    assert "Only available for FANOVA models." in InterpretFANOVA.get_interactions.__doc__
    assert "The list of 2-way interactions." in InterpretFANOVA.get_interactions.__doc__
