"""ALE explainer: the linear model's slopes, the three forms of `features` and their errors."""

import numpy as np
import pytest

from vantor.testsuite.explain.ale import ALEExplainer


def test_slope_of_a_linear_model_is_its_coefficient(reg):
    ds, model = reg
    res = ALEExplainer(ds, model).run(features="x1", grid_resolution=10)
    grid, effect = res.value["Value"], res.value["Effect"]
    np.testing.assert_allclose(np.diff(effect) / np.diff(grid), model.estimator.coef_[0], rtol=1e-6)
    assert list(res.table.columns) == ["Value", "Effect"] and res.inputs["features"] == "x1"
    assert res.options["title"]["text"] == "Accumulated Local Effects"
    assert res.options["yAxis"][0]["axisLine"] == {"show": False}
    same = ALEExplainer(ds, model).run(features=("x1",), grid_resolution=10)
    np.testing.assert_array_equal(same.value["Effect"], effect)
    assert same.options == res.options


def test_forms_of_features(reg):
    ds, model = reg
    every = ALEExplainer(ds, model).run(features=None, grid_resolution=5)
    assert list(every.options) == list(ds.feature_names) and len(every.value) == len(ds.feature_names)
    assert every.options["c1"]["series"][0]["type"] == "bar"
    first_only = ALEExplainer(ds, model).run(features=(("x1", "x2"),), grid_resolution=5)
    assert list(first_only.options) == ["x1"] and len(first_only.table) == 1
    pair = ALEExplainer(ds, model).run(features=("x2", "x1"), grid_resolution=5)
    assert pair.table.index.name == "x1" and pair.table.columns.name == "x2"
    assert pair.value["Effect"].shape == (len(pair.value["Value"][0]), len(pair.value["Value"][1]))
    # Additive model: no second-order effect.
    np.testing.assert_allclose(pair.value["Effect"], 0, atol=1e-8)


@pytest.mark.parametrize("features, error, message", [
    (("x1", "c1"), ValueError, "2D ALE does not support categorical features."),
    (("c1", "x1"), ValueError, "2D ALE does not support categorical features."),
    (("x1", "x2", "x3"), ValueError, "one feature or a pair"),
    ("nope", ValueError, "Invalid features"),
])
def test_rejected_features(reg, features, error, message):
    ds, model = reg
    with pytest.raises(error, match=message):
        ALEExplainer(ds, model).run(features=features)


def test_sampling_is_seeded_and_classifier_uses_probability(clf):
    ds, model = clf
    a = ALEExplainer(ds, model).run(features="x1", sample_size=30, random_state=3, grid_resolution=5)
    b = ALEExplainer(ds, model).run(features="x1", sample_size=30, random_state=3, grid_resolution=5)
    np.testing.assert_array_equal(a.value["Effect"], b.value["Effect"])
    logit = ALEExplainer(ds, model).run(features="x1", response_method="decision_function", grid_resolution=5)
    proba = ALEExplainer(ds, model).run(features="x1", response_method="predict_proba", grid_resolution=5)
    assert np.ptp(proba.value["Effect"]) <= 1 and np.ptp(logit.value["Effect"]) > np.ptp(proba.value["Effect"])


@pytest.mark.parametrize("explainer, kwargs", [
    ("ale", {"grid_resolution": 6}),  # quantile grid: uneven
    ("pdp", {"grid_resolution": 5, "response_method": "auto"}),
])
def test_pair_heat_maps_label_the_computed_grid(reg, explainer, kwargs):
    from lumeplot.plot.utils import auto_round
    from vantor.testsuite.explain.pdp import PDPExplainer

    ds, model = reg
    cls = ALEExplainer if explainer == "ale" else PDPExplainer
    pair = cls(ds, model).run(features=("x1", "x2"), **kwargs)
    first, second = (np.asarray(grid, dtype=float) for grid in pair.value["Value"])
    x_axis, y_axis = pair.options["xAxis"][0], pair.options["yAxis"][0]
    assert x_axis["data"] == auto_round(first, 4).tolist() and y_axis["data"] == auto_round(second, 4).tolist()
    assert (x_axis["name"], y_axis["name"], y_axis["inverse"]) == ("x1", "x2", True)
    np.testing.assert_allclose(pair.table.index.to_numpy(dtype=float), first)
