"""The package as pip installs it from its wheel, outside the source tree: the quick start, and the
example dashboard page served by the installed package itself, drawn with every file it links
(the icon font included) answered and no error in the browser's console.

The newest-releases step of CI runs these in a fresh environment holding the built wheel
(VANTOR_INSTALLED_CHECK=1); in the source tree's own environment they are skipped.
"""

import os
import pathlib
import subprocess
import sys

import pytest
import requests
from test_dashboard_command import DRAWN, PANELS, _console_errors, _free_port, _traceback
from voila_pages import serving, wait_script

import vantor

ROOT = pathlib.Path(__file__).parents[3]

pytestmark = pytest.mark.skipif(not os.environ.get("VANTOR_INSTALLED_CHECK"),
                                reason="checks an installed wheel: run by CI's newest-releases step")

ICON_FILES = ["css/all.min.css", "css/v4-shims.min.css", "webfonts/fa-solid-900.woff2"]


def test_the_package_is_the_installed_wheel():
    package = pathlib.Path(vantor.__file__).resolve().parent
    assert "site-packages" in package.parts and ROOT / "src" not in package.parents
    assert list(package.glob("_native*"))
    assert (package / "dashboard" / "static" / "fontawesome" / "css" / "all.min.css").is_file()
    import lumeplot

    assert (pathlib.Path(lumeplot.__file__).parent / "render" / "frontend" / "dist" / "js" / "echarts.min.js").is_file()


def test_quick_start(tmp_path):
    env = dict(os.environ, MLFLOW_HOME=str(tmp_path / "store"))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py"), str(tmp_path / "out")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "registered tests:" in done.stdout and (tmp_path / "out" / "pfi.html").is_file()
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr[-3000:]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The installed package's dashboard command on the example notebook; yields its base URL."""
    home = str(tmp_path_factory.mktemp("installed"))
    port = _free_port()
    env = dict(os.environ, MLFLOW_HOME=os.path.join(home, "store"), JUPYTER_RUNTIME_DIR=os.path.join(home, "runtime"),
               BROWSER="true")
    base_url = f"http://127.0.0.1:{port}"
    command = [sys.executable, "-m", "vantor.dashboard.serve", str(ROOT / "examples" / "dashboard.ipynb"),
               f"--port={port}", "--Voila.ip=127.0.0.1"]
    with serving(command, home, env, os.path.join(home, "log"), base_url, "the dashboard command"):
        yield base_url


def test_dashboard_page_draws_with_its_icon_font(served, chromium):
    for name in ICON_FILES:
        assert requests.get(f"{served}/voila/static/fontawesome/{name}", timeout=10).status_code == 200, name
    chromium.get_log("browser")
    chromium.get(served + "/")
    drawn = wait_script(chromium, DRAWN, len(PANELS), timeout=600)
    assert drawn["titles"] == PANELS and _traceback(drawn["text"]) is None
    assert _console_errors(chromium) == []
