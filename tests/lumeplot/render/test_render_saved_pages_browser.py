"""Saved chart pages in headless Chromium with every request refused and recorded."""

import socket
import threading

import numpy as np
import pytest
from selenium.webdriver.support.ui import WebDriverWait

import lumeplot
from lumeplot.render import renderer
from lumeplot.render.utils import lumeplot_save
from vantor.utils.results import ValidationResult

INNER_CHART = (
    "var f = document.querySelector('iframe'); var w = f && f.contentWindow;"
    "return !!(w && w.myChart && w.document.querySelector('canvas') && w.myChart.getOption().series.length);"
)


@pytest.fixture
def listener():
    """A server on a loopback port that records whoever connects to it."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    sock.settimeout(0.2)
    calls, stop = [], threading.Event()

    def accept():
        while not stop.is_set():
            try:
                connection, _ = sock.accept()
            except OSError:
                continue
            calls.append(connection.recv(1024))
            connection.close()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield sock.getsockname()[1], calls
    stop.set()
    thread.join()
    sock.close()


def _chart():
    # enough points that the page packs them
    rng = np.random.default_rng(0)
    figure = lumeplot.scatterplot(rng.normal(size=2400), rng.normal(size=2400), label=["a", "b"] * 1200)
    return figure.render()


def _save_with_lumeplot(tree, base):
    lumeplot_save(tree, file_name=str(base), format="html")
    return base.with_suffix(".html")


def _save_a_result(tree, base):
    ValidationResult(key="chart", options=tree).plot_save(file_name=str(base), format="html")
    return base.with_suffix(".html")


@pytest.mark.parametrize("save", [_save_with_lumeplot, _save_a_result], ids=["lumeplot_save", "plot_save"])
def test_a_saved_page_draws_and_opens_its_popup_without_a_single_request(
    save, offline_chrome, requests_made, console_errors, tmp_path, monkeypatch, listener
):
    # The saving process's server port now belongs to somebody else.
    port, calls = listener
    monkeypatch.setattr(renderer, "port", port)
    path = save(_chart(), tmp_path / "saved")
    requests_made(offline_chrome)  # the browser's own start-up pages
    offline_chrome.get(path.as_uri())
    WebDriverWait(offline_chrome, 60).until(
        lambda d: d.execute_script("return typeof myChart !== 'undefined' && !!document.querySelector('canvas')")
    )
    assert offline_chrome.execute_script("return myChart.getOption().series[0].data.length") == 1200
    offline_chrome.execute_script("myChart.getOption().toolbox[0].feature.myPopup.onclick()")
    WebDriverWait(offline_chrome, 60).until(lambda d: d.execute_script(INNER_CHART))
    offline_chrome.execute_script("document.querySelector('iframe').contentWindow.dispatchEvent(new Event('resize'))")
    assert requests_made(offline_chrome) == []
    assert calls == []
    assert console_errors(offline_chrome) == []
