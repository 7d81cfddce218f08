"""Starting Debian's headless Chromium through chromedriver for the browser tests.

On a busy machine chromedriver now and then gives up on a browser that was slow to come up
("session not created", "DevToolsActivePort file doesn't exist"); such a start is tried once
more with a fresh profile. Any other failure, or a second one, ends the start.
"""

import os
import shutil
import tempfile

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# What chromedriver says when the browser it started did not come up in time.
BROWSER_NOT_UP = ("session not created", "DevToolsActivePort")


def start_chromium(arguments, logging_prefs, prefix):
    """Start headless Chromium with the command-line `arguments`, a profile of its own (a new
    temporary folder named with `prefix`) and the `goog:loggingPrefs` capability `logging_prefs`.
    Returns ``(driver, profile)``; the caller quits the driver and removes the profile."""
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    for attempt in (1, 2):
        profile = tempfile.mkdtemp(prefix=prefix)
        options = Options()
        for argument in (*arguments, f"--user-data-dir={profile}"):
            options.add_argument(argument)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.binary_location = CHROMIUM
        options.set_capability("goog:loggingPrefs", logging_prefs)
        try:
            return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options), profile
        except WebDriverException as error:
            shutil.rmtree(profile, ignore_errors=True)
            if not any(text in str(error) for text in BROWSER_NOT_UP):
                raise
            if attempt == 2:
                raise RuntimeError("headless Chromium failed to start twice, each time with a fresh profile; "
                                   f"chromedriver said: {error.msg}") from error
