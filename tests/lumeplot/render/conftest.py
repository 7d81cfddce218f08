import copy
import os
import shutil
import tempfile

import pytest
import requests

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def _browser_missing():
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(path)]
    return f"headless browser not installed: {', '.join(missing)} missing" if missing else None


@pytest.fixture
def browser_available():
    """Skip unless Debian's chromium and chromedriver are installed."""
    reason = _browser_missing()
    if reason:
        pytest.skip(reason)

BASE_TREE = {
    "chart_id": None,
    "link_id": None,
    "figsize": {"height": 400, "width": 600},
    "style": {"overflow": "auto"},
    "auto_size": False,
    "save_img": False,
    "toolbox": {"show": True, "popup": False, "feature": {"saveAsImage": {}}},
    "tooltip": {"show": True, "custom_tooltip": False},
    "xAxis": [{"type": "category", "data": ["a", "b", "c"]}],
    "yAxis": [{"type": "value", "nameGap": 30, "nameLocation": "center"}],
    "event": None,
    "series": [{"type": "bar", "name": "s", "data": [1, 2, 3]}],
}


@pytest.fixture
def make_tree():
    """Build a small bar-chart option tree with overrides."""

    def build(**overrides):
        tree = copy.deepcopy(BASE_TREE)
        tree.update(copy.deepcopy(overrides))
        return tree

    return build


@pytest.fixture(scope="session")
def server():
    """The process's local server, started the way the first render starts it."""
    from lumeplot.render import renderer

    with renderer._start_lock:
        if not renderer.connected:
            renderer.connect_server()
            renderer.connected = True
    return renderer.connect_server()


@pytest.fixture(scope="session")
def base_url(server):
    return f"http://127.0.0.1:{server.port}"


@pytest.fixture(scope="session")
def post(base_url):
    """POST JSON to the local server, with the process token unless told otherwise."""
    from lumeplot.render.local_server.utils import TOKEN_HEADER, get_server_token

    def send(route, body, token=True, **kwargs):
        headers = {TOKEN_HEADER: get_server_token()} if token is True else ({TOKEN_HEADER: token} if token else {})
        return requests.post(base_url + route, json=body, headers=headers, timeout=10, **kwargs)

    return send


@pytest.fixture
def chrome():
    """A headless Chromium driven through Selenium, with its console log kept."""
    reason = _browser_missing()
    if reason:
        pytest.skip(reason)
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="lumeplot-test-browser-")
    options = Options()
    for argument in (
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={profile}",
    ):
        options.add_argument(argument)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_window_size(1000, 800)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def open_page(chrome, tmp_path):
    """Write a page to a file, open it in the browser and wait for its chart."""

    def load(page, name="page.html"):
        path = tmp_path / name
        path.write_text(page, encoding="utf-8")
        chrome.get(path.as_uri())
        WebDriverWait(chrome, 20).until(
            lambda d: d.execute_script("return typeof myChart !== 'undefined' && !!document.querySelector('canvas')")
        )
        return chrome

    from selenium.webdriver.support.ui import WebDriverWait

    return load


def severe_logs(driver):
    """Console entries of level SEVERE: script errors and failed requests."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


@pytest.fixture
def console_errors():
    return severe_logs
