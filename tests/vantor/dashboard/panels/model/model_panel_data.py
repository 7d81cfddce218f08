"""The model panels' data: a small frame where x2 drives the target most, registered as a split
data set in the temporary tracking store, and the names of the registered classifiers."""

import contextlib
import time

import numpy as np
import pandas as pd

CLASSIFIERS = ("xgb", "a-b", "dt3", "dt4")


def frame(task, rows=400, seed=0):
    """x1 ... x4 numerical; x2 drives the target most, with noise enough that a classifier's
    prediction sets at 90 % coverage often hold both classes."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 4))
    signal = x[:, 0] + 2 * x[:, 1] + rng.normal(scale=2.0, size=rows)
    y = (signal > 0).astype(int) if task == "classification" else signal
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "x4": x[:, 3], "y": y})


def _register_data(name, task):
    from panel_store import register_data

    return register_data(frame(task, seed=1 if task == "regression" else 0), name,
                         task_type="Classification" if task == "classification" else None, split_seed=0)


@contextlib.contextmanager
def model_store(folder):
    """The tracking store in `folder`: "R" (processed) registered before "C" (raw), so "C" comes
    first, both in experiment "mt" with their models registered through its zoos."""
    from panel_store import registered_store, register_models
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtDecisionTreeClassifier, VtDecisionTreeRegressor, VtXGBClassifier

    with registered_store(folder) as home:
        regression = _register_data("R", "regression")
        time.sleep(1.1)  # listed times have whole seconds
        classification = _register_data("C", "classification")
        hub = Experiment("mt")
        hub.data_load("C")
        hub.link_dataset("R", md=True)
        register_models(classification, "mt", [
            ("xgb", VtXGBClassifier(max_depth=2, n_estimators=20)),
            ("a-b", VtDecisionTreeClassifier(max_depth=3)),
            ("dt3", VtDecisionTreeClassifier(max_depth=2)),
            ("dt4", VtDecisionTreeClassifier(max_depth=4)),
        ])
        register_models(regression, "mt", [("dtr", VtDecisionTreeRegressor(max_depth=3)),
                                            ("dtr2", VtDecisionTreeRegressor(max_depth=5))])
        yield home
