import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV, KFold

from tune_models import FlakyRegressor, NamedTreeClassifier, NamedTreeRegressor
from vantor.models.tune.gridsearch import ModelTuneGridSearch
from vantor.models.tune.randomsearch import ModelTuneRandomSearch
from vantor.models.tune.utils import METRIC_DICT


@pytest.fixture(scope="module")
def grid_run(regression_ds):
    model = NamedTreeRegressor(random_state=0)
    return model, ModelTuneGridSearch(regression_ds, model).run({"max_depth": [2, 4, 6]}, cv=3)


def test_regression_grid_result(grid_run, regression_ds):
    model, res = grid_run
    assert list(res.table.columns) == ["max_depth", "MSE", "MSE_rank", "Time"]
    assert (res.table["MSE"] > 0).all() and res.table["MSE_rank"].is_monotonic_increasing
    assert sorted(res.table.index) == [0, 1, 2]
    np.testing.assert_allclose(res.table["MSE"].sort_index(), -res.value["mean_test_MSE"])
    assert list(res.options) == [("max_depth", "MSE"), "parallel"]
    assert res.inputs == {"param_grid": {"max_depth": [2, 4, 6]}, "dataset": "train", "metric": None,
                          "n_jobs": None, "cv": 3, "error_score": res.inputs["error_score"]}
    assert np.isnan(res.inputs["error_score"])
    assert (res.key, res.data, res.model) == ("model_tune_grid_search", "tiny", "NamedTreeRegressor")
    assert not hasattr(model, "tree_")

    X, y, _ = regression_ds.get_X_y_data("train")
    peer = GridSearchCV(NamedTreeRegressor(random_state=0), {"max_depth": [2, 4, 6]},
                        scoring={"MSE": METRIC_DICT["MSE"]}, cv=KFold(3, shuffle=True, random_state=0),
                        refit=False).fit(X, y.ravel())
    np.testing.assert_allclose(res.value["mean_test_MSE"], peer.cv_results_["mean_test_MSE"])
    assert res.value["params"] == peer.cv_results_["params"]


def test_grid_charts_render(grid_run):
    _, res = grid_run
    box = res.options[("max_depth", "MSE")]
    assert box["title"]["text"] == "HPO (Grid Search)"
    assert box["tooltip"]["precision"] == 4
    assert res.options["parallel"]["parallelAxis"][0]["name"] == "Index"
    assert res.plot(name="parallel") is not None


def test_classification_with_two_metrics_and_a_categorical_parameter(classification_ds):
    grid = {"max_depth": [1, 3], "criterion": ["gini", "entropy"]}
    res = ModelTuneGridSearch(classification_ds, NamedTreeClassifier(random_state=0)).run(
        grid, metric=("AUC", "ACC"), cv=KFold(3))
    table = res.table
    assert list(table.columns) == ["max_depth", "criterion", "AUC", "ACC", "AUC_rank", "ACC_rank", "Time"]
    assert len(table) == 4 and table["AUC_rank"].is_monotonic_increasing
    assert list(res.options) == [("max_depth", "AUC"), ("max_depth", "ACC"), ("criterion", "AUC"),
                                 ("criterion", "ACC"), "parallel"]
    # Text categories label their boxes.
    assert res.options[("criterion", "AUC")]["xAxis"][0]["data"] == ["entropy", "gini"]
    axes = res.options["parallel"]["parallelAxis"]
    # The grid enumerates its parameters by name, so "criterion" comes first.
    assert axes[1] == {"dim": 1, "name": "criterion", "type": "category", "data": ["gini", "entropy"]}
    assert ModelTuneGridSearch(classification_ds, NamedTreeClassifier(random_state=0)).run(
        {"max_depth": [1]}, metric="AUC", cv=3).table.columns[1] == "AUC"


@pytest.mark.parametrize("tuner", [ModelTuneGridSearch, ModelTuneRandomSearch])
@pytest.mark.parametrize(
    "space, metric, error",
    [({"a": [0.0]}, "RMSE", KeyError), ([{"a": [0.0]}], None, TypeError)],
)
def test_refused_before_any_fit(regression_ds, tuner, space, metric, error):
    # A model whose every fit fails would turn a late refusal into NaN rows or a fit error.
    with pytest.raises(error, match="RMSE|mapping"):
        tuner(regression_ds, FlakyRegressor(fail_above=-1.0)).run(space, metric=metric, cv=3)


@pytest.mark.parametrize("tuner", [ModelTuneGridSearch, ModelTuneRandomSearch])
def test_error_score_reaches_the_search(regression_ds, tuner):
    space = {"a": [0.0, 1.0]}
    res = tuner(regression_ds, FlakyRegressor()).run(space, cv=3)
    failed = res.table.loc[res.table["a"] == 1.0, "MSE"]
    assert failed.isna().all() and len(failed) == 1
    with pytest.raises(ValueError, match="flaky fit"):
        tuner(regression_ds, FlakyRegressor()).run(space, cv=3, error_score="raise")
