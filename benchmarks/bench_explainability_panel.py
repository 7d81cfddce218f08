"""The explainability panel's post-hoc updates against the explainers they call.

On a temporary tracking store holding one split, registered classification data set of N rows
(default 5,000) and 10 features, with one XGBoost model registered through the panels' zoo:

1. the Global tab's post-hoc update (`_update_global`: permutation importance with clickable
   bars, then the partial dependence of the top feature) on a fresh suite, beside a script that
   calls scikit-learn's `permutation_importance` and `partial_dependence` with the same
   settings on the same rows;
2. the Local tab's post-hoc update (`_update_local`: LIME, then kernel SHAP on 100 baseline
   rows) on a fresh suite, beside a script that runs `lime.lime_tabular.LimeTabularExplainer`
   and `shap.KernelExplainer` with the same settings on the same rows.

The panel's option trees are built and edited but not rendered (the script draws nothing), so
the ratios show what the panel adds: chart building, copies and edits. Each panel run starts on a
new suite (built untimed, as the panel builds it when a model is chosen), so nothing comes from
the result cache. Target at most 1.1x.

Run: python benchmarks/bench_explainability_panel.py [N]
"""

import logging
import os
import sys
import time

import numpy as np
import pandas as pd
from _panel_store import register_panel_set
from _report import scratch_folder, report

N_FEATURES = 10


def _best_pair(ours, theirs, setup, reps=7):
    """The fastest of `reps` runs of each of `ours` and `theirs`, run by turns so that a busy
    moment of the machine falls on both; `setup` runs untimed before each run of `ours`."""
    times = ([], [])
    for _ in range(reps):
        setup()
        for fn, out in ((ours, times[0]), (theirs, times[1])):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return min(times[0]), min(times[1])


def _frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, N_FEATURES))
    signal = x[:, 0] + 2 * x[:, 1] - x[:, 2] + 0.5 * x[:, 3] * x[:, 4] + rng.normal(scale=1.0, size=rows)
    frame = pd.DataFrame(x, columns=[f"x{i:02d}" for i in range(N_FEATURES)])
    frame["y"] = (signal > 0).astype(int)
    return frame


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    logging.getLogger("shap").setLevel(logging.WARNING)
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-explain-panel-")
    import lime.lime_tabular
    import shap
    from lumeplot.render.local_server.utils import add_share_data
    from sklearn.inspection import partial_dependence, permutation_importance

    import vantor.dashboard.panels.explainability_panel as panel_module
    from vantor.dashboard.utils.explainability import Explainability
    from vantor.models import VtXGBClassifier
    from vantor.testsuite.local_testsuite import LocalTestSuite as TestSuite

    add_share_data("screen_size", {"height": 800, "width": 1000})
    panel_module.lumeplot_plot = lambda options, **kwargs: None
    panel_module.Figure.show = lambda self, *args, **kwargs: None

    # One thread: the timings then depend less on what else runs on the machine.
    _, hub = register_panel_set(_frame(rows), "bench", "bench-explain-panel",
                                {"xgb": VtXGBClassifier(max_depth=2, n_jobs=1)})

    panel = panel_module.ExplainabilityPanel(experiment=hub)
    panel.show_panel()
    for tab in ("global", "local"):
        panel.param_dict[tab]["method"]["output"] = panel_module.POST_HOC
    model = panel.model
    x_test, y_test, _ = panel.ds.get_X_y_data("test")
    x_baseline, _, _ = panel.ds.get_X_y_data("train")
    names = list(panel.ds.feature_names)
    print(f"explainability panel, post-hoc, {rows} rows x {N_FEATURES} features "
          f"({x_test.shape[0]} test rows), XGBoost")
    print(f"{'':40}{'panel s':>9}{'script s':>10}{'ratio':>7}{'extra ms':>10}")

    def fresh_driver():
        # A new suite, so that no result comes from the cache of an earlier run. The panel builds
        # it when the model is chosen, not in a tab's update: it stays out of the timing.
        panel.explainability_obj = Explainability(TestSuite(panel.ds, model=model), model_name="VtXGBClassifier")

    def panel_global():
        panel._update_global()

    def script_global():
        answer = permutation_importance(estimator=model, X=x_test, y=np.ravel(y_test), n_repeats=10,
                                        random_state=0)
        top = int(np.argmax(np.clip(answer.importances_mean, 0, np.inf)))
        partial_dependence(model, features=[top], X=x_test, percentiles=(0, 1), grid_resolution=20,
                           response_method="auto", kind="average")

    def panel_local():
        panel._update_local()

    def script_local():
        explainer = lime.lime_tabular.LimeTabularExplainer(
            x_test, mode="classification", feature_names=np.array(names), discretize_continuous=False,
            categorical_features=[], random_state=0, verbose=False)
        explainer.explain_instance(x_test[0], model.predict_proba)
        np.random.seed(0)
        background = shap.maskers.Independent(x_baseline, max_samples=100).data
        shap.KernelExplainer(model=model.predict_proba, data=background, feature_names=names).shap_values(
            x_test[0], silent=True)

    totals = [0.0, 0.0]
    for label, ours_fn, theirs_fn in (("Global: PFI + PDP", panel_global, script_global),
                                      ("Local: LIME + SHAP (100 baseline)", panel_local, script_local)):
        ours, theirs = _best_pair(ours_fn, theirs_fn, setup=fresh_driver)
        totals[0] += ours
        totals[1] += theirs
        print(f"{label:40}{ours:9.3f}{theirs:10.3f}{ours / theirs:7.2f}{(ours - theirs) * 1000:10.1f}")
        report(f"explainability panel {label} / script", ours / theirs, 1.1,
               detail=f"panel {ours:.3f} s, script {theirs:.3f} s")
    ours, theirs = totals
    print(f"{'both tabs':40}{ours:9.3f}{theirs:10.3f}{ours / theirs:7.2f}{(ours - theirs) * 1000:10.1f}")
    latest = panel.switch_dict["local"]["latest_result"].options
    assert latest["result1"]["title"]["text"] == "LIME" and latest["result2"]["title"]["text"] == "SHAP"
    assert panel.switch_dict["global"]["latest_result"].options["result2"] is not None


if __name__ == "__main__":
    main()
