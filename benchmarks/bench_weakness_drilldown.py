"""Row clicks of the weakness slicing panel in a Voila page, beside a bare redraw on that page.

On a temporary tracking store holding one split, registered classification data set of N rows
(default 5,000) and 10 features with an XGBoost model, a Voila server on loopback serves one
page with the weakness slicing panel and, below it, an ipywidgets button that draws the last
tree the panel drew into an `Output` (the floor: display only, no chart edits). Headless
Chromium clicks table rows C times (default 10, 100 in a full run) and the floor button as
often; each click is timed in the page from the click to the moment a new chart instance
exists. p50/p99 of both and the p50 ratio are printed. Target: panel p50 at most 1.5x the floor.

Run: python benchmarks/bench_weakness_drilldown.py [N] [C]
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import requests

from _report import report, sized

HERE = os.path.dirname(os.path.abspath(__file__))
# Voila as the dashboard command starts it.
LAUNCHER = ["-m", "vantor.dashboard.serve"]
CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"

PAGE = r'''
import ipywidgets as widgets
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from lumeplot.render.utils import lumeplot_plot
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.weakness_slicing_panel import WeaknessSlicingPanel

add_share_data("screen_size", {"height": 800, "width": 1000})
panel = WeaknessSlicingPanel(experiment=Experiment("bench-weak"))
out = widgets.Output()
button = widgets.Button(description="Floor redraw")

def floor(_):
    out.clear_output()
    with out:
        lumeplot_plot(panel.switch_dict["diagnose"]["latest_result"].options)

button.on_click(floor)
display(panel.show_panel(), widgets.VBox([button, out]))
'''

# Every chart page carries its own copy of the chart library: keep each copy, so that every
# chart's instance can be found.
KEEP = """
    window.__libs = [];
    let current;
    Object.defineProperty(window, 'echarts', {configurable: true, get() { return current; }, set(value) {
        current = value;
        if (value && !window.__libs.includes(value)) window.__libs.push(value);
    }});"""

# Click arguments[0] (a row index, or -1 for the floor button) and report the milliseconds until
# a chart instance exists that did not exist before the click.
CLICK = """
    const done = arguments[arguments.length - 1];
    function ids() {
        const out = new Set();
        for (const e of document.querySelectorAll('[_echarts_instance_]')) {
            for (const lib of window.__libs) {
                const chart = lib.getInstanceByDom && lib.getInstanceByDom(e);
                if (chart && !chart.isDisposed()) out.add(chart.id);
            }
        }
        return out;
    }
    const before = ids();
    const target = arguments[0] < 0
        ? Array.from(document.querySelectorAll('button')).find(b => b.textContent.includes('Floor redraw'))
        : Array.from(document.querySelectorAll('tr')).filter(r => r.querySelector('td'))[arguments[0]];
    const t0 = performance.now();
    target.click();
    (function check() {
        for (const id of ids()) if (!before.has(id)) return done(performance.now() - t0);
        if (performance.now() - t0 > 60000) return done(null);
        requestAnimationFrame(check);
    })();"""


def _frame(rows, features=10, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features))
    logit = 1.5 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] * x[:, 3]
    y = (rng.uniform(size=rows) < 1 / (1 + np.exp(-logit))).astype(float)
    frame = pd.DataFrame(x, columns=[f"x{i + 1}" for i in range(features)])
    frame["y"] = y
    return frame


def _store(rows):
    from vantor.data.local_dataset import LocalDataSet
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtXGBClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = LocalDataSet()
    ds.load_dataframe(_frame(rows))
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    ds.register(name="W")
    data = LocalDataSet()
    data.load_registered_data("W")
    X, y, _ = data.get_X_y_data("train")
    hub = Experiment("bench-weak")
    hub.data_load("W")
    zoo = LocalModelZoo(dataset=data, experiment_name=data.name + ":" + hub.name)
    zoo.add_model(VtXGBClassifier(max_depth=2, n_estimators=50).fit(X, y), name="xgb")
    hub.register_model("xgb", zoo)


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _start_voila(root):
    """The Voila process serving the page's notebook, and the port it listens on."""
    import nbformat

    notebooks, jupyter = os.path.join(root, "notebooks"), os.path.join(root, "jupyter")
    kernels = os.path.join(jupyter, "kernels", "python3")
    os.makedirs(notebooks)
    os.makedirs(kernels)
    with open(os.path.join(kernels, "kernel.json"), "w", encoding="utf-8") as spec:
        json.dump({"argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
                   "display_name": "bench", "language": "python"}, spec)
    notebook = nbformat.v4.new_notebook()
    notebook.cells.append(nbformat.v4.new_code_cell(PAGE))
    notebook.metadata["kernelspec"] = {"name": "python3", "display_name": "bench", "language": "python"}
    nbformat.write(notebook, os.path.join(notebooks, "weakness.ipynb"))
    env = dict(os.environ, JUPYTER_DATA_DIR=jupyter, JUPYTER_PATH=jupyter,
               JUPYTER_CONFIG_DIR=os.path.join(root, "config"), JUPYTER_RUNTIME_DIR=os.path.join(root, "runtime"),
               IPYTHONDIR=os.path.join(root, "ipython"))
    port = _free_port()
    process = subprocess.Popen(
        [sys.executable, *LAUNCHER, "--no-browser", f"--port={port}", "--Voila.ip=127.0.0.1",
         "--Voila.root_dir=" + notebooks, "--ServerApp.token=''", "--MappingKernelManager.cull_idle_timeout=0"],
        cwd=notebooks, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    return process, port


def _voila_base(port):
    """The server's address once it answers."""
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if requests.get(base + "/voila/tree", timeout=2).status_code < 500:
                return base
        except requests.ConnectionError:
            time.sleep(0.3)
    raise RuntimeError("Voila did not start")


def _browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    for argument in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-sync", f"--user-data-dir={profile}", "--no-sandbox",
                     "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(argument)
    options.binary_location = CHROMIUM
    options.page_load_strategy = "none"
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_window_size(1400, 1000)
    driver.set_script_timeout(120)
    return driver


def _wait(driver, script, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if driver.execute_script(script):
                return
        except Exception:
            pass
        time.sleep(0.5)
    raise RuntimeError("page did not show: " + script)


def _stats(times):
    values = np.asarray(times, dtype=float)
    return np.percentile(values, 50), np.percentile(values, 99)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    clicks = int(sys.argv[2]) if len(sys.argv) > 2 else sized(10, 100)
    root = tempfile.mkdtemp(prefix="bench-weakness-")
    os.environ["MLFLOW_HOME"] = os.path.join(root, "mlflow")
    os.environ.setdefault("OMP_NUM_THREADS", "2")
    import logging

    logging.getLogger("mlflow").setLevel(logging.ERROR)
    # The server and the browser start while the store is built: neither reads the store
    # before the page is asked for.
    process, port = _start_voila(root)
    driver = None
    try:
        driver = _browser(os.path.join(root, "browser"))
        _store(rows)
        base = _voila_base(port)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": KEEP})
        driver.get(base + "/voila/render/weakness.ipynb")
        _wait(driver, "return Array.from(document.querySelectorAll('tr')).filter(r => r.querySelector('td')).length > 1"
                      " && Array.from(document.querySelectorAll('button')).some(b => b.textContent.includes('Floor'))",
              timeout=300)
        count = driver.execute_script("return Array.from(document.querySelectorAll('tr')).filter(r => r.querySelector('td')).length")
        panel, bare = [], []
        for i in range(clicks):
            panel.append(driver.execute_async_script(CLICK, (i + 1) % count))
            bare.append(driver.execute_async_script(CLICK, -1))
        if None in panel or None in bare:
            raise RuntimeError("a click drew no new chart within 60 s")
    finally:
        if driver is not None:
            driver.quit()
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)
    p50, p99 = _stats(panel)
    f50, f99 = _stats(bare)
    print(f"weakness drill-down in Voila, {rows} rows x 10 features, {clicks} row clicks ({count} rows shown)")
    print(f"  panel row click -> redrawn chart: p50 {p50:8.1f} ms   p99 {p99:8.1f} ms")
    print(f"  floor (Output redraw, same tree): p50 {f50:8.1f} ms   p99 {f99:8.1f} ms")
    print(f"  p50 ratio panel / floor: {p50 / f50:.2f}x (target <= 1.5x)")
    report("weakness drill-down row click p50 / floor", p50 / f50, 1.5)


if __name__ == "__main__":
    main()
