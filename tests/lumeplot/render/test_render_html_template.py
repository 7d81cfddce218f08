import html
import importlib
import json
import re

import pytest
import requests

from lumeplot.render.frontend import html_template as ht


class _Answer:
    def __init__(self, status_code):
        self.status_code = status_code


@pytest.mark.parametrize(
    "behaviour, expected",
    [
        (_Answer(200), True),
        (_Answer(404), False),
        (requests.ConnectionError("unreachable"), False),
        (requests.Timeout("slow"), False),
        (requests.exceptions.SSLError("bad certificate"), False),
        (requests.exceptions.InvalidURL("proxy"), False),
        (OSError("no route"), False),
    ],
)
def test_network_check(monkeypatch, behaviour, expected):
    calls = []

    def fake_get(url, timeout):
        calls.append((url, timeout))
        if isinstance(behaviour, Exception):
            raise behaviour
        return behaviour

    monkeypatch.setattr(ht.requests, "get", fake_get)
    assert ht.is_network_available() is expected
    assert calls == [("https://" + ht.LIBRARY_CDN + "/ajax/libs/echarts/5.5.0/echarts.min.js", 3)]


def test_import_survives_any_network_error(monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("resolver exploded")

    monkeypatch.setattr(requests, "get", broken)
    # Reloading re-runs the check that loading the charting package runs.
    assert importlib.reload(ht).network_available is False


@pytest.fixture
def offline(monkeypatch):
    monkeypatch.setattr(ht, "network_available", False)


@pytest.fixture
def online(monkeypatch):
    monkeypatch.setattr(ht, "network_available", True)
    monkeypatch.setattr(ht, "get_trusted_html_for_vulcanized_js", lambda: pytest.fail("local file read"))


def _page(**kwargs):
    args = dict(
        new_div_id="c1", html_id=None, height=600, width="100%", overflow="auto",
        option='{"a": 1}', js_functions="f();", end_functions=None,
    )
    args.update(kwargs)
    return ht.html_template(**args)


def test_local_texts_have_no_line_breaks(offline):
    paths, texts = ht.get_trusted_html_for_vulcanized_js()
    assert [p.rsplit("/", 1)[1] for p in paths] == [
        "echarts.min.js", "echarts-gl.min.js", "dat.gui.min.js", "echarts-wordcloud.min.js"
    ]
    assert all("\n" not in text and "\r" not in text and text for text in texts)


def test_offline_full_page_inlines_four_libraries(offline):
    page = _page()
    assert page.count('<script type="text/javascript">') == 5
    assert "<script type=\"text/javascript\" src=" not in page


def test_online_pages_name_the_cdns(online):
    full = _page()
    inner = ht.escaped_html_template(new_div_id="c1", option="{}", js_functions="", port=5001)
    for text, close in ((full, "</script>"), (inner, "<\\/script>")):
        srcs = re.findall(r'src="([^"]+)">' + re.escape(close), text)
        assert srcs == [
            "https://" + ht.LIBRARY_CDN + "/ajax/libs/echarts/5.5.0/echarts.min.js",
            "https://" + ht.LIBRARY_CDN + "/ajax/libs/echarts-gl/2.0.8/echarts-gl.min.js",
            "https://" + ht.LIBRARY_CDN + "/ajax/libs/dat-gui/0.7.9/dat.gui.min.js",
            "https://" + ht.PACKAGE_CDN + "/npm/echarts-wordcloud@2.1.0/dist/echarts-wordcloud.min.js",
        ]


def test_full_page_layout(online):
    page = _page()
    assert '<div id="c1" style="height: 600px; width: 100%; overflow: auto"></div>' in page
    assert 'var dom = document.getElementById("c1");' in page
    assert '\noption = {"a": 1};f();\n' in page
    assert page.endswith("myChart.setOption(option);\n}\n</script>\n</body>\n</html>")


def test_full_page_draws_into_a_given_element_with_end_text_and_css(online):
    page = _page(html_id="target", end_functions="end();", css="p {}")
    assert "<div id=" not in page
    assert 'document.getElementById("target");\ndom.innerHTML = ""\ndom.setAttribute' in page
    assert "}\nend();\n</script>" in page
    assert page.endswith("</html>\n<style>p {}</style>")


def test_inner_page_uses_local_server_routes_offline(offline):
    page = ht.escaped_html_template(new_div_id="c1", option="{}", js_functions="g();", css="b {}", port=5123)
    routes = re.findall(r'src="http://127.0.0.1:5123(/resources/\w+)"><\\/script>', page)
    assert routes == ["/resources/echarts_js", "/resources/echarts_gl_js", "/resources/dat_js", "/resources/echarts_wc_js"]
    assert '<div id="c1" style="height: 90%; width: 90%"></div>' in page
    assert "</script" not in page and page.endswith("</html>\n<style>b {}<\\/style>")
    assert "dom.innerHTML" not in page


@pytest.mark.parametrize("chart_id", ["a'b", 'x");alert(1);("', "</script><b>", "t`${x}`\\n"])
def test_ids_are_encoded_where_they_enter_markup_and_script(online, chart_id):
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
