"""Every panel on one page, drawn by Voila in headless Chromium and used as a person would for an
afternoon: tabs opened and opened again, settings changed, a model trained, registered and
deleted, results registered, the store browsed. The page logs no warning of ours, and after a
resize to 1366, 1400, 1440 and 1920 pixels no card of a panel, nor a table, text, chart or chart
legend box in it, reaches past what the panel shows of it, every chart is as wide as its element
and none scrolls sideways, on a data set whose names and values are as long as a credit data
set's."""

import os

import pytest
from browser_charts import CHARTS, KEEP_LIBRARIES
from panel_store import class_frame, registered_store
from voila_pages import choose_setting, close_dialog, wait_script, wait_until, wait_while_moving

PAGE = r'''
import os
os.environ["MLFLOW_HOME"] = {home!r}
import ipyvuetify as v
from IPython.display import display
from lumeplot.render.local_server.utils import add_share_data
from vantor.dashboard.experiment import Experiment
from vantor.dashboard.panels import (
    DataProcessingPanel, DataSummaryPanel, EDA2DPanel, EDAMultivariatePanel, ExplainabilityPanel, FairnessPanel,
    ModelComparePanel, ModelLeaderboardPanel, ModelTestPanel, ModelTunePanel, ModelZooPanel, Scatter3DPanel,
    WeaknessSlicingPanel)
from vantor.dashboard.panels.registry_panel import RegistryPanel

add_share_data("screen_size", {{"height": 800, "width": 1400}})
exp = Experiment("afternoon")
panels = {{}}
for name, panel_class in (
        ("summary", DataSummaryPanel), ("processing", DataProcessingPanel), ("eda2d", EDA2DPanel),
        ("scatter3d", Scatter3DPanel), ("multivariate", EDAMultivariatePanel), ("training", ModelZooPanel),
        ("tune", ModelTunePanel), ("leaderboard", ModelLeaderboardPanel), ("test", ModelTestPanel),
        ("compare", ModelComparePanel), ("explain", ExplainabilityPanel), ("weakness", WeaknessSlicingPanel),
        ("fairness", FairnessPanel)):
    panels[name] = panel_class(experiment=exp)
    display(v.Html(tag="div", class_="panel-" + name, children=[panels[name].show_panel()]))
display(v.Html(tag="div", class_="panel-registry", children=[RegistryPanel().show_panel()]))
panels["training"].change_model_type(None, "change", "DecisionTree")
panels["training"].name_wid.v_model = "stump"
fairness = panels["fairness"]
editor = fairness.switch_dict["settings"]["output_area"][0].children[0].children[0]
editor.children[3].fire_event("click", None)  # one group row, so that the fairness tabs have a group
'''

PANELS = ("summary", "processing", "eda2d", "scatter3d", "multivariate", "training", "tune", "leaderboard", "test",
          "compare", "explain", "weakness", "fairness", "registry")


@pytest.fixture(scope="module")
def page(tree_experiment, voila, notebook, chromium, served_libraries, tmp_path_factory):
    with registered_store(tmp_path_factory.mktemp("afternoon")) as home:
        # Names and values as long as a credit data set's, which make the widest tables.
        frame = class_frame(400, seed=2)
        frame["x1"] = (frame["x1"] * 1000 + 3655.29).round(2)
        frame = frame.rename(columns={"x1": "Balance Past Due", "x2": "Credit Utilization", "x3": "Open Trade Lines"})
        tree_experiment(frame, "Noon", "afternoon")
        folder, base_url = voila
        notebook(folder, "afternoon.ipynb", served_libraries + PAGE.format(home=home))
        chromium.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": KEEP_LIBRARIES})
        chromium.get(base_url + "/voila/render/afternoon.ipynb")
        # The panels show one after another, as the kernel builds them: the wait lasts while
        # they keep coming, however long the machine's load makes the whole page take.
        wait_while_moving(lambda: chromium.execute_script(_SHOWN_PANELS, list(PANELS)), lambda shown: len(shown) == len(PANELS),
                          describe=lambda: "errors: %r" % _page_errors(chromium))
        _settled(chromium)
        yield chromium
        chromium.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ""})


_SHOWN_PANELS = "return arguments[0].filter(n => document.querySelector('.panel-' + n + ' .v-navigation-drawer'));"
# The panels that show their running indicator.
_RUNNING = """return arguments[0].filter(n => {
    const p = document.querySelector('.panel-' + n); return p && p.innerText.includes('Running:'); });"""


def _page_errors(driver):
    return driver.execute_script("return Array.from(document.querySelectorAll('.jp-OutputArea-output[data-mime-type*=error], "
                                 ".v-alert.error')).map(e => e.innerText.slice(0, 300));")


def _settled(driver):
    """Wait until no panel of the page shows its running indicator: as long as the panels that
    run keep changing (one finished, another begun), and 240 s for one to finish."""
    wait_while_moving(lambda: driver.execute_script(_RUNNING, list(PANELS)), lambda running: running == [], stall=240,
                      describe=lambda: "errors: %r" % _page_errors(driver))


def _text(driver, panel):
    return driver.execute_script(
        "const p = document.querySelector('.panel-' + arguments[0]); return p ? p.innerText : '';", panel)


_TAB = """const item = Array.from(document.querySelectorAll('.panel-' + arguments[0] + ' .v-navigation-drawer .v-list-item'))
    .find(e => e.textContent.trim() === arguments[1]); if (item) { item.click(); return true; } return false;"""
_TITLE = "document.querySelector('.panel-' + arguments[0] + ' .v-navigation-drawer .v-list-item').click();"
_BUTTON = """const b = Array.from(document.querySelectorAll('.panel-' + arguments[0] + ' button'))
    .find(b => b.textContent.trim() === arguments[1] && !b.disabled); if (b) { b.click(); return true; } return false;"""
_ICON = """const i = document.querySelector('.panel-' + arguments[0] + ' ' + arguments[1]);
    if (i && !i.closest('button').disabled) { i.closest('button').click(); return true; } return false;"""
_DIALOG = """const d = Array.from(document.querySelectorAll('.v-dialog--active')).find(d => d.innerText.includes(arguments[0]));
    const b = d && Array.from(d.querySelectorAll('button')).find(b => b.textContent.trim() === arguments[1]);
    if (b && !b.disabled) { b.click(); return true; } return false;"""
_ROW_ICON = """const card = Array.from(document.querySelectorAll('.panel-' + arguments[0] + ' .v-card'))
    .find(c => c.innerText.trim().startsWith(arguments[1]));
    const row = card && Array.from(card.querySelectorAll('tr'))
        .find(tr => tr.querySelector('td') && tr.querySelector('td').textContent.trim() === arguments[2]);
    const b = row && Array.from(row.querySelectorAll('button')).find(b => b.innerHTML.includes(arguments[3]));
    if (b && !b.disabled) { b.click(); return true; } return false;"""


class Afternoon:
    """The user's actions, each counted once it is done."""

    def __init__(self, driver):
        self.driver, self.done = driver, []

    def _do(self, what, script, *args, timeout=60):
        wait_script(self.driver, script, *args, timeout=timeout)
        self.done.append(what)

    def tab(self, panel, name):
        self._do(f"{panel}: tab {name}", _TAB, panel, name)
        _settled(self.driver)
        failed = self.driver.execute_script("""return Array.from(document.querySelectorAll(
            '.panel-' + arguments[0] + ' .v-alert.error')).filter(a => a.offsetParent !== null).map(a => a.innerText);""",
                                            panel)
        assert failed == [], (panel, name, failed)

    def title(self, panel):
        self.driver.execute_script(_TITLE, panel)
        self.done.append(f"{panel}: title")
        _settled(self.driver)

    def choose(self, panel, label, choice):
        choose_setting(self.driver, panel, label, choice)
        self.done.append(f"{panel}: {label} = {choice}")
        _settled(self.driver)

    def button(self, panel, text, timeout=60):
        self._do(f"{panel}: {text}", _BUTTON, panel, text, timeout=timeout)

    def answer(self, question, button):
        self._do(f"answer {question!r}: {button}", _DIALOG, question, button)

    def register_results(self, panel):
        self._do(f"{panel}: register dialog", _ICON, panel, ".v-navigation-drawer .mdi-file-edit-outline")
        self._do(f"{panel}: Register", _DIALOG, "Register Test Results", "Register")
        wait_script(self.driver, """const d = Array.from(document.querySelectorAll('.v-dialog--active'))
            .find(d => d.innerText.includes('Register Test Results'));
            return d && /TestSuite Registered|Nothing new to register/.test(d.innerText);""", timeout=120)
        close_dialog(self.driver)
        wait_script(self.driver, "return !document.querySelector('.v-dialog--active');")

    def row_icon(self, panel, card, name, icon):
        self._do(f"{panel}: {icon} of {name}", _ROW_ICON, panel, card, name, icon, timeout=120)


def test_an_afternoon_over_every_panel(page, console_errors):
    user = Afternoon(page)
    for tab in ("Numeric", "Categorical", "Overall", "Overall"):
        user.tab("summary", tab)
    for tab in ("PCA", "Correlation"):
        user.tab("multivariate", tab)
    user.title("processing")
    user.title("eda2d")
    user.title("scatter3d")

    user.button("training", "Train")
    user.row_icon("training", "Trained Model Leaderboard", "stump", "mdi-file-edit-outline")
    wait_script(page, "return document.querySelector('.panel-training').innerText.includes('Model Registered')",
                timeout=120)
    user.done.append("training: registered")
    user.title("leaderboard")
    wait_until(lambda: "stump" in _text(page, "leaderboard"), 60)

    for tab in ("Reliability", "Robustness", "Resilience", "Performance", "Performance"):
        user.tab("test", tab)
    user.register_results("test")
    for tab in ("Reliability", "Performance"):
        user.tab("compare", tab)
    user.register_results("compare")
    user.tab("explain", "Local")
    user.choose("explain", "Method", "Post-hoc Explainability")
    user.register_results("explain")
    user.tab("explain", "Global")
    user.title("weakness")
    user.register_results("weakness")
    for tab in ("Disparity Metrics", "Diagnose", "Two Sample Test"):
        user.tab("fairness", tab)
    user.register_results("fairness")
    user.title("tune")

    user.row_icon("training", "Registered Model Leaderboard", "stump", "mdi-delete")
    user.answer("Delete the registered model?", "Delete")
    wait_until(lambda: "Model Registered" not in _text(page, "training")
               and "stump" not in _text(page, "leaderboard"), 60)
    user.done.append("training: deleted")
    user.tab("registry", user.driver.execute_script(
        "return document.querySelectorAll('.panel-registry .v-navigation-drawer .v-list-item')[2].textContent.trim();"))
    user.title("leaderboard")
    assert len(user.done) >= 40, user.done
    assert console_errors(page) == []


# What of a panel the user cannot see whole: a card, or a table, text or chart legend in it, that
# reaches past what the card and the areas around it show (an area that hides or scrolls what
# overflows it shows its client box), and a table that scrolls sideways.
_OVERFLOW = CHARTS + """
    const panel = document.querySelector('.panel-' + arguments[0]);
    const found = [];
    const shown = e => e.offsetParent !== null || getComputedStyle(e).position === 'fixed';
    const view = e => {
        let left = -Infinity, right = Infinity;
        for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
            if (getComputedStyle(a).overflowX === 'visible') continue;
            const b = a.getBoundingClientRect();
            left = Math.max(left, b.left + a.clientLeft);
            right = Math.min(right, b.left + a.clientLeft + a.clientWidth);
        }
        return [left, right];
    };
    const past = (r, [left, right]) => r.right > right + 1 || r.left < left - 1;
    const name = e => (e.className + ' ' + e.innerText.slice(0, 40)).trim();
    for (const card of panel.querySelectorAll('.v-card')) {
        if (!shown(card) || card.closest('.v-navigation-drawer')) continue;
        const box = card.getBoundingClientRect();
        const [left, right] = view(card);
        if (past(box, [left, right])) found.push('card cut at its side: ' + name(card) + ' ' + [box.left, box.right, left, right]);
        const seen = [Math.max(left, box.left), Math.min(right, box.right)];
        for (const e of card.querySelectorAll('table, .v-data-table__wrapper, .v-alert, .v-select, .text-subtitle1')) {
            if (!shown(e)) continue;
            if (past(e.getBoundingClientRect(), seen)) found.push('past its card: ' + name(e));
            if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible')
                found.push('scrolls sideways: ' + name(e));
        }
    }
    for (const [element, chart] of charts()) {
        if (!panel.contains(element)) continue;
        const at = element.getBoundingClientRect();
        const [left, right] = view(element);
        // The chart follows its element, the element stays inside its card, and neither the
        // element nor an area between it and the card scrolls sideways.
        const card = element.closest('.v-card');
        const title = titleOf(chart) || element.id;
        if (card) {
            const box = card.getBoundingClientRect();
            if (at.left < box.left - 1 || at.right > box.right + 1)
                found.push('chart past its card: ' + title + ' ' + [at.left, at.right, box.left, box.right]);
            for (let a = element; a && a !== card; a = a.parentElement)
                if (a.scrollWidth > a.clientWidth + 1 && getComputedStyle(a).overflowX !== 'visible')
                    found.push('chart scrolls sideways: ' + title + ' ' + [a.scrollWidth, a.clientWidth]);
        }
        if (Math.abs(chart.getWidth() - element.clientWidth) > 1)
            found.push('chart not as wide as its element: ' + title + ' ' + [chart.getWidth(), element.clientWidth]);
        const seen = [Math.max(left, at.left), Math.min(right, at.left + chart.getWidth())];
        for (const component of chart._componentsViews || []) {
            if (!component.__model || component.__model.mainType !== 'legend' || !component.group) continue;
            // The legend's box whole, its border too: no part of it at or past an edge.
            const r = component.group.getBoundingRect();
            const border = (component.__model.option.borderWidth || 0) / 2;
            const start = at.left + component.group.x + r.x - border;
            const end = start + r.width + 2 * border;
            if (r.width && (start < seen[0] || end > seen[1] - 1))
                found.push('legend cut: ' + titleOf(chart) + ' ' + [start, end, seen]);
        }
    }
    return found;"""


@pytest.mark.parametrize("width", [1366, 1400, 1440, 1920])
def test_every_panel_fits_its_cards(page, width, tmp_path):
    # The charts are drawn at another width first: each then has to follow its card's new width.
    other = 1920 if width < 1920 else 1366
    page.set_window_size(other, 1000)
    try:
        # The tabs with the widest tables and the fullest legends.
        for panel, tab in (("test", "Reliability"), ("fairness", "Diagnose")):
            wait_script(page, _TAB, panel, tab)
        _settled(page)
        inner = lambda: page.execute_script("return window.innerWidth")  # noqa: E731
        wait_until(lambda: inner() > width if other > width else inner() <= other, 10)
        page.set_window_size(width, 1000)
        wait_until(lambda: inner() <= width if other > width else inner() > other, 10)
        # The charts follow their cards once the page has laid the new width out.
        page.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]));")
        problems = {}
        for name in PANELS:
            panel = page.execute_script("return document.querySelector('.panel-' + arguments[0]);", name)
            page.execute_script("arguments[0].scrollIntoView();", panel)
            panel.screenshot(os.path.join(os.environ.get("VANTOR_SCREENSHOTS", str(tmp_path)), f"{name}-{width}.png"))
            found = page.execute_script(_OVERFLOW, name)
            if found:
                problems[name] = found
        assert problems == {}
    finally:
        page.set_window_size(1400, 1000)

