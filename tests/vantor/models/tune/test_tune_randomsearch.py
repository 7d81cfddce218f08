import numpy as np
import scipy.stats as st
from sklearn.model_selection import KFold, RandomizedSearchCV

from tune_models import NamedTreeRegressor
from vantor.models.tune.randomsearch import ModelTuneRandomSearch
from vantor.models.tune.utils import METRIC_DICT


def test_random_search_repeats_and_matches_the_library(regression_ds):
    space = {"criterion": ["squared_error", "absolute_error"], "max_depth": st.randint(1, 9)}
    tuner = ModelTuneRandomSearch(regression_ds, NamedTreeRegressor(random_state=0))
    first = tuner.run(space, n_iter=3, cv=3)
    second = tuner.run(space, n_iter=3, cv=3)
    assert len(first.table) == 3
    assert first.table.equals(second.table.assign(Time=first.table["Time"]))
    assert list(first.options) == [("criterion", "MSE"), ("max_depth", "MSE"), "parallel"]
    assert first.key == "model_tune_random_search"
    assert list(first.inputs) == ["param_distributions", "dataset", "n_iter", "metric", "n_jobs", "cv",
                                  "error_score", "random_state"]
    # Only the list of texts is categorical; a distribution never is.
    axes = first.options["parallel"]["parallelAxis"]
    assert axes[1]["data"] == ["squared_error", "absolute_error"] and "type" not in axes[2]

    X, y, _ = regression_ds.get_X_y_data("train")
    peer = RandomizedSearchCV(NamedTreeRegressor(random_state=0), space, n_iter=3, random_state=0,
                              scoring={"MSE": METRIC_DICT["MSE"]}, cv=KFold(3, shuffle=True, random_state=0),
                              refit=False).fit(X, y.ravel())
    assert first.value["params"] == peer.cv_results_["params"]
    np.testing.assert_allclose(first.value["mean_test_MSE"], peer.cv_results_["mean_test_MSE"])
