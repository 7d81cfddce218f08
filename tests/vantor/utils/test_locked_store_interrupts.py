"""A Ctrl-C or SIGTERM takes effect while another process holds the store's database locked.

sqlite waits for a lock in its own code, where Python cannot run a signal's handler; the store's
waits are made in short steps instead. A helper process imports the toolkit and opens the store
once, then forks one child per call; this test's process holds the database with BEGIN EXCLUSIVE
while the child calls, signals it half a second into its wait, and releases the lock only once
the child has ended (or after `_HELD`, before any wait sqlite would make in one go could end: the
20 s of MLflow's connections, the 5 s of Python's driver, which the direct read of a load's tables
opened with).
"""

import os
import select
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.models.local_model_zoo import LocalModelZoo
from vantor.testsuite.local_testsuite import LocalTestSuite

# Seconds the lock is held after the signal, at most: the call must end before. A wait of sqlite's
# own begun half a second before the signal would end after it (a load's direct read of the
# tables waited 5 s), and a call whose waits are made in steps of 0.1 s ends well within it.
_HELD = 4.0

_RUNNER = textwrap.dedent(
    """
    import os, signal, sys
    import numpy as np, pandas as pd
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeRegressor
    from vantor.models.local_model_zoo import LocalModelZoo
    from vantor.testsuite.local_testsuite import LocalTestSuite
    from vantor.utils.results import ValidationResult

    frame = pd.DataFrame({"x": np.linspace(0.1, 2.0, 20), "y": np.arange(20.0)})
    ds = LocalDataSet(name="base")
    ds.load_dataframe(frame)
    ds.set_random_split()
    ds.register(override=True)
    zoo = LocalModelZoo(ds, experiment_name="zoo")
    X, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeRegressor(max_depth=2).fit(X, y), name="m")
    suite = LocalTestSuite(name="suite")
    result = ValidationResult(key="k", table=frame)
    zoo.experiment_id, suite.experiment_id
    calls = {
        "data": lambda tag: ds.register(name="d-" + tag),
        "model": lambda tag: zoo.register("m", register_name="m-" + tag),
        "test": lambda tag: suite.register("t-" + tag, result),
        "list": lambda tag: ds.list_registered_data(),
        "load": lambda tag: LocalDataSet().load_registered_data("base"),
    }
    print("ready", flush=True)
    for line in sys.stdin:
        kind, tag = line.split()
        pid = os.fork()
        if pid == 0:
            # A program that ends on SIGTERM by its own handler, as servers and kernels do.
            signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(143))
            os.write(1, ("calling %d\\n" % os.getpid()).encode())
            try:
                calls[kind](tag)
                outcome = "done"
            except KeyboardInterrupt as error:
                outcome = "interrupted " + str(error)
            except SystemExit:
                outcome = "exited"
            except BaseException as error:
                outcome = "error %s: %s" % (type(error).__name__, error)
            os.write(1, (outcome.replace("\\n", " ") + "\\n").encode())
            os._exit(0)
        os.waitpid(pid, 0)
    """
)


@pytest.fixture(scope="module")
def runner(tmp_path_factory):
    home = str(tmp_path_factory.mktemp("locked-store"))
    process = subprocess.Popen(
        [sys.executable, "-c", _RUNNER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
        env=dict(os.environ, MLFLOW_HOME=home, MLFLOW_SQLALCHEMYSTORE_POOLCLASS="NullPool"))
    try:
        assert process.stdout.readline().strip() == "ready"
        with pytest.MonkeyPatch.context() as patch:
            patch.setenv("MLFLOW_HOME", home)
            ds = LocalDataSet()
            listings = (ds.list_registered_data, LocalModelZoo(ds, experiment_name="zoo").list_registered_models,
                        LocalTestSuite(name="suite").list_registered_tests)
            yield process, lambda: [listing()["Name"].tolist() for listing in listings]
    finally:
        process.stdin.close()
        process.wait(timeout=60)


def _line_within(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline().strip() if ready else None


_SIGNALS = {
    "SIGINT": [signal.SIGINT],
    "SIGTERM": [signal.SIGTERM],
    "two SIGINTs": [signal.SIGINT, signal.SIGINT],
}


@pytest.mark.parametrize("signals", list(_SIGNALS))
@pytest.mark.parametrize("kind", ["data", "model", "test", "list", "load"])
def test_a_signal_ends_a_call_waiting_for_the_locked_store(runner, kind, signals):
    process, listed = runner
    home = os.environ["MLFLOW_HOME"]
    before = listed()
    tag = kind + "-" + signals.replace(" ", "-")
    holder = sqlite3.connect(os.path.join(home, "vantor.db"), isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        process.stdin.write(f"{kind} {tag}\n")
        calling = process.stdout.readline().split()
        assert calling[0] == "calling", calling
        time.sleep(0.5)  # into its wait for the lock
        for k, number in enumerate(_SIGNALS[signals]):
            try:
                os.kill(int(calling[1]), number)
            except ProcessLookupError:
                if k == 0:
                    raise
                break  # the first Ctrl-C ended the call already, and the helper reaped it
            time.sleep(0.004)
        # It ends while the lock is still held.
        outcome = _line_within(process.stdout, _HELD)
    finally:
        holder.rollback()
        holder.close()
    assert outcome is not None, "the call went on waiting for the store's lock after the signal"
    if signals == "SIGTERM":
        assert outcome == "exited"
    else:
        assert outcome.startswith("interrupted"), outcome
        if kind in ("data", "model", "test"):
            assert "nothing was stored" in outcome, outcome
    # Nothing was stored, as the message says.
    assert listed() == before
