"""H-statistic: zero for an additive model, the partial-dependence formula for one with interactions."""

import numpy as np
import pytest
from sklearn.inspection import partial_dependence

from vantor.testsuite.explain.hstatistic import HStatistics


def test_additive_model_has_no_interaction(reg):
    ds, model = reg
    res = HStatistics(ds, model).run()
    names = list(ds.feature_names)
    assert res.key == "explain_hstatistic" and res.inputs["features"] is None
    assert list(res.table.index) == names and list(res.table.columns) == names
    matrix = res.table.to_numpy()
    assert np.isnan(np.diag(matrix)).all()
    off = ~np.eye(len(names), dtype=bool)
    np.testing.assert_allclose(matrix[off], matrix.T[off])
    assert np.nanmax(matrix) < 1e-20
    assert res.options["title"]["text"] == "H-statistic"
    one = HStatistics(ds, model).run(features=("x2",))
    assert one.table.shape == (1, 1) and np.isnan(one.value["x2"]["x2"])
    with pytest.raises(ValueError):
        HStatistics(ds, model).run(features=("x1", "nope"))


def test_classifier_matches_the_formula_and_gets_classes(clf):
    ds, model = clf
    res = HStatistics(ds, model).run(features=("x2", "x1"), grid_resolution=6)
    X, _, _ = ds.get_X_y_data("test")

    def pdp(cols):
        return partial_dependence(model, X, cols, grid_resolution=6, percentiles=(0, 1), method="brute",
                                  response_method="auto", kind="average")["average"][0]

    m = model.predict_proba(X)[:, 1].mean()
    d1, d2, joint = pdp([0]) - m, pdp([1]) - m, pdp([0, 1]) - m
    expected = np.sum((joint - d1[:, None] - d2[None, :]) ** 2) / np.sum(joint ** 2)
    assert list(res.table.index) == ["x2", "x1"]
    assert res.value["x1"]["x2"] == pytest.approx(expected) and expected > 0.01


@pytest.mark.parametrize("batch_rows", [1_000_000, 7])
def test_stacked_pair_dependence_equals_the_brute_one(reg, monkeypatch, batch_rows):
    # A bound below the rows of one copy: every grid point is predicted in a call of its own.
    from vantor.testsuite.explain import hstatistic

    monkeypatch.setattr(hstatistic, "_BATCH_ROWS", batch_rows)
    ds, model = reg
    X, _, _ = ds.get_X_y_data("test")
    X = X.copy()
    X[:, 1] = np.round(X[:, 1])  # fewer distinct values than grid points
    brute = partial_dependence(model, X, [0, 1], grid_resolution=5, percentiles=(0, 1), method="brute",
                               kind="average")
    stacked = hstatistic._pair_dependence(model.predict, X, [0, 1], brute["grid_values"])
    assert stacked.shape == brute["average"][0].shape
    np.testing.assert_array_equal(stacked, brute["average"][0])
