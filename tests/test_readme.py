"""The README's Python blocks run as a reader pastes them: in order, into one namespace."""

import pathlib
import re
from importlib import metadata

import pytest

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


CONSTRAINTS = README.parent / "ci" / "constraints.txt"


def _pinned_releases():
    """Whether the libraries the tour's models fit with are at the releases the set-up pins."""
    pins = dict(line.strip().split("==", 1) for line in CONSTRAINTS.read_text().splitlines() if "==" in line)
    return all(metadata.version(name) == pins.get(name) for name in ("scikit-learn", "xgboost", "numpy"))


def python_blocks(text):
    """The bodies of the fenced blocks marked python, in order."""
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def test_readme_python_blocks_run(mlflow_home, tmp_path, monkeypatch):
    from lumeplot.render import renderer
    from lumeplot.render.local_server.base import LocalServer

    # The hub's panels would start the local chart server; the blocks are checked, not served.
    # The port they note for it goes with the test, or later pages would call a server that
    # never started.
    monkeypatch.setattr(LocalServer, "run", lambda self: None)
    monkeypatch.setattr(renderer, "port", renderer.port)
    monkeypatch.chdir(tmp_path)
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks
    namespace = {"__name__": "__readme__"}
    for number, block in enumerate(blocks, start=1):
        exec(compile(block, f"README.md python block {number}", "exec"), namespace)
    # What the tour says it leaves behind.
    assert (tmp_path / "pfi.html").is_file()
    assert namespace["model"].name == "XGB-1" and namespace["pipe"].model_zoo.list_model_names() == ["simu-xgb"]
    # The scores the tour's text gives are the models' own, and its logistic regression converged.
    text = README.read_text(encoding="utf-8")
    stated = re.search(r"# GLM ([\d.]+) / ([\d.]+), XGB ([\d.]+) / ([\d.]+)", text).groups()
    board = namespace["zoo"].leaderboard()
    scores = [board.loc[name, column] for name in ("GLM", "XGB") for column in ("train AUC", "test AUC")]
    if _pinned_releases():
        assert [f"{score:.3f}" for score in scores] == list(stated)
    else:
        # the text gives the scores of the releases the set-up pins; others fit a little otherwise
        assert scores == pytest.approx([float(value) for value in stated], abs=0.02)
    assert f"test AUC of {stated[1]} and the boosted trees {stated[3]}" in " ".join(text.split())
    glm = namespace["zoo"].get_model("GLM")
    assert glm.estimator.n_iter_.max() < glm.estimator.max_iter


_REGISTER = """
import vantor
from vantor.models import VtXGBClassifier
ds = vantor.DataSet(name="credit")
ds.load("TaiwanCredit")
ds.set_target("FlagDefault")
ds.set_random_split(test_ratio=0.2, random_state=0)
zoo = vantor.ModelZoo(ds)
zoo.add_model(VtXGBClassifier(name="XGB", max_depth=2, n_estimators=10))
zoo.train_all(silent=True)
ds.register(name="credit")
zoo.register("XGB")
print(zoo.leaderboard().loc["XGB", "test AUC"])
"""
_LOAD = """
import vantor
again = vantor.DataSet()
again.load_registered_data("credit")
model = vantor.ModelZoo(again).load_registered_model("XGB")
print(model.name, vantor.TestSuite(again, model).diagnose_accuracy_table().table.loc["test", "AUC"])
again.set_random_split(test_ratio=0.2, random_state=7)
try:
    vantor.TestSuite(again, model).diagnose_accuracy_table()
except ValueError as error:
    print("refused:", error)
"""


def test_readme_tour_registers_in_one_process_and_loads_in_another(mlflow_home, tmp_path):
    import os
    import subprocess
    import sys

    env = dict(os.environ, MLFLOW_HOME=str(mlflow_home), VANTOR_NUM_THREADS="1")

    def run(script):
        done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
        return done.stdout.strip().splitlines()

    logged = float(run(_REGISTER)[-1])
    loaded, refused = run(_LOAD)[-2:]
    # The zoo of the loaded data set owns the version trained on it, under the name it was
    # registered by, and the model keeps its checks in the new process.
    assert loaded.split()[0] == "XGB-1" and float(loaded.split()[1]) == logged
    assert refused.startswith("refused: The data set's \"test\" split holds")
