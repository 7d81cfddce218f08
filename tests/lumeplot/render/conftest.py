import copy

import pytest
import requests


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

    # Test sessions of other checkouts search the same port range: one may take the
    # port between this server's search and its bind, which fails that start; the
    # next start searches again, as a user's next render would.
    for attempt in range(5):
        try:
            with renderer._start_lock:
                if not renderer.connected:
                    renderer.connect_server()
                    renderer.connected = True
            break
        except OSError:
            if attempt == 4:
                raise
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
def chrome(launch_chrome):
    """A headless Chromium driven through Selenium, with its console log kept."""
    driver, stop = launch_chrome()
    yield driver
    stop()


@pytest.fixture
def open_page(chrome, tmp_path):
    """Write a page to a file, open it in the browser and wait for its chart."""

    def load(page, name="page.html"):
        path = tmp_path / name
        path.write_text(page, encoding="utf-8")
        chrome.get(path.as_uri())
        WebDriverWait(chrome, 60).until(
            lambda d: d.execute_script("return typeof myChart !== 'undefined' && !!document.querySelector('canvas')")
        )
        return chrome

    from selenium.webdriver.support.ui import WebDriverWait

    return load
