import base64
import glob
import json
import os
import re
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import pytest

from lumeplot.render import utils as ru
from lumeplot.render.local_server.utils import get_server_token, is_image_target


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    "file_name, folder, name",
    [
        ("lumeplot", "", "lumeplot"),
        ("images/chart", "images/", "chart"),
        ("/abs/dir/chart", "/abs/dir/", "chart"),
        ("a\\b", "", "a\\b"),
    ],
)
def test_file_name_split(file_name, folder, name):
    assert ru._split_file_name(file_name) == (folder, name)


def test_html_export_creates_one_folder_level(workdir, make_tree):
    assert ru.lumeplot_save(make_tree(), "images/chart", "html") is None
    page = (workdir / "images" / "chart.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "myChart.setOption(option);" in page
    # the file outlives the process: it carries neither the key to its callbacks nor their address
    assert get_server_token() not in page and '"port"' not in page
    assert get_server_token() in ru.lumeplot_plot(make_tree(), return_html=True, silent=True)


_CDN_SCRIPT = 'src="https://cdn.jsdelivr.net/npm/echarts@5.5.0/dist/echarts.min.js" integrity="sha384-'
_INLINE_SCRIPT = 'data-lumeplot-library="echarts.min.js"'


@pytest.mark.parametrize(
    "settings, shown_from_cdn, saved_from_cdn",
    [
        ({}, False, False),
        ({"cdn": True}, True, False),
        ({"cdn_in_saved_pages": True}, False, True),
    ],
)
def test_pages_reach_the_cdn_only_where_the_settings_allow(workdir, make_tree, monkeypatch, settings, shown_from_cdn, saved_from_cdn):
    for key, value in settings.items():
        monkeypatch.setitem(ru.NETWORK_SETTINGS, key, value)
    shown = ru.lumeplot_plot(make_tree(), return_html=True, silent=True)
    ru.lumeplot_save(make_tree(), "saved", "html")
    saved = (workdir / "saved.html").read_text(encoding="utf-8")
    for page, from_cdn in ((shown, shown_from_cdn), (saved, saved_from_cdn)):
        assert (_CDN_SCRIPT in page, _INLINE_SCRIPT in page) == (from_cdn, not from_cdn)


def test_html_export_into_a_missing_parent_fails(workdir, make_tree):
    with pytest.raises(FileNotFoundError):
        ru.lumeplot_save(make_tree(), "missing/deeper/chart", "html")
    assert not (workdir / "missing").exists()


@pytest.mark.parametrize("format", ["PNG", "svg", ""])
def test_other_formats_are_refused_after_the_folder_step(workdir, make_tree, format):
    with pytest.raises(ValueError, match='^format should be "png" or "html"$'):
        ru.lumeplot_save(make_tree(), "made/chart", format)
    assert (workdir / "made").is_dir()


@pytest.mark.parametrize("colab, platform", [(True, "colab"), (False, "jupyter")])
def test_platform_follows_the_hosted_notebook_module(monkeypatch, colab, platform):
    seen = {}
    monkeypatch.setattr(ru, "renderer", lambda **kwargs: seen.update(kwargs))
    if colab:
        monkeypatch.setitem(sys.modules, "google.colab", object())
    else:
        monkeypatch.delitem(sys.modules, "google.colab", raising=False)
    ru.lumeplot_plot({"a": 1})
    assert seen["platform"] == platform and seen["data"] == {"options": {"a": 1}}


def test_plot_with_save_path_registers_that_target(monkeypatch, tmp_path):
    monkeypatch.setattr(ru, "renderer", lambda **kwargs: None)
    target = str(tmp_path / "notebook.png")
    ru.lumeplot_plot({}, save_fig_path=target)
    assert is_image_target(target)


@pytest.mark.parametrize("euid, sandbox_flag", [(0, True), (1000, False)])
def test_no_sandbox_only_as_root(monkeypatch, euid, sandbox_flag):
    monkeypatch.setattr(os, "geteuid", lambda: euid, raising=False)
    arguments = ru._browser_arguments("chrome", "/tmp/profile")
    assert ("--no-sandbox" in arguments) is sandbox_flag
    assert arguments[:3] == ["--headless", "--disable-dev-shm-usage", "--disable-gpu"]
    assert "--user-data-dir=/tmp/profile" in arguments


def test_no_browser_found_and_no_download_tried(monkeypatch):
    monkeypatch.setattr(ru.shutil, "which", lambda name: None)
    monkeypatch.setattr(ru, "_download_driver", lambda name: pytest.fail("driver download tried"))
    monkeypatch.setattr(ru._platform, "system", lambda: "Linux")
    with pytest.raises(RuntimeError, match="^No supported browser found. Please install at least one"):
        ru.get_available_browser()


def test_driver_download_only_when_asked(monkeypatch):
    monkeypatch.setattr(ru.shutil, "which", lambda name: None)
    monkeypatch.setitem(ru.BROWSER_SETTINGS, "download_drivers", True)
    asked = []

    def download(name):
        asked.append(name)
        raise OSError("offline")

    monkeypatch.setattr(ru, "_download_driver", download)
    monkeypatch.setattr(ru._platform, "system", lambda: "Linux")
    with pytest.raises(RuntimeError):
        ru.get_available_browser()
    assert asked == ["chrome", "firefox", "edge"]


class _SilentDriver:
    """A browser that opens pages but never runs them."""

    lumeplot_profile_dir = None

    def __init__(self):
        self.opened, self.closed = [], False

    def get(self, url):
        self.opened.append(url)

    def quit(self):
        self.closed = True


def test_png_export_raises_when_no_image_arrives(workdir, make_tree, monkeypatch):
    driver = _SilentDriver()
    monkeypatch.setattr(ru, "get_available_browser", lambda: driver)
    monkeypatch.setattr(ru, "PNG_EXPORT_TIMEOUT", 0.5)
    with pytest.raises(RuntimeError, match="no image arrived"):
        ru.lumeplot_save(make_tree(), "chart", "png")
    assert driver.closed and driver.opened[0].startswith("file:///") and "////" not in driver.opened[0]
    assert glob.glob("lumeplot_html*") == [] and not (workdir / "chart.png").exists()
    assert not is_image_target("chart.png")


def test_png_export_raises_when_no_browser_starts(workdir, make_tree, monkeypatch):
    def no_browser():
        raise RuntimeError(ru._BROWSER_ERROR)

    monkeypatch.setattr(ru, "get_available_browser", no_browser)
    with pytest.raises(RuntimeError, match="No supported browser found"):
        ru.lumeplot_save(make_tree(), "chart", "png")
    assert glob.glob("*") == []


def test_export_from_a_server_callback_does_not_wait_for_itself(workdir, make_tree, monkeypatch):
    started = []
    monkeypatch.setattr(ru, "_on_server_thread", lambda: True)
    monkeypatch.setattr(ru, "fake_browser_save", lambda options, path: started.append(path))
    assert ru.lumeplot_save(make_tree(), "chart", "png") is None
    assert _wait(lambda: started == ["chart.png"])


def _wait(predicate, timeout=60.0):
    import time

    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()


def test_temporary_pages_never_share_a_file(workdir, monkeypatch):
    monkeypatch.setattr(ru.time, "time", lambda: 1.5)
    first = ru._write_temporary_page("a")
    second = ru._write_temporary_page("b")
    assert first != second and os.path.basename(first) == "lumeplot_html1.5.html"
    assert oct(os.stat(first).st_mode & 0o777) == "0o600"


@pytest.mark.parametrize("overrides", [{}, {"animation": False}])
def test_png_export_through_a_real_browser(browser_available, workdir, make_tree, server, overrides):
    # Without animation the chart finishes drawing before the page listens for it.
    assert ru.lumeplot_save(make_tree(**overrides), "out/chart", "png") is None
    content = (workdir / "out" / "chart.png").read_bytes()
    assert content.startswith(b"\x89PNG\r\n\x1a\n") and len(content) > 1000
    assert glob.glob("lumeplot_html*") == []


class _UploadingDriver(_SilentDriver):
    """A browser that uploads, for the page it opens, that page's chart id as the picture."""

    def __init__(self, answers):
        super().__init__()
        self.answers = answers

    def get(self, url):
        super().get(url)
        page = open(urllib.parse.urlparse(url).path, encoding="utf-8").read()
        option = json.loads(re.search(r"\noption = (\{.*?\});", page).group(1))
        body = {"figname": option["figname"], "base64_str": "data:," + base64.b64encode(option["chart_id"].encode()).decode()}
        request = urllib.request.Request(
            f"http://127.0.0.1:{option['port']}/function/js_image_save",
            data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json", "X-Lumeplot-Token": option["token"]},
        )
        try:
            self.answers.append(urllib.request.urlopen(request, timeout=10).status)
        except urllib.error.HTTPError as error:
            self.answers.append(error.code)


def test_two_exports_to_one_file_each_get_their_own_upload(workdir, make_tree, monkeypatch, server):
    answers = []
    monkeypatch.setattr(ru, "get_available_browser", lambda: _UploadingDriver(answers))
    errors = []

    def export(chart_id):
        try:
            ru.lumeplot_save(make_tree(chart_id=chart_id), "same", "png")
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=export, args=(name,)) for name in ("first", "second")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(ru.PNG_EXPORT_TIMEOUT + 60)
    assert errors == [] and answers == [200, 200]
    assert (workdir / "same.png").read_bytes() in (b"first", b"second")
