"""The dashboard hub's store reads against the same answers straight from MlflowClient.

On a temporary tracking store holding N dashboard experiments (default 30, 100 in a full run)
with three registered tests each and 3 × N zoo experiments beside them:

1. `Experiment.list_experiments()` beside a paged `search_experiments` loop that keeps the same
   experiments;
2. reopening a hub, `Experiment(name)`, beside `get_experiment_by_name` plus `search_runs` of its
   experiment;
3. on a store of its own with 100 registered models on one data set: the refresh of a model test
   panel and of the leaderboard on a click of the open tab (or the one-tab panel's title) when the
   store is as the panel left it, and when another process registered one more model meanwhile,
   beside the zoo's own listing of the registered models; and the latest version of each of the
   100 models trained on the data set (`latest_records_trained_on`, one query of the store's
   versions, each call after a write to the store, so that it reads the store), against half a
   second;
4. the page's model panels (training, tuning, leaderboard, test, comparison, explainability,
   weakness, fairness) built and shown on that store beside the same on a store of 3 registered
   models made alike, the two pages in turn (the median of three each, of five in a full run),
   each after a write to its store, so that the page reads what its store holds as one opened
   after a registration does (target at most 1.3x); and the leaderboard's refresh once another
   process registered a model, against one second.

The listing and the reopening are timed in turn with their direct calls (medians of 7 of each).
Ratios printed; target at most 1.5x (the refreshes are printed beside the listing for scale), and
the latest records within half a second.

Run: python benchmarks/bench_registry_hub.py [N]
"""

import logging
import os
import sys
import time

from _report import paired_median_times, scratch_folder, report, sized, times_in_turn


def _best(fn, reps=5):
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return min(out)


def _populate(n_hubs):
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeClassifier
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    ds = LocalDataSet()
    ds.load("SimuCredit")
    ds.set_target("Status")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    result = AccuracyTable(ds, VtDecisionTreeClassifier(max_depth=2).fit(X, y)).run()
    client = None
    for i in range(n_hubs):
        hub = Experiment(f"hub{i:03d}")
        client = hub.mlflow_client
        for k in range(3):
            hub.register_testsuite(f"acc{k}", result)
    for i in range(3 * n_hubs):
        client.create_experiment(f"zoo{i:03d}", tags={"register_purpose": "True"})
    return client


def _direct_listing(client):
    from vantor.utils.constants import VANTOR_DATASET_TAG

    rows, token = [], None
    while True:
        page = client.search_experiments(page_token=token)
        rows.extend(e for e in page if "register_purpose" not in e.tags and e.name != VANTOR_DATASET_TAG)
        token = page.token
        if not token:
            return rows


def _direct_reopen(client, name):
    experiment = client.get_experiment_by_name(name)
    return client.search_runs([experiment.experiment_id])


def main():
    n_hubs = int(sys.argv[1]) if len(sys.argv) > 1 else sized(30, 100)
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-hub-")
    from vantor.dashboard.experiment import Experiment

    t0 = time.perf_counter()
    client = _populate(n_hubs)
    print(f"store: {n_hubs} hubs x 3 tests, {3 * n_hubs} zoo experiments, built in {time.perf_counter() - t0:.1f}s")

    hub = Experiment("hub000")
    assert len(hub.list_experiments()) == len(_direct_listing(client))
    # Both sides in turn, so a change of the machine's load falls on both.
    ours, peer = paired_median_times(hub.list_experiments, lambda: _direct_listing(client), repeats=7)
    print(f"list_experiments: ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}")
    report(f"list_experiments, {n_hubs} hubs / paged search_experiments", ours / peer, 1.5,
           detail=f"ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms")

    name = f"hub{n_hubs // 2:03d}"
    ours, peer = paired_median_times(lambda: Experiment(name), lambda: _direct_reopen(client, name), repeats=7)
    print(f"reopen a hub: ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}")
    report("reopen a hub / get_experiment_by_name + search_runs", ours / peer, 1.5,
           detail=f"ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms")

    _tab_click_refresh(sized(100, 100))


def _model_store(n_models):
    """A store of its own (the environment's home from now on) holding one split data set "M", a
    hub bound to it and `n_models` decision trees registered on it through the panels' zoo.

    Returns the store's home, the hub, the zoo, the registered data set and its train split."""
    import numpy as np
    import pandas as pd

    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    home = os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-hub-models-")
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(400, 3)), columns=["x1", "x2", "x3"])
    frame["y"] = (frame["x1"] - frame["x2"] > 0).astype(int)
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(random_state=0)
    ds.register(name="M")
    ds = LocalDataSet()
    ds.load_registered_data("M")
    hub = Experiment("models")
    hub.data_load("M")
    zoo = LocalModelZoo(ds, experiment_name="M:models")
    X, y, _ = ds.get_X_y_data("train")
    for i in range(n_models):
        zoo.add_model(VtDecisionTreeClassifier(max_depth=1 + i % 4).fit(X, y), name=f"m{i:03d}")
        hub.register_model(f"m{i:03d}", zoo)
    return home, hub, zoo, ds, (X, y)


def _touch(client):
    """A write to the store that no panel reads (a tag of an experiment of its own): what the
    process read of the store before no longer stands for it, and the next look reads it anew."""
    found = client.get_experiment_by_name("bench-touched")
    experiment_id = found.experiment_id if found is not None else client.create_experiment("bench-touched")
    touches = iter(range(10**6))
    return lambda: client.set_experiment_tag(experiment_id, "touched", str(next(touches)))


def _tab_click_refresh(n_models):
    """A tab click's refresh with `n_models` registered models (sections 3 and 4)."""
    from lumeplot.render.local_server.utils import add_share_data
    from vantor.dashboard.experiment import Experiment
    from vantor.dashboard.panels.leaderboard_panel import ModelLeaderboardPanel
    from vantor.dashboard.panels.test_panel import ModelTestPanel
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    add_share_data("screen_size", {"height": 800, "width": 1000})
    few = 3
    t0 = time.perf_counter()
    few_home, few_hub, _, _, _ = _model_store(few)
    home, hub, zoo, ds, (X, y) = _model_store(n_models)
    print(f"stores: {few} and {n_models} registered models, built in {time.perf_counter() - t0:.1f}s")
    # The two pages in turn, each on its own store, so that a change of the machine's load falls
    # on both. Before each build the store is written to (outside the time), so that each page
    # reads what the store holds anew, as a page opened after a registration does.
    touches = {few_home: _touch(few_hub.mlflow_client), home: _touch(hub.mlflow_client)}

    def on_store(store_home, page_hub):
        def draw():
            os.environ["MLFLOW_HOME"] = store_home
            _page_draw(page_hub)
        return draw

    few_draw, draw = on_store(few_home, few_hub), on_store(home, hub)
    few_draw()  # the first page of each store is not timed: it sets up what the others reuse
    draw()
    # A page is over a second of the same panels on either store: the medians of three pairs
    # hold the ratio (about 1.05 against 1.3) as those of five did.
    pages = sized(3, 5)
    homes = iter([few_home, home] * pages)
    few_page, page = paired_median_times(few_draw, draw, repeats=pages, prepare=lambda: touches[next(homes)]())
    os.environ["MLFLOW_HOME"] = home
    print(f"page of model panels: {few} models {few_page:.2f} s, {n_models} models {page:.2f} s")
    report(f"model panels' page, {n_models} registered models / {few}", page / few_page, 1.3,
           detail=f"{page:.2f} s against {few_page:.2f} s")

    test_panel = ModelTestPanel(experiment=hub)
    test_panel.show_panel()
    test_panel.switch_tab_general(0)
    leaderboard = ModelLeaderboardPanel(experiment=hub)
    leaderboard.show_panel()
    # Refreshes and listings of a second or so: the best of fewer runs holds steady.
    reps = sized(3, 5)
    listing = _best(lambda: zoo.list_registered_models(), reps)
    from vantor.dashboard.panels.utils import latest_records_trained_on

    # Each call after a write to the store (outside its time), which it then reads: an unchanged
    # store is not read again.
    latest = min(times_in_turn([lambda: latest_records_trained_on(zoo, ds.name)], reps, prepare=touches[home])[0])
    report(f"latest records of {n_models} registered models / 0.5 s", latest / 0.5, 1.0,
           detail=f"{latest * 1e3:.1f} ms")
    added = iter(range(10**6))

    def registered_elsewhere():
        # What another process's `register_model` leaves in the store. Its hub there tells no
        # panel of this process, so the panels here learn of the model only at their refresh.
        other = LocalModelZoo(ds, experiment_name="M:models")
        name = f"late{next(added)}"
        other.add_model(VtDecisionTreeClassifier(max_depth=1).fit(X, y), name=name)
        elsewhere = Experiment("models")
        elsewhere.models_changed = lambda: None
        elsewhere.register_model(name, other)

    for what, panel in (("model test panel", test_panel), ("leaderboard", leaderboard)):
        same = _best(panel.refresh_from_store, reps)
        moved = []
        for _ in range(3):
            registered_elsewhere()
            t0 = time.perf_counter()
            panel.refresh_from_store()
            moved.append(time.perf_counter() - t0)
        print(f"{what} tab click, {n_models} models: store unchanged {same * 1e3:.1f} ms, one model added "
              f"{min(moved) * 1e3:.1f} ms; zoo listing {listing * 1e3:.1f} ms")
        if what == "leaderboard":
            report(f"leaderboard refresh after a registration elsewhere, {n_models} models / 1 s", min(moved), 1.0,
                   detail=f"{min(moved) * 1e3:.1f} ms")
        report(f"{what} tab-click refresh, {n_models} registered models / zoo listing", same / listing, None,
               detail=f"unchanged {same * 1e3:.1f} ms, one added {min(moved) * 1e3:.1f} ms, "
                      f"listing {listing * 1e3:.1f} ms")


def _page_draw(hub):
    """Build and show the model panels of a page, which are then left: they follow the store no
    more."""
    from vantor.dashboard import experiment
    from vantor.dashboard.panels import (ExplainabilityPanel, FairnessPanel, ModelComparePanel,
                                         ModelLeaderboardPanel, ModelTestPanel, ModelTunePanel, ModelZooPanel,
                                         WeaknessSlicingPanel)

    for panel_class in (ModelZooPanel, ModelTunePanel, ModelLeaderboardPanel, ModelTestPanel, ModelComparePanel,
                        ExplainabilityPanel, WeaknessSlicingPanel, FairnessPanel):
        panel_class(experiment=hub).show_panel()
    experiment._OPEN_PANELS.pop(hub._page_key, None)


if __name__ == "__main__":
    main()
