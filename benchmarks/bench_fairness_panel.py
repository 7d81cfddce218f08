"""The fairness panel's tab updates against the calls they wrap.

On a temporary tracking store holding one registered classification data set of N rows
(default 50,000), 10 numerical features and protected columns "sex" and "age", an XGBoost
classifier, and a panel with two group rows ("sex" by value, "age" by range):

1. `_update_diagnose` ("Uniform", 10 bins) beside `diagnose_slicing_fairness` called directly
   with the same arguments plus the pandas concatenation and sort of its segment tables, the two
   timed in turn and read as the medians of seven runs each (target at most 1.1x);
2. `_update_metrics` ("AIR") beside fairlearn's `MetricFrame` (selection rate by group) plus
   `scipy.stats.ks_2samp` on the same model's predictions, for scale: the suite also draws each
   group's distribution chart;
3. `_update_binning` (its default settings) beside `diagnose_mitigate_unfair_binning` called
   directly with the same arguments (target at most 1.0x: the tab adds nothing to the mitigation).

The diagnose row's floor is the direct call plus the chart page of the first segment, which the
tab draws and the direct call does not (timed alone), and it prints the tab's other parts, timed
alone; the binning row's floor is the direct call itself (which the tab runs) plus the cards its charts
go in (timed alone, the charts not drawn). The two sides of both rows are timed in turn.

Each timed run gets a test suite of its own built beforehand, so no side is answered from a
result cache. Charts are rendered to their page text (not displayed).

Run: python benchmarks/bench_fairness_panel.py [N]
"""

import logging
import os
import sys
import time

import numpy as np
import pandas as pd
from _report import paired_median_times, scratch_folder, report

REPS = 3


def _frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, 10)), columns=[f"x{i}" for i in range(10)])
    frame["y"] = (frame.x0 - frame.x1 + 0.5 * frame.x2 + rng.normal(scale=0.5, size=rows) > 0).astype(int)
    return frame


def _render(options):
    from lumeplot.render.utils import lumeplot_plot

    lumeplot_plot(options, return_html=True, silent=True)


def _seconds(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def _best(fn, suites):
    times = []
    for ts in suites:
        t0 = time.perf_counter()
        fn(ts)
        times.append(time.perf_counter() - t0)
    return min(times)


def _best_in_turn(ours, peer, suites):
    """The best times of `ours` and `peer`, called in turn, each on test suites of its own."""
    times = ([], [])
    for fn, bucket, ts in [(fn, bucket, ts) for pair in suites for fn, bucket, ts in zip((ours, peer), times, pair)]:
        t0 = time.perf_counter()
        fn(ts)
        bucket.append(time.perf_counter() - t0)
    return min(times[0]), min(times[1])


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-fairness-panel-")
    from fairlearn.metrics import MetricFrame, selection_rate
    from lumeplot.render.local_server.utils import add_share_data
    from scipy.stats import ks_2samp

    import vantor.dashboard.panels.fairness_panel as fairness_module
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtXGBClassifier
    from vantor.models.local_model_zoo import LocalModelZoo
    from vantor.testsuite.local_testsuite import LocalTestSuite

    add_share_data("screen_size", {"height": 800, "width": 1000})
    fairness_module.lumeplot_plot = _render

    t0 = time.perf_counter()
    rng = np.random.default_rng(1)
    ds = LocalDataSet()
    ds.load_dataframe(_frame(rows))
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split()
    ds.set_protected_data(pd.DataFrame({"sex": rng.choice(["F", "M"], size=rows),
                                        "age": rng.integers(18, 81, size=rows)}))
    ds.register(name="bench-fair")
    hub = Experiment("bench-fair-exp")
    hub.data_load("bench-fair")
    ds = hub.ds
    zoo = LocalModelZoo(ds, experiment_name=ds.name + ":" + hub.name)
    X, y, _ = ds.get_X_y_data("train")
    model = VtXGBClassifier(n_estimators=100, max_depth=4).fit(X, np.ravel(y))
    zoo.add_model(model, name="xgb")
    zoo.register("xgb")
    print(f"store: {rows} rows x 10 features, XGBoost fitted and registered in {time.perf_counter() - t0:.1f}s")

    panel = fairness_module.FairnessPanel(experiment=hub)
    panel.show_panel()
    editor, _ = panel.switch_dict["settings"]["output_area"][0].children[0].children
    feature_select, group_row, add_button = editor.children[1].children[0].children[0], editor.children[2], \
        editor.children[3]
    add_button.fire_event("click", None)  # "sex": its first value against its second
    feature_select.v_model = "age"
    feature_select.fire_event("change", "age")
    group_row.children[0].children[0].v_model = [18.0, 40.0]
    group_row.children[1].children[0].v_model = [40.0, 80.0]
    add_button.fire_event("click", None)
    group_config = panel.get_group_config()
    panel.param_dict["diagnose"]["binning_method"]["output"] = "Uniform"
    panel.param_dict["diagnose"]["bins"]["output"] = 10
    model = panel.models[0]

    def suites():
        return [LocalTestSuite(ds, model=model) for _ in range(REPS)]

    def ours_diagnose(ts):
        panel.ts = ts
        panel._update_diagnose()

    features = tuple((name,) for name in ds.feature_names)

    def direct_diagnose(ts):
        result = ts.diagnose_slicing_fairness(group_config=group_config, dataset="test", features=features,
                                              method="uniform", bins=10, metric="AIR")
        whole = pd.concat([frame.assign(Group=name) for name, frame in result.table.items()], ignore_index=True)
        whole.assign(key=whole["AIR"].abs().fillna(100)).sort_values("key", kind="stable")

    # Timed in turn, seven times each, each run on a suite built for it just before (untimed): a
    # change of the machine's load falls on both sides, and the medians read past a busy moment.
    fresh = {}

    def new_suite():
        fresh["ts"] = LocalTestSuite(ds, model=model)

    ours, peer = paired_median_times(lambda: ours_diagnose(fresh["ts"]), lambda: direct_diagnose(fresh["ts"]),
                                     repeats=7, prepare=new_suite)
    # The tab draws its first segment's chart, which the direct call does not: the floor.
    # The rest is the tab's own work: its group rows read back into a configuration and the copy
    # of the result it keeps for export, beside the chart.
    drawn = panel.switch_dict["diagnose"]["latest_result"].options
    chart = min(_seconds(lambda: _render(drawn)) for _ in range(REPS))
    groups = min(_seconds(lambda: panel._take_groups("diagnose")) for _ in range(REPS))
    result = panel.ts.diagnose_slicing_fairness(group_config=group_config, dataset="test", features=features,
                                                method="uniform", bins=10, metric="AIR")
    kept = min(_seconds(lambda: fairness_module.copy_with(result, options=drawn)) for _ in range(REPS))
    print(f"_update_diagnose: ours {ours:.3f} s, diagnose_slicing_fairness + concat + sort {peer:.3f} s, "
          f"ratio {ours / peer:.2f} (target <= 1.1)")
    report("_update_diagnose / diagnose_slicing_fairness + concat + sort", ours / peer, 1.1,
           detail=f"ours {ours:.3f} s, direct {peer:.3f} s; floor {(peer + chart) / peer:.2f}: the direct call and "
                  f"the first segment's chart page the tab draws, {chart * 1e3:.1f} ms; beyond them the group rows "
                  f"read {groups * 1e3:.1f} ms (each column typed once for each state of the data set), the kept result's copy "
                  f"{kept * 1e3:.1f} ms", floor=(peer + chart) / peer)

    def ours_binning(ts):
        panel.ts = ts
        panel._update_binning()

    binning = {key: spec["output"] for key, spec in panel.param_dict["binning"].items()}

    def direct_binning(ts):
        result = ts.diagnose_mitigate_unfair_binning(
            group_config=group_config, dataset="test", favorable_label=binning["favorable_label"],
            metric=binning["metric"], performance_metric=binning["performance_metric"],
            binning_method=binning["binning_method"].lower(), bins=binning["bins"])
        for tree in result.options.values():
            _render(tree)

    # Five turns: a single busy moment on either side moves this row more than the tab's own work.
    ours, peer = _best_in_turn(ours_binning, direct_binning, list(zip(suites() + suites()[:2], suites() + suites()[:2])))
    # Beyond the direct call and its charts, the tab puts each chart in a card of the widget
    # libraries: those cards, built alone (charts not drawn), are the floor's other part.
    trees = panel.switch_dict["binning"]["latest_result"].options
    fairness_module.lumeplot_plot = lambda options: None
    try:
        cards = min(_seconds(lambda: panel._gallery(panel.binning_output_widgets, trees)) for _ in range(REPS))
    finally:
        fairness_module.lumeplot_plot = _render
    report("_update_binning / diagnose_mitigate_unfair_binning + its charts", ours / peer, 1.0,
           detail=f"ours {ours:.3f} s, direct {peer:.3f} s; floor {(peer + cards) / peer:.3f}: the direct call, which "
                  f"the tab runs itself, and the {len(trees)} cards (ipywidgets' Output, ipyvuetify's Card and Col) "
                  f"its charts go in, {cards * 1e3:.1f} ms; the rest of the tab {(ours - peer - cards) * 1e3:.1f} ms",
           floor=(peer + cards) / peer)

    def ours_metrics(ts):
        panel.ts = ts
        panel._update_metrics()

    protected = ds.get_protected_data("test")
    sex, age = protected[:, 0], protected[:, 1].astype(float)
    sides = {
        "sex": np.where(sex == group_config["sex"]["protected"], "protected", "reference"),
        "age": np.where(age <= 40, "protected", np.where(age <= 80, "reference", "none")),
    }
    X_test, _, _ = ds.get_X_y_data("test")

    def fairlearn_metrics(_):
        decisions = model.predict(X_test)
        proba = model.predict_proba(X_test)[:, 1]
        for side in sides.values():
            MetricFrame(metrics=selection_rate, y_true=np.zeros(len(decisions)), y_pred=decisions,
                        sensitive_features=side).by_group
            ks_2samp(proba[side == "protected"], proba[side == "reference"])

    ours = _best(ours_metrics, suites())
    peer = _best(fairlearn_metrics, [None] * REPS)
    print(f"_update_metrics: ours {ours:.3f} s, fairlearn MetricFrame + ks_2samp {peer:.3f} s, "
          f"ratio {ours / peer:.2f} (for scale)")


if __name__ == "__main__":
    main()
