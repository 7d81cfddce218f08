"""The dashboard hub's store reads against the same answers straight from MlflowClient.

On a temporary tracking store holding N dashboard experiments (default 100) with three
registered tests each and 3 × N zoo experiments beside them:

1. `Experiment.list_experiments()` beside a paged `search_experiments` loop that keeps the same
   experiments;
2. reopening a hub, `Experiment(name)`, beside `get_experiment_by_name` plus `search_runs` of its
   experiment.

Ratios printed; target at most 1.5x.

Run: python benchmarks/bench_registry_hub.py [N]
"""

import logging
import os
import sys
import tempfile
import time

from _report import report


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
    n_hubs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="vantor-bench-hub-")
    from vantor.dashboard.experiment import Experiment

    t0 = time.perf_counter()
    client = _populate(n_hubs)
    print(f"store: {n_hubs} hubs x 3 tests, {3 * n_hubs} zoo experiments, built in {time.perf_counter() - t0:.1f}s")

    hub = Experiment("hub000")
    assert len(hub.list_experiments()) == len(_direct_listing(client))
    ours = _best(hub.list_experiments)
    peer = _best(lambda: _direct_listing(client))
    print(f"list_experiments: ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}")
    report(f"list_experiments, {n_hubs} hubs / paged search_experiments", ours / peer, 1.5,
           detail=f"ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms")

    name = f"hub{n_hubs // 2:03d}"
    ours = _best(lambda: Experiment(name))
    peer = _best(lambda: _direct_reopen(client, name))
    print(f"reopen a hub: ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}")
    report("reopen a hub / get_experiment_by_name + search_runs", ours / peer, 1.5,
           detail=f"ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
