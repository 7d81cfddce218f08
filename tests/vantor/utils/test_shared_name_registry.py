"""Eight processes registering and deleting under one name at once, on one sqlite store.

Each process opens the store, waits for the others, then alternates registrations and deletions
of the data set "shared", and registers versions of the model "model": the even processes train
theirs on the data set "keep", the odd ones on "drop" and delete the versions of "drop" after
each registration. Every call must succeed or say in our words that another process changed the
entry; none may lose what another one registered.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

PROCESSES = 8
ROUNDS = 6

_PROCESS = textwrap.dedent(
    """
    import json, os, sys, time
    import numpy as np, pandas as pd
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeRegressor
    from vantor.models.local_model_zoo import LocalModelZoo

    index, start_file, rounds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    frame = pd.DataFrame({"x": np.linspace(0.0, 1.0, 12), "y": np.arange(12.0)})
    shared = LocalDataSet(name="shared")
    shared.load_dataframe(frame)
    trained_on = LocalDataSet(name="keep" if index % 2 == 0 else "drop")
    trained_on.load_dataframe(frame)
    trained_on.set_random_split()
    zoo = LocalModelZoo(trained_on, experiment_name="zoo")
    X, y, _ = trained_on.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeRegressor(max_depth=2).fit(X, y), name="model")
    shared.experiment_id, zoo.experiment_id  # the store is opened before the start
    print("ready", flush=True)
    while not os.path.exists(start_file):
        time.sleep(0.01)

    outcomes = []

    def attempt(what, call):
        try:
            call()
            outcomes.append([what, "ok", ""])
        except Exception as error:
            outcomes.append([what, type(error).__name__, str(error)])

    for step in range(rounds):
        if (step + index) % 2 == 0:
            attempt("register data", lambda: shared.register(override=True))
        else:
            attempt("delete data", lambda: shared.delete_registered_data("shared"))
        before = {v.version for v in zoo.mlflow_client.search_model_versions("name='model'")}
        attempt("register model", lambda: zoo.register("model"))
        if outcomes[-1][1] == "ok" and index % 2 == 0:
            after = {v.version for v in zoo.mlflow_client.search_model_versions("name='model'")
                     if v.tags.get("dataset") == "keep"}
            outcomes[-1][2] = sorted(after - before)
        if index % 2 == 1:
            attempt("delete model", lambda: zoo.delete_registered_model("model", dataset="drop"))
    print(json.dumps(outcomes), flush=True)
    """
)

# Our words for a call that met another process's change, and for deleting what another process
# deleted first.
_OUR_WORDS = ("another process changed", "no dataset is registered under that name")
# Words of the database or of MLflow that must never reach the user.
_FOREIGN_WORDS = ("SQL", "sqlite", "IntegrityError", "FOREIGN KEY", "not found", "Giving up")


@pytest.fixture
def store(tmp_path, monkeypatch):
    home = str(tmp_path / "store")
    monkeypatch.setenv("MLFLOW_HOME", home)
    from vantor.data.local_dataset import LocalDataSet

    LocalDataSet().experiment_id  # the store's tables, before the processes come
    return home


def test_eight_processes_on_one_name_keep_every_version_and_speak_our_words(store, tmp_path):
    start_file = str(tmp_path / "start")
    env = dict(os.environ, MLFLOW_HOME=store, MLFLOW_SQLALCHEMYSTORE_POOLCLASS="NullPool")
    processes = [
        subprocess.Popen([sys.executable, "-c", _PROCESS, str(index), start_file, str(ROUNDS)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for index in range(PROCESSES)
    ]
    try:
        for process in processes:
            assert process.stdout.readline().strip() == "ready", process.stderr.read()[-3000:]
        with open(start_file, "w"):
            pass
        outputs = [process.communicate(timeout=600) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
    outcomes = []
    for process, (out, err) in zip(processes, outputs):
        assert process.returncode == 0, err[-3000:]
        outcomes.extend(json.loads(out.strip().splitlines()[-1]))

    failures = [outcome for outcome in outcomes if outcome[1] != "ok"]
    for what, kind, message in failures:
        assert kind == "ValueError" and any(words in message for words in _OUR_WORDS), (what, kind, message)
        assert not any(words in message for words in _FOREIGN_WORDS), (what, message)
    assert not any("is held by" in str(message) for _, _, message in outcomes)
    assert sum(outcome[1] == "ok" for outcome in outcomes) >= len(outcomes) // 2, failures

    # Every version trained on "keep" that a process registered is there still, and loads.
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.local_model_zoo import LocalModelZoo

    registered = {version for what, kind, versions in outcomes if what == "register model" and kind == "ok"
                  for version in versions}
    keep = LocalDataSet(name="keep")
    zoo = LocalModelZoo(keep, experiment_name="zoo")
    kept = {v.version for v in zoo.mlflow_client.search_model_versions("name='model'")
            if v.tags.get("dataset") == "keep"}
    assert registered and registered <= kept
    assert zoo.load_registered_model("model", version=max(kept, key=int)).name.startswith("model-")
    # The data set name is left whole: absent, or its newest version loads.
    listed = LocalDataSet().list_registered_data()
    if "shared" in listed["Name"].tolist():
        back = LocalDataSet()
        back.load_registered_data("shared")
        assert back.shape == (12, 2)
    # No registration's run is left running once its process is gone.
    client = zoo.mlflow_client
    experiments = [experiment.experiment_id for experiment in client.search_experiments()]
    assert not client.search_runs(experiments, "attributes.status = 'RUNNING'")
