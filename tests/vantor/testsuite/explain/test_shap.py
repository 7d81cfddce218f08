"""SHAP explainer: closed forms, the library run directly, and the layouts of its answer."""

import numpy as np
import pytest

shap = pytest.importorskip("shap", reason="SHAP is not installed (the 'explain' extra)")

from vantor.testsuite.explain.shap import SHAPExplainer, class_one_contributions  # noqa: E402


def test_linear_model_contribution_is_coefficient_times_offset(reg):
    ds, model = reg
    X, _, _ = ds.get_X_y_data("test")
    train, _, _ = ds.get_X_y_data("train")
    coef = model.estimator.coef_
    for seed in (0, 7):
        # The seed draws the background rows.
        rows = np.sort(np.random.default_rng(seed).choice(len(train), 50, replace=False))
        res = SHAPExplainer(ds, model).run(baseline_sample_size=50, random_state=seed)
        np.testing.assert_allclose(res.value["Effect"], coef * (X[0] - train[rows].mean(axis=0)), atol=1e-6)
    assert list(res.table.columns) == ["Name", "Value", "Effect"]
    # NumPy's global generator is left as the caller had it.
    np.random.seed(11)
    expected = np.random.random()
    np.random.seed(11)
    SHAPExplainer(ds, model).run(baseline_sample_size=50, random_state=3)
    assert np.random.random() == expected


def test_classifier_class_one_values_and_single_row_background(clf):
    ds, model = clf
    res = SHAPExplainer(ds, model).run(sample_index=1, baseline_sample_index=3)
    X, _, _ = ds.get_X_y_data("test")
    train, _, _ = ds.get_X_y_data("train")
    direct = shap.KernelExplainer(model=model.predict_proba, data=train[3:4], feature_names=np.array(ds.feature_names))
    expected = class_one_contributions(direct.shap_values(X[1], silent=True), 4)
    np.testing.assert_allclose(res.value["Effect"], expected)
    p = model.predict_proba(np.vstack([X[1], train[3]]))[:, 1]
    assert res.value["Effect"].sum() == pytest.approx(p[0] - p[1], abs=1e-6)
    assert res.options["title"]["text"] == ("Bars add up to the probability %0.4f less its mean %0.4f over the "
                                            "background" % (p[0], p[1]))


@pytest.mark.parametrize("values", [
    [np.zeros(3), np.array([1.0, 2.0, 3.0])],
    np.array([[0.0, 1.0], [0.0, 2.0], [0.0, 3.0]]),
    np.array([[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]),
    np.array([[[0.0, 1.0], [0.0, 2.0], [0.0, 3.0]]]),
])
def test_class_one_taken_by_layout(values):
    np.testing.assert_array_equal(class_one_contributions(values, 3), [1.0, 2.0, 3.0])


@pytest.mark.parametrize("task, scale", [("reg", "prediction"), ("clf", "probability")])
@pytest.mark.parametrize("explainer_predicts_the_row", [True, False])
def test_title_states_the_rows_own_output(request, monkeypatch, task, scale, explainer_predicts_the_row):
    # The title reads the output the explainer computed for the row; an explainer without it
    # has the model asked again, to the same number.
    ds, model = request.getfixturevalue(task)
    if not explainer_predicts_the_row:
        explain = shap.KernelExplainer.explain

        def without_fx(self, *args, **kwargs):
            values = explain(self, *args, **kwargs)
            del self.fx
            return values

        monkeypatch.setattr(shap.KernelExplainer, "explain", without_fx)
    res = SHAPExplainer(ds, model).run(sample_index=2, baseline_sample_size=30)
    X, _, _ = ds.get_X_y_data("test")
    if task == "clf":
        output = model.predict_proba(X[2:3])[0, 1]
    else:
        output = model.predict(X[2:3])[0]
    assert res.options["title"]["text"].startswith("Bars add up to the %s %0.4f less" % (scale, output))
