"""Fairness-panel tests: one temporary tracking store holding a classification set with
protected columns (text "sex", integer "grade", truth-value "flag", single-valued "one" and an
"age" whose minimum and maximum lie in the test split), a regression set with protected data and
a set without any, each bound to its own experiment with registered models."""

import numpy as np
import pandas as pd
import pytest
from panel_recording import record_drawn
from panel_store import registered_store, register_data, register_models



def _frame(rows, seed, task):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    frame = pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2],
                          "c": rng.choice([1.0, 2.0, 3.0], size=rows)})
    signal = x[:, 0] - x[:, 1] + (frame["c"] == 1.0)
    frame["y"] = (signal + rng.normal(scale=0.5, size=rows) > 0).astype(int) if task == "clf" else signal
    return frame


def _protected(seed, rows):
    def make(ds):
        rng = np.random.default_rng(seed + 10)
        age = rng.integers(20, 79, size=rows)
        test = np.asarray(ds.test_idx)
        age[test[0]], age[test[1]] = 18, 80  # the column's minimum and maximum, both in the test split
        return pd.DataFrame({
            "sex": rng.choice(["F", "M"], size=rows), "age": age, "grade": rng.choice([1, 2, 3], size=rows),
            "flag": rng.choice([True, False], size=rows), "one": ["z"] * rows})

    return make


def _register(name, task, protected, seed=0, rows=300):
    return register_data(_frame(rows, seed, task), name, categorical=["c"],
                         task_type="Classification" if task == "clf" else None, split_seed=seed,
                         protected=_protected(seed, rows) if protected else None)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """The temporary store and its three experiments: "fair-exp" ("fair": models "xgb" and
    "tree"), "reg-exp" ("reg": "rtree") and "plain-exp" ("plain", no protected data: "ptree")."""
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtDecisionTreeClassifier, VtDecisionTreeRegressor, VtXGBClassifier

    with registered_store(tmp_path_factory.mktemp("fairness-panel")) as home:
        for experiment, name, task, protected, models in (
            ("fair-exp", "fair", "clf", True, {"xgb": VtXGBClassifier(n_estimators=20, max_depth=3),
                                               "tree": VtDecisionTreeClassifier(max_depth=3)}),
            ("reg-exp", "reg", "reg", True, {"rtree": VtDecisionTreeRegressor(max_depth=3)}),
            ("plain-exp", "plain", "clf", False, {"ptree": VtDecisionTreeClassifier(max_depth=3)}),
        ):
            ds = _register(name, task, protected)
            Experiment(experiment).data_load(name)
            register_models(ds, experiment, models.items())
        yield home


@pytest.fixture(scope="module")
def hubs(store):
    from vantor.dashboard.experiment import Experiment

    return {name: Experiment(name + "-exp") for name in ("fair", "reg", "plain")}


SUITE_CALLS = ("diagnose_fairness", "compare_fairness", "diagnose_slicing_fairness",
               "diagnose_mitigate_unfair_thresholding", "diagnose_mitigate_unfair_binning")


@pytest.fixture
def suite_calls(monkeypatch):
    """(operation name, keyword arguments) of every fairness call any test suite receives."""
    from vantor.testsuite.local_testsuite import LocalTestSuite

    calls = []

    def spy(name, original):
        def recorded(self, *args, **kwargs):
            calls.append((name, kwargs))
            return original(self, *args, **kwargs)
        return recorded

    for name in SUITE_CALLS:
        monkeypatch.setattr(LocalTestSuite, name, spy(name, LocalTestSuite.__dict__[name]))
    return calls


@pytest.fixture
def drawn(monkeypatch):
    """The option trees the fairness panel hands to `lumeplot_plot`."""
    return record_drawn(monkeypatch, ["vantor.dashboard.panels.fairness_panel"])
