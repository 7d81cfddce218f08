"""The registry panel drawn by Voila in headless Chromium on the test's own tracking store: its
tabs, and the upload dialog's notes as the page shows them, each still there seconds later."""

import time

import numpy as np
import pandas as pd
import pytest

from panel_store import register_data, registered_store
from voila_pages import wait_script

PAGE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.panels.registry_panel import RegistryPanel

add_share_data("screen_size", {{"height": 800, "width": 1000}})  # no waiting for the chart page
display(RegistryPanel().show_panel())
'''

_CSV = pd.DataFrame({"x1": [0.1, 0.4, 0.3], "x2": [1.0, 2.0, 0.5], "y": [0, 1, 0]}).to_csv(index=False)
# (file, its text, the note the page shows after Register, the seconds it must still show it)
UPLOADS = [
    ("MyCredit.csv", _CSV,
     'The register name is taken by a registered dataset: check "Override" to replace it, or choose another name',
     2),
    ("Demo-SimuCredit.csv", _CSV, 'The demo data set "Demo-SimuCredit" cannot be replaced: choose another name.', 2),
    ("broken.csv", "a,b,c\n1,2,3\n4,5,6\n7,8,9,10,11\n",
     "This file is not a well-formed CSV file: Expected 3 fields in line 4, saw 5.", 2),
    # A confirmation too stays past the few seconds a snackbar would give it.
    ("Fresh.csv", _CSV, "Data Registered", 7),
]


@pytest.fixture(scope="module")
def page(voila, notebook, chromium, tmp_path_factory):
    with registered_store(tmp_path_factory.mktemp("registry-page")) as home:
        rng = np.random.default_rng(0)
        frame = pd.DataFrame(rng.normal(size=(40, 2)), columns=["x1", "x2"])
        frame["y"] = (frame["x1"] > 0).astype(int)
        register_data(frame, "MyCredit")
        folder, base_url = voila
        notebook(folder, "registry.ipynb", PAGE.format(home=home))
        chromium.get(base_url + "/voila/render/registry.ipynb")
        _wait(chromium, "return document.body.innerText.includes('Registry Hub')", timeout=240)
        yield chromium, home


def _wait(driver, script, *args, timeout=60):
    try:
        return wait_script(driver, script, *args, timeout=timeout)
    except AssertionError as error:
        raise AssertionError(str(error) + "\n" + driver.execute_script("return document.body.innerText")[-3000:])


def test_registry_hub_draws_and_opens_the_data_set_tab(page, console_errors):
    driver, _ = page
    body = driver.execute_script("return document.body.innerText")
    assert "DataSet" in body and "Experiment" in body
    driver.execute_script("""
        Array.from(document.querySelectorAll('.v-list-item'))
            .find(e => e.textContent.trim() === 'DataSet').click();""")
    _wait(driver, "return document.body.textContent.includes('Upload Data')", timeout=120)
    _wait(driver, "return document.body.innerText.includes('Demo-TwCredit')")
    assert console_errors(driver) == []


_SHOWN = "return document.body.innerText.includes(arguments[0])"
_NAME = """const field = Array.from(document.querySelectorAll('.v-dialog--active .v-text-field'))
    .find(f => (f.querySelector('label') || {}).textContent === 'Data Name');
    return field && field.querySelector('input').value === arguments[0];"""
_REGISTER = """const button = Array.from(document.querySelectorAll('.v-dialog--active button'))
    .find(b => b.textContent.trim() === 'Register' && !b.disabled);
    if (button) { button.click(); return true; } return false;"""


def test_every_note_of_the_upload_dialog_stays_in_view(page, tmp_path, console_errors):
    from selenium.webdriver.common.by import By

    from vantor.data.local_dataset import LocalDataSet

    driver, home = page
    _wait(driver, "return document.body.textContent.includes('Upload Data')", timeout=120)
    driver.execute_script("""Array.from(document.querySelectorAll('button'))
        .find(b => b.textContent.trim() === 'Upload Data').click();""")
    _wait(driver, "return document.querySelector('.v-dialog--active input[type=file]')")
    for name, text, note, seconds in UPLOADS:
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        driver.find_element(By.CSS_SELECTOR, ".v-dialog--active input[type=file]").send_keys(str(path))
        _wait(driver, _NAME, name[:-4])
        _wait(driver, _REGISTER)
        _wait(driver, _SHOWN, note)
        time.sleep(seconds)
        assert driver.execute_script(_SHOWN, note), f"{name}: the note {note!r} went out of view"
        for other in UPLOADS:  # the note of the click before is gone
            if other[2] != note:
                assert not driver.execute_script(_SHOWN, other[2]), (name, other[2])
    # The page's store is the module's own (`MLFLOW_HOME` names it while the page is served).
    listed = LocalDataSet().list_registered_data()
    assert "Fresh" in listed["Name"].tolist() and "broken" not in listed["Name"].tolist()
    assert len(LocalDataSet().list_registered_data("MyCredit")) == 1
    assert console_errors(driver) == []
