"""The model test and comparison panels against the suite operations they call.

On a temporary tracking store holding one split, registered classification data set of N rows
(default 20,000) and 20 features, with three XGBoost models registered through the panels' zoo:

1. `ModelTestPanel._update_reliability` on a fresh suite beside a script that calls
   `diagnose_reliability` and `data_drift_test` on the same groups, also on a fresh suite, the two
   called in turn seven times (the medians);
2. `ModelComparePanel.show_panel()` over the three models on a fresh suite beside the four
   `compare_*` calls with the same arguments on a fresh suite;
3. 200 drill-down clicks (500 with VANTOR_BENCH_FULL=1) POSTed to the chart server's click route
   over loopback with the token, p50/p99 beside the same number of round trips to a bare callback
   on that route;
4. a Register click of the model test panel (its four tabs' results), from the click to its note:
   the first click, which files them, beside `register_testsuite` of the same four results (for
   scale); and a click with nothing new, which checks each against the store and files nothing;
5. a page of a comparison and a test panel shown again after another kernel replaced a model both
   show: the time from the page's word to the test panel's "Out of date" mark (the comparison
   panel's word comes first, and its recompute takes seconds), beside the whole catch-up. Target:
   the mark within 0.5 s.

The panels' option trees are built and edited but not rendered (the script draws nothing),
so the ratios show what the panels add: copies and chart edits. Target at most 1.2x.

Run: python benchmarks/bench_test_panel.py [N]
"""

import logging
import os
import sys
import time

import numpy as np
import pandas as pd
import requests
from _report import scratch_folder, paired_median_times, report, sized
from _panel_store import best_time, register_panel_set


def _frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 20))
    signal = x[:, 0] + 2 * x[:, 1] - x[:, 2] + rng.normal(scale=2.0, size=rows)
    frame = pd.DataFrame(x, columns=[f"x{i:02d}" for i in range(20)])
    frame["y"] = (signal > 0).astype(int)
    return frame


def _latencies(url, body, headers, calls):
    session = requests.Session()
    for _ in range(20):
        session.post(url, json=body, headers=headers).raise_for_status()
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        session.post(url, json=body, headers=headers).raise_for_status()
        times.append(time.perf_counter() - start)
    return np.array(times) * 1000


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-test-panel-")
    import lumeplot.plot.container.figure as figure_module
    from lumeplot.render.local_server.utils import TOKEN_HEADER, add_share_data, get_server_token
    from lumeplot.render.renderer import connect_server

    import vantor.dashboard.panels.compare_panel as compare_module
    import vantor.dashboard.panels.test_panel as test_module
    from vantor.models import VtXGBClassifier
    from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite

    add_share_data("screen_size", {"height": 800, "width": 1000})
    for module in (test_module, compare_module, figure_module):
        module.lumeplot_plot = lambda options, **kwargs: None

    ds, hub = register_panel_set(_frame(rows), "bench", "bench-test-panel",
                                 {f"xgb{depth}": VtXGBClassifier(max_depth=depth) for depth in (2, 3, 4)})
    print(f"model test and comparison panels, {rows} rows x 20 features, XGBoost")
    print(f"{'':44}{'panel s':>9}{'script s':>10}{'ratio':>7}")

    panel = test_module.ModelTestPanel(experiment=hub)
    panel.show_panel()
    model = panel.target_model

    def panel_reliability():
        panel.ts = TestSuite(panel.ds, model=model)
        panel._update_reliability()

    def script_reliability():
        suite = TestSuite(panel.ds, model=model)
        result = suite.diagnose_reliability(train_dataset="test", test_dataset="test", width_threshold=0.1,
                                            alpha=0.1)
        groups = dict(result.value["data_info"], name1="Worst", name2="Base")
        suite.get_dataset().data_drift_test(distance_metric="PSI", **groups)

    # Called in turn, so that a busy moment of the machine falls on both sides (a tenth of a
    # second each: the medians of seven pairs).
    ours, theirs = paired_median_times(panel_reliability, script_reliability, repeats=7)
    print(f"{'_update_reliability vs reliability + drift':44}{ours:9.3f}{theirs:10.3f}{ours / theirs:7.2f}")
    report("model test panel reliability / reliability + drift", ours / theirs, 1.2)

    compare = compare_module.ModelComparePanel(experiment=hub)
    models = compare.models

    def panel_compare():
        compare.ts = TestSuite(compare.ds, models=models)
        compare.show_panel()

    def script_compare():
        suite = TestSuite(compare.ds, models=models)
        suite.compare_accuracy_table(test_dataset="test")
        suite.compare_reliability(train_dataset="test", test_dataset="test", alpha=0.1)
        suite.compare_robustness(dataset="test", perturb_features=None, perturb_method="quantile", metric="AUC",
                                 random_state=0, noise_levels=[0.1, 0.2, 0.3, 0.4])
        suite.compare_resilience(dataset="test", method="worst-sample", metric="AUC")

    # Each side is over a second and a half of the same four comparisons: the best of two.
    ours, theirs = best_time(panel_compare, reps=sized(2, 3)), best_time(script_compare, reps=sized(2, 3))
    print(f"{'ModelComparePanel.show_panel vs compare_*':44}{ours:9.3f}{theirs:10.3f}{ours / theirs:7.2f}")
    report("ModelComparePanel.show_panel / compare_*", ours / theirs, 1.2)

    calls = sized(200, 500)
    url = f"http://127.0.0.1:{connect_server().port}/function/js_call_python_function"
    headers = {TOKEN_HEADER: get_server_token()}
    panel._update_reliability()
    feature = ds.feature_names[1]
    click = _latencies(url, {"event_id": panel.reliability_event_id, "js_func_input": {"selected": feature}},
                       headers, calls)
    add_share_data("bench-bare-click", {"func": lambda payload, record: f"<p>{payload['selected']}</p>",
                                        "link_id": "out"})
    bare = _latencies(url, {"event_id": "bench-bare-click", "js_func_input": {"selected": feature}}, headers, calls)
    print(f"{calls} click round trips over loopback (ms){'p50':>8}{'p99':>8}")
    for name, values in (("density drill-down", click), ("bare callback", bare)):
        print(f"{name:40}{np.percentile(values, 50):8.3f}{np.percentile(values, 99):8.3f}")
    print(f"p50 difference (one density page): {np.percentile(click, 50) - np.percentile(bare, 50):.3f} ms")

    _register_click(panel)
    _out_of_date_mark(ds, hub)


def _out_of_date_mark(ds, hub):
    """The page shown again after a replacement elsewhere: when the test panel says its numbers
    are out of date, counted from the page's word to the comparison panel, its first panel."""
    from vantor.dashboard.panels.compare_panel import ModelComparePanel
    from vantor.dashboard.panels.test_panel import ModelTestPanel
    from vantor.models import VtXGBClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    compare, test = ModelComparePanel(experiment=hub), ModelTestPanel(experiment=hub)
    compare.show_panel()
    test.show_panel()
    chosen = test.target_model_select.v_model
    marked = []
    mark = test._mark_stale

    def timed(stale, related):
        mark(stale, related)
        marked.append(time.perf_counter())

    test._mark_stale = timed
    zoo = LocalModelZoo(ds, experiment_name=f"{ds.name}:{hub.name}")
    x, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtXGBClassifier(max_depth=5).fit(x, y), name=chosen)
    zoo.register(chosen)  # straight in the store, as another kernel would
    start = time.perf_counter()
    compare.refresh_from_store()
    test.refresh_from_store()
    whole = time.perf_counter() - start
    assert marked, "the test panel was never marked out of date"
    took = marked[0] - start
    print(f"page shown again after a replacement: the test panel's mark {took:.3f} s, the whole catch-up {whole:.3f} s")
    report("test panel out-of-date mark after the page's word (s)", took, 0.5,
           detail=f"mark {took:.3f} s, catch-up {whole:.3f} s")


def _register_click(panel):
    """A Register click's time to its note: the first click on the experiment (nothing of the
    panel registered yet), then clicks with nothing new; the same results registered by a script
    into an experiment of their own."""
    from vantor.dashboard.experiment import Experiment

    panel.show_panel()
    for position in range(len(panel.switch_dict)):
        panel.switch_tab_general(position)
    snackbar = panel._register_snackbar()
    results = [(record["display_name"], record["latest_result"]) for record in panel.switch_dict.values()]

    def click():
        snackbar.v_model = False
        start = time.perf_counter()
        panel.register_test_general()
        took = time.perf_counter() - start
        assert snackbar.v_model, "the click showed no note"
        return took, snackbar.children[0]

    ours, note = click()
    assert note.startswith("TestSuite Registered: "), note
    again = []
    for _ in range(3):
        took, note = click()
        assert note.startswith("Nothing new to register"), note
        again.append(took)
    script_hub = Experiment("bench-register-script")
    script_hub.data_load(panel.ds.name)
    start = time.perf_counter()
    for name, result in results:
        script_hub.register_testsuite(name=name + "-Result", test_result=result)
    theirs, nothing = time.perf_counter() - start, min(again)
    print(f"register click, {len(results)} results: to its note {ours:.3f} s, register_testsuite x{len(results)} "
          f"{theirs:.3f} s, ratio {ours / theirs:.2f}; a click with nothing new {nothing:.3f} s")
    # For scale: the click also catches up with the store and checks each result against it.
    report("model test register click to its note / register_testsuite of its results", ours / theirs, None,
           detail=f"click {ours:.3f} s, script {theirs:.3f} s, nothing new {nothing:.3f} s")


if __name__ == "__main__":
    main()
