"""Text written into a page's script element: each writer escapes what could end its element or
its template literal, and writes the text the pages have always carried."""

import json

import pytest

from lumeplot.render.frontend.js_function import js_string
from lumeplot.render.renderer import _inner_text, _page_json
from vantor.dashboard.utils.report import _script_json, create_html_reprt

HOSTILE = "</script><!--`${x}` & > caf\u00e9 \\"


@pytest.mark.parametrize("write, expected", [
    # a call line's string: "<", backquote and "$" escaped
    (lambda: js_string(HOSTILE), r'"\u003c/script>\u003c!--\u0060\u0024{x}\u0060 & > caf\u00e9 \\"'),
    # a chart page's option: "<" only
    (lambda: _page_json({"t": HOSTILE}), r'{"t":"\u003c/script>\u003c!--`${x}` & > caf\u00e9 \\"}'),
    # the pop-up's inner page in its template literal: backquote and "$" too, backslashes doubled
    (lambda: _inner_text(_page_json({"t": HOSTILE})),
     r'{"t":"\\u003c/script>\\u003c!--\\u0060\\u0024{x}\\u0060 & > caf\\u00e9 \\\\"}'),
    # the report's records: "<", ">" and "&"
    (lambda: _script_json([{"t": HOSTILE}]),
     r'[{"t": "\u003c/script\u003e\u003c!--`${x}` \u0026 \u003e caf\u00e9 \\"}]'),
])
def test_each_writer_escapes_its_characters_and_keeps_the_text(write, expected):
    text = write()
    assert text == expected
    assert "<" not in text and text.isascii()


def test_the_escaped_text_reads_back_as_written():
    assert json.loads(js_string(HOSTILE)) == HOSTILE
    assert json.loads(_page_json({"t": HOSTILE})) == {"t": HOSTILE}
    records = [{"name": HOSTILE}]
    assert _script_json(records) in create_html_reprt("s", records)
