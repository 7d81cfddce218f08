"""One model version across the panels, in headless Chromium: "Tree" is registered twice (a
stump, then a tree grown to purity); the training, model test, comparison, explainability and
weakness panels of one page all name version 2 beside "Tree", and the leaderboard, accuracy
table, comparison chart and explained tree are those of version 2."""

import pytest
from selenium.webdriver.common.by import By

from browser_charts import CHARTS, KEEP_LIBRARIES
from model_panel_data import _register_data
from panel_store import registered_store
from store_pages import text as _panel_text, wait as _wait

PAGE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
import ipyvuetify as v
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels.compare_panel import ModelComparePanel
from vantor.dashboard.panels.explainability_panel import ExplainabilityPanel
from vantor.dashboard.panels.modelzoo_panel import ModelZooPanel
from vantor.dashboard.panels.test_panel import ModelTestPanel
from vantor.dashboard.panels.weakness_slicing_panel import WeaknessSlicingPanel

add_share_data("screen_size", {{"height": 800, "width": 1000}})
exp = Experiment("versions")
for name, panel in (("training", ModelZooPanel), ("test", ModelTestPanel), ("compare", ModelComparePanel),
                    ("explain", ExplainabilityPanel), ("weakness", WeaknessSlicingPanel)):
    display(v.Html(tag="div", class_="panel-" + name, children=[panel(experiment=exp).show_panel()]))
'''


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """A store of the module's own: "Tree" version 1 a stump, version 2 grown to purity."""
    from vantor.dashboard.experiment import Experiment
    from vantor.models import VtDecisionTreeClassifier
    from vantor.models.local_model_zoo import LocalModelZoo

    with registered_store(tmp_path_factory.mktemp("versions-page")) as home:
        ds = _register_data("V", "classification")
        Experiment("versions").data_load("V")
        zoo = LocalModelZoo(ds, experiment_name="V:versions")
        x, y, _ = ds.get_X_y_data("train")
        for depth in (1, None):
            zoo.add_model(VtDecisionTreeClassifier(max_depth=depth).fit(x, y), name="Tree", replace=True)
            zoo.register("Tree")
        yield home


# Per panel: the texts its selects show that name the model "Tree".
_SELECTS = """
    return Array.from(document.querySelectorAll('.panel-' + arguments[0] + ' .v-select'))
        .map(s => s.innerText.replace(/\\s+/g, ' ').trim()).filter(t => t.includes('Tree'));"""


# The charts drawn inside one panel of the page: inPanel(name).
_CHART_IN = CHARTS + """
    const inPanel = name => charts().filter(p => p[0].closest('.panel-' + name)).map(p => p[1]);"""


@pytest.fixture(scope="module")
def page(store, voila, notebook, chromium, served_libraries):
    folder, base_url = voila
    notebook(folder, "versions.ipynb", served_libraries + PAGE.format(home=store))
    chromium.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": KEEP_LIBRARIES})
    chromium.get(base_url + "/voila/render/versions.ipynb")
    _wait(chromium, lambda: "Registered Model Leaderboard" in _panel_text(chromium, "training")
          and all(_panel_text(chromium, name) for name in ("test", "compare", "explain", "weakness")), timeout=300)
    return chromium


def _cells(driver, panel, card_title):
    """The rows of the first table under the card titled `card_title` in `panel`, as texts."""
    return driver.execute_script("""
        const panel = document.querySelector('.panel-' + arguments[0]);
        const card = Array.from(panel.querySelectorAll('.v-card')).find(c => c.innerText.trim().startsWith(arguments[1]));
        const table = card ? card.querySelector('table') : panel.querySelector('table');
        return table ? Array.from(table.querySelectorAll('tr')).map(r => Array.from(r.cells).map(c => c.innerText.trim())) : null;
    """, panel, card_title)


def test_every_panel_names_and_uses_version_2(page, console_errors):
    for name in ("test", "compare", "explain", "weakness"):
        shown = _wait(page, lambda: page.execute_script(_SELECTS, name))
        assert any("Tree" in text and "(version 2)" in text for text in shown), (name, shown)
        assert not any("(version 1)" in text for text in shown), (name, shown)

    # The training panel's registered leaderboard: version 2 (grown to purity) has train ACC 1.
    rows = _wait(page, lambda: _cells(page, "training", "Registered Model Leaderboard"))
    header = rows[0]
    tree = next(row for row in rows[1:] if row and row[0] == "Tree")
    assert float(tree[header.index("train ACC")]) == 1.0

    # The model test panel's accuracy table: its Train row has ACC 1 too.
    rows = _wait(page, lambda: _cells(page, "test", "") if "GAP" in _panel_text(page, "test") else None, timeout=120)
    header = next(row for row in rows if "ACC" in row)
    train = next(row for row in rows if row and row[0] == "train")
    assert float(train[header.index("ACC")]) == 1.0
    # The comparison chart's train bar of "Tree", and the explained tree: deeper than a stump.
    bar = _wait(page, lambda: page.execute_script(_CHART_IN + """
        const chart = inPanel('compare').find(c => titleOf(c) === 'Accuracy Comparison');
        const train = chart && chart.getOption().series.find(s => s.name === 'train');
        const item = train && train.data.find(d => d.value[0] === 'Tree');
        return item ? [item.value[1]] : null;"""))
    assert bar == [1]
    grandchildren = _wait(page, lambda: page.execute_script(_CHART_IN + """
        const tree = inPanel('explain').map(c => c.getOption().series.find(s => s.type === 'tree')).find(s => s);
        return tree ? [tree.data[0].children.some(child => (child.children || []).length > 0)] : null;"""))
    assert grandchildren == [True]
    assert console_errors(page) == []


def test_the_comparison_list_names_the_version(page, console_errors):
    page.find_element(By.CSS_SELECTOR, ".panel-compare .v-autocomplete input[type=text]").click()
    listed = _wait(page, lambda: page.execute_script(
        "return Array.from(document.querySelectorAll('.menuable__content__active .v-list-item'))"
        ".map(e => e.innerText.trim())"))
    assert listed == ["Tree (version 2)"]
    page.execute_script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', keyCode: 27}))")
    assert console_errors(page) == []
