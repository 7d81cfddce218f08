"""What every tuner shares: default folds shuffled with the search's seed, and a metric that cannot
score the target refused before the search."""

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import KFold

from tune_models import NamedTreeClassifier, NamedTreeRegressor, split_dataset
from vantor.models.tune import ModelTuneGridSearch, ModelTuneOptuna, ModelTunePSO, ModelTuneRandomSearch

# Each tuner with a search over max_depth of two candidates and its seed argument (the grid has none).
TUNERS = {
    "grid": (ModelTuneGridSearch, lambda: ({"max_depth": [2, 3]},), {}, 0),
    "random": (ModelTuneRandomSearch, lambda: ({"max_depth": [2, 3]},), {"n_iter": 2, "random_state": 3}, 3),
    "optuna": (ModelTuneOptuna, lambda: ({"max_depth": [2, 3]},), {"n_iter": 2, "sampler": "random",
                                                                     "random_state": 3}, 3),
    "pso": (ModelTunePSO, lambda: ({"max_depth": [2, 3]}, {"max_depth": "int"}),
            {"n_iter": 1, "n_particles": 2, "random_state": 3}, 3),
}


def _dataset(x, y):
    return split_dataset(pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "y": y}), name="ordered")


@pytest.fixture(scope="module")
def sorted_ds():
    """A regression frame stored in the order of its target: the train rows come back in that order."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(160, 2))
    y = 2 * x[:, 0] + rng.normal(scale=0.3, size=160)
    order = np.argsort(y)
    return _dataset(x[order], y[order])


@pytest.mark.parametrize("name", list(TUNERS))
def test_default_folds_are_shuffled_with_the_searchs_seed(sorted_ds, name):
    tuner, space, kwargs, seed = TUNERS[name]
    run = lambda **cv: tuner(sorted_ds, NamedTreeRegressor(random_state=0)).run(  # noqa: E731
        *space(), metric="R2", **kwargs, **cv)
    default = run()
    # Blocks of the sorted rows leave each fold's targets outside what its model saw: R2 far below 0.
    assert (default.value["mean_test_R2"] > 0.5).all()
    shuffled = run(cv=KFold(5, shuffle=True, random_state=seed))
    np.testing.assert_allclose(default.value["mean_test_R2"], shuffled.value["mean_test_R2"])
    np.testing.assert_allclose(run(cv=4).value["mean_test_R2"],
                               run(cv=KFold(4, shuffle=True, random_state=seed)).value["mean_test_R2"])
    assert default.inputs["cv"] is None


class _NoFit(NamedTreeClassifier):
    def fit(self, X, y, sample_weight=None):
        raise AssertionError("fitted")


@pytest.fixture(scope="module")
def targets():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(90, 2))
    return {"three classes": _dataset(x, np.digitize(x[:, 0], [-0.5, 0.5])),
            "No/Yes": _dataset(x, np.where(x[:, 0] > 0, "Yes", "No"))}


@pytest.mark.pandas3
@pytest.mark.parametrize("name", list(TUNERS))
@pytest.mark.parametrize("target, metric, refused", [
    ("three classes", "AUC", "AUC"),
    ("No/Yes", "F1", "F1"),
    ("No/Yes", ("ACC", "Precision"), "Precision"),
    ("three classes", "MSE", None),
    ("three classes", ("ACC", "LogLoss"), None),
    ("No/Yes", ("AUC", "ACC", "LogLoss"), None),
])
def test_a_metric_that_cannot_score_the_target_is_refused_before_the_search(targets, name, target, metric,
                                                                            refused):
    tuner, space, kwargs, _ = TUNERS[name]
    ds = targets[target]
    if refused is None:
        # Metrics that can score it run the search (whose every fit here fails, as "raise" shows).
        with pytest.raises(AssertionError, match="fitted"):
            tuner(ds, _NoFit()).run(*space(), metric=metric, cv=2, error_score="raise", **kwargs)
        return
    with pytest.raises(ValueError, match=f"The metric '{refused}' cannot score the target of this search"):
        tuner(ds, _NoFit()).run(*space(), metric=metric, cv=2, error_score="raise", **kwargs)
