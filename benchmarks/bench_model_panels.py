"""Each model-panel action beside the script calls it wraps, on the same data.

- Train: a click of the training panel's "Train" with XGBoost (100 trees), each click a new
  name, against `add_model` + `train` of a zoo with the same settings and threads, the two timed
  in turn (the median of seven each; target ratio <= 1.1).
- Tune: a tuning run of 25 decision-tree candidates against `ModelTuneGridSearch.run` with
  the same grid and fold, on 20,000 rows (10,000 in the default run), the two timed in turn (the
  median of three each; <= 1.1).
- Leaderboard: the leaderboard panel's table of 20 registered models against listing, loading
  and one `compare_accuracy_table` (<= 2: the panel loads every model twice, for scores and for
  parameters); the loads and store queries of both are printed.

Run: python benchmarks/bench_model_panels.py
Sizes: BENCH_MODEL_PANELS_SCALE=0.1 shrinks every data set tenfold (and the registered models to 5).
"""

import os

import numpy as np
import pandas as pd
from _panel_store import best_time
from _report import paired_median_times, scratch_folder, report, sized

SCALE = float(os.environ.get("BENCH_MODEL_PANELS_SCALE", "1"))
os.environ.setdefault("MLFLOW_HOME", scratch_folder("vantor-bench-panels-"))

from lumeplot.render.local_server.utils import add_share_data  # noqa: E402

from vantor import ModelZoo, TestSuite  # noqa: E402
from vantor.dashboard.experiment import Experiment  # noqa: E402
from vantor.dashboard.panels import model_tune_panel  # noqa: E402
from vantor.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel  # noqa: E402
from vantor.dashboard.panels.model_tune_panel import ModelTunePanel  # noqa: E402
from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel  # noqa: E402
from vantor.data.local_dataset import LocalDataSet  # noqa: E402
from vantor.models import VtDecisionTreeRegressor, VtXGBRegressor  # noqa: E402
from vantor.models.tune import ModelTuneGridSearch  # noqa: E402

add_share_data("screen_size", {"height": 800, "width": 1000})


def _register(name, rows, features, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features))
    frame = pd.DataFrame(x, columns=[f"x{i}" for i in range(features)])
    frame["y"] = x[:, 0] - 0.5 * x[:, 1] + 0.1 * rng.normal(size=rows)
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    ds.register(name=name)


def _report(label, ours, peer, target):
    print(f"{label}: panel {ours:.3f} s, script {peer:.3f} s, ratio {ours / peer:.2f} (target <= {target})")
    report(f"{label} / script", ours / peer, target, detail=f"panel {ours:.3f} s, script {peer:.3f} s")


def bench_train():
    _register("bench-train", int(50000 * SCALE), 20)
    exp = Experiment("bench-train")
    exp.data_load("bench-train")
    panel = ModelZooPanel(experiment=exp)
    panel.show_panel()
    clicks = iter(range(100))

    def click():
        # A new name each time: a name trained before asks first whether to replace it.
        panel.name_wid.v_model = "xgb" + str(next(clicks))
        panel.train_model(None, "click", {})

    click()  # the first click of each side sets up what the others reuse; it is not timed
    threads = panel.model_zoo.get_model("xgb0").get_params()["n_jobs"]  # the script fits as the panel did
    zoo = ModelZoo(panel.ds, experiment_name="bench-train-script")
    counter = iter(range(100))

    def script():
        name = "xgb" + str(next(counter))
        zoo.add_model(VtXGBRegressor(max_depth=2, n_estimators=100, eta=0.3, reg_alpha=0.0, reg_lambda=1.0,
                                     random_state=0, monotone_constraints=(0,) * 20, n_jobs=threads), name=name)
        zoo.train(name)

    script()
    # Clicks and script fits in turn: a change of the machine's load falls on both sides.
    ours, peer = paired_median_times(click, script, repeats=7)
    _report("Train click, XGBoost 100 trees", ours, peer, 1.1)


def bench_tune():
    _register("bench-tune", int(sized(10000, 20000) * SCALE), 10)
    exp = Experiment("bench-tune")
    exp.data_load("bench-tune")
    panel = ModelTunePanel(experiment=exp)
    panel.show_panel()
    panel.change_model_type(None, "change", "DecisionTree")
    folds = []

    class Recording(ModelTuneGridSearch):
        def run(self, **kwargs):
            folds.append(kwargs["cv"])
            return super().run(**kwargs)

    model_tune_panel.ModelTuneGridSearch = Recording
    model_tune_panel.lumeplot.lumeplot_plot = lambda options: None  # no browser page
    panel.add_but.fire_event("click", {})
    row = panel.tune_area.children[-1]
    cells = [column.children[0] for column in row.children]
    cells[2].v_model, cells[3].v_model, cells[4].v_model = "1", "25", "25"
    grid = {"max_depth": list(range(1, 26))}
    # Timed in turn (the median of three each), so that a change of the machine's load falls on
    # both: a run is about two seconds of the same 25 fits on either side.
    panel.tune_model(None, "click", {})
    ours, peer = paired_median_times(
        lambda: panel.tune_model(None, "click", {}),
        lambda: ModelTuneGridSearch(panel.ds, VtDecisionTreeRegressor()).run(param_grid=grid, cv=folds[-1],
                                                                            metric=["MSE"]), 3)
    _report("Tune run, 25 decision trees", ours, peer, 1.1)


class _Counting:
    """Counts the model loads and store queries of a zoo."""

    def __init__(self, zoo):
        self.loads = self.queries = 0
        load, listing = zoo.load_registered_model, zoo.list_registered_models

        def counted_load(*args, **kwargs):
            self.loads += 1
            return load(*args, **kwargs)

        def counted_listing(*args, **kwargs):
            self.queries += 1
            return listing(*args, **kwargs)

        zoo.load_registered_model, zoo.list_registered_models = counted_load, counted_listing


def bench_leaderboard():
    models = 20 if SCALE >= 1 else 5
    _register("bench-board", int(50000 * SCALE), 10)
    exp = Experiment("bench-board")
    exp.data_load("bench-board")
    panel = ModelLeaderboardPanel(experiment=exp)
    for depth in range(models):
        name = f"dt{depth}"
        panel.model_zoo.add_model(VtDecisionTreeRegressor(max_depth=1 + depth % 8), name=name)
        panel.model_zoo.train(name)
        exp.register_model(name=name, modelzoo=panel.model_zoo)
    counts = _Counting(panel.model_zoo)
    panel.show_panel()
    ours = best_time(lambda: (panel.switch_dict["leaderboard"].update(output_area=[]), panel._leaderboard_panel()),
                  reps=1)
    counts.loads = counts.queries = 0
    panel.switch_dict["leaderboard"]["output_area"] = []
    panel._leaderboard_panel()
    panel_counts = (counts.loads, counts.queries)
    zoo = ModelZoo(panel.ds, experiment_name="bench-board:bench-board")
    script_counts = _Counting(zoo)

    def script():
        names = zoo.list_registered_models()["Name"].tolist()
        loaded = [zoo.load_registered_model(name) for name in names if name.startswith("dt")]
        TestSuite(panel.ds, models=loaded).compare_accuracy_table(train_dataset="train", test_dataset="test")

    peer = best_time(script, reps=1)
    script_counts.loads = script_counts.queries = 0
    script()
    _report(f"Leaderboard of {models} registered models", ours, peer, 2)
    print(f"  panel: {panel_counts[0]} loads, {panel_counts[1]} listings; "
          f"script: {script_counts.loads} loads, {script_counts.queries} listings")


if __name__ == "__main__":
    bench_train()
    bench_tune()
    bench_leaderboard()
