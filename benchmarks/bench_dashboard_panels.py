"""Each panel of the example dashboard built as a new page builds it, against the targets.

On a temporary tracking store: the example notebook's set-up (a split copy of "Demo-SimuCredit",
5,000 rows, with protected columns and one registered decision tree), then each panel of the
notebook built and shown (`exp.data_summary()`, `exp.model_train()`, `exp.model_test()`,
`exp.test_fairness()`, `exp.test_explainability()`), with no screen size reported: a new page's
kernel has none when its panels are built. Target: at most 2 s each. Then the registry hub
(`registry_hub()`) with N dashboard experiments in the store (default 100). Target: at most 3 s.
Each time is reported as its share of its budget (target at most 1).

Charts are rendered to their page text, not displayed. Each figure is the fastest of 3 builds.

Run: python benchmarks/bench_dashboard_panels.py [N]
"""

import contextlib
import io
import logging
import os
import sys
import time

import numpy as np
from _panel_store import best_time
from _report import scratch_folder, report

PANEL_TARGET_S = 2.0
HUB_TARGET_S = 3.0


def _notebook_setup():
    """The hub cell of examples/dashboard.ipynb."""
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    exp = Experiment("Credit-Dashboard")
    ds = LocalDataSet()
    ds.load_registered_data("Demo-SimuCredit")
    ds.set_protected_data(ds.raw_data[["Gender", "Race"]])
    ds.set_random_split(test_ratio=0.2, random_state=0)
    ds.register(name="Demo-SimuCredit-Split")
    exp.data_load("Demo-SimuCredit-Split")
    zoo = LocalModelZoo(exp.ds, experiment_name=f"{exp.ds.name}:{exp.name}")
    X, y, _ = exp.ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=4).fit(X, np.ravel(y)), name="Tree")
    exp.register_model("Tree", modelzoo=zoo)
    return exp


def main():
    n_hubs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-dashboard-")
    from lumeplot.render.local_server.local_storage import LocalStorage

    from vantor.dashboard.api import registry_hub
    from vantor.dashboard.experiment import Experiment

    quiet = contextlib.redirect_stdout(io.StringIO())  # displays print their repr without a notebook
    t0 = time.perf_counter()
    with quiet:
        exp = _notebook_setup()
    print(f"store: demo sets and the notebook's set-up, built in {time.perf_counter() - t0:.1f}s")

    for launcher in ("data_summary", "model_train", "model_test", "test_fairness", "test_explainability"):
        def build():
            LocalStorage.resources.pop("screen_size", None)
            with contextlib.redirect_stdout(io.StringIO()):
                getattr(exp, launcher)()

        seconds = best_time(build)
        report(f"exp.{launcher}() built / its {PANEL_TARGET_S:g} s budget", seconds / PANEL_TARGET_S, 1.0,
               detail=f"{seconds:.2f} s")

    t0 = time.perf_counter()
    for i in range(n_hubs - len(Experiment("Credit-Dashboard").list_experiments())):
        hub = Experiment(f"hub{i:03d}")
        hub.data_load("Demo-SimuCredit")
    listed = len(Experiment("Credit-Dashboard").list_experiments())
    print(f"store: {listed} dashboard experiments, built in {time.perf_counter() - t0:.1f}s")

    def hub():
        with contextlib.redirect_stdout(io.StringIO()):
            registry_hub()

    seconds = best_time(hub)
    report(f"registry_hub() with {listed} experiments / its {HUB_TARGET_S:g} s budget", seconds / HUB_TARGET_S, 1.0,
           detail=f"{seconds:.2f} s")


if __name__ == "__main__":
    main()
