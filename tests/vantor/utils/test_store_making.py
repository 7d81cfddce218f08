"""A new tracking store is made once, by whichever process comes first, and a kill at any step
of its making leaves a home where the next process opens and registers.

A helper process imports the toolkit once and forks its children, so that they start at the
same moment (the children of the race wait on one pipe) and each test stays within seconds.
"""

import os
import subprocess
import sys
import textwrap

from vantor.data.local_dataset import LocalDataSet
from vantor.models.local_model_zoo import LocalModelZoo

_COMMON = textwrap.dedent(
    """
    import os, signal, sys
    import numpy as np, pandas as pd
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeRegressor
    from vantor.models.local_model_zoo import LocalModelZoo

    def frame():
        return pd.DataFrame({"code": ["000", "001", "002", "010"] * 5, "x": np.linspace(0.1, 2.0, 20),
                             "y": np.arange(20.0)})

    def register(i, model=True):
        ds = LocalDataSet(name="d" + str(i))
        ds.load_dataframe(frame())
        ds.set_random_split()
        ds.register()
        if model:
            zoo = LocalModelZoo(ds, experiment_name="zoo")
            X, y, _ = ds.get_X_y_data("train")
            zoo.add_model(VtDecisionTreeRegressor(max_depth=2).fit(X, y), name="m" + str(i))
            zoo.register("m" + str(i))
        back = LocalDataSet()
        back.load_registered_data("d" + str(i))
        assert back.raw_data["code"].tolist()[:2] == ["000", "001"]

    def wait(pid):
        _, status = os.waitpid(pid, 0)
        return -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    """
)

_RACE = _COMMON + textwrap.dedent(
    """
    read_end, write_end = os.pipe()
    children = []
    for i in range(8):
        pid = os.fork()
        if pid == 0:
            os.close(write_end)
            os.read(read_end, 1)
            try:
                register(i)
            except BaseException as error:
                print(i, type(error).__name__, error, file=sys.stderr)
                os._exit(1)
            os._exit(0)
        children.append(pid)
    os.write(write_end, b"x" * 8)
    print(" ".join(str(wait(pid)) for pid in children))
    """
)

_KILLS = _COMMON + textwrap.dedent(
    """
    import fcntl
    import alembic.runtime.migration as migration
    import vantor.utils.mlflow as store

    def arm(owner, name, when, count):
        function, calls = getattr(owner, name), [0]

        def call(*args, **kwargs):
            calls[0] += 1
            if when == "before" and calls[0] == count:
                os.kill(os.getpid(), signal.SIGKILL)
            result = function(*args, **kwargs)
            if when == "after" and calls[0] == count:
                os.kill(os.getpid(), signal.SIGKILL)
            return result

        setattr(owner, name, call)

    OWNERS = {"flock": fcntl, "update_to_step": migration.HeadMaintainer, "_sync": store}
    from mlflow.store.db.utils import _get_latest_schema_revision
    head = _get_latest_schema_revision()
    # The number of migrations of the installed MLflow, counted on a throwaway store.
    steps, count_steps = [0], migration.HeadMaintainer.update_to_step

    def counted(*args, **kwargs):
        steps[0] += 1
        return count_steps(*args, **kwargs)

    migration.HeadMaintainer.update_to_step = counted
    os.makedirs(os.path.join(sys.argv[1], "count"))
    # Every home starts from an empty cache, so its making runs the migrations of the template.
    os.environ["VANTOR_CACHE_DIR"] = os.path.join(sys.argv[1], "cache-count")
    store.make_store(os.path.join(sys.argv[1], "count"))
    migration.HeadMaintainer.update_to_step = count_steps
    shares = {"half": max(1, steps[0] // 2), "last": steps[0]}
    for step, point in enumerate(sys.argv[2:]):
        name, when, count = point.split(":")
        count = shares.get(count, count)
        home = os.path.join(sys.argv[1], str(step))
        os.environ["MLFLOW_HOME"] = home
        os.environ["VANTOR_CACHE_DIR"] = os.path.join(sys.argv[1], "cache" + str(step))
        pid = os.fork()
        if pid == 0:
            arm(OWNERS[name], name, when, int(count))
            register(step, model=False)
            os._exit(0)
        killed = wait(pid)
        database = os.path.join(home, "vantor.db")
        # A kill leaves no database, or a whole one.
        whole = not os.path.exists(database) or store._schema_revision(database) == head
        pid = os.fork()
        if pid == 0:
            register(step, model=False)
            os._exit(0)
        print(point, killed, whole, wait(pid))
    """
)


def _run(script, *args):
    # The helper ends when its children have: it waits on them, never on a clock, so a busy
    # machine makes it slower, not failed.
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          env=dict(os.environ, VANTOR_NUM_THREADS="1", OMP_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


def test_eight_processes_opening_an_empty_store_at_once_all_register(mlflow_home):
    assert _run(_RACE) == [" ".join(["0"] * 8)]
    for i in range(8):
        back = LocalDataSet()
        back.load_registered_data("d" + str(i))
        assert back.raw_data["code"].tolist()[:4] == ["000", "001", "002", "010"]
    zoo = LocalModelZoo(LocalDataSet(), experiment_name="zoo")
    assert sorted(zoo.list_registered_models()["Name"]) == sorted("m" + str(i) for i in range(8))


# Each step of the making: holding the lock with nothing built, inside the first, a middle and
# the last migration of the empty template, with the template complete, right before and right
# after its move, and the same for the store's copy of it.
_STEPS = ["flock:after:1", "update_to_step:before:1", "update_to_step:after:half", "update_to_step:after:last",
          "_sync:before:1", "_sync:after:1", "_sync:before:2", "_sync:after:2",
          "_sync:before:3", "_sync:after:3", "_sync:before:4", "_sync:after:4"]


def test_a_kill_at_each_step_of_the_making_leaves_a_store_that_opens_and_registers(tmp_path):
    lines = _run(_KILLS, str(tmp_path), *_STEPS)
    assert lines == [point + " -9 True 0" for point in _STEPS]
    assert not any(name.startswith("vantor.db.building") for step in range(len(_STEPS))
                   for name in os.listdir(tmp_path / str(step)))
    assert not any(name.endswith((".building", "-journal")) for step in range(len(_STEPS))
                   for name in os.listdir(tmp_path / f"cache{step}"))
