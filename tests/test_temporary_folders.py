"""A passing run of the suite leaves nothing in the temporary folder: its tracking stores, caches
and `tmp_path` folders go at its end."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_a_passing_run_leaves_nothing_in_the_temporary_folder(tmp_path):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {name: value for name, value in os.environ.items() if not name.startswith(("PYTEST_", "MLFLOW_"))}
    env["TMPDIR"] = str(temporary)
    # A module registering results into a module store of the shared fixture, through a real store.
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-p", "no:xdist",
         "tests/vantor/dashboard/test_report_template.py"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    left = list(temporary.rglob("*"))
    # Only pytest's folder of the user stays, empty, for the next run to number its own in.
    assert all(path.parent == temporary and path.name.startswith("pytest-of-") for path in left), left
