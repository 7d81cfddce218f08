"""Effects of a feature that misses values: grids from its observed values, effects by hand."""

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.inspection import partial_dependence

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtSKLearnRegressor
from vantor.testsuite.explain.ale import ALEExplainer
from vantor.testsuite.explain.ale_engine import ale
from vantor.testsuite.explain.hstatistic import HStatistics
from vantor.testsuite.explain.pdp import PDPExplainer


@pytest.fixture(scope="module")
def gappy():
    """y = a^2 + a*b; a misses 30 % of its values, which the boosted trees route on their own."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(500, 2)), columns=["a", "b"])
    frame["y"] = frame.a ** 2 + frame.a * frame.b + rng.normal(0, 0.1, 500)
    frame.loc[rng.random(500) < 0.3, "a"] = np.nan
    ds = LocalDataSet(name="gappy")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnRegressor(HistGradientBoostingRegressor(max_iter=40, random_state=0), name="hgb")
    return ds, model.fit(X, y.ravel())


def _by_hand(model, X, grids):
    """The average prediction over every row of `X` with the columns set to each grid point."""
    out = np.empty([len(grid) for grid in grids.values()])
    for point in np.ndindex(out.shape):
        copy = X.astype(float).copy()
        for (column, grid), k in zip(grids.items(), point):
            copy[:, column] = grid[k]
        out[point] = model.predict(copy).mean()
    return out


def test_partial_dependence_grids_the_observed_values(gappy):
    ds, model = gappy
    X, _, _ = ds.get_X_y_data("test")
    observed = X[~np.isnan(X[:, 0].astype(float))]
    # The library's own grid of the observed rows.
    expected_grid = partial_dependence(model, observed, [0], grid_resolution=8, percentiles=(0, 1),
                                       method="brute")["grid_values"][0]
    single = PDPExplainer(ds, model).run(features="a", grid_resolution=8, response_method="auto")
    np.testing.assert_allclose(single.value["Value"], expected_grid)
    np.testing.assert_allclose(single.value["Effect"], _by_hand(model, X, {0: expected_grid}))
    assert np.ptp(single.value["Effect"]) > 1  # a U-shaped effect, not one constant
    pair = PDPExplainer(ds, model).run(features=("a", "b"), grid_resolution=4, response_method="auto")
    first, second = pair.value["Value"]
    assert not np.isnan(first).any() and not np.isnan(second).any()
    np.testing.assert_allclose(pair.value["Effect"], _by_hand(model, X, {0: first, 1: second}))


def test_h_statistic_of_a_feature_with_missing_values(gappy):
    ds, model = gappy
    X, _, _ = ds.get_X_y_data("test")
    X = X.astype(float)
    grids = {}
    for column in (0, 1):
        present = X[~np.isnan(X[:, column]), column]
        grids[column] = np.linspace(present.min(), present.max(), 6)
    mean = model.predict(X).mean()
    a = _by_hand(model, X, {0: grids[0]}) - mean
    b = _by_hand(model, X, {1: grids[1]}) - mean
    joint = _by_hand(model, X, grids) - mean
    expected = np.sum((joint - a[:, None] - b[None, :]) ** 2) / np.sum(joint ** 2)
    result = HStatistics(ds, model).run(grid_resolution=6)
    assert result.table.loc["a", "b"] == pytest.approx(expected)
    assert expected > 0.05


def test_ale_uses_the_rows_that_have_the_feature(gappy):
    ds, model = gappy
    X, _, _ = ds.get_X_y_data("test")
    frame = pd.DataFrame(X, columns=["a", "b"])
    observed = frame[frame.a.notna()].reset_index(drop=True)
    expected = ale(X=observed, predict_func=model.predict, feature=["a"], feature_type="numerical",
                   encode_fun=lambda v: v, predictors=["a", "b"], grid_size=6, include_CI=False, plot=False)
    result = ALEExplainer(ds, model).run(features="a", grid_resolution=6)
    np.testing.assert_allclose(result.value["Value"], expected.index.to_numpy())
    np.testing.assert_allclose(result.value["Effect"], expected["eff"].to_numpy())
    pair = ALEExplainer(ds, model).run(features=("a", "b"), grid_resolution=4)
    assert np.isfinite(pair.value["Effect"]).all()
