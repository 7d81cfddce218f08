"""A headless Chromium for the tests that open result pages."""

import logging
import os
import shutil

import pytest
from headless_chromium import CHROMEDRIVER, CHROMIUM, start_chromium

import vantor  # noqa: F401  (its entry switches logging off for the process)

# The tests read log records: switch logging back on once the entry has run.
logging.disable(logging.NOTSET)


@pytest.fixture(scope="module")
def chrome():
    """One browser per test module, with its console log kept; skipped without Chromium."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("headless Chromium missing")
    driver, profile = start_chromium(("--headless", "--disable-gpu", "--no-first-run"), {"browser": "ALL"},
                                     "vantor-test-browser-")
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def open_result(chrome, tmp_path):
    """Open the framed pages of a result's `plot()` and wait until every frame has drawn."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    def load(html, name="result.html"):
        chrome.get_log("browser")  # drop what earlier pages logged
        page = tmp_path / name
        page.write_text("<html><body>" + html + "</body></html>", encoding="utf-8")
        chrome.get(page.as_uri())
        # The frames load lazily: wait until the page holds all of them, then bring each into
        # view before looking inside it.
        wanted = html.count("<iframe")
        WebDriverWait(chrome, 60).until(
            lambda d: d.execute_script("return document.readyState") == "complete"
            and len(d.find_elements(By.TAG_NAME, "iframe")) >= wanted
        )
        frames = chrome.find_elements(By.TAG_NAME, "iframe")
        options = []
        for frame in frames:
            chrome.execute_script("arguments[0].scrollIntoView()", frame)
            chrome.switch_to.frame(frame)
            WebDriverWait(chrome, 60).until(
                lambda d: d.execute_script("return typeof myChart !== 'undefined' && !!document.querySelector('canvas')")
            )
            options.append(chrome.execute_script("return myChart.getOption()"))
            chrome.switch_to.default_content()
        errors = [entry for entry in chrome.get_log("browser") if entry["level"] == "SEVERE"]
        return options, errors

    return load


@pytest.fixture(scope="session")
def package_classes():
    """The classes of the package deriving from a root, the root included: `package_classes(root)`.

    The classes of modules not loaded yet are not among them: a test loads what it checks first.
    """
    def family(root):
        found, todo = {root}, [root]
        while todo:
            for sub in todo.pop().__subclasses__():
                if sub not in found:
                    found.add(sub)
                    todo.append(sub)
        return {cls for cls in found if cls.__module__.startswith("vantor.")}

    return family
