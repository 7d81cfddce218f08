"""The training panel drawn by Voila in headless Chromium: train a decision tree, register it,
and register it again under the taken name only after the question is answered."""

import tempfile

import pytest

from voila_pages import wait_script

PAGE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
import numpy as np
import pandas as pd
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel
from vantor.data.local_dataset import LocalDataSet

add_share_data("screen_size", {{"height": 800, "width": 1000}})  # no waiting for the chart page
rng = np.random.default_rng(0)
frame = pd.DataFrame(rng.normal(size=(200, 2)), columns=["x1", "x2"])
frame["y"] = frame["x1"] - frame["x2"]
ds = LocalDataSet()
ds.load_dataframe(frame)
ds.set_target("y")
ds.set_random_split()
ds.register(name="A")
exp = Experiment("e1")
exp.data_load("A")
panel = ModelZooPanel(experiment=exp)
display(panel.show_panel())
panel.change_model_type(None, "change", "DecisionTree")
panel.name_wid.v_model = "dt"
'''


_REGISTER_DT = """
    const row = Array.from(document.querySelectorAll('tr'))
        .find(tr => tr.querySelector('td') && tr.querySelector('td').textContent.trim() === 'dt');
    Array.from(row.querySelectorAll('button')).find(b => b.innerHTML.includes('mdi-file-edit-outline')).click();"""
_QUESTION = """return Array.from(document.querySelectorAll('.v-dialog--active'))
    .find(d => d.innerText.includes('Replace the registered model?'))"""


# Asks again until the question shows: a click that lands while the panel is still registering
# (its register buttons disabled) is dropped by the page, so one click could wait forever.
_ASK_AGAIN = (_QUESTION.replace("return ", "const d = ") + """;
    if (d) return d;
    const row = Array.from(document.querySelectorAll('tr'))
        .find(tr => tr.querySelector('td') && tr.querySelector('td').textContent.trim() === 'dt');
    const button = Array.from(row.querySelectorAll('button')).find(b => b.innerHTML.includes('mdi-file-edit-outline'));
    if (!button.disabled && !window.__vantorAsked) {  // one click every two seconds at most
        window.__vantorAsked = true;
        setTimeout(() => { window.__vantorAsked = false; }, 2000);
        button.click();
    }
    return null;""")


def _question_text(driver):
    return driver.execute_script(_QUESTION.replace("return ", "const d = ") + "; return d ? d.innerText : null;")


def _answer(driver, button):
    driver.execute_script(_QUESTION.replace("return ", "const d = ") + ";"
                          " Array.from(d.querySelectorAll('button'))"
                          ".find(b => b.textContent.trim() === arguments[0]).click();", button)
    wait_script(driver, "return !(" + _QUESTION[len("return "):] + ")")


def test_train_register_and_replace_in_the_browser(voila, notebook, chromium, console_errors):
    folder, base_url = voila
    home = tempfile.mkdtemp(prefix="vantor-model-page-")
    notebook(folder, "train.ipynb", PAGE.format(home=home))
    chromium.get(base_url + "/voila/render/train.ipynb")
    wait_script(chromium, "return document.body.innerText.includes('Model Parameters')", timeout=180)
    wait_script(chromium, "return document.body.innerText.includes('Max Depth')")
    chromium.execute_script("""
        Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === 'Train').click();""")
    wait_script(chromium, """
        return Array.from(document.querySelectorAll('td')).some(td => td.textContent.trim() === 'dt');""",
          timeout=120)
    chromium.execute_script(_REGISTER_DT)
    wait_script(chromium, "return document.body.innerText.includes('Model Registered')", timeout=120)
    found = chromium.execute_script("""
        const card = Array.from(document.querySelectorAll('.v-card'))
            .find(c => c.innerText.trim().startsWith('Registered Model Leaderboard'));
        return card && Array.from(card.querySelectorAll('td')).some(td => td.textContent.trim() === 'dt');""")
    assert found
    assert console_errors(chromium) == []

    # Under the taken name the panel asks first; cancelled, nothing is registered.
    chromium.execute_script(_REGISTER_DT)
    wait_script(chromium, _QUESTION)
    assert "version 1" in _question_text(chromium) and "version 2" in _question_text(chromium)
    _answer(chromium, "Cancel")
    chromium.execute_script(_REGISTER_DT)
    wait_script(chromium, _QUESTION)
    assert "(version 1)" in _question_text(chromium)  # still one version
    _answer(chromium, "Register")
    # confirmed: the next question names the version it made
    wait_script(chromium, _ASK_AGAIN, timeout=120)
    assert "(version 2)" in _question_text(chromium)
    _answer(chromium, "Cancel")
    assert console_errors(chromium) == []
