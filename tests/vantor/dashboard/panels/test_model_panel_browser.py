"""The training panel drawn by Voila in headless Chromium: train a decision tree, register it,
and register it again under the taken name only after the question is answered; a fit of a few
seconds shows that it runs with its controls locked; settings and names it cannot take are
refused before any fit."""

import importlib.util
import time

import pytest

from voila_pages import wait_script, wait_until

PAGE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
import time
import ipyvuetify as v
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
# Keeps the kernel busy for a while: what the page sends meanwhile waits in order.
busy = v.Btn(children=["Busy"])
busy.on_event("click", lambda *_: time.sleep(1.5))
display(busy)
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


@pytest.fixture(scope="module")
def page(voila, notebook, chromium, tmp_path_factory):
    folder, base_url = voila
    home = str(tmp_path_factory.mktemp("model-page"))
    notebook(folder, "train.ipynb", PAGE.format(home=home))
    chromium.get(base_url + "/voila/render/train.ipynb")
    wait_script(chromium, "return document.body.innerText.includes('Model Parameters')", timeout=180)
    wait_script(chromium, "return document.body.innerText.includes('Max Depth')")
    return chromium


def test_train_register_and_replace_in_the_browser(page, console_errors):
    chromium = page
    chromium.execute_script("""
        Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === 'Train').click();""")
    wait_script(chromium, """
        return Array.from(document.querySelectorAll('td')).some(td => td.textContent.trim() === 'dt');""",
          timeout=120)
    chromium.execute_script(_REGISTER_DT)
    wait_script(chromium, "return document.body.innerText.includes('Model Registered')", timeout=120)
    time.sleep(7)  # longer than a snackbar's own timer would give it
    assert chromium.execute_script("return document.body.innerText.includes('Model Registered')")
    found = chromium.execute_script("""
        const card = Array.from(document.querySelectorAll('.v-card'))
            .find(c => c.innerText.trim().startsWith('Registered Model Leaderboard'));
        return card && Array.from(card.querySelectorAll('td')).some(td => td.textContent.trim() === 'dt');""")
    assert found
    assert console_errors(chromium) == []

    # The same fit again would only copy version 1: the panel says so, and asks nothing.
    chromium.execute_script(_REGISTER_DT)
    wait_script(chromium, "return document.body.innerText.includes(arguments[0])",
                'Nothing new to register: this fit of "dt" is registered already (version 1).', timeout=60)
    assert not chromium.execute_script(_QUESTION)
    # A new fit under the taken name: the panel asks first; cancelled, nothing is registered.
    chromium.execute_script(_FINDERS + "button('Train').click();")
    wait_script(chromium, _DIALOG_BUTTON, "Replace the trained model?", "Replace", timeout=60)
    wait_script(chromium, "return !document.body.innerText.includes('Running: training')", timeout=120)
    wait_script(chromium, _ASK_AGAIN, timeout=120)
    assert "version 1" in _question_text(chromium) and "version 2" in _question_text(chromium)
    _answer(chromium, "Cancel")
    chromium.execute_script(_REGISTER_DT)
    wait_script(chromium, _QUESTION)
    assert "(version 1)" in _question_text(chromium)  # still one version
    _answer(chromium, "Register")
    # confirmed: the note of the next click names the version it made
    wait_script(chromium, "return document.body.innerText.includes('Model Registered')", timeout=120)
    chromium.execute_script(_REGISTER_DT)
    wait_script(chromium, "return document.body.innerText.includes(arguments[0])",
                'this fit of "dt" is registered already (version 2)', timeout=60)
    assert console_errors(chromium) == []


_DIALOG_BUTTON = """const d = Array.from(document.querySelectorAll('.v-dialog--active'))
    .find(d => d.innerText.includes(arguments[0]));
    const b = d && Array.from(d.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[1]);
    if (b) { b.click(); return true; } return false;"""
_ROW_TEXTS = """const card = Array.from(document.querySelectorAll('.v-card'))
    .find(c => c.innerText.trim().startsWith('Trained Model Leaderboard'));
    return Array.from(card.querySelectorAll('tbody tr')).map(r => Array.from(r.cells).map(c => c.innerText.trim()));"""


def test_training_under_a_trained_name_asks_before_it_replaces(page, console_errors):
    before = wait_until(lambda: page.execute_script(_ROW_TEXTS), 60, lambda: "no trained row")
    assert [row[0] for row in before] == ["dt"]
    question = "Replace the trained model?"
    page.execute_script(_FINDERS + "button('Train').click();")
    wait_script(page, _DIALOG_BUTTON, question, "Cancel", timeout=60)
    # The registration note of the click before is gone with this click.
    wait_script(page, "return !document.body.innerText.includes('Model Registered')")
    page.execute_script(_FINDERS + "button('Train').click();")
    wait_script(page, _DIALOG_BUTTON, question, "Replace", timeout=60)
    # One row for the name, now of the new fit (its start time), and no "dt_v2".
    rows = wait_until(lambda: (lambda rows: rows if rows != before else None)(page.execute_script(_ROW_TEXTS)), 120)
    assert [row[0] for row in rows] == ["dt"] and rows[0][1] != before[0][1]
    assert console_errors(page) == []


# Finders for the scripts that follow: the text field (its input) and the select labelled
# `label`, the button with the text `text`.
_FINDERS = """
    const labelled = (selector, label) => Array.from(document.querySelectorAll(selector))
        .find(f => (f.querySelector('label') || {}).textContent === label);
    const field = label => labelled('.v-text-field', label).querySelector('input');
    const select = label => labelled('.v-select', label);
    const button = text => Array.from(document.querySelectorAll('button')).find(b => b.textContent.trim() === text);
"""


def _type(driver, label, text, leave=True):
    """Type `text` into the field in place of its text, then leave it (Tab) unless `leave` is false."""
    from selenium.webdriver.common.keys import Keys

    field = driver.execute_script(_FINDERS + "return field(arguments[0]);", label)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.BACK_SPACE)
    field.send_keys(text, *([Keys.TAB] if leave else []))


def _train(driver):
    driver.execute_script(_FINDERS + "button('Train').click();")


def _choose_family(driver, family):
    driver.execute_script(_FINDERS + "select('Model Type').querySelector('.v-select__slot').click();")
    wait_script(driver, "return document.querySelector('.menuable__content__active .v-list-item')")
    driver.execute_script("""Array.from(document.querySelectorAll('.menuable__content__active .v-list-item'))
        .find(e => e.textContent.trim() === arguments[0]).click();""", family)


def _trained(driver):
    """The model names of the trained leaderboard."""
    return driver.execute_script("""
        const card = Array.from(document.querySelectorAll('.v-card'))
            .find(c => c.innerText.trim().startsWith('Trained Model Leaderboard'));
        return card ? Array.from(card.querySelectorAll('tbody tr'))
            .map(r => ((r.cells[0] || {}).textContent || '').trim()).filter(t => t) : [];""")


def _alerts(driver):
    return driver.execute_script("return Array.from(document.querySelectorAll('.v-alert'))"
                                 ".filter(a => a.offsetParent !== null).map(a => a.innerText.trim())")


@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="PyTorch is not installed (the torch extra)")
def test_a_fit_shows_that_it_runs_and_locks_its_controls(page, console_errors):
    _choose_family(page, "ReluDNN")
    wait_script(page, "return document.body.innerText.includes('Max Epochs')")
    # A network of a hundred epochs on one row per batch: a fit of a few seconds.
    _type(page, "Max Epochs", "100")
    _type(page, "Batch Size", "1")
    _type(page, "Model Name", "slow")
    _train(page)
    wait_script(page, _FINDERS + """
        return document.body.innerText.includes('Running: training ReluDNN (slow)...')
            && button('Train').disabled && field('Max Epochs').disabled && field('Model Name').disabled
            && select('Model Type').classList.contains('v-input--is-disabled');""", timeout=120)
    assert "slow" not in _trained(page)
    wait_script(page, _FINDERS + """
        return !document.body.innerText.includes('Running: training') && !button('Train').disabled
            && !field('Max Epochs').disabled && !select('Model Type').classList.contains('v-input--is-disabled');""",
                timeout=180)
    assert "slow" in _trained(page)
    assert console_errors(page) == []


# Values the training panel cannot take: the form's number settings and the model name, each
# refused with the field and what it takes, before any fit.
_REFUSED = [
    ("Max Epochs", "0", 'Max Epochs must be from 1 to 100000; got "0"', "100"),
    ("Batch Size", "10001", 'Batch Size must be from 1 to 10000; got "10001"', "1"),
    ("Learning Rate", "-0.5", 'Learning Rate must be from 0 to 1; got "-0.5"', "0.001"),
    ("Random State", "-3", 'Random State must be from 0 to 10000; got "-3"', "0"),
    ("Model Name", "", "Invalid Model Name '': expected a non-empty text.", "checked"),
    ("Model Name", "n" * 300,
     "Invalid Model Name '" + "n" * 40 + "...': expected at most 200 bytes (UTF-8), got 300.", "checked"),
]


def test_settings_and_names_it_cannot_take_are_refused_before_a_fit(page, console_errors):
    # The network's form, which the slow fit above leaves chosen; it takes no PyTorch to refuse.
    _choose_family(page, "ReluDNN")
    wait_script(page, "return document.body.innerText.includes('Max Epochs')")
    trained = _trained(page)
    _type(page, "Model Name", "checked")
    for label, value, message, good in _REFUSED:
        _type(page, label, value)
        _train(page)
        wait_script(page, "return Array.from(document.querySelectorAll('.v-alert'))"
                          ".some(a => a.offsetParent !== null && a.innerText.trim() === arguments[0])", message)
        assert _alerts(page) == [message], label
        _type(page, label, good)
    assert _trained(page) == trained
    assert console_errors(page) == []


def test_a_click_right_after_typing_reads_the_whole_text(page, console_errors):
    # While the kernel answers one change of a field, the page holds back its later ones but
    # sends a click at once: on a busy kernel, Train must still read every typed character, of
    # a form setting (the panel's own number field) and of the name (a Vuetify field).
    _choose_family(page, "DecisionTree")
    wait_script(page, "return document.body.innerText.includes('Max Depth')")
    earlier = _alerts(page)  # of a test before, taken down by the click
    page.execute_script(_FINDERS + "button('Busy').click();")
    _type(page, "Random State", "-35", leave=False)
    _train(page)
    message = 'Random State must be from 0 to 10000; got "-35"'
    assert wait_until(lambda: _alerts(page) not in ([], earlier) and _alerts(page), 60) == [message]
    _type(page, "Random State", "0")

    trained = _trained(page)
    page.execute_script(_FINDERS + "button('Busy').click();")
    _type(page, "Model Name", "wholename", leave=False)
    _train(page)
    wait_until(lambda: _trained(page) != trained or _alerts(page) not in ([], [message]), 60)
    assert (_alerts(page), set(_trained(page)) - set(trained)) == ([], {"wholename"})
    assert console_errors(page) == []
