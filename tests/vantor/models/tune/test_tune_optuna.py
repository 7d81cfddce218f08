import re
import sys

import numpy as np
import pytest
import scipy.stats as st

from tune_models import FlakyRegressor, NamedTreeRegressor
from vantor.models.tune import optuna as tune_optuna
from vantor.models.tune.optuna import ModelTuneOptuna, OptunaSearchCV
from vantor.models.tune.utils import METRIC_DICT

_MISSING = re.escape("ModelTuneOptuna needs optuna, which is not installed; install the 'tune' extra: "
                     "pip install 'vantor[tune]'")


class _Trial:
    """Records what a search asks of a trial and answers with the lower bound."""

    def __init__(self):
        self.calls = []

    def suggest_categorical(self, name, choices):
        self.calls.append(("categorical", name, choices))
        return choices[0]

    def suggest_float(self, name, low, high):
        self.calls.append(("float", name, low, high))
        return low

    def suggest_int(self, name, low, high):
        self.calls.append(("int", name, low, high))
        return low


@pytest.mark.parametrize(
    "distribution, kind, low, high",
    [
        (st.uniform(), "float", 1e-05, 0.99999),
        (st.uniform(loc=2, scale=4), "float", 2.00004, 5.99996),
        (st.norm(), "float", -4.2649, 4.2649),
        (st.norm, "float", -4.2649, 4.2649),
        (st.randint(1, 10), "int", 1, 9),
    ],
)
def test_suggestion_bounds(distribution, kind, low, high):
    trial = _Trial()
    OptunaSearchCV._suggest_param(trial, "p", distribution)
    call = trial.calls[0]
    assert call[:2] == (kind, "p")
    np.testing.assert_allclose(call[2:], [low, high], atol=1e-4)
    if kind == "int":
        assert all(isinstance(bound, int) for bound in call[2:])


def test_suggestion_of_lists_and_refusal_of_other_kinds():
    trial = _Trial()
    assert OptunaSearchCV._suggest_param(trial, "kernel", ["linear", "rbf"]) == "linear"
    for entry in [("linear", "rbf"), 3, "rbf"]:
        with pytest.raises(ValueError, match=f"^Unsupported parameter type for kernel: {type(entry)}$"):
            OptunaSearchCV._suggest_param(trial, "kernel", entry)


@pytest.fixture(scope="module")
def optuna_run(regression_ds):
    tuner = ModelTuneOptuna(regression_ds, NamedTreeRegressor(random_state=0))
    run = lambda: tuner.run({"max_depth": st.randint(1, 9)}, n_iter=5, cv=3, sampler="random")  # noqa: E731
    return run(), run()


def test_optuna_tuner_result(optuna_run):
    res, again = optuna_run
    assert list(res.table.columns) == ["max_depth", "MSE", "MSE_rank", "mean_fit_time"]
    assert len(res.table) == 5 and (res.table["MSE"] > 0).all()
    # The default seed reaches the sampler, so the study repeats.
    assert res.value["params"] == again.value["params"]
    assert list(res.options) == [("max_depth", "MSE"), "parallel"]
    assert res.options[("max_depth", "MSE")]["title"]["text"] == "HPO (Optuna Search)"
    assert res.key == "model_tune_optuna" and res.inputs["sampler_args"] is None


def test_search_keeps_the_study_best(regression_ds):
    X, y, _ = regression_ds.get_X_y_data("train")
    import optuna

    search = OptunaSearchCV(NamedTreeRegressor(random_state=0), {"max_depth": [1, 2, 3], "min_samples_leaf": [1, 5]},
                            optuna.samplers.TPESampler(seed=0), n_iter=5, cv=3, refit=False, random_state=0,
                            scoring={"R2": METRIC_DICT["R2"], "MSE": METRIC_DICT["MSE"]})
    assert (search.study, search.best_params_, search.best_score_) == (None, None, None)
    search.fit(X, y.ravel())
    scores = search.cv_results_["mean_test_R2"]
    assert len(scores) == 5 and len(search.study.trials) == 5
    assert search.best_score_ == pytest.approx(np.nanmax(scores))
    assert search.best_params_ == search.cv_results_["params"][int(np.nanargmax(scores))]
    with pytest.raises(TypeError, match="mapping"):
        OptunaSearchCV(NamedTreeRegressor(), {}, optuna.samplers.RandomSampler(), refit=False).fit(X, y.ravel())


@pytest.mark.parametrize("name", ["grid", "random", "tpe", "cma-es", "gp", "qmc"])
def test_every_sampler_is_built_with_the_seed(name):
    import optuna

    args = {"search_space": {"max_depth": [1, 2]}} if name == "grid" else None
    sampler = tune_optuna._make_sampler(optuna, name, args, 7)
    assert type(sampler).__name__ == tune_optuna._SAMPLERS[name]


@pytest.mark.parametrize(
    "space, sampler, error, message",
    [
        ({"a": [0.0]}, "TPE", ValueError, "'grid', 'random', 'tpe', 'cma-es', 'gp', 'qmc'"),
        ([{"a": [0.0]}], "tpe", TypeError, "mapping"),
    ],
)
def test_refused_before_any_fit(regression_ds, space, sampler, error, message):
    with pytest.raises(error, match=message):
        ModelTuneOptuna(regression_ds, FlakyRegressor(fail_above=-1.0)).run(space, sampler=sampler, cv=3)


def test_tuple_entry_ends_the_run(regression_ds):
    with pytest.raises(ValueError, match="Unsupported parameter type for kernel: <class 'tuple'>"):
        ModelTuneOptuna(regression_ds, FlakyRegressor()).run({"kernel": ("linear", "rbf")}, n_iter=2, cv=3)


def test_without_optuna_the_run_is_refused_naming_the_extra(monkeypatch, capsys):
    # It printed a line and returned None, which a caller read as a run that found nothing.
    class Unread:
        task_type = "Regression"

        def get_X_y_data(self, dataset="main"):
            raise AssertionError("the split was read")

    monkeypatch.setitem(sys.modules, "optuna", None)
    with pytest.raises(ImportError, match=_MISSING):
        ModelTuneOptuna(Unread(), FlakyRegressor()).run({"a": [0.0]})
    search = OptunaSearchCV(FlakyRegressor(), {"a": [0.0]}, None, refit=False, scoring={"MSE": METRIC_DICT["MSE"]})
    with pytest.raises(ImportError, match=_MISSING):
        search.fit(np.zeros((6, 1)), np.arange(6.0))
    assert capsys.readouterr().out == ""
