"""Display and export of chart option trees: notebook pages, HTML files and PNG images."""

import copy
import os
import pathlib
import platform as _platform
import shutil
import sys
import tempfile
import threading
import time

from selenium import webdriver

from .local_server.utils import discard_image_target, register_image_target
from .renderer import renderer

#: Seconds a PNG export waits for the page's picture to arrive.
PNG_EXPORT_TIMEOUT = 60.0

#: Where the PNG export finds its browser and driver. Paths left as None are
#: looked up on the search path; a driver is downloaded (through
#: webdriver-manager) only when "download_drivers" is set to True.
BROWSER_SETTINGS = {
    "chromedriver": None,
    "chrome_binary": None,
    "geckodriver": None,
    "msedgedriver": None,
    "download_drivers": False,
}

#: Whether chart pages may load their browser libraries from the CDN. Nothing of
#: lumeplot reaches the network unless a key is set to True: "cdn" for pages
#: shown in a notebook, returned as text or drawn for PNG export, and
#: "cdn_in_saved_pages" for the HTML files that `lumeplot_save` writes. A page
#: that loads from the CDN pins each script by its integrity hash; otherwise it
#: carries the libraries itself and loads nothing.
NETWORK_SETTINGS = {
    "cdn": False,
    "cdn_in_saved_pages": False,
}

# name -> (selenium module, driver executable, browser binaries, download manager)
_BROWSERS = {
    "chrome": ("chrome", "chromedriver", ("chromium", "chromium-browser", "google-chrome"), ("chrome", "ChromeDriverManager")),
    "firefox": ("firefox", "geckodriver", (), ("firefox", "GeckoDriverManager")),
    "edge": ("edge", "msedgedriver", (), ("microsoft", "EdgeChromiumDriverManager")),
}
_CHROMIUM_FAMILY = ("chrome", "edge")
_export_locks = {}
_export_locks_guard = threading.Lock()
_BROWSER_ERROR = (
    "No supported browser found. Please install at least one of the following: Chrome, Firefox, Edge, Safari."
)


def _is_colab():
    """Tell whether the hosted notebook service's module is loaded."""
    return "google.colab" in sys.modules


def lumeplot_plot(options, return_html=False, silent=False, save_fig_path=None):
    """Show a chart option tree in the notebook and/or return its page.

    Parameters
    ----------
    options : dict
        The chart option tree.
    return_html : bool, default False
        Whether to return the page text.
    silent : bool, default False
        Whether to skip the notebook display.
    save_fig_path : str, optional
        The page uploads its picture once drawn and the local server writes it
        under this name (no extension is added).

    Returns
    -------
    str or None
        The page text when `return_html` is true.
    """
    if save_fig_path is not None:
        register_image_target(save_fig_path)
    platform = "colab" if _is_colab() else "jupyter"
    return renderer(
        data={"options": options},
        return_html=return_html,
        silent=silent,
        save_fig_path=save_fig_path,
        platform=platform,
        cdn=bool(NETWORK_SETTINGS.get("cdn")),
    )


def _split_file_name(file_name):
    if "/" in file_name:
        pieces = file_name.split("/")
        return "/".join(pieces[:-1]) + "/", pieces[-1]
    return "", file_name


def lumeplot_save(options, file_name="lumeplot", format="png"):
    """Save a chart as an HTML file or, through a headless browser, as a PNG image.

    An HTML file stands alone: it carries the chart libraries (unless
    `NETWORK_SETTINGS["cdn_in_saved_pages"]` allows the CDN) and, pop-up
    included, calls no address when opened.

    Parameters
    ----------
    options : dict
        The chart option tree.
    file_name : str, default "lumeplot"
        Path without extension; only "/" separates folders. The last folder
        level is created when missing.
    format : {"png", "html"}, default "png"
        The file kind.

    Raises
    ------
    ValueError
        For any other format.
    RuntimeError
        When no browser could be started or the image did not arrive.
    """
    folder_path, new_file_name = _split_file_name(file_name)
    try:
        os.mkdir(folder_path)
    except OSError:
        pass
    save_path = folder_path + new_file_name + "." + format
    if format == "png":
        _export_png(copy.deepcopy(options), save_path)
    elif format == "html":
        # A saved file outlives the process and is opened elsewhere: it holds
        # everything it runs and names no address it would call, neither this
        # process's server (whose port may later belong to anybody) nor, unless allowed, a CDN.
        platform = "colab" if _is_colab() else "jupyter"
        html = renderer(
            data={"options": options},
            return_html=True,
            silent=True,
            platform=platform,
            standalone=True,
            cdn=bool(NETWORK_SETTINGS.get("cdn_in_saved_pages")),
        )
        with open(save_path, "w", encoding="utf-8") as handle:
            handle.write(html)
    else:
        raise ValueError('format should be "png" or "html"')


def _on_server_thread():
    base = sys.modules.get("lumeplot.render.local_server.base")
    server = base.LocalServer.instance if base is not None else None
    return server is not None and server.t is threading.current_thread()


def _export_png(options, save_path):
    if _on_server_thread():
        # A callback of the local server cannot wait for an upload that the
        # same thread has to receive; its export runs on without a report.
        threading.Thread(target=fake_browser_save, args=(options, save_path)).start()
        return
    outcome = {}
    thread = threading.Thread(target=fake_browser_save, args=(options, save_path, outcome))
    thread.start()
    thread.join(PNG_EXPORT_TIMEOUT + 60.0)
    if thread.is_alive():
        raise RuntimeError(f"PNG export of {save_path!r} did not finish in time")
    if "error" in outcome:
        raise RuntimeError(f"PNG export of {save_path!r} failed: {outcome['error']}") from outcome["error"]


def _browser_arguments(name, profile_dir):
    arguments = ["--headless", "--disable-dev-shm-usage", "--disable-gpu"]
    if name in _CHROMIUM_FAMILY:
        arguments += [
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            f"--user-data-dir={profile_dir}",
        ]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        arguments.append("--no-sandbox")
    return arguments


def _make_options(name, profile_dir):
    module = __import__(f"selenium.webdriver.{_BROWSERS[name][0]}.options", fromlist=["Options"])
    options = module.Options()
    for argument in _browser_arguments(name, profile_dir):
        options.add_argument(argument)
    binary = BROWSER_SETTINGS.get(f"{name}_binary") or next(
        filter(None, map(shutil.which, _BROWSERS[name][2])), None
    )
    if binary:
        options.binary_location = binary
    return options


def _driver_paths(name):
    """Driver executables to try, in order: the setting, the search path, a download if allowed."""
    executable = _BROWSERS[name][1]
    paths = [BROWSER_SETTINGS.get(executable), shutil.which(executable)]
    found = [path for path in dict.fromkeys(paths) if path]
    if BROWSER_SETTINGS.get("download_drivers"):
        found.append(_download_driver)
    return found


def _download_driver(name):
    package, manager = _BROWSERS[name][3]
    module = __import__(f"webdriver_manager.{package}", fromlist=[manager])
    return getattr(module, manager)().install()


def _start(name, driver_path, profile_dir):
    service_module = __import__(f"selenium.webdriver.{_BROWSERS[name][0]}.service", fromlist=["Service"])
    if callable(driver_path):
        driver_path = driver_path(name)
    service = service_module.Service(executable_path=driver_path)
    browser = getattr(webdriver, name.capitalize())
    return browser(service=service, options=_make_options(name, profile_dir))


def _candidates():
    names = list(_BROWSERS)
    if _platform.system() == "Darwin":
        names.append("safari")
    return names


def get_available_browser():
    """Start a headless browser for the PNG export and return its driver.

    Browsers are tried in the order Chrome (or Chromium), Firefox, Edge and, on
    macOS, Safari, each with the driver named in `BROWSER_SETTINGS` or found
    on the search path. The returned driver carries ``lumeplot_profile_dir``,
    the temporary browser profile to remove after ``quit()``.

    Raises
    ------
    RuntimeError
        When no browser could be started.
    """
    for name in _candidates():
        if name == "safari":
            try:
                from selenium.webdriver.safari.service import Service

                driver = webdriver.Safari(service=Service())
                driver.lumeplot_profile_dir = None
                return driver
            except Exception:
                continue
        for driver_path in _driver_paths(name):
            profile_dir = tempfile.mkdtemp(prefix="lumeplot-browser-")
            try:
                driver = _start(name, driver_path, profile_dir)
            except Exception:
                shutil.rmtree(profile_dir, ignore_errors=True)
                continue
            driver.lumeplot_profile_dir = profile_dir
            return driver
    raise RuntimeError(_BROWSER_ERROR)


def _write_temporary_page(html):
    stamp = "lumeplot_html" + repr(time.time())
    for attempt in range(1000):
        suffix = "" if attempt == 0 else f"_{attempt}"
        path = os.path.join(os.path.abspath(os.getcwd()), stamp + suffix + ".html")
        try:
            # Owner-only: the page carries this process's server token.
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            continue
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(html)
        return path
    raise FileExistsError(f"no free name for the temporary page {stamp}.html")


def _close(driver):
    try:
        driver.quit()
    finally:
        profile_dir = getattr(driver, "lumeplot_profile_dir", None)
        if profile_dir:
            shutil.rmtree(profile_dir, ignore_errors=True)


def _export_lock(save_path):
    with _export_locks_guard:
        return _export_locks.setdefault(save_path, threading.Lock())


def fake_browser_save(options, save_path, outcome=None):
    """Draw a chart in a headless browser so that its page uploads the image.

    The body of one PNG export thread: the page posts its picture to the local
    server, which writes it to `save_path`. Errors are put into `outcome`
    under "error" when a mapping is given, else raised. Exports to one
    `save_path` run one after the other.
    """
    # Exports under one name would await one registered upload, and the
    # second would report the first one's picture as its own.
    with _export_lock(save_path):
        _browser_save(options, save_path, outcome)


def _browser_save(options, save_path, outcome):
    target = register_image_target(save_path)
    html_file = None
    driver = None
    try:
        driver = get_available_browser()
        html = lumeplot_plot(options, return_html=True, silent=True, save_fig_path=save_path)
        html_file = _write_temporary_page(html)
        driver.get(pathlib.Path(html_file).as_uri())
        if not target.arrived.wait(PNG_EXPORT_TIMEOUT):
            raise RuntimeError(f"no image arrived for {save_path!r} within {PNG_EXPORT_TIMEOUT:g} seconds")
        if target.error is not None:
            raise target.error
    except Exception as error:
        discard_image_target(save_path, target)
        if outcome is None:
            raise
        outcome["error"] = error
    finally:
        if html_file is not None and os.path.exists(html_file):
            os.remove(html_file)
        if driver is not None:
            _close(driver)
