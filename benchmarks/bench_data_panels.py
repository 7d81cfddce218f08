"""The data panels' steps against the data-set operations they wrap.

On a temporary tracking store holding one registered data set of N rows (default 20,000, and
100,000 in a full run) and 30 features (20 numerical, 10 categorical), with the screen size
stored beforehand:

1. the data summary panel's construction and first view beside `ds.summary()`, the two in turn
   (the median of nine each), on a store as the panel's earlier opening left it; the same panel
   opened after a write to the store, which it then reads anew, is printed beside it;
2. a numerical row click of that panel beside `EDA1D(ds).run` with the same arguments;
3. the multivariate panel's `show_panel` beside `ds.eda_correlation()` plus
   `EDAPCA(ds).run(n_components=5)` and its scatter.

Charts are rendered to their page text (not displayed) on both sides. Ratios printed; target at
most 1.2x each, the summary panel's at most 1.5x. The summary panel's line is followed by what the panel frame alone (data-set
select and variable-type dialog, which every panel's drawer holds) takes of it. Its floor, measured
in the same run: the summary, plus what the libraries themselves take of the panel's construction,
the tracking store's reads it makes (the registered data sets and the experiment's tags, read only
once the store was written to since the last look), the
constructors of the widgets the panel shows and the panel's copy of the data set it must hold
(its columns shared); none grows with the rows, so the ratio nears 1 on more rows (1.4 at
100,000, a full run's size).

4. the memory the 13 panels of an experiment hold, opened and shown one after another and kept
   open, on a registered data set of 200,000 rows x 10 numerical columns: the Python and NumPy
   allocations (`tracemalloc`) still held after the last, over the data's size; target at most
   2x. A panel that changes the data (types, preparation) takes a data set of its own that shares
   the experiment's read-only columns (under copy-on-write too).

Run: python benchmarks/bench_data_panels.py [N]
"""

import logging
import os
import sys
import time

import numpy as np
import pandas as pd
from _report import paired_median_times, scratch_folder, CallClock, report, sized
from _panel_store import best_time


def _frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    columns = {f"n{i:02d}": rng.normal(size=rows) for i in range(20)}
    for i in range(10):
        columns[f"c{i:02d}"] = rng.choice(["a", "b", "c", "d", "e"], size=rows)
    frame = pd.DataFrame(columns)
    frame["n19"] = frame["n00"] + rng.normal(scale=0.5, size=rows)
    return frame


def _render(options):
    from lumeplot.render.utils import lumeplot_plot

    lumeplot_plot(options, return_html=True, silent=True)


PANELS = ("DataSummaryPanel", "DataProcessingPanel", "EDA2DPanel", "Scatter3DPanel", "EDAMultivariatePanel",
          "ModelComparePanel", "ModelZooPanel", "ModelTunePanel", "ModelLeaderboardPanel", "ModelTestPanel",
          "ExplainabilityPanel", "WeaknessSlicingPanel", "FairnessPanel")


def panels_memory(rows=200_000):
    """(MB the open panels hold, MB of the data, MB held after each panel) on a registered data
    set of `rows` x 10 numerical columns."""
    import contextlib
    import gc
    import io
    import tracemalloc

    import vantor.dashboard.panels as panels
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(rows, 10)), columns=[f"x{i}" for i in range(10)])
    frame["x9"] = (frame.x0 + rng.normal(size=rows) > 0).astype(float)
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("x9")
    ds.set_task_type("Classification")
    ds.register(name="bench-memory")
    hub = Experiment("bench-panels-memory")
    hub.data_load("bench-memory")

    def held():
        gc.collect()
        return tracemalloc.get_traced_memory()[0] / 2**20

    # What lives before the first panel (the imports, the store, the data set) is left out of the
    # collections that each count takes: they walk only what the panels made, the same held bytes
    # in a third less of the script's time.
    gc.collect()
    gc.freeze()
    tracemalloc.start()
    try:
        start, kept, steps = held(), [], {}
        for name in PANELS:
            panel = getattr(panels, name)(experiment=hub)
            with contextlib.redirect_stdout(io.StringIO()):  # the widgets' text outside a notebook
                panel.show_panel()
            kept.append(panel)
            steps[name] = held() - start
        added = held() - start
    finally:
        tracemalloc.stop()
        gc.unfreeze()
    return added, frame.memory_usage().sum() / 2**20, steps


def _bound_seconds(build, runs=3):
    """(seconds in the tracking store's calls, in the widgets' constructors, in the copy of the
    data set) of one call of `build`, the fewest of `runs` calls: what the libraries themselves
    and the panel's required copy of its data set take of a panel's construction, whatever the
    panel around them does. A widget's construction is its traits' set-up (`__new__`) and its
    `__init__`, ipyvue's own part of it included (a Vue widget's class list; a template widget's
    template and its reference traits, set up after ipywidgets' `__init__`); the copy is the data
    set's own, sharing its read-only columns."""
    import ipywidgets
    from ipyvue.VueTemplateWidget import VueTemplate
    from ipyvue.VueWidget import VueWidget
    from mlflow.tracking import MlflowClient

    from vantor.data.base import DataSetBase

    places = [(MlflowClient, "search_registered_models", 0), (MlflowClient, "get_experiment", 0),
              (ipywidgets.Widget, "__new__", 1), (ipywidgets.Widget, "__init__", 1), (VueWidget, "__init__", 1),
              (VueTemplate, "__init__", 1), (DataSetBase, "_copy_sharing_rows", 2)]
    originals = [(vars(owner).get(name), getattr(owner, name)) for owner, name, _ in places]
    best = None
    try:
        for _ in range(runs):
            clocks = (CallClock(), CallClock(), CallClock())
            for (owner, name, which), (_, original) in zip(places, originals):
                setattr(owner, name, clocks[which].wrap(original))
            build()
            seconds = tuple(clock.seconds for clock in clocks)
            if best is None or sum(seconds) < sum(best):
                best = seconds
    finally:
        for (owner, name, _), (own, _) in zip(places, originals):
            if own is None:
                delattr(owner, name)  # inherited: the class's own entry goes again
            else:
                setattr(owner, name, own)
    return best


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else sized(20_000, 100_000)
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-panels-")
    from lumeplot.render.local_server.utils import add_share_data

    import vantor.dashboard.panels._feature_charts as feature_charts
    import vantor.dashboard.panels.data_summary_panel as summary_module
    import vantor.dashboard.panels.eda_multivariate_panel as multivariate_module
    from vantor.dashboard.experiment import Experiment
    from vantor.dashboard.panels.base import BasePanel
    from vantor.dashboard.panels.component import type_change_radio
    from vantor.data.exploration.eda1d import EDA1D
    from vantor.data.exploration.eda_pca import EDAPCA
    from vantor.data.local_dataset import LocalDataSet

    add_share_data("screen_size", {"height": 800, "width": 1000})
    for module in (summary_module, multivariate_module, feature_charts):
        module.lumeplot_plot = _render  # the page is built as for display, without a notebook

    t0 = time.perf_counter()
    ds = LocalDataSet()
    ds.load_dataframe(_frame(rows))
    for i in range(10):
        ds.set_feature_type(f"c{i:02d}", "categorical")
    ds.set_target("n19")
    ds.register(name="bench")
    hub = Experiment("bench-panels")
    hub.data_load("bench")
    ds = hub.ds
    print(f"store: {rows} rows x 30 features registered, built in {time.perf_counter() - t0:.1f}s")

    def summary_panel():
        panel = summary_module.DataSummaryPanel(experiment=hub)
        panel.show_panel()
        return panel

    panel = summary_panel()
    # In turn, the median of nine each, so that a change of the machine's load falls on both.
    ours, peer = paired_median_times(summary_panel, ds.summary, repeats=9)
    store, widgets, copied = _bound_seconds(summary_panel)
    floor = (peer + store + widgets + copied) / peer
    print(f"summary panel, built and shown: ours {ours:.3f} s, ds.summary() {peer:.3f} s, ratio {ours / peer:.2f}")
    report("summary panel / ds.summary()", ours / peer, 1.5, floor=floor,
           detail=f"panel {ours:.3f} s, ds.summary() {peer:.3f} s; floor {floor:.2f}: the summary, the store's "
                  f"listing of the registered data sets and the experiment's tags ({store * 1e3:.0f} ms in "
                  f"MLflow's calls) and the construction of the panel's widgets ({widgets * 1e3:.0f} ms in "
                  f"ipywidgets' and ipyvue's constructors) and the panel's own copy of the data set "
                  f"({copied * 1e3:.1f} ms), none of which grows with the rows; beyond them: its tables' rows and the "
                  "drawer's layout")
    # The store is read again only once it was written to: a panel opened after a registration
    # (here, a tag of an experiment no panel reads) lists the data sets and reads the tags anew.
    touched = hub.mlflow_client.create_experiment("bench-touched")
    touches = iter(range(10**6))
    after_write = paired_median_times(
        summary_panel, ds.summary, repeats=5,
        prepare=lambda: hub.mlflow_client.set_experiment_tag(touched, "touched", str(next(touches))))[0]
    print(f"  the panel opened after a write to the store: {after_write:.3f} s (ratio {after_write / peer:.2f})")

    def frame_parts():
        # What every panel's drawer costs before any panel of its own: the frame with its
        # data-set select (registry listing) and the variable-type dialog.
        frame = BasePanel(experiment=hub)
        frame.get_dataset_select()
        type_change_radio(ds=ds, type_change_func=lambda *_: None)

    print(f"  of which the panel frame's data-set select and type dialog: {best_time(frame_parts):.3f} s")

    panel.param_dict["numerical"]["bins"]["output"] = 25
    feature = panel.numerical_table_pd.loc[2, "name"]

    def direct_chart():
        options = EDA1D(ds).run(feature, dataset="main", plot_type="histogram", bins=25).options
        _render(options)

    ours = best_time(lambda: panel.numerical_table.vue_click_row(2))
    peer = best_time(direct_chart)
    print(f"numerical row click: ours {ours:.3f} s, EDA1D(ds).run {peer:.3f} s, ratio {ours / peer:.2f}")
    report("numerical row click / EDA1D(ds).run", ours / peer, 1.2)

    def multivariate():
        multivariate_module.EDAMultivariatePanel(experiment=hub).show_panel()

    def direct_views():
        correlation = ds.eda_correlation()
        _render(correlation.options)
        analysis = EDAPCA(ds)
        result = analysis.run(n_components=5)
        _render(result.options)
        scatter = analysis.visualize_pca_scatter(result.table.values, 0, 1, 2, sample_size=int(rows * 0.01))
        _render(scatter.options)

    # Either side is a second of the same correlation, PCA and scatter: the default run takes the
    # best of two runs a side.
    ours = best_time(multivariate, reps=sized(2, 3))
    peer = best_time(direct_views, reps=sized(2, 3))
    print(f"multivariate show_panel: ours {ours:.3f} s, correlation + PCA + scatter {peer:.3f} s, "
          f"ratio {ours / peer:.2f}")
    report("multivariate show_panel / correlation + PCA + scatter", ours / peer, 1.2)

    added, data, steps = panels_memory()
    report("13 panels open, 200,000 x 10: memory held / the data's size", added / data, 2.0,
           detail=f"{added:.1f} MB for {data:.1f} MB of data; after each panel: "
                  + ", ".join(f"{name.replace('Panel', '')} {mb:.0f}" for name, mb in steps.items())
                  + "; left: the multivariate panel's PCA scores of every row (the numbers its scatter draws "
                    "from, half the data's size; the rows it colours by are read again, not kept), the 2-D and "
                    "3-D panels their charts' points")


if __name__ == "__main__":
    main()
