"""Registering and loading accuracy-table results beside MLflow's own dictionary artifacts.

One real accuracy table (an XGBoost classifier on TaiwanCredit: six chart trees with tuple keys and
a data frame) is registered N times through `LocalTestSuite.register` and loaded back through
`load_registered_test`; the peer logs the same records, already flattened, with
`MlflowClient.log_dict` into fresh runs and reads them with `mlflow.artifacts.load_dict`. Both run on
one temporary sqlite store. Target: ours at most 1.5x the peer (tables are flattened and rebuilt).

Run: python benchmarks/bench_test_registry.py        (BENCH_TESTS=10 for a quick check; default 50,
100 with VANTOR_BENCH_FULL=1)
"""

import json
import logging
import os
import time
from _report import scratch_folder, report, sized

N = int(os.environ.get("BENCH_TESTS", sized(50, 100)))
os.environ.setdefault("MLFLOW_ENABLE_ARTIFACTS_PROGRESS_BAR", "false")


def _timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main():
    os.environ["MLFLOW_HOME"] = scratch_folder("vantor-bench-registry-")
    import vantor
    from vantor.models import VtXGBClassifier
    from vantor.testsuite.local_testsuite import _flat_table, _text_keys
    from vantor.utils.helper import NumpyEncoder

    logging.disable(logging.CRITICAL)
    import mlflow

    ds = vantor.DataSet()
    ds.load("TaiwanCredit")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data("train")
    model = VtXGBClassifier(max_depth=2, n_estimators=50, n_jobs=2).fit(X, y.ravel())
    suite = vantor.TestSuite(ds, model, name="bench-ours")
    result = suite.diagnose_accuracy_table()

    # The peer stores the same record, made JSON-ready beforehand (it cannot take tuple keys).
    record = json.loads(json.dumps({
        "key": result.key, "inputs": result.inputs, "model": result.model, "data": result.data,
        "value": _text_keys(result.value), "options": _text_keys(result.options),
        "table": _flat_table(result.table)}, cls=NumpyEncoder))
    # The suite opens its store on first use; the peer writes to that same store.
    client = mlflow.MlflowClient(suite.mlflow_client.tracking_uri)
    peer_experiment = client.create_experiment("bench-peer")

    ours_register, _ = _timed(lambda: [suite.register(f"acc{i}", result) for i in range(N)])

    def peer_register():
        runs = []
        for i in range(N):
            run_id = client.create_run(peer_experiment, run_name=f"acc{i}").info.run_id
            client.log_dict(run_id, record, f"acc{i}.json")
            runs.append(client.get_run(run_id).info.artifact_uri)
        return runs

    peer_register_s, runs = _timed(peer_register)
    ours_load, loaded = _timed(lambda: [suite.load_registered_test(f"acc{i}") for i in range(N)])
    # Read by each run's own artifact location: a `runs:/` address would go through MLflow's
    # process-wide tracking URI, which the suite leaves as the caller set it.
    peer_load, peer_loaded = _timed(
        lambda: [mlflow.artifacts.load_dict(f"{location}/acc{i}.json") for i, location in enumerate(runs)])
    assert (loaded[0]["table"].to_numpy() == result.table.to_numpy()).all()
    assert peer_loaded[0]["options"].keys() == loaded[0]["options"].keys()

    print(f"{N} accuracy-table results, {len(json.dumps(record)) / 1e3:.0f} kB each")
    print(f"register: ours {ours_register:.2f} s, log_dict {peer_register_s:.2f} s, "
          f"ratio {ours_register / peer_register_s:.2f}x (target <= 1.5x)")
    report("test registration / MLflow log_dict", ours_register / peer_register_s, 1.5)
    print(f"load:     ours {ours_load:.2f} s, load_dict {peer_load:.2f} s, "
          f"ratio {ours_load / peer_load:.2f}x (target <= 1.5x)")
    report("registered test load / MLflow load_dict", ours_load / peer_load, 1.5)
    total_ours, total_peer = ours_register + ours_load, peer_register_s + peer_load
    print(f"both:     ours {total_ours:.2f} s, peer {total_peer:.2f} s, ratio {total_ours / total_peer:.2f}x")


if __name__ == "__main__":
    main()
