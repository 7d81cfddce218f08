"""Shared harness of the dashboard tests: browser-side messages to widgets, template checks,
and, for the page tests, one Voila server per test module with headless Chromium."""

import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest
import requests
from headless_chromium import CHROMEDRIVER, CHROMIUM, start_chromium
from widget_messages import browser_event, browser_update

# Voila as the dashboard command starts it: waits for a cell's reply cut into short polls, the
# cookie that lets a page that is left shut its kernel down (see the module).
VOILA_SERVE = [sys.executable, "-m", "vantor.dashboard.serve"]


def pytest_collection_modifyitems(config, items):
    """A module's page tests share its Voila server, browser and drawn page, and build on what the
    tests before them did on the page: with workers they run on one, in the module's order."""
    for item in items:
        if "voila" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.xdist_group(item.module.__name__))


@pytest.fixture
def event():
    return browser_event


@pytest.fixture
def update():
    return browser_update


# --- template checks -----------------------------------------------------------------------

_JS_NAMES = {
    "true", "false", "null", "undefined", "Number", "String", "Math", "$event", "typeof", "in",
    "of", "length", "slice", "map", "name",
}
_ATTRIBUTE = re.compile(r'\s((?:[:@#]|v-)[\w.\-:\[\]]*)="([^"]*)"')
_INTERPOLATION = re.compile(r"\{\{(.*?)\}\}", re.S)
_IDENTIFIER = re.compile(r"(?<![\w.$])([A-Za-z_$][\w$]*)")


def _strip_strings(expression):
    return re.sub(r"'[^']*'|`[^`]*`", "''", expression)


def _identifiers(expression):
    text = _strip_strings(expression)
    names = []
    for match in _IDENTIFIER.finditer(text):
        before = text[:match.start()].rstrip()
        after = text[match.end():].lstrip()
        if after.startswith(":") and (before.endswith("{") or before.endswith(",")):
            continue  # an object literal's key
        names.append(match.group(1))
    return names


def _calls(expression):
    text = _strip_strings(expression)
    return re.findall(r"(?<![\w.$])([A-Za-z_$][\w$]*)\s*\(", text)


def template_problems(widget):
    """Names a template uses that the widget does not declare.

    Every handler the template calls must be a ``vue_`` member and every other name a declared
    trait, a name the template itself introduces (slot scope, loop variable, arrow parameter)
    or a plain script name.
    """
    template = widget.template
    local = set()
    for name, value in _ATTRIBUTE.findall(template):
        if name.startswith(("v-slot", "#")):
            local.update(_identifiers(value))
        elif name == "v-for":
            targets = value.split(" in ")[0]
            local.update(_identifiers(targets))
    for expression in [value for _, value in _ATTRIBUTE.findall(template)] + _INTERPOLATION.findall(template):
        local.update(re.findall(r"([A-Za-z_$][\w$]*)\s*=>", expression))
    traits = set(widget.trait_names())
    # Extra reactive data declared as an object literal in the ``data`` trait.
    traits.update(re.findall(r"([A-Za-z_$][\w$]*)\s*:", widget.data or ""))
    handlers = {name[4:] for name in dir(widget) if name.startswith("vue_")}
    # Methods that the template's own script block defines.
    for script in re.findall(r"<script>(.*?)</script>", template, re.S):
        handlers.update(re.findall(r"^\s*(?:async\s+)?([A-Za-z_$][\w$]*)\s*\([^)]*\)\s*\{", script, re.M))
    problems = []
    for name, value in _ATTRIBUTE.findall(template):
        if name.startswith(("v-slot", "#")):
            continue
        expression = value.split(" in ", 1)[1] if name == "v-for" else value
        called = set(_calls(expression)) if name.startswith(("@", "v-on:")) else set()
        if name.startswith(("@", "v-on:")) and re.fullmatch(r"[A-Za-z_]\w*", expression.strip()):
            called.add(expression.strip())
        for handler in called - local - _JS_NAMES:
            if handler not in handlers:
                problems.append(f"{name}: calls {handler} without vue_{handler}")
        for ident in set(_identifiers(expression)) - called - local - _JS_NAMES:
            if ident not in traits:
                problems.append(f"{name}={value!r}: {ident} is no trait")
    for expression in _INTERPOLATION.findall(template):
        for ident in set(_identifiers(expression)) - local - _JS_NAMES:
            if ident not in traits:
                problems.append(f"{{{{{expression}}}}}: {ident} is no trait")
    return problems


# --- Voila and the browser -----------------------------------------------------------------

def _browser_missing():
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.path.exists(path)]
    return f"headless browser not installed: {', '.join(missing)} missing" if missing else None


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture(scope="module")
def voila(request):
    """A Voila server on loopback serving the notebooks that the test module writes.

    Yields ``(folder, base_url)``; write notebooks into ``folder`` with ``write_notebook``.
    """
    reason = _browser_missing()
    if reason:
        pytest.skip(reason)
    pytest.importorskip("voila")
    root = tempfile.mkdtemp(prefix="vantor-voila-")
    notebooks = os.path.join(root, "notebooks")
    jupyter_data = os.path.join(root, "data")
    kernel_dir = os.path.join(jupyter_data, "kernels", "python3")
    os.makedirs(notebooks)
    os.makedirs(kernel_dir)
    with open(os.path.join(kernel_dir, "kernel.json"), "w", encoding="utf-8") as spec:
        spec.write(
            '{"argv": [%s, "-m", "ipykernel_launcher", "-f", "{connection_file}"],'
            ' "display_name": "test", "language": "python"}' % _json_text(sys.executable)
        )
    env = dict(os.environ)
    env.update({
        "JUPYTER_DATA_DIR": jupyter_data,
        "JUPYTER_PATH": jupyter_data,
        "JUPYTER_CONFIG_DIR": os.path.join(root, "config"),
        "JUPYTER_RUNTIME_DIR": os.path.join(root, "runtime"),
        "IPYTHONDIR": os.path.join(root, "ipython"),
    })
    # A few seconds on a quiet machine; a minute and more on a busy one.
    deadline = time.monotonic() + 180
    for attempt in itertools.count(1):
        # The port is free when it is chosen; another process may take it before Voila listens.
        # Voila would then listen on another port where it is not looked for: it is told to take
        # this one or stop, and a server that stopped (it says nothing of why) is started again
        # on a new port.
        port = _free_port()
        # The server's log goes to a file: a pipe nobody reads while it serves fills after 64 KiB
        # of log lines (a busy machine's slow-request warnings, the kernels' own stderr), and the
        # server, then its kernels, stop at their next write, the page waiting on them.
        log = open(os.path.join(root, f"voila-{attempt}.log"), "w+b")
        process = subprocess.Popen(
            [*VOILA_SERVE, "--no-browser", f"--port={port}", "--Voila.port_retries=0", "--Voila.ip=127.0.0.1",
             "--Voila.root_dir=" + notebooks, "--VoilaConfiguration.show_tracebacks=True",
             "--ServerApp.token=''", "--MappingKernelManager.cull_idle_timeout=0"],
            cwd=notebooks, env=env, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True,
        )
        base_url = f"http://127.0.0.1:{port}"
        while process.poll() is None:
            try:
                if requests.get(base_url + "/voila/tree", timeout=2).status_code < 500:
                    break
            except (requests.ConnectionError, requests.Timeout):  # not listening yet, or slow to answer
                pass
            if time.monotonic() > deadline:
                process.kill()
                process.wait()
                break
            time.sleep(0.3)
        if process.poll() is None:
            break
        log.seek(0)
        error = log.read().decode(errors="replace")
        log.close()
        if attempt == 5 or time.monotonic() > deadline:
            raise RuntimeError("Voila did not start: " + error[-2000:])
    yield notebooks, base_url
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
    log.close()
    shutil.rmtree(root, ignore_errors=True)


def _json_text(text):
    import json

    return json.dumps(text)


def write_notebook(folder, name, source):
    """Write a one-cell notebook that runs ``source``."""
    import nbformat

    notebook = nbformat.v4.new_notebook()
    notebook.cells.append(nbformat.v4.new_code_cell(source))
    notebook.metadata["kernelspec"] = {"name": "python3", "display_name": "test", "language": "python"}
    path = os.path.join(folder, name)
    nbformat.write(notebook, path)
    return path


@pytest.fixture(scope="module")
def chromium():
    """Headless Chromium that reaches only loopback addresses, with its console log kept."""
    reason = _browser_missing()
    if reason:
        pytest.skip(reason)
    driver, profile = start_chromium(
        ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"),
        {"browser": "ALL"}, "vantor-test-browser-")
    driver.set_window_size(1400, 1000)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


# Offline, every chart page inlines its own copy of the chart libraries (about 1.7 MB). A panel
# that draws a dozen charts in one cell sends tens of MB of display data while the cell runs: the
# notebook executor behind Voila then loses the wake-up for the kernel's reply more often (the
# dashboard command's short polls cure that), and the browser has to load and run every copy. Notebooks
# that draw many charts run this first: each page then loads every library once, in order, from
# the chart server's own routes.
SERVED_LIBRARIES = r'''
from lumeplot.render import renderer as _renderer
from lumeplot.render.frontend import html_template as _templates


def _served_libraries():
    loads = "".join(
        "if (!window.__servedLibrary%d) {"
        " var request = new XMLHttpRequest();"
        " request.open('GET', 'http://127.0.0.1:%d%s', false); request.send();"
        " (0, eval)(request.responseText); window.__servedLibrary%d = true; }" % (index, _renderer.port, route, index)
        for index, (_, _, _, route) in enumerate(_templates.LIBRARIES)
    )
    return '<script type="text/javascript">' + loads + "</script>"


_templates.network_available = False
_templates._inline_library_scripts = _served_libraries
'''


@pytest.fixture(scope="session")
def served_libraries():
    """Source to put before a Voila notebook's own: its chart pages load the libraries from the chart server."""
    return SERVED_LIBRARIES


# Console warnings that are not the dashboard's: the page shell's notices about the versions of
# its shared modules.
_NOT_OURS = ("Unsatisfied version", "No satisfying version")


def page_errors(driver):
    """SEVERE console entries and warnings of ours, leaving out failed loads of addresses off
    this machine."""
    errors = []
    for entry in driver.get_log("browser"):
        if entry["level"] == "WARNING":
            # The page's scripts warn through the console; the browser's own notices (of its
            # graphics driver, say) come from elsewhere.
            if entry.get("source") != "console-api" or any(text in entry["message"] for text in _NOT_OURS):
                continue
        elif entry["level"] != "SEVERE":
            continue
        message = entry["message"]
        url = message.split(" ", 1)[0]
        if url.startswith("http") and "127.0.0.1" not in url.split("/")[2]:
            continue
        errors.append(message)
    return errors


@pytest.fixture
def template_check():
    return template_problems


@pytest.fixture(scope="module")
def notebook():
    return write_notebook


@pytest.fixture(scope="module")
def console_errors():
    return page_errors
