"""Waiting on a page served to the test browser."""

import time


def wait_script(driver, script, *args, timeout=60):
    """Run ``script`` in the page every quarter second until it returns a true value, and return
    that value; fail after ``timeout`` seconds, naming the script."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = driver.execute_script(script, *args)
        if result:
            return result
        time.sleep(0.25)
    raise AssertionError(f"timed out waiting for: {script}")
