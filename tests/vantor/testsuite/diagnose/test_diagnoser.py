"""The diagnostic facade: memo per instance, every parameter passed on by keyword, failures not memoised."""

import inspect
import tracemalloc

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

import vantor.testsuite.diagnose.base as base
from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtSKLearnRegressor
from vantor.testsuite.diagnose.base import Diagnoser
from vantor.utils.helper import hash_list_dict

METHODS = {
    "diagnose_accuracy_table": "AccuracyTable",
    "diagnose_residual_analysis": "ResidualAnalysis",
    "diagnose_residual_interpret": "ResidualInterpret",
    "diagnose_slicing_accuracy": "SlicingAccuracy",
    "diagnose_slicing_overfit": "SlicingOverfit",
    "diagnose_slicing_reliability": "SlicingReliability",
    "diagnose_slicing_robustness": "SlicingRobustness",
    "diagnose_slicing_fairness": "SlicingFairness",
    "diagnose_robustness": "RobustnessTest",
    "diagnose_reliability": "ReliabilityTest",
    "diagnose_resilience": "ResilienceTest",
    "diagnose_residual_cluster": "ResidualClusterTest",
    "diagnose_fairness": "FairnessTest",
    "diagnose_mitigate_unfair_thresholding": "MitigateUnFairThresholding",
    "diagnose_mitigate_unfair_binning": "MitigateUnFairBinning",
    "diagnose_weakness_region": "WeaknessRegion",
}
GROUPS = {"Sex": {"feature": "sex", "protected": "F", "reference": "M"}}


@pytest.fixture(scope="module")
def reg():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(300, 3)), columns=["x1", "x2", "x3"])
    frame["y"] = frame.x1 + 0.5 * frame.x2 ** 2 + rng.normal(0, 0.3, 300)
    ds = LocalDataSet(name="diag-reg")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    ds.set_protected_data(pd.DataFrame({"sex": rng.choice(["F", "M"], size=300)}))
    X, y, _ = ds.get_X_y_data("train")
    return ds, VtSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())


@pytest.fixture
def recorded(stand_in):
    """Every test class replaced by a recorder of how it was built and run."""
    seen = []

    def recorder(name):
        class Recorder:
            def __init__(self, **kwargs):
                seen.append((name, kwargs))

            def run(self, **params):
                seen.append(params)
                return dict(params)

        return Recorder

    for name in METHODS.values():
        stand_in(getattr(base, name), recorder(name))
    return seen


@pytest.mark.parametrize("method", list(METHODS))
def test_parameters_and_defaults_match_the_test_run(method):
    facade = inspect.signature(getattr(Diagnoser, method)).parameters
    own = inspect.signature(getattr(base, METHODS[method]).run).parameters
    assert list(facade) != [] and set(facade) == set(own)
    for name, parameter in facade.items():
        expected = own[name].default
        if method == "diagnose_mitigate_unfair_thresholding" and name == "proba_cutoff":
            assert parameter.default is None and expected == 20
        else:
            assert parameter.default == expected, name


@pytest.mark.parametrize("method, args, kwargs, expected", [
    ("diagnose_accuracy_table", (), {}, {"train_dataset": "train", "test_dataset": "test", "metric": None}),
    ("diagnose_robustness", ("test", 0.2), {}, {"dataset": "test", "threshold": 0.2, "noise_levels": 0.1}),
    ("diagnose_slicing_accuracy", (None, "train", "MAE"), {}, {"dataset": "train", "metric": "MAE", "bins": 10}),
    ("diagnose_mitigate_unfair_thresholding", (), {"group_config": 1}, {"proba_cutoff": 20}),
    ("diagnose_mitigate_unfair_thresholding", (), {"group_config": 1, "proba_cutoff": (0.3, 0.1)},
     {"proba_cutoff": (0.3, 0.1)}),
    ("diagnose_residual_interpret", (), {}, {"dataset": "test", "n_estimators": 100, "max_depth": 2}),
    ("diagnose_residual_interpret", (), {"learning_rate": 0.05}, {"learning_rate": 0.05, "max_depth": 2}),
    ("diagnose_weakness_region", (), {"bins": 4}, {"bins": 4, "geometry_method": "arf", "mi_max_depth": 0}),
])
def test_each_call_builds_its_test_by_keyword_and_runs_it(reg, recorded, method, args, kwargs, expected):
    ds, model = reg
    result = getattr(Diagnoser(ds, model), method)(*args, **kwargs)
    (name, built), params = recorded
    assert name == METHODS[method] and built == {"dataset": ds, "model": model}
    assert expected.items() <= params.items() and result == params
    if method == "diagnose_residual_interpret" and not kwargs:
        assert set(params) == {"dataset", "n_estimators", "max_depth"}


def test_memo_is_per_instance_and_keyed_by_the_arguments_as_passed(reg, monkeypatch):
    ds, model = reg
    d = Diagnoser(ds, model)
    first = d.diagnose_accuracy_table()
    calls = []
    monkeypatch.setattr(type(model), "predict", lambda self, X: calls.append(1))
    assert d.diagnose_accuracy_table() is first and calls == []
    monkeypatch.undo()
    assert d.diagnose_accuracy_table(train_dataset="train") is not first
    assert Diagnoser(ds, model).diagnose_accuracy_table() is not first


def test_lists_and_mappings_are_taken_and_what_cannot_key_the_memo_is_refused_before_any_work(reg, recorded):
    ds, model = reg
    d = Diagnoser(ds, model)
    with pytest.raises(TypeError, match="the argument features is a ndarray, which cannot key its result"):
        d.diagnose_slicing_accuracy(features=np.array(["x1"]))
    with pytest.raises(TypeError):
        d.diagnose_fairness()
    assert recorded == []
    listed = d.diagnose_slicing_accuracy(features=["x1"])
    assert recorded[1]["features"] == ("x1",) and d.diagnose_slicing_accuracy(features=("x1",)) is listed
    plain = d.diagnose_fairness(group_config=GROUPS)
    assert recorded[3]["group_config"] == GROUPS and d.diagnose_fairness(group_config=hash_list_dict(GROUPS)) is plain


def test_real_tests_through_the_facade(reg):
    ds, model = reg
    d = Diagnoser(ds, model)
    res = d.diagnose_slicing_accuracy(features=("x1", "x2"), bins=3)
    assert res.key == "diagnose_slicing_accuracy" and len(res.value) == 9
    assert d.diagnose_fairness(group_config=hash_list_dict(GROUPS)).key == "diagnose_fairness"
    # A failing test leaves no memo entry: the repeat fails the same way.
    for _ in range(2):
        with pytest.raises(ValueError, match="This test is only used for binary classification tasks."):
            d.diagnose_mitigate_unfair_thresholding(group_config=hash_list_dict(GROUPS))
    with pytest.raises(ValueError, match="geometry_method must be 'arf' or 'carf', got 'x'"):
        d.diagnose_weakness_region(geometry_method="x")


# (method, arguments, the least a read makes on the housing regression's 1000 test rows, the
# path to one of its lists): the robustness predictions (1000 rows x 3 repeats), the reliability
# inputs (500 evaluated rows x 8 features), the resilience positions (10 fractions listing all
# 1000 rows), as Python objects.
_ROW_LISTS = [
    ("diagnose_robustness", {"n_repeats": 3}, 3000 * 24, (0.1, "score", "Pred 2")),
    ("diagnose_reliability", {}, 500 * 8 * 24, ("interval", "X")),
    ("diagnose_resilience", {}, 10 * 1000 * 8, (1.0, "data_info", "sample_idx1")),
]


@pytest.mark.parametrize("method, kwargs, least, path", _ROW_LISTS, ids=[case[0] for case in _ROW_LISTS])
def test_a_kept_result_makes_its_row_lists_when_its_value_is_first_read(housing, regressor, method, kwargs, least,
                                                                        path):
    d = Diagnoser(housing, regressor)
    result = getattr(d, method)(**kwargs)
    tracemalloc.start()
    try:
        value = result.value
        made = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert made >= least
    # Made once: the memo's result keeps the lists made, and every later read hands out a copy of them.
    kept = result._value
    assert getattr(d, method)(**kwargs) is result and result.value == value and result._value is kept
    for key in path:
        value = value[key]
    assert type(value) is list and len(value) in (500, 1000)
