import os

import numpy as np
import pandas as pd
import pytest
import sklearn.base
import sklearn.linear_model  # noqa: F401  (its OpenMP pool among those bounded)
import torch
from threadpoolctl import threadpool_info, threadpool_limits

from vantor.utils.threads import bounded_threads, model_threads, thread_count


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"VANTOR_NUM_THREADS": "3", "OMP_NUM_THREADS": "5"}, 3),
        ({"OMP_NUM_THREADS": "5"}, 5),
        # unusable values fall through to the next rule
        ({"VANTOR_NUM_THREADS": "0", "OMP_NUM_THREADS": "two"}, 2),
        ({"VANTOR_NUM_THREADS": "-4"}, 2),
        ({}, 2),
    ],
)
def test_thread_setting_then_affinity(env, expected, monkeypatch):
    for name in ("VANTOR_NUM_THREADS", "OMP_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    # Two processors allowed on a machine of many: the affinity counts, not the machine.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 7}, raising=False)
    assert thread_count() == expected


@pytest.mark.parametrize("n_jobs, expected", [(None, 3), (10, 3), (2, 2), (-1, 3), (0, 3), ("many", 3)])
def test_model_threads_never_exceed_the_setting(n_jobs, expected, monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    assert model_threads(n_jobs) == expected


def _widths():
    return [pool["num_threads"] for pool in threadpool_info()], torch.get_num_threads()


def test_pools_are_bounded_inside_and_given_back_after():
    # numpy and scikit-learn loaded: their BLAS and OpenMP pools are the ones to bound.
    assert threadpool_info()
    before_torch = torch.get_num_threads()
    with threadpool_limits(limits=4):
        torch.set_num_threads(4)
        try:
            with bounded_threads(2) as limit:
                pools, torch_width = _widths()
                assert limit == 2 and max(pools) == 2 and torch_width == 2
                with bounded_threads(3):
                    # A pool already narrower keeps its width.
                    assert max(_widths()[0]) == 2
            pools, torch_width = _widths()
            assert set(pools) == {4} and torch_width == 4
            with pytest.raises(RuntimeError), bounded_threads(1):
                raise RuntimeError("the block fails")
            assert set(_widths()[0]) == {4} and torch.get_num_threads() == 4
        finally:
            torch.set_num_threads(before_torch)


def test_a_test_run_bounds_the_pools_of_what_it_calls(monkeypatch):
    from sklearn.linear_model import LinearRegression

    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtSKLearnRegressor
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=80), "b": rng.normal(size=80)})
    frame["y"] = frame["a"] + rng.normal(size=80)
    ds = LocalDataSet(name="threads")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    model = VtSKLearnRegressor(LinearRegression(), name="lr").fit(*ds.get_X_y_data("train")[:2])
    seen = []
    predict = model.predict
    monkeypatch.setattr(model, "predict", lambda X: seen.append(_widths()) or predict(X))
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    with threadpool_limits(limits=2):
        AccuracyTable(dataset=ds, model=model).run()
        assert seen and all(max(pools) == 1 and width == 1 for pools, width in seen)
        assert set(_widths()[0]) == {2}


class _WidthProbe(sklearn.base.RegressorMixin, sklearn.base.BaseEstimator):
    """A scikit-learn regressor recording the pools' widths it runs at; its fit sets torch's
    count itself, as the network families do."""

    def fit(self, X, y):
        self.seen_ = [_widths()]
        torch.set_num_threads(3)
        return self

    def predict(self, X):
        self.seen_.append(_widths())
        return np.zeros(len(X))


def test_a_models_own_calls_are_bounded_and_leave_the_pools_as_they_were(monkeypatch):
    from vantor.models import VtSKLearnRegressor
    from vantor.utils.threads import SMALL_READ_ROWS

    X = np.random.default_rng(0).normal(size=(SMALL_READ_ROWS, 3))
    model = VtSKLearnRegressor(_WidthProbe())
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    before_torch = torch.get_num_threads()
    with threadpool_limits(limits=2):
        torch.set_num_threads(2)
        try:
            info = threadpool_info()
            model.fit(X, X[:, 0])
            assert threadpool_info() == info and torch.get_num_threads() == 2
            model.predict(X)
            model.predict(X[:5])  # a read of a few rows runs as it is
            assert threadpool_info() == info and torch.get_num_threads() == 2
        finally:
            torch.set_num_threads(before_torch)
    fit, large, small = model.estimator.seen_
    assert all(max(pools) == 1 and width == 1 for pools, width in (fit, large))
    assert set(small[0]) == {2} and small[1] == 2


def _in_a_new_thread(function):
    import threading

    seen = []
    thread = threading.Thread(target=lambda: seen.append(function()))
    thread.start()
    thread.join()
    return seen[0]


def _bounded_block():
    with bounded_threads():
        pass


def test_threads_started_after_a_bounded_block_get_the_callers_torch_count(monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        # the block in this thread, then in another (a model fitted in a worker thread)
        for run in (_bounded_block, lambda: _in_a_new_thread(_bounded_block)):
            run()
            assert torch.get_num_threads() == 2
            assert _in_a_new_thread(torch.get_num_threads) == 2
    finally:
        torch.set_num_threads(before)
