"""A family, tuner or module whose optional library is missing is refused naming the extra and
its pip install line, in a process where the library cannot be imported."""

import os
import subprocess
import sys
import textwrap

import pytest

# Makes `blocked` unimportable for the rest of the process, as an environment without it.
_BLOCKER = """
import importlib.abc, sys
class _Absent(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] == {blocked!r}:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
sys.meta_path.insert(0, _Absent())
"""


def _refusals(blocked, calls, tmp_path):
    script = _BLOCKER.format(blocked=blocked) + textwrap.dedent("""
        import numpy as np
        X = np.random.default_rng(0).normal(size=(60, 3)); y = (X[:, 0] > 0).astype(int)
        for call in CALLS:
            try:
                exec(call)
                print("ran:", call)
            except ImportError as error:
                print(type(error).__name__, error.name, "|", error)
    """).replace("CALLS", repr(calls))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "MLFLOW_HOME": str(tmp_path / "store")})
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.strip().splitlines()


@pytest.mark.parametrize("blocked, extra, calls, whats", [
    # The mixture's gates are XGBoost models whatever its experts; it raised a bare
    # ModuleNotFoundError from inside its fit.
    ("xgboost", "boost", ["from vantor.models import VtMoEClassifier; VtMoEClassifier()",
                          "from vantor.models import VtMoERegressor; VtMoERegressor(expert='lightgbm', n_clusters=2)"
                          ".fit(X, X[:, 0])"],
     ["VtMoEClassifier with expert='xgboost' (VtXGBClassifier)", "VtMoERegressor (its gates are XGBoost models)"]),
    ("ipywidgets", "dashboard", ["import vantor.dashboard.experiment", "import vantor.dashboard.api"],
     ["vantor.dashboard.experiment", "vantor.dashboard.api"]),
])
def test_a_missing_library_is_refused_naming_its_extra(tmp_path, blocked, extra, calls, whats):
    told = _refusals(blocked, calls, tmp_path)
    assert told == [f"ImportError {blocked} | {what} needs {blocked}, which is not installed; install the "
                    f"{extra!r} extra: pip install 'vantor[{extra}]'" for what in whats]
