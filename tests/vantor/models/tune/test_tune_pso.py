import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin

from tune_models import FlakyRegressor, NamedTreeRegressor

pytest.importorskip("pyswarms", reason="the particle-swarm tuner needs pyswarms, which is not installed (the 'tune' "
                                       "extra)")

from vantor.models.tune.pso import ModelTunePSO, PSOSearchCV  # noqa: E402


def _search(bounds, types=None, **kwargs):
    return PSOSearchCV(FlakyRegressor(), bounds, param_types=types, **kwargs)


def test_encoding_of_the_parameter_box():
    search = _search({"c": ["a", "b", "c"], "w": (np.zeros(3), np.ones(3)), "d": (1, 5)},
                     {"c": "categorical", "d": "int", "unknown": "int"})
    assert search.dimensions == 5
    assert [list(r) for r in search.index_list] == [[0], [1, 2, 3], [4]]
    np.testing.assert_array_equal(search.bounds[0], [-0.5, 0, 0, 0, 1])
    np.testing.assert_array_equal(search.bounds[1], [2.5, 1, 1, 1, 5])
    assert search.options == {"c1": 0.3, "c2": 0.5, "w": 0.9}
    assert _search({"x": (0, 1)}).param_types == {}


@pytest.mark.parametrize(
    "bounds, types, positions, expected",
    [
        ({"d": (1, 5), "c": ["a", "b"]}, {"d": "int", "c": "categorical"}, [[2.5, 0.51]], [{"d": 2, "c": "b"}]),
        ({"d": (1, 5)}, {"d": "int"}, [[2.5], [3.5], [5.8], [0.2]], [{"d": 2}, {"d": 4}, {"d": 5}, {"d": 1}]),
        ({"c": ["a", "b"]}, {"c": "categorical"}, [[-0.5], [0.5], [0.51], [1.5], [9.0]],
         [{"c": "a"}, {"c": "a"}, {"c": "b"}, {"c": "b"}, {"c": "b"}]),
        ({"c": ["a", "b", "z"]}, {"c": "categorical"}, [[2.5], [-3.0]], [{"c": "z"}, {"c": "a"}]),
        ({"x": (0.0, 1.0)}, {"x": "float"}, [[0.25], [7.0]], [{"x": 0.25}, {"x": 1.0}]),
        ({"x": ([0.0], [1.0])}, None, [[0.5]], [{"x": 0.5}]),
    ],
)
def test_decoding(bounds, types, positions, expected):
    position = np.array(positions)
    decoded = _search(bounds, types)._get_params(position)
    assert decoded == expected
    assert all(type(v) is type(e) for d, f in zip(decoded, expected) for v, e in zip(d.values(), f.values()))
    np.testing.assert_array_equal(position, positions)


def test_array_parameter_decodes_to_an_array():
    (decoded,) = _search({"w": (np.zeros(6), np.ones(6))})._get_params(np.full((1, 6), 0.5))
    assert isinstance(decoded["w"], np.ndarray) and decoded["w"].tolist() == [0.5] * 6


@pytest.fixture(scope="module")
def pso_runs(regression_ds):
    tuner = ModelTunePSO(regression_ds, NamedTreeRegressor(random_state=0))
    run = lambda: tuner.run({"max_depth": [1, 5]}, {"max_depth": "int"}, n_iter=2, n_particles=3, cv=3)  # noqa: E731
    return run(), run()


def test_swarm_tuner_result(pso_runs):
    res, again = pso_runs
    assert len(res.table) == 12
    assert list(res.table.columns) == ["max_depth", "MSE", "MSE_rank", "mean_fit_time"]
    assert res.value["params"] == again.value["params"]
    np.testing.assert_array_equal(res.value["mean_test_MSE"], again.value["mean_test_MSE"])
    assert list(res.options) == [("max_depth", "MSE"), "parallel"]
    assert res.options[("max_depth", "MSE")]["title"]["text"] == "HPO (PSO Search)"
    assert list(res.inputs) == ["param_bounds", "param_types", "dataset", "n_iter", "n_particles", "metric",
                                "n_jobs", "cv", "error_score", "random_state"]


class _VectorRegressor(RegressorMixin, BaseEstimator):
    def __init__(self, w=None, c="a"):
        self.w = w
        self.c = c

    def fit(self, X, y, sample_weight=None):
        self.mean_ = float(np.mean(y) + np.sum(self.w))
        return self

    def predict(self, X):
        return np.full(len(X), self.mean_)

    name = "VectorRegressor"


def test_array_and_categorical_parameters_in_the_result(regression_ds):
    res = ModelTunePSO(regression_ds, _VectorRegressor()).run(
        {"w": (np.zeros(3), np.ones(3)), "c": ["a", "b"]}, {"c": "categorical"}, n_iter=1, n_particles=2, cv=2)
    assert list(res.table.columns[:2]) == ["w", "c"]
    assert all(isinstance(w, np.ndarray) and w.shape == (3,) for w in res.table["w"])
    # An array has no box per value and no place on a parallel axis.
    assert list(res.options) == [("c", "MSE"), "parallel"]
    axes = res.options["parallel"]["parallelAxis"]
    assert axes[1] == {"dim": 1, "name": "c", "type": "category", "data": ["a", "b"]}


def test_verbose_prints_each_iteration(regression_ds, capsys):
    X, y, _ = regression_ds.get_X_y_data("train")
    from vantor.models.tune.utils import METRIC_DICT

    _search({"a": (0.0, 0.1)}, n_iter=3, n_particles=2, cv=2, refit=False, verbose=1,
            scoring={"MSE": METRIC_DICT["MSE"]}).fit(X, y.ravel())
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith("PSO")] == ["PSO iteration 0.", "PSO iteration 1.",
                                                                  "PSO iteration 2."]


def test_swarm_with_failing_fits_completes(regression_ds):
    # Half of the box fails to fit, among them some of the first personal bests.
    res = ModelTunePSO(regression_ds, FlakyRegressor(fail_above=0.5)).run(
        {"a": (0.0, 1.0)}, n_iter=3, n_particles=6, cv=2, random_state=1)
    scores = res.value["mean_test_MSE"]
    assert len(scores) == 36
    failed = np.asarray([p["a"] > 0.5 for p in res.value["params"]])
    assert failed[6:12].any() and (~failed).any()
    assert np.isnan(scores[failed]).all() and not np.isnan(scores[~failed]).any()
    assert res.table["MSE"].isna().sum() == failed.sum()


def test_swarm_without_any_usable_score_stays_put(regression_ds):
    # Every candidate fails on the smaller training fold, so no mean score is a number and
    # no global best exists to steer by.
    n = len(regression_ds.get_X_y_data("train")[1])
    rows = np.arange(n)
    folds = [(rows[:20], rows[20:]), (rows[20:], rows[:20])]
    search = ModelTunePSO(regression_ds, FlakyRegressor(fail_above=2.0, min_rows=40))
    res = search.run({"a": (0.0, 1.0)}, n_iter=2, n_particles=3, cv=folds)
    assert np.isnan(res.value["mean_test_MSE"]).all()
    params = [p["a"] for p in res.value["params"]]
    assert params[:3] == params[6:9]


def test_loading_writes_no_log_and_keeps_host_logging(tmp_path):
    (tmp_path / "existing").mkdir()
    (tmp_path / "existing" / "report.log").write_text("mine")
    script = textwrap.dedent("""
        import logging
        host = logging.getLogger("host")
        import numpy as np
        from sklearn.dummy import DummyRegressor
        import vantor.models
        from vantor.models.tune.pso import PSOSearchCV
        from vantor.models.tune.utils import METRIC_DICT
        # Every search builds a topology, whose reporter sets logging up again.
        PSOSearchCV(DummyRegressor(), {"constant": (0.0, 1.0)}, n_iter=1, n_particles=2, cv=2, refit=False,
                    scoring={"MSE": METRIC_DICT["MSE"]}).fit(np.zeros((6, 1)), np.arange(6.0))
        assert not host.disabled
        assert not [h for h in logging.getLogger().handlers if h.name == "file_default"]
    """)
    env = {k: v for k, v in os.environ.items() if k != "LOG_CFG"}
    for folder in [tmp_path, tmp_path / "existing"]:
        subprocess.run([sys.executable, "-c", script], cwd=folder, env=env, check=True, capture_output=True)
    assert not (tmp_path / "report.log").exists()
    assert (tmp_path / "existing" / "report.log").read_text() == "mine"
