"""The README's dashboard command, `make dashboard`, on a fresh store: the example notebook's page
in headless Chromium, drawn, reloaded and drawn again, and no kernel left once it is closed."""

import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest
import requests
from voila_pages import serving, wait_script, wait_until

from vantor.dashboard.serve import KERNEL_GONE

ROOT = pathlib.Path(__file__).parents[3]
# The notebook's panels, by the title of their drawer, in page order.
PANELS = ["Data Summary", "Model Training", "Model Test", "Model Fairness", "Model Explainability", "Registry Hub"]

# Drawn: one drawer per panel, no panel still running a tab, each panel's result area showing
# something, and every chart of a panel holding its canvas.
DRAWN = """
const drawers = Array.from(document.querySelectorAll('.v-navigation-drawer'));
if (drawers.length < arguments[0]) return false;
if (document.body.innerText.includes('Running: ')) return false;
const areas = drawers.map(d => d.nextElementSibling);
if (areas.some(a => !a || (a.innerText.trim() === '' && !a.querySelector('canvas')))) return false;
const charts = Array.from(document.querySelectorAll('.v-card [_echarts_instance_]'));
if (charts.length === 0 || charts.some(c => !c.querySelector('canvas'))) return false;
return {titles: drawers.map(d => d.querySelector('.v-list-item__title').textContent.trim()),
        charts: charts.length, text: document.body.innerText,
        kernel: JSON.parse(document.getElementById('jupyter-config-data').textContent).kernelId};
"""


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _kernels_of(pid):
    import psutil

    try:
        children = psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []
    found = []
    for child in children:
        try:
            if "ipykernel_launcher" in " ".join(child.cmdline()):
                found.append(child.pid)
        except psutil.NoSuchProcess:
            pass
    return found


@pytest.fixture(scope="module")
def dashboard(tmp_path_factory):
    """`make dashboard` on a port of its own and an empty store; yields (base URL, make's pid)."""
    if shutil.which("make") is None:
        pytest.skip("make is not installed")
    if subprocess.run(["make", "-q", ".venv/.installed"], cwd=ROOT, capture_output=True).returncode != 0:
        pytest.skip("the set-up is not current (run make setup): the command would set up first")
    pytest.importorskip("voila")
    pytest.importorskip("psutil")
    home = str(tmp_path_factory.mktemp("dashboard"))
    port = _free_port()
    env = dict(os.environ, DASHBOARD_PORT=str(port), MLFLOW_HOME=os.path.join(home, "store"),
               JUPYTER_RUNTIME_DIR=os.path.join(home, "runtime"), BROWSER="true")
    base_url = f"http://127.0.0.1:{port}"
    with serving(["make", "dashboard"], ROOT, env, os.path.join(home, "log"), base_url,
                 "make dashboard") as process:
        yield base_url, process.pid


# Every address the page and its frames asked for, the page's own included.
REQUESTED = """
const frames = [window, ...Array.from(document.querySelectorAll('iframe')).map(f => {
  try { return f.contentWindow; } catch (e) { return null; } }).filter(w => w && w.performance)];
return frames.flatMap(w => [w.location.href, ...w.performance.getEntriesByType('resource').map(e => e.name)]);
"""


def _off_machine_requests(driver):
    """The requested addresses whose host is not this machine's loopback."""
    from urllib.parse import urlsplit

    return [url for url in driver.execute_script(REQUESTED)
            if urlsplit(url).scheme in ("http", "https", "ws", "wss")
            and urlsplit(url).hostname not in ("127.0.0.1", "localhost")]


def _console_errors(driver):
    """Every error the console logged, failed loads of other hosts included."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def _traceback(text):
    """The page's first traceback with what follows it, or None."""
    at = text.find("Traceback")
    return None if at < 0 else text[at:at + 1500]


def _kernel_gone(base_url, kernel_id):
    try:
        return requests.get(f"{base_url}/api/kernels/{kernel_id}", timeout=5).status_code == 404
    except requests.Timeout:  # a busy server: asked again
        return False


def test_page_draws_reloads_and_leaves_no_kernel(dashboard, chromium):
    base_url, pid = dashboard
    chromium.get_log("browser")
    chromium.get(base_url + "/")
    first = wait_script(chromium, DRAWN, len(PANELS), timeout=600)
    assert first["titles"] == PANELS
    # The browser reaches no host but loopback: a request elsewhere fails and logs an error.
    assert _traceback(first["text"]) is None and _console_errors(chromium) == []
    assert _off_machine_requests(chromium) == []
    icons = chromium.execute_script(
        "return Array.from(document.styleSheets).map(s => s.href).filter(h => h && h.includes('fontawesome'))")
    assert icons and all(href.startswith(base_url) for href in icons)

    chromium.refresh()
    again = wait_script(chromium, DRAWN, len(PANELS), timeout=600)
    assert again["titles"] == PANELS and again["charts"] == first["charts"]
    assert again["kernel"] != first["kernel"]
    # The notebook ran again on the store the first load filled: it binds the same data set again.
    assert _traceback(again["text"]) is None and _console_errors(chromium) == []
    assert _off_machine_requests(chromium) == []
    wait_until(lambda: _kernel_gone(base_url, first["kernel"]), timeout=60,
               describe=lambda: "the first page's kernel still runs")

    # A kernel that dies is not restarted, and the page says so.
    import psutil

    dying = [p for p in _kernels_of(pid) if again["kernel"] in " ".join(psutil.Process(p).cmdline())]
    assert len(dying) == 1
    psutil.Process(dying[0]).kill()
    note = wait_script(chromium, "const n = document.getElementById('vantor-kernel-gone');"
                                 " return n && n.textContent;", timeout=60)
    assert note == KERNEL_GONE
    wait_until(lambda: _kernel_gone(base_url, again["kernel"]), timeout=30,
               describe=lambda: "the dead kernel is still listed")

    chromium.get("about:blank")
    wait_until(lambda: _kernels_of(pid) == [], timeout=60,
               describe=lambda: f"kernel processes left: {_kernels_of(pid)}")


def test_a_page_that_never_connects_leaves_no_kernel(dashboard):
    from vantor.dashboard.serve import CULL_INTERVAL_SECONDS, IDLE_KERNEL_SECONDS

    base_url, pid = dashboard
    # A plain request runs the notebook for the page, but no browser ever connects to its kernel.
    assert requests.get(base_url + "/", timeout=600).status_code == 200
    wait_until(lambda: _kernels_of(pid) == [], timeout=IDLE_KERNEL_SECONDS + 2 * CULL_INTERVAL_SECONDS + 30,
               describe=lambda: f"kernel processes left: {_kernels_of(pid)}")
