"""Waiting on a page served to the test browser, and serving one."""

import contextlib
import os
import signal
import subprocess
import time


def wait_until(condition, timeout=60, describe=lambda: ""):
    """Call ``condition`` every quarter second until it returns a true value, and return that
    value; fail after ``timeout`` seconds with the text ``describe`` gives then."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.25)
    raise AssertionError("timed out; " + describe())


def wait_while_moving(measure, done, stall=180, describe=lambda: ""):
    """Call ``measure`` every half second until ``done`` takes its value, and return the value;
    fail only once the value stayed the same for ``stall`` seconds (the page stopped getting on),
    with the text ``describe`` gives then. For a page that draws its parts one after another,
    whose whole drawing takes as long as the machine's load makes it."""
    last, since = object(), time.monotonic()
    while True:
        value = measure()
        if done(value):
            return value
        if value != last:
            last, since = value, time.monotonic()
        elif time.monotonic() - since > stall:
            raise AssertionError(f"no change for {stall} s at {value!r}; " + describe())
        time.sleep(0.5)


def wait_script(driver, script, *args, timeout=60):
    """Run ``script`` in the page until it returns a true value, and return that value; fail
    after ``timeout`` seconds, naming the script."""
    return wait_until(lambda: driver.execute_script(script, *args), timeout,
                      lambda: f"waiting for: {script}")


def choose_setting(driver, panel, label, choice, timeout=120):
    """Choose `choice` in the drawer select `label` of the panel in the `.panel-<panel>` block:
    the select's menu is opened (again, while the panel is busy and the select disabled, which
    drops a click) until the choice is there to click."""
    wait_script(driver, """
        const item = Array.from(document.querySelectorAll('.menuable__content__active .v-list-item'))
            .find(e => e.textContent.trim() === arguments[2]);
        if (item) { item.click(); return true; }
        const select = Array.from(document.querySelectorAll('.panel-' + arguments[0] + ' .v-navigation-drawer .v-select'))
            .find(s => (s.querySelector('label') || {}).textContent === arguments[1]);
        if (!select.classList.contains('v-input--is-disabled')) select.querySelector('.v-select__slot').click();
        return false;""", panel, label, choice, timeout=timeout)


def close_dialog(driver):
    """Close the open dialog as a user does, by a click beside it (the dialog takes no click
    that a script makes up)."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    scrim = driver.find_element(By.CSS_SELECTOR, ".v-overlay--active .v-overlay__scrim")
    width, height = driver.execute_script("return [window.innerWidth, window.innerHeight];")
    ActionChains(driver).move_to_element_with_offset(scrim, 8 - width // 2, 8 - height // 2).click().perform()


@contextlib.contextmanager
def serving(command, cwd, env, log_path, base_url, what):
    """Run the dashboard `command` in a session of its own until `base_url` answers and yield its
    process; afterwards end its whole process group. `what` names it in failures."""
    import requests

    log = open(log_path, "w+", encoding="utf-8")
    process = subprocess.Popen(command, cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)

    def answering():
        if process.poll() is not None:
            log.seek(0)
            raise AssertionError(f"{what} ended: " + log.read()[-3000:])
        try:
            return requests.get(base_url + "/voila/static/voila.js", timeout=2).status_code < 500
        except (requests.ConnectionError, requests.Timeout):  # not listening yet, or slow to answer
            return False

    try:
        wait_until(answering, timeout=120, describe=lambda: f"{what} did not answer")
        yield process
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
        log.close()
