"""The registry panel's experiment index beside the same answer straight from MlflowClient.

A temporary sqlite store holds N dashboard experiments (default 30, 100 in a full run) with
three test runs each and 3N registration experiments ("register_purpose") beside them. Timed: the panel's index
rows (`_get_experiments_`: paged search, tags, times and the four flags) beside a paged
`search_experiments` with the same filter and one `search_runs` per kept experiment. Ratio
printed (target: at most 1.5x). The hub's own reads are in bench_registry_hub.py.

Run: PYTHONPATH=src python benchmarks/bench_registry_index.py [N]
"""

import logging
import os
import sys
import time
from _report import scratch_folder, report, sized


def _best(fn, reps=5):
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return min(out)


def _direct_index(client, skip):
    kept, token = [], None
    while True:
        page = client.search_experiments(page_token=token)
        kept.extend(e for e in page if "register_purpose" not in e.tags and e.name not in skip)
        token = page.token
        if not token:
            break
    return [(e.name, len(client.search_runs([e.experiment_id]))) for e in kept]


def main():
    n_hubs = int(sys.argv[1]) if len(sys.argv) > 1 else sized(30, 100)
    logging.getLogger("mlflow").setLevel(logging.ERROR)
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-index-")
    from vantor.dashboard.experiment import Experiment
    from vantor.dashboard.panels.registry_panel import RegistryPanel
    from vantor.utils.constants import VANTOR_DATASET_TAG

    panel = RegistryPanel()
    client = panel.mlflow_client
    t0 = time.perf_counter()
    for i in range(n_hubs):
        hub = Experiment(f"hub{i:03d}")
        for name in ("acc0", "acc1", "acc2"):
            client.create_run(hub.experiment_id, run_name=name,
                              tags={"dataset": "Demo-TwCredit", "model": "dt", "inputs": "{}"})
    for i in range(3 * n_hubs):
        client.create_experiment(f"zoo{i:03d}", tags={"register_purpose": "True"})
    print(f"store: {n_hubs} hubs x 3 tests, {3 * n_hubs} zoo experiments, built in {time.perf_counter() - t0:.1f}s")

    skip = (VANTOR_DATASET_TAG, "Default")
    panel._get_experiments_()
    assert len(panel.exps) == len(_direct_index(client, skip)) == n_hubs
    ours = _best(panel._get_experiments_)
    peer = _best(lambda: _direct_index(client, skip))
    print(f"registry index: ours {ours * 1e3:.1f} ms, MlflowClient {peer * 1e3:.1f} ms, ratio {ours / peer:.2f}")
    report("registry index / MlflowClient", ours / peer, 1.5)


if __name__ == "__main__":
    main()
