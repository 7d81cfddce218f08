import base64
import hashlib
import html
import json
import os
import re

import pytest

from lumeplot.render.frontend import html_template as ht


def test_integrity_hashes_are_those_of_the_local_library_files():
    paths, _ = ht.get_trusted_html_for_vulcanized_js()
    for path in paths:
        with open(path, "rb") as handle:
            digest = base64.b64encode(hashlib.sha384(handle.read()).digest()).decode()
        assert ht.LIBRARY_INTEGRITY[os.path.basename(path)] == "sha384-" + digest


@pytest.fixture
def cdn_page_reads_no_file(monkeypatch):
    monkeypatch.setattr(ht, "_read_library", lambda path: pytest.fail("local file read"))
    monkeypatch.setattr(ht, "_inline_cache", {})


def _page(**kwargs):
    args = dict(
        cdn=True,
        new_div_id="c1", html_id=None, height=600, width="100%", overflow="auto",
        option='{"a": 1}', js_functions="f();", end_functions=None,
    )
    args.update(kwargs)
    return ht.html_template(**args)


def test_local_texts_have_no_line_breaks():
    paths, texts = ht.get_trusted_html_for_vulcanized_js()
    assert [p.rsplit("/", 1)[1] for p in paths] == [
        "echarts.min.js", "echarts-gl.min.js", "dat.gui.min.js", "echarts-wordcloud.min.js"
    ]
    assert all("\n" not in text and "\r" not in text and text for text in texts)


def test_pages_carry_the_libraries_by_default_and_name_no_address():
    full = _page(cdn=False)
    inner = ht.escaped_html_template(new_div_id="c1", option="{}", js_functions="", port=5123)
    marked = re.findall(r'<script type="text/javascript" data-lumeplot-library="([^"]+)">', full)
    assert marked == ["echarts.min.js", "echarts-gl.min.js", "dat.gui.min.js", "echarts-wordcloud.min.js"]
    assert '<script type="text/javascript" src=' not in full
    # the pop-up puts the full page's copies where the mark stands
    assert ht.INNER_LIBRARY_MARK in inner and " src=" not in inner and "5123" not in inner


def test_cdn_pages_pin_every_script(cdn_page_reads_no_file):
    full = _page()
    inner = ht.escaped_html_template(new_div_id="c1", option="{}", js_functions="", cdn=True)
    for text, close in ((full, "</script>"), (inner, "<\\/script>")):
        found = re.findall(r'src="([^"]+)" integrity="([^"]+)" crossorigin="anonymous">' + re.escape(close), text)
        assert found == [
            ("https://" + host + path, ht.LIBRARY_INTEGRITY[file]) for host, path, file, _ in ht.LIBRARIES
        ]
        assert ht.INNER_LIBRARY_MARK not in text


def test_full_page_layout(cdn_page_reads_no_file):
    page = _page()
    assert '<div id="c1" style="height: 600px; width: 100%; overflow: auto"></div>' in page
    assert 'var dom = document.getElementById("c1");' in page
    assert '\noption = {"a": 1};f();\n' in page
    # Once drawn, the chart follows its element's size.
    assert "myChart.setOption(option);\n}\n(function (chart, element) {" in page
    assert page.endswith("observer.observe(element);\n})(myChart, dom);\n</script>\n</body>\n</html>")


@pytest.mark.parametrize("height, width", [(0, 0), ("0px", 300), (200, "0")])
def test_a_chart_of_no_area_runs_its_call_lines_and_sets_no_option(cdn_page_reads_no_file, height, width):
    # The empty chart that loads the scripts still reports the screen size; the chart library
    # gets nothing to draw in an element without width or height.
    page = _page(height=height, width=width, end_functions="end();")
    assert '\noption = {"a": 1};f();\n' in page and "setOption" not in page
    assert page.endswith("\nend();\n</script>\n</body>\n</html>")
    # Drawn into an element of the document, its size is the element's own.
    assert "myChart.setOption(option);" in _page(height=0, width=0, html_id="target")


def test_full_page_draws_into_a_given_element_with_end_text_and_css(cdn_page_reads_no_file):
    page = _page(html_id="target", end_functions="end();", css="p {}")
    assert "<div id=" not in page
    assert 'document.getElementById("target");\ndom.innerHTML = ""\ndom.setAttribute' in page
    assert "})(myChart, dom);\nend();\n</script>" in page
    assert page.endswith("</html>\n<style>p {}</style>")


def test_inner_page_layout():
    page = ht.escaped_html_template(new_div_id="c1", option="{}", js_functions="g();", css="b {}", port=5123)
    assert '<div id="c1" style="height: 90%; width: 90%"></div>' in page
    assert "</script" not in page and page.endswith("</html>\n<style>b {}<\\/style>")
    assert "dom.innerHTML" not in page


@pytest.mark.parametrize("chart_id", ["a'b", 'x");alert(1);("', "</script><b>", "t`${x}`\\n"])
def test_ids_are_encoded_where_they_enter_markup_and_script(chart_id):
    full = _page(new_div_id=chart_id)
    # The inner page reaches the browser through a template literal, which
    # turns each doubled backslash back into one.
    inner = ht.escaped_html_template(new_div_id=chart_id, option="{}", js_functions="").replace("\\\\", "\\")
    for page in (full, inner):
        attribute = re.search(r'<div id="([^"]*)"', page).group(1)
        assert html.unescape(attribute) == chart_id
        literal = re.search(r"document.getElementById\((.*)\);", page).group(1)
        assert json.loads(literal) == chart_id
        assert "<b>" not in page
    raw_inner = ht.escaped_html_template(new_div_id=chart_id, option="{}", js_functions="")
    assert "`" not in raw_inner and "${" not in raw_inner and "</script" not in raw_inner
