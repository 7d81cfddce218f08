"""Waiting on a page served to the test browser."""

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


def wait_script(driver, script, *args, timeout=60):
    """Run ``script`` in the page until it returns a true value, and return that value; fail
    after ``timeout`` seconds, naming the script."""
    return wait_until(lambda: driver.execute_script(script, *args), timeout,
                      lambda: f"waiting for: {script}")
