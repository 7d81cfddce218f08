import json
import re
import shutil
import threading

import IPython.display
import pytest

from lumeplot.render import renderer
from lumeplot.render.frontend import html_template

JS = ("utils.js", "echarts_general_plugin.js", "echarts_plugin.js", "echarts_inner_plugin.js")


def _file(name):
    folder = "css" if name.endswith(".css") else "js"
    with open(f"{renderer._FRONTEND}/{folder}/{name}", encoding="utf-8") as handle:
        return handle.read()


@pytest.fixture(autouse=True)
def online_pages(monkeypatch, server):
    # Pages without the library texts stay small; those have their own tests.
    monkeypatch.setattr(html_template, "_inline_library_scripts", lambda: "<script>/* libraries */</script>")
    monkeypatch.setattr(renderer, "loaded", False)


@pytest.fixture
def shown(monkeypatch):
    pages = []
    monkeypatch.setattr(IPython.display, "display", lambda obj: pages.append(obj.data))
    return pages


def _option_text(page):
    return re.search(r"\noption = (\{.*?\});", page).group(1)


def test_load_js_joins_utils_general_then_page_plugin():
    assert renderer.load_js() == _file("utils.js") + _file("echarts_general_plugin.js") + _file("echarts_plugin.js")
    assert renderer.load_js(inner_html=True).endswith(_file("echarts_inner_plugin.js"))
    assert renderer.load_css(inner_html=True) == _file("inner_html.css")


def test_load_css_without_argument_reads_nothing(monkeypatch):
    monkeypatch.setattr(renderer, "_read", lambda *parts: pytest.fail("file read"))
    assert renderer.load_css() is None


def test_server_is_connected_once_even_from_two_threads(monkeypatch, make_tree):
    calls = []
    monkeypatch.setattr(renderer, "connected", False)
    real = renderer.connect_server
    monkeypatch.setattr(renderer, "connect_server", lambda: calls.append(1) or real())
    threads = [
        threading.Thread(target=renderer.renderer, args=({"options": make_tree()},), kwargs={"silent": True})
        for _ in range(4)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    first = renderer.renderer({"options": make_tree()}, return_html=True, silent=True)
    assert calls == [1] and renderer.connected
    assert json.loads(_option_text(first))["port"] == str(renderer.port)


def test_new_chart_id_is_used_and_the_callers_tree_is_untouched(make_tree):
    tree = make_tree()
    before = json.dumps(tree)
    page = renderer.renderer({"options": tree}, return_html=True, silent=True)
    option = json.loads(_option_text(page))
    chart_id = option["chart_id"]
    assert re.fullmatch(r"\d+\.\d+0\.\d{4}", chart_id)
    assert f'<div id="{chart_id}"' in page
    assert json.dumps(tree) == before


def test_given_chart_id_is_kept(make_tree):
    page = renderer.renderer({"options": make_tree(chart_id="mine")}, return_html=True, silent=True)
    assert '<div id="mine"' in page and json.loads(_option_text(page))["chart_id"] == "mine"


def test_plugin_scripts_go_only_into_the_first_jupyter_display(make_tree, shown):
    tree = make_tree(toolbox={"show": True, "popup": True})
    renderer.renderer({"options": tree})
    renderer.renderer({"options": tree})
    first, second = shown
    assert renderer.load_js() in first and renderer.loaded
    assert _file("echarts_plugin.js") not in second
    # the embedded inner page still carries its own plug-ins
    assert renderer.load_js(inner_html=True) in second


@pytest.mark.parametrize("kwargs", [{"return_html": True, "silent": True}, {"platform": "colab", "silent": True, "return_html": True}])
def test_returned_and_colab_pages_always_carry_the_plugin(make_tree, kwargs):
    for _ in range(2):
        page = renderer.renderer({"options": make_tree()}, **kwargs)
        assert renderer.load_js() in page
    assert not renderer.loaded


def test_failed_render_does_not_mark_plugins_loaded(make_tree, shown):
    with pytest.raises(TypeError):
        renderer.renderer({"options": make_tree(series=[{"type": "bar", "data": {1, 2}}])})
    assert not renderer.loaded
    renderer.renderer({"options": make_tree()})
    assert renderer.load_js() in shown[0]


def test_image_export_marks_both_pages_and_keeps_the_callers_values(make_tree):
    tree = make_tree()
    page = renderer.renderer({"options": tree}, return_html=True, silent=True, save_fig_path="out/x.png")
    full = json.loads(_option_text(page))
    assert (full["save_img"], full["figname"], full["toolbox"]["show"]) == (True, "out/x.png", False)
    assert page.rstrip().endswith("</html>")
    assert "save_img(echarts_instance=myChart, option=option)" in page
    assert tree["save_img"] is False and tree["toolbox"]["show"] is True


def test_line_break_and_script_breakers_in_option_texts(make_tree):
    name = 'a\nb "q" `t` ${x} </script> \u00e9'
    tree = make_tree(toolbox={"show": True, "popup": True}, series=[{"type": "bar", "name": name, "data": [1]}])
    page = renderer.renderer({"options": tree}, return_html=True, silent=True)
    full_text = _option_text(page)
    assert "</script" not in full_text and "\n" not in full_text
    assert json.loads(full_text)["series"][0]["name"] == name
    inner = re.search(r"inner_html=`(.*)`\);", page, re.S).group(1)
    assert "`" not in inner and "${" not in inner and "</script" not in inner
    inner_text = re.search(r"\noption = (\{.*?\});", inner).group(1)
    assert "\\\\n" in inner_text
    # What the template literal hands to the inner page:
    assert json.loads(inner_text.replace("\\\\", "\\"))["series"][0]["name"] == name


@pytest.mark.parametrize("silent, return_html, shows, returns", [(True, True, 0, True), (False, False, 1, False)])
def test_silent_and_return_html(make_tree, shown, silent, return_html, shows, returns):
    result = renderer.renderer({"options": make_tree()}, return_html=return_html, silent=silent)
    assert len(shown) == shows and (result is not None) is returns


@pytest.mark.parametrize("missing", ["figsize", "style", "chart_id", "link_id"])
def test_missing_tree_entries_fail_before_anything_is_shown(make_tree, shown, missing):
    tree = make_tree()
    del tree[missing]
    with pytest.raises(KeyError):
        renderer.renderer({"options": tree})
    assert shown == []


def test_missing_inner_plugin_fails_every_render(make_tree, monkeypatch, tmp_path):
    shutil.copytree(renderer._FRONTEND, tmp_path / "dist")
    (tmp_path / "dist" / "js" / "echarts_inner_plugin.js").unlink()
    monkeypatch.setattr(renderer, "_FRONTEND", str(tmp_path / "dist"))
    with pytest.raises(FileNotFoundError):
        renderer.renderer({"options": make_tree()}, return_html=True, silent=True)


def test_a_changed_plugin_file_is_read_again(monkeypatch, tmp_path):
    shutil.copytree(renderer._FRONTEND, tmp_path / "dist", ignore=shutil.ignore_patterns("*.min.js"))
    monkeypatch.setattr(renderer, "_FRONTEND", str(tmp_path / "dist"))
    plugin = tmp_path / "dist" / "js" / "echarts_plugin.js"
    assert renderer.load_js().endswith(plugin.read_text(encoding="utf-8"))
    plugin.write_text("/* changed, and longer than before */" * 100, encoding="utf-8")
    assert renderer.load_js().endswith("/* changed, and longer than before */" * 100)
