"""Headless Chromium for the browser tests of the charting package."""

import json
import os
import shutil

import pytest
from headless_chromium import CHROMEDRIVER, CHROMIUM, start_chromium


def browser_missing():
    """Why the browser tests cannot run here, or None."""
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(path)]
    return f"headless browser not installed: {', '.join(missing)} missing" if missing else None


def _launch(record_network=False):
    logs = {"browser": "ALL", "performance": "ALL"} if record_network else {"browser": "ALL"}
    driver, profile = start_chromium(("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync"), logs, "lumeplot-test-browser-")
    driver.set_window_size(1000, 800)
    return driver, profile


@pytest.fixture
def browser_available():
    """Skip unless Debian's chromium and chromedriver are installed."""
    reason = browser_missing()
    if reason:
        pytest.skip(reason)


@pytest.fixture(scope="session")
def launch_chrome():
    """Start a headless Chromium (console log kept); returns (driver, stop).

    With ``record_network=True`` it also keeps the performance log, from which
    `requests_made` reads every request a page made.
    """
    reason = browser_missing()
    if reason:
        pytest.skip(reason)

    def launch(record_network=False):
        driver, profile = _launch(record_network)

        def stop():
            driver.quit()
            shutil.rmtree(profile, ignore_errors=True)

        return driver, stop

    return launch


def severe_logs(driver):
    """Console entries of level SEVERE: script errors and failed requests."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


@pytest.fixture(scope="session")
def console_errors():
    return severe_logs



def _requests_made(driver):
    """URLs of the requests the browser sent since the last call; page files and inline frames left out."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            url = message["params"]["request"]["url"]
            if not url.startswith(("file:", "about:", "data:", "chrome:", "chrome-untrusted:")):
                urls.append(url)
    return urls


@pytest.fixture
def offline_chrome(launch_chrome):
    """A headless Chromium that refuses every request to any address, loopback included, and records it."""
    driver, stop = launch_chrome(record_network=True)
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["http://*", "https://*", "ws://*", "wss://*"]})
    yield driver
    stop()


@pytest.fixture(scope="session")
def requests_made():
    """Reader of the requests an `offline_chrome` made since it was last read."""
    return _requests_made
