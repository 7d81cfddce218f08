"""Pages of panels on one store, drawn by Voila in headless Chromium: the notebook source that
shows panels, and the scripts that read and drive them (each panel sits in a `.panel-<name>`
block of its page)."""

import numpy as np

from voila_pages import wait_script, wait_until

SET_UP = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
import ipyvuetify as v
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment

add_share_data("screen_size", {{"height": 800, "width": 1000}})
exp = Experiment({experiment!r})
panels = {{}}


def show(name, panel_class):
    panels[name] = panel_class(experiment=exp)
    display(v.Html(tag="div", class_="panel-" + name, children=[panels[name].show_panel()]))
'''


def text(driver, panel):
    return driver.execute_script(
        "const p = document.querySelector('.panel-' + arguments[0]); return p ? p.innerText : '';", panel)


def wait(driver, condition, timeout=120):
    return wait_until(condition, timeout, lambda: "log: %r" % [
        e["message"][:300] for e in driver.get_log("browser") if "Unsatisfied" not in e["message"]][-8:])


# The names a panel's "Select Model" offers, read from the select's own component (a closed menu
# renders no entries, and a solo select no label); a single select's entries name their versions.
OFFERED = """
    const panel = document.querySelector('.panel-' + arguments[0]);
    const select = Array.from(panel.querySelectorAll('.v-select'))
        .find(s => s.__vue__ && s.__vue__.label === 'Select Model');
    return select ? select.__vue__.items.map(i => i !== null && typeof i === 'object' ? String(i.value) : String(i)) : null;"""

# A row's icon button in a card of the training panel: (card heading, model, icon).
ROW_BUTTON = """
    const card = Array.from(document.querySelectorAll('.panel-training .v-card'))
        .find(c => c.innerText.trim().startsWith(arguments[0]));
    const row = card && Array.from(card.querySelectorAll('tr'))
        .find(tr => tr.querySelector('td') && tr.querySelector('td').textContent.trim() === arguments[1]);
    const button = row && Array.from(row.querySelectorAll('button')).find(b => b.innerHTML.includes(arguments[2]));
    if (button && !button.disabled) { button.click(); return true; }
    return false;"""

# The button `arguments[1]` of the open dialog that says `arguments[0]`, clicked.
DIALOG = """
    const d = Array.from(document.querySelectorAll('.v-dialog--active')).find(d => d.innerText.includes(arguments[0]));
    const b = d && Array.from(d.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[1]);
    if (b) { b.click(); return true; }
    return false;"""

_TRAIN = """
    const b = Array.from(document.querySelectorAll('.panel-training button')).find(b => b.textContent.trim() === 'Train');
    b.click(); return true;"""


def type_in(driver, label, value):
    """Type `value` into the training panel's field `label` in place of its text, then leave it."""
    from selenium.webdriver.common.keys import Keys

    field = driver.execute_script("""return Array.from(document.querySelectorAll('.panel-training .v-text-field'))
        .find(f => (f.querySelector('label') || {}).textContent === arguments[0]).querySelector('input');""", label)
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.BACK_SPACE)
    field.send_keys(value, Keys.TAB)


def train_and_register(driver, name, replace=False, trained=False):
    """Train in the training panel (answering its question when the name was trained before,
    `trained`) and register the row `name` (answering the question when it is registered,
    `replace`)."""
    driver.execute_script(_TRAIN)
    if trained:
        wait_script(driver, DIALOG, "Replace the trained model?", "Replace", timeout=60)
    wait_script(driver, ROW_BUTTON.replace("button.click(); return true;", "return true;"),
                "Trained Model Leaderboard", name, "mdi-file-edit-outline", timeout=120)
    wait_script(driver, ROW_BUTTON, "Trained Model Leaderboard", name, "mdi-file-edit-outline")
    if replace:
        wait_script(driver, DIALOG, "Replace the registered model?", "Register")


def accuracy_rows(driver, panel="test"):
    """The model test panel's accuracy table: its rows as texts, once drawn."""
    return driver.execute_script("""
        const panel = document.querySelector('.panel-' + arguments[0]);
        if (!panel || !panel.innerText.includes('GAP')) return null;
        return Array.from(panel.querySelector('table').querySelectorAll('tr'))
            .map(r => Array.from(r.cells).map(c => c.innerText.trim()));""", panel)


def register_elsewhere(data, experiment_name, name, depth=1):
    """Register a tree of `depth` as `name` in the experiment, as another kernel would: from this
    process. The experiment."""
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = LocalDataSet()
    ds.load_registered_data(data)
    zoo = LocalModelZoo(ds, experiment_name=f"{data}:{experiment_name}")
    X, y, _ = ds.get_X_y_data("train")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=depth).fit(X, np.ravel(y)), name=name)
    experiment = Experiment(experiment_name)
    experiment.register_model(name, zoo)
    return experiment


def shown_again(driver):
    """The page's window focused again, as when the user comes back to it (the page takes one
    such return a second)."""
    driver.execute_script("window.dispatchEvent(new Event('focus'));")
    return True
