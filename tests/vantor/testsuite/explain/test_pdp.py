"""Partial dependence explainer against scikit-learn's own partial dependence."""

import numpy as np
import pytest
from sklearn.inspection import partial_dependence

from vantor.testsuite.explain.pdp import PDPExplainer


def test_one_feature_equals_the_library(reg):
    ds, model = reg
    res = PDPExplainer(ds, model).run(features="x1", response_method="auto")
    X, _, _ = ds.get_X_y_data("test")
    expected = partial_dependence(model, X, [0], grid_resolution=20, percentiles=(0, 1), method="brute")
    np.testing.assert_allclose(res.value["Effect"], expected["average"][0])
    np.testing.assert_allclose(res.value["Value"], expected["grid_values"][0])
    assert res.options["title"]["text"] == "Partial Dependence Plot"
    assert res.options["yAxis"][0]["axisLine"] == {"show": False}
    with pytest.raises(ValueError):  # the explainer's own default is refused for a regressor
        PDPExplainer(ds, model).run(features="x1")


def test_pair_list_and_categorical_forms(clf):
    ds, model = clf
    pair = PDPExplainer(ds, model).run(features=("x2", "x1"), grid_resolution=5, response_method="auto")
    assert pair.table.index.name == "x1" and pair.table.columns.name == "x2"
    assert pair.inputs["features"] == ("x2", "x1") and pair.value["Effect"].shape == (5, 5)
    every = PDPExplainer(ds, model).run(grid_resolution=5, response_method="auto")
    assert list(every.options) == list(ds.feature_names) and len(every.table) == 4
    c1 = every.value[3]
    np.testing.assert_array_equal(c1["Value"], [0, 1, 2])
    bar = every.options["c1"]
    assert bar["series"][0]["type"] == "bar" and list(bar["xAxis"][0]["data"]) == ["0.0", "1.0", "2.0"]
    logit = PDPExplainer(ds, model).run(features="x1", grid_resolution=5)
    p = every.value[0]["Effect"]
    np.testing.assert_array_less(p, 1)
    assert not np.allclose(logit.value["Effect"], p)
    with pytest.raises(ValueError):
        PDPExplainer(ds, model).run(features=("x1", "x2", "x3"), response_method="auto")


def test_a_category_of_many_codes_is_gridded_on_its_codes(monkeypatch):
    import pandas as pd
    from sklearn.linear_model import LinearRegression

    import vantor.testsuite.explain.hstatistic as hstatistic
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtSKLearnRegressor

    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x1": rng.normal(size=400), "c1": rng.integers(0, 30, 400) * 2})
    frame["y"] = frame.x1 + 0.1 * frame.c1 + rng.normal(0, 0.1, 400)
    ds = LocalDataSet(name="codes")
    ds.load_dataframe(frame)
    ds.set_feature_type("c1", "categorical")
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split()
    model = VtSKLearnRegressor(LinearRegression()).fit(*ds.get_X_y_data("train")[:2])
    codes = np.unique(ds.get_X_y_data("test")[0][:, 1])
    assert codes.size > 20
    # One point per category, alone, in a pair and in the H-statistic; none between two codes.
    single = PDPExplainer(ds, model).run(features="c1", grid_resolution=20, response_method="auto")
    np.testing.assert_array_equal(single.value["Value"], codes)
    pair = PDPExplainer(ds, model).run(features=("x1", "c1"), grid_resolution=20, response_method="auto")
    assert len(pair.value["Value"][0]) == 20
    np.testing.assert_array_equal(pair.value["Value"][1], codes)
    grids = []
    library = hstatistic.partial_dependence

    def recorded(*args, **kwargs):
        answer = library(*args, **kwargs)
        grids.append(np.asarray(answer["grid_values"][0]))
        return answer

    monkeypatch.setattr(hstatistic, "partial_dependence", recorded)
    hstatistic.HStatistics(ds, model).run(features=["x1", "c1"], grid_resolution=10)
    assert len(grids[0]) == 10
    np.testing.assert_array_equal(grids[1], codes)
