"""The registry panel drawn by Voila in headless Chromium on the test's own tracking store."""

import tempfile
import time

import pytest

PAGE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.panels.registry_panel import RegistryPanel

add_share_data("screen_size", {{"height": 800, "width": 1000}})  # no waiting for the chart page
display(RegistryPanel().show_panel())
'''


def _wait(driver, script, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if driver.execute_script(script):
            return
        time.sleep(0.25)
    raise AssertionError(f"timed out waiting for: {script}\n" + driver.execute_script("return document.body.innerText")[-3000:])


def test_registry_hub_draws_and_opens_the_data_set_tab(voila, notebook, chromium, console_errors):
    folder, base_url = voila
    notebook(folder, "registry.ipynb", PAGE.format(home=tempfile.mkdtemp(prefix="vantor-registry-page-")))
    chromium.get(base_url + "/voila/render/registry.ipynb")
    _wait(chromium, "return document.body.innerText.includes('Registry Hub')", timeout=240)
    body = chromium.execute_script("return document.body.innerText")
    assert "DataSet" in body and "Experiment" in body
    chromium.execute_script("""
        Array.from(document.querySelectorAll('.v-list-item'))
            .find(e => e.textContent.trim() === 'DataSet').click();""")
    _wait(chromium, "return document.body.textContent.includes('Upload Data')", timeout=120)
    _wait(chromium, "return document.body.innerText.includes('Demo-TwCredit')")
    assert console_errors(chromium) == []
